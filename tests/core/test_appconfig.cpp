#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <csignal>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/uAppConfig.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uIniFile.h"
#include "core/uSecureString.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {
// A temporary machine: executable folder, program-data root, user configuration root and
// key files all under one folder.
class AppConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ForceDirectories(FRoot + "/app");
        WriteFileBytes(FRoot + "/machine-id", "11111111111111111111111111111111\n");
        UseMachine(FRoot + "/keys/machine.key", FRoot + "/machine-id");
        Place(FRoot + "/app", FRoot + "/varlib", FRoot + "/xdg");
    }
    void TearDown() override {
        FConfig.reset();
        SetMachineKeySource(nullptr);
    }
    void UseMachine(const std::string& key, const std::string& machineId) {
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(key, "", machineId));
    }
    void Place(const std::string& exeDir, const std::string& programData, const std::string& userRoot) {
        FRoots = TAppConfigRoots{exeDir, programData, userRoot};
        FConfig.reset();
    }
    // The configuration of the current start, opened at first use.
    TAppConfig& Current() {
        if (!FConfig) FConfig = std::make_unique<TAppConfig>(FRoots);
        return *FConfig;
    }
    // A fresh process start: construction runs again.
    TAppConfig& Start() {
        FConfig.reset();
        return Current();
    }
    std::string DataDir() const { return FRoot + "/app/config"; }
    std::string Ini() const { return DataDir() + "/config.ini"; }
    void WriteIni(const std::string& text) {
        ForceDirectories(DataDir());
        WriteFileBytes(Ini(), text);
    }
    std::string Raw(const std::string& section, const std::string& key) {
        return TIniFile(Ini()).ReadString(section, key, "<missing>");
    }
    // A value protected on another machine (other key file, other machine id).
    std::string ForeignValue(const std::string& plain) {
        WriteFileBytes(FRoot + "/other-id", "22222222222222222222222222222222\n");
        UseMachine(FRoot + "/other/machine.key", FRoot + "/other-id");
        std::string v = ProtectSecret(plain);
        UseMachine(FRoot + "/keys/machine.key", FRoot + "/machine-id");
        return v;
    }
    TTempDir FTemp{"qm-appcfg"};
    const std::string FRoot = FTemp.Path();
    TAppConfigRoots FRoots;
    std::unique_ptr<TAppConfig> FConfig;
};

TEST_F(AppConfigTest, DataFolderRule) {
    // A regular file where a folder should be makes that candidate impossible to create.
    WriteFileBytes(FRoot + "/blocked", "x");
    struct Case {
        std::string exeDir, programData, userRoot, expected;
    } cases[] = {
        {FRoot + "/app", FRoot + "/varlib", FRoot + "/xdg", FRoot + "/app/config"},
        {FRoot + "/blocked/app", FRoot + "/varlib", FRoot + "/xdg", FRoot + "/varlib/Quillmark"},
        {FRoot + "/blocked/app", FRoot + "/blocked", FRoot + "/xdg", FRoot + "/xdg/Quillmark"},
    };
    for (const auto& c : cases) {
        Place(c.exeDir, c.programData, c.userRoot);
        TAppConfig& cfg = Current();
        EXPECT_EQ(cfg.GetConfigDir(), c.expected);
        EXPECT_TRUE(DirectoryExists(c.expected));
        EXPECT_EQ(cfg.GetConfigFilePath(), c.expected + "/config.ini");
        EXPECT_EQ(cfg.GetDatabasePath(), c.expected + "/quillmark.db");
    }
    // The portable folder won, so the program-data folder was never created.
    fs::remove_all(FRoot + "/varlib");
    Place(FRoot + "/app", FRoot + "/varlib", FRoot + "/xdg");
    Current();
    EXPECT_FALSE(DirectoryExists(FRoot + "/varlib/Quillmark"));
}

