#include "engine/uCloudBackup.h"

#include <chrono>
#include <thread>

#include "core/uFileUtil.h"
#include "core/uText.h"
#include "platform/uPlatform.h"

// The Drive client is written alongside; until its headers exist the engine runs without it.
#if __has_include("drive/uGoogleAuth.h") && __has_include("drive/uGoogleDrive.h")
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#define QM_ENGINE_HAS_DRIVE 1
#else
class TGoogleAuth {};
class TGoogleDrive {};
#define QM_ENGINE_HAS_DRIVE 0
#endif

TCloudBackupService::TCloudBackupService(const TMSSQLBackupConfig& Config) : FConfig(Config) {
    FAppConfig = &TAppConfig::Instance();
    FFirebirdConfig = FAppConfig->GetFirebirdBackupConfig();
}

TCloudBackupService::~TCloudBackupService() {
    // Same order as the original: last script result, then Drive client, then its auth.
    FLastScriptData.reset();
    FGoogleDrive.reset();
    FGoogleAuth.reset();
}

bool TCloudBackupService::IsConfigured(const TMSSQLBackupConfig& Config) {
    return Config.Enabled && !Trim(Config.Server).empty() && !Trim(Config.UserName).empty();
}

std::string TCloudBackupService::GetScriptsDir() const {
    if (!FScriptsDir.empty()) return FScriptsDir;
    return PathJoin(GetExecutableDir(), "sql");
}

void TCloudBackupService::SetSleeper(TEngineSleeper sleeper) { FSleeper = std::move(sleeper); }

void TCloudBackupService::Sleep(int seconds) const {
    if (FSleeper) {
        FSleeper(seconds);
        return;
    }
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void TCloudBackupService::SetClock(TEngineClock clock) { FClock = std::move(clock); }

TDateTime TCloudBackupService::CurrentTime() const { return FClock ? FClock() : Now(); }
