#include "cli/uCliEngine.h"

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "engine/uCloudBackup.h"

// The engine gets main's context and the SQL Server settings; it throws through EngineContext when
// there is no context.
std::unique_ptr<TCloudBackupService> MakeCliEngine(const TCliContext& ctx) {
    return std::make_unique<TCloudBackupService>(ctx.EngineContext(), ctx.Config().GetMSSQLBackupConfig());
}