TEST_F(AppConfigTest, MigrationCopiesMissingFilesOnly) {
    const std::string old = FRoot + "/xdg/Quillmark";
    ForceDirectories(old);
    // The token cache and the TDE baseline move too: a standing TDE alarm must not clear.
    const char* names[] = {"config.ini",       "projects.json",     "versions.json", "quillmark.db",
                           "backupplans.json", "planactivity.json", "log.txt",       "log.old.txt",
                           "syc.dat",          "google_tokens.dat", "tdebaseline.json"};
    for (const char* n : names) WriteFileBytes(old + "/" + n, std::string("old ") + n);
    WriteFileBytes(old + "/other.txt", "not ours");
    ForceDirectories(DataDir());
    WriteFileBytes(DataDir() + "/backupplans.json", "current plans");

    TAppConfig& cfg = Current();
    ASSERT_EQ(cfg.GetConfigDir(), DataDir());
    for (const char* n : names) {
        std::string content;
        ASSERT_TRUE(ReadFileBytes(DataDir() + "/" + n, content)) << n;
        if (std::string(n) == "backupplans.json") {
            EXPECT_EQ(content, "current plans");
        } else if (std::string(n) != "config.ini") {
            EXPECT_EQ(content, std::string("old ") + n);
        }
        EXPECT_TRUE(FileExists(old + "/" + n)) << n; // nothing is removed from the old place
    }
    EXPECT_FALSE(FileExists(DataDir() + "/other.txt"));
    EXPECT_TRUE(Current().TakeStartWarnings().empty());
}

// A file of the old location that cannot be copied never stops the start: the others are
// copied and each failure becomes a warning for the log.
TEST_F(AppConfigTest, MigrationFailureIsAWarningNotAFailedStart) {
    const std::string old = FRoot + "/xdg/Quillmark";
    ForceDirectories(old + "/backupplans.json"); // a folder where a file is expected cannot be read
    WriteFileBytes(old + "/tdebaseline.json", "{\"sql01|sales\":{}}");
    ForceDirectories(DataDir());
    WriteFileBytes(old + "/syc.dat", "tokens");

    TAppConfig& cfg = Current();
    EXPECT_EQ(cfg.GetConfigDir(), DataDir());
    std::string content;
    ASSERT_TRUE(ReadFileBytes(DataDir() + "/tdebaseline.json", content));
    EXPECT_EQ(content, "{\"sql01|sales\":{}}");
    ASSERT_TRUE(ReadFileBytes(DataDir() + "/syc.dat", content));
    EXPECT_EQ(content, "tokens");
    const std::vector<std::string> warnings = Current().TakeStartWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(old + "/backupplans.json"), std::string::npos) << warnings[0];
    EXPECT_TRUE(Current().TakeStartWarnings().empty()); // handed over once
}

TEST_F(AppConfigTest, OldLocationThatIsTheDataFolderIsLeftAlone) {
    WriteFileBytes(FRoot + "/blocked", "x");
    ForceDirectories(FRoot + "/xdg/Quillmark");
    WriteFileBytes(FRoot + "/xdg/Quillmark/log.txt", "mine");
    Place(FRoot + "/blocked/app", FRoot + "/blocked", FRoot + "/xdg/");
    EXPECT_EQ(Current().GetConfigDir(), FRoot + "/xdg/Quillmark");
    std::string content;
    ASSERT_TRUE(ReadFileBytes(FRoot + "/xdg/Quillmark/log.txt", content));
    EXPECT_EQ(content, "mine");
}

