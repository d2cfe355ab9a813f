// The engine's scripts: which shipped script serves which operation, and the connection
// settings it gets. Running them is the script host's (uScriptHost).
#include "core/uText.h"
#include "engine/uCloudBackup.h"

// Each path getter passes the script's file name, plus the message prefix to use if the script is
// missing, to FScriptHost.
std::string TCloudBackupService::GetSqlScriptPath() const {
    return FScriptHost.ResolveScript("BackupDatabase.sh", "SQL backup script dosyasi bulunamadi: ");
}

std::string TCloudBackupService::GetFirebirdScriptPath() const {
    return FScriptHost.ResolveScript("BackupFirebird.sh", "Firebird backup script dosyasi bulunamadi: ");
}

std::string TCloudBackupService::GetCopyScriptPath() const {
    return FScriptHost.ResolveScript("CopyLockedFile.sh", "Kilitli dosya kopyalama script dosyasi bulunamadi: ");
}

// The password goes in as given; only the output folder is trimmed.
TJson TCloudBackupService::BuildSqlConfig() const {
    TJson cfg = TJson::object();
    cfg["server"] = FConfig.Server;
    cfg["userName"] = FConfig.UserName;
    cfg["password"] = FConfig.Password;
    cfg["backupOutputDir"] = Trim(FConfig.BackupOutputDir);
    cfg["trustServerCertificate"] = FConfig.TrustServerCertificate;
    return cfg;
}

// Unlike the SQL config, no value here is trimmed.
TJson TCloudBackupService::BuildFirebirdConfig() const {
    TJson cfg = TJson::object();
    cfg["server"] = FFirebirdConfig.Server;
    cfg["port"] = FFirebirdConfig.Port;
    cfg["userName"] = FFirebirdConfig.UserName;
    cfg["password"] = FFirebirdConfig.Password;
    cfg["gbackPath"] = FFirebirdConfig.GBackPath;
    cfg["backupOutputDir"] = FFirebirdConfig.BackupOutputDir;
    return cfg;
}

bool TCloudBackupService::RunSqlScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                       std::string& BackupFilePath, std::string& Message) {
    const std::string script = GetSqlScriptPath();
    // Only a raw pointer to the payload is passed. Payload stays owned here until Run returns, and
    // a null payload is passed as null.
    return FScriptHost.Run(script, BuildSqlConfig(), Payload.get(), Mode, BackupFilePath, Message);
}

bool TCloudBackupService::RunFirebirdScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                            std::string& BackupFilePath, std::string& Message) {
    const std::string script = GetFirebirdScriptPath();
    return FScriptHost.Run(script, BuildFirebirdConfig(), Payload.get(), Mode, BackupFilePath, Message);
}

// The copy script gets an empty config object, and the mode is always "copy"; the copy's path
// comes back in CopyPath.
bool TCloudBackupService::RunCopyScript(const TJson& Payload, std::string& CopyPath, std::string& Message) {
    const std::string script = GetCopyScriptPath();
    return FScriptHost.Run(script, TJson::object(), &Payload, "copy", CopyPath, Message);
}

// The last run's data is asked of FScriptHost rather than kept in the service.
std::string TCloudBackupService::GetLastScriptString(const std::string& Key) const {
    return FScriptHost.LastString(Key);
}

bool TCloudBackupService::GetLastScriptFlag(const std::string& Key) const { return FScriptHost.LastFlag(Key); }
