#include "core/uAppConfig.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "core/uIniFile.h"
#include "core/uSecureString.h"
#include "core/uText.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "platform/uSharedAccess.h"

namespace {
// kBuiltinClientID / kBuiltinClientSecret: the registered client a build may supply
// (QUILLMARK_OAUTH_CLIENT_ID / _SECRET), empty otherwise.
#include "core/uBuiltinOAuthClient.inc"
constexpr int kDefaultAuthPort = 8080;
constexpr int kDefaultMaxParallelUploads = 4;
constexpr int kMaxParallelUploadsLimit = 16;
constexpr int kDefaultFirebirdPort = 3050;

// Files an older installation may have left in the old location, copied in this order; the
// token cache and the TDE baseline too (a standing TDE alarm must not clear by moving).
const char* const kMigratedFiles[] = {"config.ini",        "projects.json", "versions.json",    "quillmark.db",
                                      "backupplans.json",  "planactivity.json", "log.txt",      "log.old.txt",
                                      "syc.dat",           "google_tokens.dat", "tdebaseline.json"};

std::string DefaultUserConfigRoot() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return ExcludeTrailingPathDelimiter(xdg);
    const char* home = std::getenv("HOME");
    std::string h = (home && *home) ? home : "";
    if (h.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir ? pw->pw_dir : "";
    }
    if (h.empty()) h = "/tmp";
    return PathJoin(ExcludeTrailingPathDelimiter(h), ".config");
}

bool SamePath(const std::string& a, const std::string& b) {
    if (ExcludeTrailingPathDelimiter(a) == ExcludeTrailingPathDelimiter(b)) return true;
    char ra[PATH_MAX], rb[PATH_MAX];
    return ::realpath(a.c_str(), ra) && ::realpath(b.c_str(), rb) && std::string(ra) == rb;
}