TEST_F(AppConfigTest, StartProtectsPlainValuesAndLeavesForeignOnesAlone) {
    const std::string foreign = ForeignValue("fb-server");
    WriteIni("; kept comment\n"
             "[MSSQLBackup]\n"
             "Server= sql01 \n"
             "Password=\n"
             "Database=legacydb\n"
             "UserName=   \n"
             "[FirebirdBackup]\n"
             "Server=" + foreign + "\n");
    TAppConfig& cfg = Start();

    const std::string server = Raw("MSSQLBackup", "Server");
    ASSERT_TRUE(IsProtectedSecret(server)) << server;
    EXPECT_EQ(UnprotectSecret(server), " sql01 "); // the untrimmed text is protected
    EXPECT_EQ(cfg.GetMSSQLBackupConfig().Server, " sql01 ");
    EXPECT_EQ(Raw("MSSQLBackup", "Password"), "");
    EXPECT_EQ(Raw("MSSQLBackup", "UserName"), "   "); // blank values are left alone
    EXPECT_EQ(Raw("MSSQLBackup", "Database"), "legacydb"); // the legacy key is not ours to convert
    EXPECT_EQ(Raw("FirebirdBackup", "Server"), foreign);
    EXPECT_THROW(cfg.GetFirebirdBackupConfig(), Exception);
    std::string text;
    ASSERT_TRUE(ReadFileBytes(Ini(), text));
    EXPECT_EQ(text.rfind("; kept comment\n[MSSQLBackup]\n", 0), 0u);

    // The next start protects readable values afresh; the plain text stays the same.
    Start();
    const std::string again = Raw("MSSQLBackup", "Server");
    EXPECT_NE(again, server);
    EXPECT_EQ(UnprotectSecret(again), " sql01 ");
    EXPECT_EQ(Raw("FirebirdBackup", "Server"), foreign);
}

