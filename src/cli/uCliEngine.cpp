#include "cli/uCliEngine.h"

#include "core/uAppConfig.h"
#include "engine/uCloudBackup.h"

std::unique_ptr<TCloudBackupService> MakeCliEngine() {
    return std::make_unique<TCloudBackupService>(TAppConfig::Instance().GetMSSQLBackupConfig());
}
