#pragma once
#include <string>
#include <vector>

struct TMSSQLBackupConfig {
    bool Enabled = false;
    std::string Server;
    std::string UserName;
    std::string Password;
    std::string BackupOutputDir;
    // sqlcmd's -C (trust any server certificate); on by default so existing set-ups keep working.
    bool TrustServerCertificate = true;
};

struct TFirebirdBackupConfig {
    bool Enabled = false;
    std::string Server;
    int Port = 0;
    std::string UserName;
    std::string Password;
    std::string GBackPath;
    std::string BackupOutputDir;
};

// [ReportMail]: the operator's own mail server for the report mail; off until set up.
struct TReportMailSettings {
    bool Enabled = false;
    std::string Server;
    int Port = 587;
    std::string Security = "starttls"; // "starttls", "tls" (implicit) or "none", lower case
    std::string UserName;
    std::string Password;
    std::string From;
    std::string SupportAddress;      // copy of every failure report; empty: none
    std::string PopBeforeSmtpServer; // empty: no POP-before-SMTP login
    int PopBeforeSmtpPort = 110;
};

// Where the data folder rule looks; "" takes the machine's own folder.
struct TAppConfigRoots {
    std::string ExecutableDir;   // default: the folder of the running executable
    std::string ProgramDataRoot; // default: "/var/lib"
    std::string UserConfigRoot;  // default: $XDG_CONFIG_HOME, else ~/.config
};

// One data folder's configuration: the folder rule, migration, protected config.ini. The
// executables open one at their start and hand it on (TEngineContext); tests open their own.
class TAppConfig {
public:
    explicit TAppConfig(const TAppConfigRoots& Roots = {});
    TAppConfig(const TAppConfig&) = delete;
    TAppConfig& operator=(const TAppConfig&) = delete;

    // The per-user configuration root of this configuration.
    std::string UserConfigRoot() const;
    // The location older versions kept their files in (user configuration root + "/Quillmark").
    std::string OldConfigDir() const;

    // What construction could not do without stopping the start (a file of the old location
    // that could not be copied, an unreadable config.ini): one text per problem, for the log's
    // WARN lines once it is open. Each call hands them over once.
    std::vector<std::string> TakeStartWarnings();

    std::string GetConfigDir() const;
    std::string GetConfigFilePath() const; // data folder + "/config.ini"
    std::string GetDatabasePath() const;
    std::string GetGoogleTokenCachePath() const;

    // The OAuth client compiled into this build (empty unless the build supplied one); the
    // defaults of Google.ClientID and Google.ClientSecret.
    static std::string BuiltinClientID();
    static std::string BuiltinClientSecret();

    std::string GetClientID() const;
    std::string GetClientSecret() const;
    std::string GetRootFolderID() const;
    int GetAuthPort() const;
    // [Transfer] MaxParallelUploads: files of a folder plan uploaded at once (default 4; a value
    // below 1 is the default, above 16 is 16).
    int GetMaxParallelUploads() const;
    // [Log] Level: "DEBUG", "INFO" (default), "WARN" or "ERROR".
    std::string GetLogLevel() const;
    void SetClientID(const std::string& Value);
    void SetClientSecret(const std::string& Value);
    void SetRootFolderID(const std::string& Value);
    void SetAuthPort(int Value);

    TMSSQLBackupConfig GetMSSQLBackupConfig() const;
    void SetMSSQLBackupConfig(const TMSSQLBackupConfig& Config);
    TFirebirdBackupConfig GetFirebirdBackupConfig() const;
    void SetFirebirdBackupConfig(const TFirebirdBackupConfig& Config);
    TReportMailSettings GetReportMailSettings() const;
    void SetReportMailSettings(const TReportMailSettings& Settings);

    // Raw access used by the command line's config get/set (protected on write).
    std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
    void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);

    void Save();

    // The keys of config.ini in their order (Section, Key); the command line accepts these.
    struct TKeyInfo {
        const char* Section;
        const char* Key;
        char Kind; // 't' text, 'i' integer, 'b' Boolean
    };
    static const std::vector<TKeyInfo>& Keys();

private:
    std::string FDataDir;
    std::string FIniPath;
    std::string FUserConfigRoot;
    std::vector<std::string> FStartWarnings;
};
