#include "engine/uSnapshotFallback.h"

#include "core/uLogger.h"
#include "engine/uCloudBackup.h"

TSnapshotFallback::TSnapshotFallback(TCloudBackupService& Engine, std::string Source, bool LogCopyFailure)
    : FEngine(Engine), FSource(std::move(Source)), FReadPath(FSource), FLogCopyFailure(LogCopyFailure) {}

TSnapshotFallback::~TSnapshotFallback() {
    if (!FCopyPath.empty()) FEngine.DeleteReadableCopy(FCopyPath);
}

bool TSnapshotFallback::SwitchToCopy() {
    if (FTried) return false;
    FTried = true;
    std::string copy;
    if (!FEngine.CreateReadableCopy(FSource, copy, FCopyError)) {
        if (FLogCopyFailure) LogWarnFmt("Snapshot kopyasi olusturulamadi: %s", FCopyError.c_str());
        return false;
    }
    FCopyPath = copy;
    FReadPath = copy;
    return true;
}

bool TSnapshotFallback::IsLockError(const std::exception& Error) { return TCloudBackupService::IsFileLockError(Error); }