// A data folder this process may not write (set up by another account) must not stop the
// start: plain values stay readable as they are. Tests run as root, so a file size limit makes
// the rewrite fail instead of permissions.
TEST_F(AppConfigTest, StartSurvivesAConfigItCannotRewrite) {
    const std::string before = "[MSSQLBackup]\nServer=sql01\n";
    WriteIni(before);
    ProtectSecret("x"); // the key file exists before the limit applies
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        int code = 1;
        try {
            code = Start().GetMSSQLBackupConfig().Server == "sql01" ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text;
    ASSERT_TRUE(ReadFileBytes(Ini(), text));
    EXPECT_EQ(text, before);
}

TEST_F(AppConfigTest, TypedReadsAndDefaults) {
    const std::string wrapped = ProtectSecret("wrapped-user");
    const std::string body = wrapped.substr(6);
    WriteIni("[Google]\n"
             "AuthPort=abc\n"
             "[MSSQLBackup]\n"
             "Enabled=TRUE\n"
             "Server=  spaced  \n"
             "BackupOutputDir=" + ProtectSecret("  /srv/backup  ") + "\n"
             "UserName=dpapi:" + body.substr(0, 12) + "\n" + body.substr(12) + "\n"
             "\n"
             "[FirebirdBackup]\n"
             "Enabled=yes\n"
             "  Server=indented.example\n"
             "GBackPath= /usr/bin/gbak \n");
    TAppConfig& cfg = Current();
    EXPECT_EQ(cfg.GetAuthPort(), 8080);
    // Missing values fall back to the client compiled into the build (none unless supplied).
    EXPECT_EQ(cfg.GetClientID(), TAppConfig::BuiltinClientID());
    EXPECT_EQ(cfg.GetClientSecret(), TAppConfig::BuiltinClientSecret());
    EXPECT_EQ(cfg.GetRootFolderID(), "");
    const TMSSQLBackupConfig m = cfg.GetMSSQLBackupConfig();
    EXPECT_TRUE(m.Enabled);
    EXPECT_EQ(m.Server, "  spaced  ");
    EXPECT_EQ(m.UserName, "wrapped-user");
    EXPECT_EQ(m.BackupOutputDir, "/srv/backup");
    const TFirebirdBackupConfig f = cfg.GetFirebirdBackupConfig();
    EXPECT_FALSE(f.Enabled);
    EXPECT_EQ(f.Server, "localhost"); // an indented key line is not the key
    EXPECT_EQ(f.Port, 3050);
    EXPECT_EQ(f.UserName, "SYSDBA");
    EXPECT_EQ(f.GBackPath, "/usr/bin/gbak");

    // Booleans and integers, value by value.
    struct Case {
        std::string value;
        bool enabled;
        int port;
    } cases[] = {{"true", true, 8080}, {"True", true, 8080}, {"1", true, 1}, {"yes", false, 8080},
                 {"0", false, 0},      {"9090", false, 9090}, {"", false, 8080}, {"90x", false, 8080}};
    for (const auto& c : cases) {
        cfg.WriteString("MSSQLBackup", "Enabled", c.value);
        cfg.WriteString("Google", "AuthPort", c.value);
        EXPECT_EQ(cfg.GetMSSQLBackupConfig().Enabled, c.enabled) << c.value;
        EXPECT_EQ(cfg.GetAuthPort(), c.port) << c.value;
    }
}

// A value that cannot be decrypted is never read as its default (an empty password, "localhost"):
// reading it says which key and why, and the value stays in the file untouched.
TEST_F(AppConfigTest, UndecryptableValueIsReportedAndStaysInTheFile) {
    const std::string damaged = [&] {
        std::string v = ProtectSecret("secret");
        v[v.size() - 6] = v[v.size() - 6] == 'A' ? 'B' : 'A'; // inside the authentication tag
        return v;
    }();
    struct Case {
        std::string name, value, reason;
    } cases[] = {
        {"another machine's key", ForeignValue("fb.example"), "anahtar bu hesap icin kullanilamiyor"},
        {"damaged", damaged, "sifreli veri bozuk"},
        {"not Base64", "dpapi:%%%%", "gecerli bir sifreli metin degil"},
    };
    for (const auto& c : cases) {
        WriteIni("[FirebirdBackup]\nServer=" + c.value + "\n");
        for (int start = 0; start < 2; ++start) {
            TAppConfig& cfg = Start();
            try {
                cfg.GetFirebirdBackupConfig();
                ADD_FAILURE() << c.name << ": read as a value";
            } catch (const Exception& e) {
                const std::string m = e.what();
                EXPECT_NE(m.find("cozulemedi"), std::string::npos) << m;
                EXPECT_NE(m.find("[FirebirdBackup] Server"), std::string::npos) << m;
                EXPECT_NE(m.find(c.reason), std::string::npos) << c.name << ": " << m;
            }
            EXPECT_EQ(Raw("FirebirdBackup", "Server"), c.value) << c.name;
        }
    }
}

TEST_F(AppConfigTest, WritesAreProtectedAndReadBack) {
    TAppConfig& cfg = Current();
    TMSSQLBackupConfig m;
    m.Enabled = true;
    m.Server = "sql01\\EXPRESS";
    m.UserName = "sa";
    m.Password = "Şifre=1;x";
    m.BackupOutputDir = "";
    cfg.SetMSSQLBackupConfig(m);
    TFirebirdBackupConfig f;
    f.Enabled = false;
    f.Server = "fb";
    f.Port = 3051;
    f.UserName = "SYSDBA";
    f.Password = "masterkey";
    f.GBackPath = "/usr/bin/gbak";
    f.BackupOutputDir = "/srv/fb";
    cfg.SetFirebirdBackupConfig(f);
    cfg.SetClientID("my-client");
    cfg.SetClientSecret("");
    cfg.SetRootFolderID("root123");
    cfg.SetAuthPort(9191);
    TReportMailSettings r;
    r.Enabled = true;
    r.Server = "mail.example.com";
    r.Port = 465;
    r.Security = "tls";
    r.UserName = "rapor@example.com";
    r.Password = " gizli ";
    r.From = "rapor@example.com";
    r.SupportAddress = "destek@example.com";
    r.PopBeforeSmtpServer = "pop.example.com";
    r.PopBeforeSmtpPort = 995;
    cfg.SetReportMailSettings(r);
    cfg.Save();

    TAppConfig& again = Start();
    const TMSSQLBackupConfig m2 = again.GetMSSQLBackupConfig();
    EXPECT_EQ(m2.Enabled, m.Enabled);
    EXPECT_EQ(m2.Server, m.Server);
    EXPECT_EQ(m2.UserName, m.UserName);
    EXPECT_EQ(m2.Password, m.Password);
    EXPECT_EQ(m2.BackupOutputDir, "");
    const TFirebirdBackupConfig f2 = again.GetFirebirdBackupConfig();
    EXPECT_EQ(f2.Enabled, f.Enabled);
    EXPECT_EQ(f2.Server, f.Server);
    EXPECT_EQ(f2.Port, f.Port);
    EXPECT_EQ(f2.Password, f.Password);
    EXPECT_EQ(f2.GBackPath, f.GBackPath);
    EXPECT_EQ(f2.BackupOutputDir, f.BackupOutputDir);
    EXPECT_EQ(again.GetClientID(), "my-client");
    EXPECT_EQ(again.GetClientSecret(), TAppConfig::BuiltinClientSecret()); // empty falls back
    EXPECT_EQ(again.GetRootFolderID(), "root123");
    EXPECT_EQ(again.GetAuthPort(), 9191);
    const TReportMailSettings r2 = again.GetReportMailSettings();
    EXPECT_EQ(r2.Enabled, r.Enabled);
    EXPECT_EQ(r2.Server, r.Server);
    EXPECT_EQ(r2.Port, r.Port);
    EXPECT_EQ(r2.Security, r.Security);
    EXPECT_EQ(r2.UserName, r.UserName);
    EXPECT_EQ(r2.Password, r.Password); // kept as typed, spaces included
    EXPECT_EQ(r2.From, r.From);
    EXPECT_EQ(r2.SupportAddress, r.SupportAddress);
    EXPECT_EQ(r2.PopBeforeSmtpServer, r.PopBeforeSmtpServer);
    EXPECT_EQ(r2.PopBeforeSmtpPort, r.PopBeforeSmtpPort);

    // No value in the file is readable without the key: each is empty or protected.
    std::string text;
    ASSERT_TRUE(ReadFileBytes(Ini(), text));
    EXPECT_EQ(text.find("sql01"), std::string::npos);
    for (const auto& k : TAppConfig::Keys()) {
        const std::string raw = Raw(k.Section, k.Key);
        EXPECT_TRUE(raw == "<missing>" || raw.empty() || IsProtectedSecret(raw))
            << k.Section << "." << k.Key << "=" << raw;
    }
    EXPECT_EQ(Raw("MSSQLBackup", "BackupOutputDir"), "");
    EXPECT_EQ(Raw("Google", "ClientSecret"), "");
}

TEST_F(AppConfigTest, TokenCacheTakesOverTheFormerName) {
    struct Case {
        bool syc, legacy;
        std::string sycAfter;
        bool legacyAfter;
    } cases[] = {{false, true, "legacy", false}, {true, true, "current", true}, {true, false, "current", false},
                 {false, false, "", false}};
    TAppConfig& cfg = Current();
    const std::string syc = DataDir() + "/syc.dat", legacy = DataDir() + "/google_tokens.dat";
    for (const auto& c : cases) {
        DeleteFileIfExists(syc);
        DeleteFileIfExists(legacy);
        if (c.syc) WriteFileBytes(syc, "current");
        if (c.legacy) WriteFileBytes(legacy, "legacy");
        EXPECT_EQ(cfg.GetGoogleTokenCachePath(), syc);
        std::string content;
        EXPECT_EQ(ReadFileBytes(syc, content) ? content : "", c.sycAfter);
        EXPECT_EQ(FileExists(legacy), c.legacyAfter);
    }
}
} // namespace