bool PathMissing(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Copies one file of the old location; a failure never stops the start, it is reported.
void CopyIfMissing(const std::string& from, const std::string& to, std::vector<std::string>& warnings) {
    if (PathMissing(from) || !PathMissing(to)) return;
    try {
        struct stat st {};
        std::string data;
        if (!ReadDataFile(from, data, &st)) throw EInOutError("okunamadi");
        const unsigned mode = st.st_mode & 0777;
        // Atomic, so an interrupted copy never leaves a truncated file that would block the next try.
        WriteDataFileAtomic(to, data, mode);
    } catch (const std::exception& e) {
        warnings.push_back("Eski konumdaki dosya tasinamadi: " + from + " -> " + to + " (" + e.what() + ")");
    }
}

bool Writable(const std::string& dir) { return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

// A data folder candidate: usable when this process may write it, or when it can be created.
// A folder of the group "quillmark" that this account is not a member of is refused with how
// to fix it: falling back to a private folder would show an empty installation instead.
bool UseCandidate(const std::string& dir) {
    if (DirectoryExists(dir)) {
        if (Writable(dir)) return true;
        unsigned gid = 0;
        struct stat st {};
        if (LookupSharedGroup(gid) && ::stat(dir.c_str(), &st) == 0 && st.st_gid == gid && !ProcessHasGroup(gid)) {
            const std::string group = GetSharedGroupName(), user = CurrentUserName();
            throw Exception("Veri klasoru " + dir + " (" + DescribeOwner(dir) + ") " + group +
                            " grubunun hesaplariyla paylasiliyor; bu hesap (" + user +
                            ") grupta degil, hicbir dosyaya dokunulmadi. Cozum: sudo usermod -aG " + group + " " +
                            user + " ve oturumu kapatip yeniden acin.");
        }
        return false;
    }
    if (!ForceDirectories(dir)) return false;
    ApplySharedFolderMode(dir);
    return Writable(dir);
}

TIniFile Ini(const std::string& iniPath) { return TIniFile(iniPath, 0600); }

std::string ReadText(const std::string& iniPath, const std::string& section, const std::string& key,
                     const std::string& def) {
    const std::string raw = Ini(iniPath).ReadString(section, key, "");
    if (raw.empty()) return def;
    std::string plain;
    TSecretFailure failure = TSecretFailure::None;
    // Never an empty password or a default server in place of a value that is there.
    if (!TryUnprotectSecretEx(raw, plain, failure))
        throw Exception("Ayar degeri cozulemedi: [" + section + "] " + key + " (" + SecretFailureText(failure) +
                        "); dosya: " + iniPath);
    return plain;
}

int ReadInt(const std::string& iniPath, const std::string& section, const std::string& key, int def) {
    const std::string text = ReadText(iniPath, section, key, "");
    int v = 0;
    if (text.empty() || !TryStrToInt(text, v)) return def;
    return v;
}

bool ReadBool(const std::string& iniPath, const std::string& section, const std::string& key, bool def) {
    const std::string text = ReadText(iniPath, section, key, "");
    if (text.empty()) return def;
    return SameText(text, "true") || text == "1";
}

std::string Protected(const std::string& value) { return value.empty() ? std::string() : ProtectSecret(value); }

void WriteText(const std::string& iniPath, const std::string& section, const std::string& key,
               const std::string& value) {
    Ini(iniPath).WriteString(section, key, Protected(value));
}
} // namespace

const std::vector<TAppConfig::TKeyInfo>& TAppConfig::Keys() {
    static const std::vector<TKeyInfo> keys = {
        {"Google", "ClientID", 't'},           {"Google", "ClientSecret", 't'},        {"Google", "RootFolderID", 't'},
        {"Google", "AuthPort", 'i'},           {"MSSQLBackup", "Enabled", 'b'},        {"MSSQLBackup", "Server", 't'},
        {"MSSQLBackup", "UserName", 't'},      {"MSSQLBackup", "Password", 't'},       {"MSSQLBackup", "BackupOutputDir", 't'},
        {"FirebirdBackup", "Enabled", 'b'},    {"FirebirdBackup", "Server", 't'},      {"FirebirdBackup", "Port", 'i'},
        {"FirebirdBackup", "UserName", 't'},   {"FirebirdBackup", "Password", 't'},    {"FirebirdBackup", "GBackPath", 't'},
        {"FirebirdBackup", "BackupOutputDir", 't'}, {"MSSQLBackup", "TrustServerCertificate", 'b'},
        {"ReportMail", "Enabled", 'b'},        {"ReportMail", "Server", 't'},          {"ReportMail", "Port", 'i'},
        {"ReportMail", "Security", 't'},       {"ReportMail", "UserName", 't'},        {"ReportMail", "Password", 't'},
        {"ReportMail", "From", 't'},           {"ReportMail", "SupportAddress", 't'},
        {"ReportMail", "PopBeforeSmtpServer", 't'}, {"ReportMail", "PopBeforeSmtpPort", 'i'},
        {"Transfer", "MaxParallelUploads", 'i'}, {"Log", "Level", 't'}};
    return keys;
}

std::string TAppConfig::UserConfigRoot() const { return FUserConfigRoot; }

std::string TAppConfig::OldConfigDir() const { return PathJoin(UserConfigRoot(), "Quillmark"); }

TAppConfig::TAppConfig(const TAppConfigRoots& Roots) {
    FUserConfigRoot = Roots.UserConfigRoot.empty() ? DefaultUserConfigRoot()
                                                   : ExcludeTrailingPathDelimiter(Roots.UserConfigRoot);
    const std::string exeDir = Roots.ExecutableDir.empty() ? GetExecutableDir() : Roots.ExecutableDir;
    // 1. Portable: "config" beside the executable, when this process can write there.
    std::string dir = PathJoin(ExcludeTrailingPathDelimiter(exeDir), "config");
    if (!UseCandidate(dir)) {
        // 2. The machine's program-data folder, else 3. the user's configuration folder.
        const std::string programData = Roots.ProgramDataRoot.empty()
                                            ? std::string("/var/lib")
                                            : ExcludeTrailingPathDelimiter(Roots.ProgramDataRoot);
        dir = PathJoin(programData, "Quillmark");
        if (!UseCandidate(dir)) {
            dir = PathJoin(FUserConfigRoot, "Quillmark");
            if (!DirectoryExists(dir)) ForceDirectories(dir);
        }
    }
    FDataDir = ExcludeTrailingPathDelimiter(dir);
    FIniPath = PathJoin(FDataDir, "config.ini");
    // New blobs for a folder other accounts share must be sealed under the machine key.
    SetProtectedDataFolder(FDataDir);

    // 4. Files of the old per-user location are copied once, never overwriting; nothing to do
    //    when the data folder is that location itself.
    const std::string oldDir = OldConfigDir();
    if (!SamePath(oldDir, FDataDir) && DirectoryExists(oldDir)) {
        for (const char* name : kMigratedFiles)
            CopyIfMissing(PathJoin(oldDir, name), PathJoin(FDataDir, name), FStartWarnings);
    }

    // 6. Re-protection: every readable value is stored freshly protected, plain legacy values
    //    become protected; unreadable ones (another machine) stay as they are.
    //    A file this process may not write (a data folder set up by another account) is read
    //    as it is: the values stay readable, and a start with write rights converts them.
    try {
        Ini(FIniPath).Update([](std::string& text) {
            for (const auto& k : Keys()) {
                std::string raw;
                if (!IniFindValue(text, k.Section, k.Key, raw)) continue;
                if (IsProtectedSecret(raw)) {
                    std::string plain;
                    if (TryUnprotectSecret(raw, plain)) text = IniSetValue(text, k.Section, k.Key, Protected(plain));
                } else if (!Trim(raw).empty()) {
                    text = IniSetValue(text, k.Section, k.Key, ProtectSecret(raw));
                }
            }
        });
    } catch (const EFOpenError& e) {
        // Unreadable: nothing is written; every read of a value reports it.
        FStartWarnings.push_back(std::string("config.ini okunamadi: ") + e.what());
    } catch (const EInOutError&) {
        // Read-only for this account: the values stay readable as they are.
    } catch (const std::exception& e) {
        FStartWarnings.push_back(std::string("config.ini degerleri yeniden sifrelenemedi: ") + e.what());
    }
}

std::vector<std::string> TAppConfig::TakeStartWarnings() {
    std::vector<std::string> r;
    r.swap(FStartWarnings);
    return r;
}

std::string TAppConfig::GetConfigDir() const { return FDataDir; }
std::string TAppConfig::GetConfigFilePath() const { return FIniPath; }
std::string TAppConfig::GetDatabasePath() const { return PathJoin(FDataDir, "quillmark.db"); }

std::string TAppConfig::GetGoogleTokenCachePath() const {
    const std::string path = PathJoin(FDataDir, "syc.dat");
    const std::string legacy = PathJoin(FDataDir, "google_tokens.dat");
    if (!FileExists(path) && FileExists(legacy)) {
        // link + unlink never replaces a cache another process wrote in the meantime.
        if (::link(legacy.c_str(), path.c_str()) == 0) ::unlink(legacy.c_str());
    }
    return path;
}

std::string TAppConfig::GetClientID() const { return ReadText(FIniPath, "Google", "ClientID", kBuiltinClientID); }
std::string TAppConfig::GetClientSecret() const {
    return ReadText(FIniPath, "Google", "ClientSecret", kBuiltinClientSecret);
}
std::string TAppConfig::BuiltinClientID() { return kBuiltinClientID; }
std::string TAppConfig::BuiltinClientSecret() { return kBuiltinClientSecret; }
std::string TAppConfig::GetRootFolderID() const { return ReadText(FIniPath, "Google", "RootFolderID", ""); }
int TAppConfig::GetAuthPort() const { return ReadInt(FIniPath, "Google", "AuthPort", kDefaultAuthPort); }
int TAppConfig::GetMaxParallelUploads() const {
    const int n = ReadInt(FIniPath, "Transfer", "MaxParallelUploads", kDefaultMaxParallelUploads);
    return n < 1 ? kDefaultMaxParallelUploads : (n > kMaxParallelUploadsLimit ? kMaxParallelUploadsLimit : n);
}
std::string TAppConfig::GetLogLevel() const { return Trim(ReadText(FIniPath, "Log", "Level", "INFO")); }
void TAppConfig::SetClientID(const std::string& value) { WriteText(FIniPath, "Google", "ClientID", value); }
void TAppConfig::SetClientSecret(const std::string& value) { WriteText(FIniPath, "Google", "ClientSecret", value); }
void TAppConfig::SetRootFolderID(const std::string& value) { WriteText(FIniPath, "Google", "RootFolderID", value); }
void TAppConfig::SetAuthPort(int value) { WriteText(FIniPath, "Google", "AuthPort", IntToStr(value)); }

TMSSQLBackupConfig TAppConfig::GetMSSQLBackupConfig() const {
    TMSSQLBackupConfig c;
    c.Enabled = ReadBool(FIniPath, "MSSQLBackup", "Enabled", false);
    c.Server = ReadText(FIniPath, "MSSQLBackup", "Server", "");
    c.UserName = ReadText(FIniPath, "MSSQLBackup", "UserName", "");
    c.Password = ReadText(FIniPath, "MSSQLBackup", "Password", "");
    c.BackupOutputDir = Trim(ReadText(FIniPath, "MSSQLBackup", "BackupOutputDir", ""));
    c.TrustServerCertificate = ReadBool(FIniPath, "MSSQLBackup", "TrustServerCertificate", true);
    return c;
}

void TAppConfig::SetMSSQLBackupConfig(const TMSSQLBackupConfig& c) {
    // One replacement of the file for the whole record.
    Ini(FIniPath).WriteStrings({{"MSSQLBackup", "Enabled", Protected(c.Enabled ? "true" : "false")},
                        {"MSSQLBackup", "Server", Protected(c.Server)},
                        {"MSSQLBackup", "UserName", Protected(c.UserName)},
                        {"MSSQLBackup", "Password", Protected(c.Password)},
                        {"MSSQLBackup", "BackupOutputDir", Protected(c.BackupOutputDir)},
                        {"MSSQLBackup", "TrustServerCertificate", Protected(c.TrustServerCertificate ? "true" : "false")}});
}

TFirebirdBackupConfig TAppConfig::GetFirebirdBackupConfig() const {
    TFirebirdBackupConfig c;
    c.Enabled = ReadBool(FIniPath, "FirebirdBackup", "Enabled", false);
    c.Server = ReadText(FIniPath, "FirebirdBackup", "Server", "localhost");
    c.Port = ReadInt(FIniPath, "FirebirdBackup", "Port", kDefaultFirebirdPort);
    c.UserName = ReadText(FIniPath, "FirebirdBackup", "UserName", "SYSDBA");
    c.Password = ReadText(FIniPath, "FirebirdBackup", "Password", "");
    c.GBackPath = Trim(ReadText(FIniPath, "FirebirdBackup", "GBackPath", ""));
    c.BackupOutputDir = Trim(ReadText(FIniPath, "FirebirdBackup", "BackupOutputDir", ""));
    return c;
}

void TAppConfig::SetFirebirdBackupConfig(const TFirebirdBackupConfig& c) {
    Ini(FIniPath).WriteStrings({{"FirebirdBackup", "Enabled", Protected(c.Enabled ? "true" : "false")},
                        {"FirebirdBackup", "Server", Protected(c.Server)},
                        {"FirebirdBackup", "Port", Protected(IntToStr(c.Port))},
                        {"FirebirdBackup", "UserName", Protected(c.UserName)},
                        {"FirebirdBackup", "Password", Protected(c.Password)},
                        {"FirebirdBackup", "GBackPath", Protected(c.GBackPath)},
                        {"FirebirdBackup", "BackupOutputDir", Protected(c.BackupOutputDir)}});
}

TReportMailSettings TAppConfig::GetReportMailSettings() const {
    TReportMailSettings m;
    m.Enabled = ReadBool(FIniPath, "ReportMail", "Enabled", false);
    m.Server = Trim(ReadText(FIniPath, "ReportMail", "Server", ""));
    m.Port = ReadInt(FIniPath, "ReportMail", "Port", 587);
    m.Security = LowerAscii(Trim(ReadText(FIniPath, "ReportMail", "Security", "starttls")));
    m.UserName = Trim(ReadText(FIniPath, "ReportMail", "UserName", ""));
    m.Password = ReadText(FIniPath, "ReportMail", "Password", "");
    m.From = Trim(ReadText(FIniPath, "ReportMail", "From", ""));
    m.SupportAddress = Trim(ReadText(FIniPath, "ReportMail", "SupportAddress", ""));
    m.PopBeforeSmtpServer = Trim(ReadText(FIniPath, "ReportMail", "PopBeforeSmtpServer", ""));
    m.PopBeforeSmtpPort = ReadInt(FIniPath, "ReportMail", "PopBeforeSmtpPort", 110);
    return m;
}

void TAppConfig::SetReportMailSettings(const TReportMailSettings& m) {
    Ini(FIniPath).WriteStrings({{"ReportMail", "Enabled", Protected(m.Enabled ? "true" : "false")},
                        {"ReportMail", "Server", Protected(m.Server)},
                        {"ReportMail", "Port", Protected(IntToStr(m.Port))},
                        {"ReportMail", "Security", Protected(m.Security)},
                        {"ReportMail", "UserName", Protected(m.UserName)},
                        {"ReportMail", "Password", Protected(m.Password)},
                        {"ReportMail", "From", Protected(m.From)},
                        {"ReportMail", "SupportAddress", Protected(m.SupportAddress)},
                        {"ReportMail", "PopBeforeSmtpServer", Protected(m.PopBeforeSmtpServer)},
                        {"ReportMail", "PopBeforeSmtpPort", Protected(IntToStr(m.PopBeforeSmtpPort))}});
}

std::string TAppConfig::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    return ReadText(FIniPath, section, key, def);
}

void TAppConfig::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    WriteText(FIniPath, section, key, value);
}

void TAppConfig::Save() {
    // Every write already replaced the file and flushed it to disk.
}
