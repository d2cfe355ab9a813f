#pragma once
#include <memory>
#include <string>

#include "core/uDateTime.h"
#include "core/uJson.h"
#include "plans/uBackupPlans.h"

class TEngineContext;
class TEngineScripts;

// Database backup jobs: the script payloads, the requested file name and folder, and the choice
// between a full and a differential SQL Server backup.
class TBackupJobs {
public:
    // Scripts: the SQL Server settings (output folder) and the script that takes the backup.
    // Context: the clock.
    TBackupJobs(TEngineScripts& Scripts, const TEngineContext& Context) : FScripts(Scripts), FContext(Context) {}

    // "Full" or "Diff" at the moment Now.
    static std::string GetBackupType(const TBackupPlan& Plan, TDateTime Now);
    std::string GetBackupType(const TBackupPlan& Plan) const;
    std::string GetBackupDirectory(const TBackupPlan& Plan) const;
    std::string BuildBackupFileName(const TBackupPlan& Plan) const;
    std::unique_ptr<TJson> BuildSqlBackupPayload(const TBackupPlan& Plan) const;
    std::unique_ptr<TJson> BuildFirebirdBackupPayload(const TBackupPlan& Plan) const;
    bool RunSqlBackup(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& Message);

private:
    TEngineScripts& FScripts;
    const TEngineContext& FContext;
};
