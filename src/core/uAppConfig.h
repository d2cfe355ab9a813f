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

// The process-wide configuration: data folder, migration, protected config.ini.
class TAppConfig {
public:
    static TAppConfig& Instance();
    // Drops the singleton so the next Instance() runs construction again (tests only;
    // combine with SetExecutableDirOverride to place the data folder).
    static void ResetForTesting();
    // Replaces the machine folders the data folder rule falls back to: the program-data root
    // (default "/var/lib") and the per-user configuration root (default $XDG_CONFIG_HOME, else
    // ~/.config). "" restores a default. Tests only; takes effect at the next construction.
    static void SetPathRootsForTesting(const std::string& programDataRoot, const std::string& userConfigRoot);

    // The per-user configuration root ($XDG_CONFIG_HOME or ~/.config, or the test override).
    static std::string UserConfigRoot();
    // The location older versions kept their files in (user configuration root + "/Quillmark").
    static std::string OldConfigDir();

    // What construction could not do without stopping the start (a file of the old location
    // that could not be copied, an unreadable config.ini): one text per problem, for the log's
    // WARN lines once it is open. Each call hands them over once.
    static std::vector<std::string> TakeStartWarnings();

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
    void SetClientID(const std::string& value);
    void SetClientSecret(const std::string& value);
    void SetRootFolderID(const std::string& value);
    void SetAuthPort(int value);

    TMSSQLBackupConfig GetMSSQLBackupConfig() const;
    void SetMSSQLBackupConfig(const TMSSQLBackupConfig& config);
    TFirebirdBackupConfig GetFirebirdBackupConfig() const;
    void SetFirebirdBackupConfig(const TFirebirdBackupConfig& config);
    TReportMailSettings GetReportMailSettings() const;
    void SetReportMailSettings(const TReportMailSettings& settings);

    // Raw access used by the command line's config get/set (protected on write).
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    void WriteString(const std::string& section, const std::string& key, const std::string& value);

    void Save();

    // The keys of config.ini in their order (Section, Key); the command line accepts these.
    struct TKeyInfo {
        const char* Section;
        const char* Key;
        char Kind; // 't' text, 'i' integer, 'b' Boolean
    };
    static const std::vector<TKeyInfo>& Keys();

private:
    TAppConfig();
};
