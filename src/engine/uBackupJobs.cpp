// Database backup jobs: the script payloads, the requested file name and folder, and the
// choice between a full and a differential SQL Server backup.
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "engine/uBackupJobs.h"
#include "engine/uEngineContext.h"
#include "engine/uEngineScripts.h"

// The plan's own temporary folder wins when it is not blank after trimming. Otherwise the SQL
// Server output folder from the script settings is used, and "" when both are blank.
std::string TBackupJobs::GetBackupDirectory(const TBackupPlan& Plan) const {
    std::string dir = Trim(Plan.TempDirectory);
    if (dir.empty()) dir = Trim(FScripts.SqlConfig().BackupOutputDir);
    return dir;
}

std::string TBackupJobs::GetBackupType(const TBackupPlan& Plan) const {
    return GetBackupType(Plan, FContext.CurrentTime());
}

// Full is forced when differentials are off or no full backup time is recorded. Otherwise, with
// FullBackupIntervalMinutes 1440, 600 minutes since the last full gives "Diff" and 1500 gives
// "Full".
std::string TBackupJobs::GetBackupType(const TBackupPlan& Plan, TDateTime Now) {
    if (!Plan.EnableDifferential) return "Full";
    if (Plan.LastRun.FullBackupAt <= 0) return "Full";
    const long long minutes = MinutesBetween(Now, Plan.LastRun.FullBackupAt);
    return minutes < Plan.FullBackupIntervalMinutes ? "Diff" : "Full";
}

// Only SQL Server plans with differentials on get a type suffix: prefix "P" gives "P_DIFF.bak" or
// "P_FULL.bak". Without differentials it gives "P.bak", and a Firebird plan gives "P.fbk".
std::string TBackupJobs::BuildBackupFileName(const TBackupPlan& Plan) const {
    const bool firebird = IsFirebirdPlan(Plan);
    std::string suffix;
    if (!firebird && Plan.EnableDifferential) suffix = GetBackupType(Plan) == "Diff" ? "_DIFF" : "_FULL";
    return GetPlanFilePrefix(Plan) + suffix + (firebird ? ".fbk" : ".bak");
}

std::unique_ptr<TJson> TBackupJobs::BuildSqlBackupPayload(const TBackupPlan& Plan) const {
    auto payload = std::make_unique<TJson>(TJson::object());
    (*payload)["databaseName"] = Plan.DatabaseName;
    (*payload)["backupDirectory"] = GetBackupDirectory(Plan);
    (*payload)["backupFileName"] = BuildBackupFileName(Plan);
    (*payload)["useCompression"] = Plan.UseCompression;
    (*payload)["backupType"] = GetBackupType(Plan);
    return payload;
}

// The plan's DatabaseName is sent as the Firebird database path; no compression flag or backup
// type is sent.
std::unique_ptr<TJson> TBackupJobs::BuildFirebirdBackupPayload(const TBackupPlan& Plan) const {
    auto payload = std::make_unique<TJson>(TJson::object());
    (*payload)["databasePath"] = Plan.DatabaseName;
    (*payload)["backupDirectory"] = GetBackupDirectory(Plan);
    (*payload)["backupFileName"] = BuildBackupFileName(Plan);
    return payload;
}

// A failed script returns false with the script's Message. A success whose reported path is empty
// or cannot be seen by this process throws, because the server may have written the file somewhere
// only it can reach.
bool TBackupJobs::RunSqlBackup(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& Message) {
    if (!FScripts.RunSqlScript("backup", BuildSqlBackupPayload(Plan), BackupFilePath, Message)) return false;
    if (BackupFilePath.empty() || !FileExists(BackupFilePath))
        throw Exception("SQL backup olustu ancak uygulama backup dosyasina erisemedi: " + BackupFilePath +
                        ". Uzak SQL Server kullaniyorsaniz SQL Server servisi ile uygulamanin birlikte erisebildigi "
                        "UNC paylasim yolu kullanin.");
    return true;
}
