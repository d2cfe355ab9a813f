#include "engine/uEngineScripts.h"

#include "core/uText.h"

TEngineScripts::TEngineScripts(const TEngineContext& Context, const TMSSQLBackupConfig& Config)
    : FConfig(Config), FFirebirdConfig(Context.Config().GetFirebirdBackupConfig()), FScriptHost(Context.ScriptsDir()) {}

std::string TEngineScripts::GetSqlScriptPath() const {
    return FScriptHost.ResolveScript("BackupDatabase.sh", "SQL backup script dosyasi bulunamadi: ");
}

std::string TEngineScripts::GetFirebirdScriptPath() const {
    return FScriptHost.ResolveScript("BackupFirebird.sh", "Firebird backup script dosyasi bulunamadi: ");
}

std::string TEngineScripts::GetCopyScriptPath() const {
    return FScriptHost.ResolveScript("CopyLockedFile.sh", "Kilitli dosya kopyalama script dosyasi bulunamadi: ");
}

TJson TEngineScripts::BuildSqlConfig() const {
    TJson cfg = TJson::object();
    cfg["server"] = FConfig.Server;
    cfg["userName"] = FConfig.UserName;
    cfg["password"] = FConfig.Password;
    cfg["backupOutputDir"] = Trim(FConfig.BackupOutputDir);
    cfg["trustServerCertificate"] = FConfig.TrustServerCertificate;
    return cfg;
}

TJson TEngineScripts::BuildFirebirdConfig() const {
    TJson cfg = TJson::object();
    cfg["server"] = FFirebirdConfig.Server;
    cfg["port"] = FFirebirdConfig.Port;
    cfg["userName"] = FFirebirdConfig.UserName;
    cfg["password"] = FFirebirdConfig.Password;
    cfg["gbackPath"] = FFirebirdConfig.GBackPath;
    cfg["backupOutputDir"] = FFirebirdConfig.BackupOutputDir;
    return cfg;
}

bool TEngineScripts::RunSqlScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                       std::string& BackupFilePath, std::string& Message) {
    const std::string script = GetSqlScriptPath();
    return FScriptHost.Run(script, BuildSqlConfig(), Payload.get(), Mode, BackupFilePath, Message);
}

bool TEngineScripts::RunFirebirdScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                            std::string& BackupFilePath, std::string& Message) {
    const std::string script = GetFirebirdScriptPath();
    return FScriptHost.Run(script, BuildFirebirdConfig(), Payload.get(), Mode, BackupFilePath, Message);
}

bool TEngineScripts::RunCopyScript(const TJson& Payload, std::string& CopyPath, std::string& Message) {
    const std::string script = GetCopyScriptPath();
    return FScriptHost.Run(script, TJson::object(), &Payload, "copy", CopyPath, Message);
}

std::string TEngineScripts::GetLastScriptString(const std::string& Key) const {
    return FScriptHost.LastString(Key);
}

bool TEngineScripts::GetLastScriptFlag(const std::string& Key) const { return FScriptHost.LastFlag(Key); }
