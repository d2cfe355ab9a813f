#include "engine/uCloudBackup.h"

#include <chrono>
#include <thread>

#include "account/uAccountService.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"

TCloudBackupService::TCloudBackupService(const TMSSQLBackupConfig& Config) : FConfig(Config) {
    FAppConfig = &TAppConfig::Instance();
    FFirebirdConfig = FAppConfig->GetFirebirdBackupConfig();

    // The account profile may bring its own OAuth client; each value overrides on its own,
    // and an unreachable account service simply means no override.
    std::string clientID, clientSecret;
    ResolveActiveOAuthClient(FAppConfig->GetClientID(), FAppConfig->GetClientSecret(), clientID, clientSecret);

    FGoogleAuth = std::make_unique<TGoogleAuth>(clientID, clientSecret, FAppConfig->GetAuthPort(), false);
    FGoogleAuth->LoadTokens(FAppConfig->GetGoogleTokenCachePath());
    FGoogleDrive = std::make_unique<TGoogleDrive>(*FGoogleAuth);
    // Every process of this data folder (the scheduler, the command line, the windows) takes
    // the same lock before it looks for or makes a Drive folder.
    if (!Trim(FAppConfig->GetConfigDir()).empty())
        FGoogleDrive->SetFolderLockFile(PathJoin(FAppConfig->GetConfigDir(), "drivefolders.lock"));
}

TCloudBackupService::~TCloudBackupService() {
    // The Drive client refers to its token manager, so it goes first.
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

// Waits between attempts end the run instead once the service is stopping.
void TCloudBackupService::Sleep(int seconds) const {
    ThrowIfStopRequested();
    if (FSleeper) FSleeper(seconds);
    else if (seconds > 0) SleepUnlessStopped(seconds * 1000);
    ThrowIfStopRequested();
}

void TCloudBackupService::SetClock(TEngineClock clock) { FClock = std::move(clock); }

TDateTime TCloudBackupService::CurrentTime() const { return FClock ? FClock() : Now(); }

void TCloudBackupService::RecordStage(const TBackupPlan& Plan, const std::string& Stage, const std::string& Message,
                                      bool UploadCompleted, const std::string& ActiveFile) {
    try {
        UpdatePlanActivity(Plan, Stage, Message, UploadCompleted, ActiveFile);
    } catch (const std::exception& e) {
        LogException("Aktivite kaydi yazilamadi: " + Stage, &e);
    }
}
