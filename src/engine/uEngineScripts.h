#pragma once
#include <memory>
#include <string>

#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "engine/uEngineContext.h"
#include "engine/uScriptHost.h"

// The engine's scripts: which shipped script serves which operation, the connection settings it
// gets and the last result. Running them is the script host's (uScriptHost).
class TEngineScripts {
public:
    // The scripts folder and the Firebird settings come from the context's configuration.
    TEngineScripts(const TEngineContext& Context, const TMSSQLBackupConfig& Config);

    const TMSSQLBackupConfig& SqlConfig() const { return FConfig; }
    const TFirebirdBackupConfig& FirebirdConfig() const { return FFirebirdConfig; }

    std::string GetSqlScriptPath() const;      // throws when the script is missing
    std::string GetFirebirdScriptPath() const; // throws when the script is missing
    std::string GetCopyScriptPath() const;     // throws when the script is missing
    TJson BuildSqlConfig() const;
    TJson BuildFirebirdConfig() const;
    // The settings plus the programs the script will start for this mode, found the way the
    // script looks for them and checked like every program we start ("sqlcmdProgram",
    // "gbakProgram", "fbsvcmgrProgram", "isqlProgram": real paths, "" when not found;
    // "toolsChecked": the script runs only these). Throws, before any secret is written, when
    // another account could change one of them.
    TJson BuildSqlScriptConfig() const;
    TJson BuildFirebirdScriptConfig(const std::string& Mode) const;
    // One call of the SQL Server or Firebird script; Payload may be null ("{}" is written).
    bool RunSqlScript(const std::string& Mode, std::unique_ptr<TJson> Payload, std::string& BackupFilePath,
                      std::string& Message);
    bool RunFirebirdScript(const std::string& Mode, std::unique_ptr<TJson> Payload, std::string& BackupFilePath,
                           std::string& Message);
    // One call of CopyLockedFile.sh (the snapshot copies); CopyPath from the result.
    bool RunCopyScript(const TJson& Payload, std::string& CopyPath, std::string& Message);
    // Members of the last script result.
    std::string GetLastScriptString(const std::string& Key) const;
    bool GetLastScriptFlag(const std::string& Key) const;

private:
    TMSSQLBackupConfig FConfig;
    TFirebirdBackupConfig FFirebirdConfig;
    TScriptHost FScriptHost;
};
