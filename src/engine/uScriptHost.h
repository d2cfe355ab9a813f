#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/uJson.h"

// The file protocol of the shipped scripts, for the engine and the report mail alike: the
// input goes into two JSON files in a private working folder, the script runs as
// "<shell> <script> [-Mode M] -ConfigPath C -PayloadPath P -ResultPath R" and answers in a third.

// One call's exchange files (configuration, payload, result). Created fresh, owner-only and never
// through a link: the configuration holds a password. The destructor deletes all three,
// whatever happened.
class TScriptExchange {
public:
    // Creates <private temp>/<WorkFolderName> when missing; throws when it cannot. The files are
    // <ConfigPrefix>_<pid>_<token>.json, payload_... and result_...: the PID tells a later start
    // whose files these are.
    explicit TScriptExchange(const std::string& WorkFolderName, const std::string& ConfigPrefix = "config");
    ~TScriptExchange();
    TScriptExchange(const TScriptExchange&) = delete;
    TScriptExchange& operator=(const TScriptExchange&) = delete;

    const std::string& Token() const { return FToken; }
    const std::string& ConfigPath() const { return FConfigPath; }
    const std::string& PayloadPath() const { return FPayloadPath; }
    const std::string& ResultPath() const { return FResultPath; }
    // BOM + compact ASCII JSON, mode 0600. Paths and names reach shell scripts and the tools
    // they start, so a control character in any string but a password is refused (throws),
    // unless the value is free text (a mail body) and Checked is false.
    void WriteConfig(const TJson& Value, bool Checked = true) const;
    void WritePayload(const TJson* Value, bool Checked = true) const; // null: "{}"
    // Deletes the three files now; false with the first path that could not be deleted and errno.
    bool DeleteNow(std::string& FailedPath, int& Error);

private:
    std::string FToken, FConfigPath, FPayloadPath, FResultPath;
};

// Starts the shipped scripts and reads their answers.
class TScriptHost {
public:
    // ScriptsDir: the folder of the shipped scripts (TEngineContext::ScriptsDir).
    explicit TScriptHost(std::string ScriptsDir);

    // The interpreter of the shipped scripts.
    static std::string ShellPath() { return "/bin/sh"; }
    // 11 characters; each one picks a range (digits, upper, lower) and then a character of it.
    static std::string MakeToken();
    // The working folders below the private temporary folder: the backup scripts', the
    // database listing's.
    static const char* const kScriptWorkFolder;
    static const char* const kListingWorkFolder;

    const std::string& ScriptsDir() const { return FScriptsDir; }
    // The programs a script starts pass the check of every program we start before the script
    // (and the secrets in its input) go anywhere. CheckedTool: the real path of Path to hand to
    // the script; "" when Path is empty or names no file (the script then says what is missing);
    // throws Context + the check's message when another account could change it.
    static std::string CheckedTool(const std::string& Path, const std::string& Context);
    // The first match of each name on PATH, checked the same way ("" entries when not found).
    static std::vector<std::string> CheckedToolsOnPath(const std::vector<std::string>& Names);
    // ScriptsDir/Name when it exists and nobody but root or this user can change it (nor the
    // ScriptProtocol.sh prelude beside it); throws MissingMessage + path, or the trust error.
    std::string ResolveScript(const std::string& Name, const std::string& MissingMessage) const;

    // Starts "<shell> <script> [-Mode M] -ConfigPath C -PayloadPath P -ResultPath R", waits
    // without a limit. false with the system's reason when the shell could not be started.
    static bool StartScript(const std::string& ScriptPath, const std::string& Mode, const TScriptExchange& Files,
                            int& ExitCode, std::string& StartError);

    // One call through the file protocol in the backup scripts' working folder; Payload may be
    // null ("{}" is written). true when the result says "success"; Message and BackupFilePath
    // from the result. A backup or copy the script made becomes 0640. Throws when the shell
    // cannot start or the result is missing or unreadable.
    bool Run(const std::string& ScriptPath, const TJson& Config, const TJson* Payload, const std::string& Mode,
             std::string& BackupFilePath, std::string& Message);
    // Members of the last result ("" / false when absent or before the first run).
    std::string LastString(const std::string& Key) const;
    bool LastFlag(const std::string& Key) const;
    const TJson* LastResult() const { return FLast.get(); }

private:
    std::string FScriptsDir;
    std::unique_ptr<TJson> FLast;
};
