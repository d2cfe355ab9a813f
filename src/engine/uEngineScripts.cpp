/*
 * Maps each operation to its shipped script under the context's scripts folder and builds the JSON
 * settings handed to it. SQL Server values come from the given configuration and Firebird values
 * from the context's configuration, both copied at construction. The *ScriptConfig builders add
 * the program paths the script will start, each passed through TScriptHost::CheckedTool. The Run
 * methods resolve the script first, so a missing script throws before any settings are built. They
 * then hand script, settings, payload and mode to the script host, whose last result the GetLast*
 * methods read.
 */
#include "engine/uEngineScripts.h"

#include "core/uFileUtil.h"
#include "core/uText.h"
#include "platform/uPlatform.h"

#include <unistd.h>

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
    // Only the output folder is trimmed; the other values go to the script as configured.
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

namespace {
bool IsExecutableFile(const std::string& path) {
    // FileExists comes first so a missing path is rejected before access asks whether this process
    // may execute it.
    return !path.empty() && FileExists(path) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable candidate, else the name on PATH; "" when none.
std::string FirstTool(std::initializer_list<std::string> candidates, const std::string& onPath) {
    // Candidates are tried in the order given, and the first executable one wins even if PATH
    // holds another.
    for (const auto& c : candidates)
        if (IsExecutableFile(c)) return c;
    return FindOnPath(onPath);
}
} // namespace

TJson TEngineScripts::BuildSqlScriptConfig() const {
    TJson cfg = BuildSqlConfig();
    // As BackupDatabase.sh looks: sqlcmd on PATH, then the two folders Microsoft's packages use.
    std::string sqlcmd = FindOnPath("sqlcmd");
    // PATH is searched first; the two fixed folders are tried only when PATH has no sqlcmd, the
    // tools18 folder before the older one.
    if (sqlcmd.empty()) sqlcmd = FirstTool({"/opt/mssql-tools18/bin/sqlcmd", "/opt/mssql-tools/bin/sqlcmd"}, "");
    cfg["sqlcmdProgram"] = TScriptHost::CheckedTool(sqlcmd, "sqlcmd calistirilmadi. ");
    cfg["toolsChecked"] = true;
    return cfg;
}

TJson TEngineScripts::BuildFirebirdScriptConfig(const std::string& Mode) const {
    TJson cfg = BuildFirebirdConfig();
    // As BackupFirebird.sh looks: the configured gbak (or gbak in a configured folder) and its
    // siblings, else the tools on PATH.
    const std::string setting = Trim(FFirebirdConfig.GBackPath);
    std::string gbak, toolsDir;
    if (!setting.empty()) {
        // A configured folder means gbak inside it, and anything else is taken as the program
        // itself; for example "/opt/firebird/bin" gives gbak "/opt/firebird/bin/gbak" and toolsDir
        // "/opt/firebird/bin".
        gbak = DirectoryExists(setting) ? PathJoin(setting, "gbak") : setting;
        toolsDir = ExtractFileDir(gbak);
        // toolsDir stays set even when gbak is cleared, so the sibling tools are still looked for
        // in the configured folder.
        if (!IsExecutableFile(gbak)) gbak.clear(); // the script names the missing file
    } else {
        gbak = FindOnPath("gbak");
    }
    cfg["gbakProgram"] =
        TScriptHost::CheckedTool(gbak, setting.empty() ? "gbak calistirilmadi. "
                                                       : "Firebird ayarlarindaki gbak yolu (FirebirdBackup.GBackPath) "
                                                         "kullanilmadi. ");
    std::string fbsvcmgr, isql;
    // fbsvcmgr is looked up only in "test" mode and isql only in "verify" mode; in every other
    // mode both stay empty.
    if (Mode == "test") fbsvcmgr = toolsDir.empty() ? FindOnPath("fbsvcmgr") : FirstTool({toolsDir + "/fbsvcmgr"}, "fbsvcmgr");
    if (Mode == "verify")
        isql = toolsDir.empty() ? FindOnPath("isql-fb")
                                : FirstTool({toolsDir + "/isql-fb", toolsDir + "/isql"}, "isql-fb");
    cfg["fbsvcmgrProgram"] = TScriptHost::CheckedTool(fbsvcmgr, "fbsvcmgr calistirilmadi. ");
    cfg["isqlProgram"] = TScriptHost::CheckedTool(isql, "isql calistirilmadi. ");
    cfg["toolsChecked"] = true;
    return cfg;
}

bool TEngineScripts::RunSqlScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                       std::string& BackupFilePath, std::string& Message) {
    const std::string script = GetSqlScriptPath();
    // The payload stays owned here until Run returns; a null Payload is passed on as a null
    // pointer.
    return FScriptHost.Run(script, BuildSqlScriptConfig(), Payload.get(), Mode, BackupFilePath, Message);
}

bool TEngineScripts::RunFirebirdScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                            std::string& BackupFilePath, std::string& Message) {
    const std::string script = GetFirebirdScriptPath();
    return FScriptHost.Run(script, BuildFirebirdScriptConfig(Mode), Payload.get(), Mode, BackupFilePath, Message);
}

bool TEngineScripts::RunCopyScript(const TJson& Payload, std::string& CopyPath, std::string& Message) {
    const std::string script = GetCopyScriptPath();
    // The copy script gets an empty settings object, so everything it needs must be in the
    // payload.
    return FScriptHost.Run(script, TJson::object(), &Payload, "copy", CopyPath, Message);
}

std::string TEngineScripts::GetLastScriptString(const std::string& Key) const {
    return FScriptHost.LastString(Key);
}

bool TEngineScripts::GetLastScriptFlag(const std::string& Key) const { return FScriptHost.LastFlag(Key); }
