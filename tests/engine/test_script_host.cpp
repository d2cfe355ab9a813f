// The script host against a fixture script that speaks the same file protocol as the
// shipped scripts: what reaches the script, how its answer is read, and that the exchange
// files (which hold a password) never outlive the call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <set>

#include "core/uErrors.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "engine/uBackupJobs.h"
#include "engine/uEngineScripts.h"
#include "engine/uScriptHost.h"
#include "platform/uPlatform.h"
#include "support/uEngineTestEnv.h"

namespace {

// Bytes the host puts before each JSON file it writes for a script; the checks compare them on
// their own and strip them with substr(3) before parsing.
const std::string kBom = "\xEF\xBB\xBF";

// Fixture for the script host tests. SetUp installs the protocol fixture under all three script
// names, and the helpers write the control files that steer it: where to echo what it received,
// what result to write, and what exit code to return. Each test then reads the echo folder and the
// exchange folder.
class ScriptHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One fixture stands in for every script, so SQL, Firebird and copy calls all go through
        // the same protocol and differ only in the name they look up.
        for (const char* name : {"BackupDatabase.sh", "BackupFirebird.sh", "CopyLockedFile.sh"})
            TEngineTestEnv::InstallFixture("script_protocol.sh", Env.Path("sql/") + name);
        TMSSQLBackupConfig cfg;
        cfg.Enabled = true;
        cfg.Server = "SRV01";
        cfg.UserName = "sa";
        cfg.Password = "secret";
        // The config the script receives drops these surrounding spaces, as the SQL escapes test
        // shows with " /yedek ".
        cfg.BackupOutputDir = "  /var/backups  ";
        // The scripts folder is set before the engine is built, so every path the engine looks up
        // resolves inside the test environment.
        Env.Context.SetScriptsDir(Env.Path("sql"));
        Scripts = std::make_unique<TEngineScripts>(Env.Context, cfg);
    }
    // Control files sit beside the scripts in the sql folder and the fixture reads them on each
    // run, so a test can change them between calls.
    void Control(const std::string& name, const std::string& content) {
        TEngineTestEnv::WriteFile(Env.Path("sql/" + name), content);
    }
    // The fixture hands this text back as its result file, so the host's reading of the answer can
    // be tested with any content, even invalid JSON.
    void Result(const std::string& json) { Control("result.json", json); }
    // The host's private working folder under the environment's temporary folder, keyed by the
    // real uid; every test checks it is empty after a call, because exchange files hold a
    // password.
    std::string ExchangeDir() const { return Env.Tmp() + "/quillmark-" + std::to_string(::getuid()) + "/QuillmarkBackup"; }
    std::string EchoDir() const { return Env.Path("echo"); }
    std::string SqlScript() const { return Env.Path("sql/BackupDatabase.sh"); }

    // Members are built in declaration order, so Env must stay first: Host's initializer below
    // already calls Env.Path.
    TEngineTestEnv Env;
    std::unique_ptr<TEngineScripts> Scripts;
    TScriptHost Host{Env.Path("sql")};
};

TEST_F(ScriptHostTest, WritesConfigAndDefaultPayloadAsBomAsciiJsonOwnerOnly) {
    // With echo_dir set, the fixture copies what it received into this folder.
    Control("echo_dir", EchoDir());
    Result(R"({"success":true})");
    TJson cfg = TJson::object();
    cfg["server"] = "S";
    cfg["password"] = "p\xC3\xA4\"ss\xC5\x9F"; // pä"ssş
    std::string path, msg;
    // No payload is given, so the host writes an empty object in its place, as the payload check
    // below shows.
    ASSERT_TRUE(Host.Run(SqlScript(), cfg, nullptr, "test", path, msg));

    EXPECT_EQ(TEngineTestEnv::ReadFile(EchoDir() + "/config.json"),
              kBom + R"({"server":"S","password":"p\u00e4\"ss\u015f"})");
    EXPECT_EQ(TEngineTestEnv::ReadFile(EchoDir() + "/payload.json"), kBom + "{}");
    // config file, payload file, working folder
    EXPECT_EQ(TEngineTestEnv::ReadLines(EchoDir() + "/modes.txt"), (std::vector<std::string>{"600", "600", "700"}));

    const auto args = TEngineTestEnv::ReadLines(EchoDir() + "/args.txt");
    // Eight arguments: the mode and three paths, each flag followed by its value.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], "-Mode");
    EXPECT_EQ(args[1], "test");
    EXPECT_EQ(args[2], "-ConfigPath");
    EXPECT_EQ(args[4], "-PayloadPath");
    EXPECT_EQ(args[6], "-ResultPath");
    // The writer's PID and one token shared by the three files, in the private working folder.
    const std::string token = std::to_string(::getpid()) + "_" + args[3].substr(args[3].size() - 16, 11);
    EXPECT_EQ(args[3], ExchangeDir() + "/config_" + token + ".json");
    EXPECT_EQ(args[5], ExchangeDir() + "/payload_" + token + ".json");
    EXPECT_EQ(args[7], ExchangeDir() + "/result_" + token + ".json");
    // The three files are removed once Run returns, whatever the script did with them.
    EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty());
}

TEST_F(ScriptHostTest, SqlBackupNamesAndPasswordsReachTheScriptAsEscapes) {
    TMSSQLBackupConfig cfg;
    cfg.Enabled = true;
    cfg.Server = "SUNUCU\\\xC3\x96ZEL"; // SUNUCU\ÖZEL
    cfg.UserName = "kullan\xC4\xB1" "c\xC4\xB1";
    cfg.Password = "\xC5\x9Fifre\xE2\x82\xAC";
    cfg.BackupOutputDir = " /yedek ";
    TEngineScripts engine(Env.Context, cfg);
    Control("echo_dir", EchoDir());
    // A string "true" also counts as success.
    Result(R"({"success":"true"})");

    TBackupPlan plan;
    plan.Name = "Plan";
    plan.BackupType = "sql";
    plan.DatabaseName = "Sat\xC4\xB1\xC5\x9F";
    std::string path, msg;
    // The payload comes from the same builder the backup jobs use, so the keys checked below are
    // those a real backup sends.
    ASSERT_TRUE(engine.RunSqlScript("backup", TBackupJobs(engine, Env.Context).BuildSqlBackupPayload(plan), path, msg));

    // sqlcmd as the script would find it, by its real path (none on a machine without it).
    const std::string sqlcmd = FindOnPath("sqlcmd").empty() ? "" : std::filesystem::canonical(FindOnPath("sqlcmd")).string();
    // The config keeps this key order, and it holds trustServerCertificate, sqlcmdProgram and
    // toolsChecked although this test sets none of them; backupOutputDir loses its surrounding
    // spaces.
    EXPECT_EQ(TEngineTestEnv::ReadFile(EchoDir() + "/config.json"),
              kBom + R"({"server":"SUNUCU\\\u00d6ZEL","userName":"kullan\u0131c\u0131","password":"\u015fifre\u20ac","backupOutputDir":"/yedek","trustServerCertificate":true,"sqlcmdProgram":")" +
                  sqlcmd + R"(","toolsChecked":true})");
    const std::string payload = TEngineTestEnv::ReadFile(EchoDir() + "/payload.json");
    ASSERT_EQ(payload.substr(0, 3), kBom);
    // Only the start is compared, because the backupDirectory value depends on the environment.
    EXPECT_TRUE(payload.substr(3).starts_with(R"({"databaseName":"Sat\u0131\u015f","backupDirectory")")) << payload;
    // Every byte after the BOM must be below 128, so no raw UTF-8 reaches the script.
    for (unsigned char c : payload.substr(3)) EXPECT_LT(c, 128u);
    EXPECT_EQ(TEngineTestEnv::ReadLines(EchoDir() + "/mode.txt"), std::vector<std::string>{"backup"});
}

TEST_F(ScriptHostTest, FirebirdConfigurationComesFromTheSettingsWithPortAsNumber) {
    // The Firebird settings come from the configuration; rebuild it through the object.
    TFirebirdBackupConfig fb;
    fb.Enabled = true;
    fb.Server = "localhost";
    fb.Port = 3050;
    fb.UserName = "SYSDBA";
    fb.Password = "masterkey";
    fb.GBackPath = "/usr/bin/gbak";
    fb.BackupOutputDir = "/fb";
    Env.Config().SetFirebirdBackupConfig(fb);
    // The SQL config is empty here; the Firebird config is read from the settings alone, not from
    // this argument.
    TEngineScripts engine(Env.Context, TMSSQLBackupConfig{});
    // The port goes out as a JSON number, not as text.
    EXPECT_EQ(WriteJsonAscii(engine.BuildFirebirdConfig()),
              R"({"server":"localhost","port":3050,"userName":"SYSDBA","password":"masterkey","gbackPath":"/usr/bin/gbak","backupOutputDir":"/fb"})");
}

// gbak, fbsvcmgr and isql start as root with the password in their environment: one that another
// account could change stops the connection test, the backup and the restore drill before the
// script runs or the password is written for it; trusted ones reach the script by real path.
TEST_F(ScriptHostTest, FirebirdToolsAnotherAccountCouldChangeAreNeverStarted) {
    // Only root can hand a file to another uid with chown.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    Control("echo_dir", EchoDir());
    Result(R"({"success":true})");
    const std::string tools = Env.Path("fbtools");
    // Writes a do-nothing shell program owned by the given uid and group 0 with mode 0755, so the
    // owner is the only thing that differs between cases. An ASSERT here ends only the lambda, not
    // the test.
    auto tool = [&](const std::string& name, uid_t owner) {
        TEngineTestEnv::WriteFile(tools + "/" + name, "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(::chown((tools + "/" + name).c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod((tools + "/" + name).c_str(), 0755), 0);
    };
    struct TCase {
        const char* Name;
        uid_t Gbak, Fbsvcmgr, Isql; // owners of the three tools in the configured folder
        std::string Mode;
        std::string Refusal; // "" when the script runs
    };
    // Only this prefix is compared, because the message goes on after the uid.
    const std::string gbakRefused = "Firebird ayarlarindaki gbak yolu (FirebirdBackup.GBackPath) kullanilmadi. "
                                    "Program guvenli degil: " + tools + "/gbak (dosyanin sahibi uid 4242";
    // Which tools are checked depends on the mode: gbak in every mode here, fbsvcmgr in the
    // connection test, and isql-fb in the restore drill. An isql-fb owned by another uid does not
    // stop a backup.
    const TCase cases[] = {
        {"another account's gbak, connection test", 4242, 0, 0, "test", gbakRefused},
        {"another account's gbak, backup", 4242, 0, 0, "backup", gbakRefused},
        {"another account's gbak, restore drill", 4242, 0, 0, "verify", gbakRefused},
        {"another account's fbsvcmgr beside gbak, connection test", 0, 4242, 0, "test",
         "fbsvcmgr calistirilmadi. Program guvenli degil: " + tools + "/fbsvcmgr"},
        {"another account's isql beside gbak, restore drill", 0, 0, 4242, "verify",
         "isql calistirilmadi. Program guvenli degil: " + tools + "/isql-fb"},
        {"another account's isql, backup (not used there)", 0, 0, 4242, "backup", ""},
        {"root's tools, restore drill", 0, 0, 0, "verify", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared for each case, so a run left by an earlier case cannot hide a script that should
        // not have run.
        std::filesystem::remove_all(EchoDir());
        tool("gbak", c.Gbak);
        tool("fbsvcmgr", c.Fbsvcmgr);
        tool("isql-fb", c.Isql);
        TFirebirdBackupConfig fb;
        fb.Enabled = true;
        fb.Password = "masterkey";
        // The setting names the folder, and the tools are looked up inside it by name.
        fb.GBackPath = tools;
        Env.Config().SetFirebirdBackupConfig(fb);
        // A new engine is built for each case after the settings change, so each case sees only
        // its own tools.
        TEngineScripts engine(Env.Context, TMSSQLBackupConfig{});
        std::string path, msg;
        if (!c.Refusal.empty()) {
            try {
                engine.RunFirebirdScript(c.Mode, nullptr, path, msg);
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                // The refusal comes as an exception before anything is written, not as a false
                // result.
                EXPECT_TRUE(StartsWith(e.what(), c.Refusal)) << e.what();
            }
            EXPECT_FALSE(TEngineTestEnv::Exists(EchoDir())) << "the script must not run";
            EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty()) << "nothing written for it";
            continue;
        }
        ASSERT_TRUE(engine.RunFirebirdScript(c.Mode, nullptr, path, msg)) << msg;
        TJson sent;
        // substr(3) skips the BOM before parsing.
        ASSERT_TRUE(TryParseJson(TEngineTestEnv::ReadFile(EchoDir() + "/config.json").substr(3), sent));
        EXPECT_EQ(sent.value("gbakProgram", ""), tools + "/gbak");
        // isqlProgram is filled only for the restore drill; other modes send an empty string.
        EXPECT_EQ(sent.value("isqlProgram", ""), c.Mode == "verify" ? tools + "/isql-fb" : "");
        EXPECT_EQ(sent.value("toolsChecked", false), true);
    }
}

// One row: the result file's text and what RunSqlScript should return and leave in msg and path.
struct TResultCase {
    const char* Result;
    bool Success;
    const char* Message;
    const char* Path;
};

TEST_F(ScriptHostTest, ReadsSuccessMessageAndPathFromTheResult) {
    // success counts when it is boolean true or the string "true" in any letter case; the number 1
    // and "yes" do not. A failure without a message gets the default text, and a result with no
    // success key fails but keeps the script's own message.
    const TResultCase cases[] = {
        {R"({"success":"TRUE","message":"Tamam","backupFilePath":"/b/Sales_1.bak"})", true, "Tamam", "/b/Sales_1.bak"},
        {R"({"success":true})", true, "", ""},
        {"\xEF\xBB\xBF{\"success\":\"True\",\"message\":\"bom\"}", true, "bom", ""},
        {R"({"success":1,"message":null})", false, "Backup script basarisiz oldu.", ""},
        {R"({"message":"Yetki yok"})", false, "Yetki yok", ""},
        {R"({"success":false,"message":null,"backupFilePath":null})", false, "Backup script basarisiz oldu.", ""},
        {R"({"success":"yes"})", false, "Backup script basarisiz oldu.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Result);
        Result(c.Result);
        // Both start as "stale", so a case with no message or path proves they are overwritten
        // with "".
        std::string path = "stale", msg = "stale";
        EXPECT_EQ(Scripts->RunSqlScript("backup", nullptr, path, msg), c.Success);
        EXPECT_EQ(msg, c.Message);
        EXPECT_EQ(path, c.Path);
        EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty());
    }
}

struct TFailureCase {
    const char* Name;
    const char* Result; // nullptr: the script writes none
    const char* ExitCode;
    const char* Error;
};

TEST_F(ScriptHostTest, UnusableResultsRaiseAndKeepThePreviousResult) {
    // A good tdeStatus runs first, so each failure below can be checked against a stored result.
    Result(R"({"success":true,"tdeThumbprint":"AB12","tdeSupported":"True"})");
    std::string path, msg;
    ASSERT_TRUE(Scripts->RunSqlScript("tdeStatus", nullptr, path, msg));

    // A result must be a JSON object: an array, a bare string, an empty file or broken JSON all
    // give the same error. No result at all gives an error that carries the exit code.
    const TFailureCase cases[] = {
        {"no result, exit 0", nullptr, "0", "Backup script sonucu uretmedi. Cikis kodu: 0"},
        {"no result, exit 7", nullptr, "7", "Backup script sonucu uretmedi. Cikis kodu: 7"},
        {"invalid JSON", R"({"success": tru)", "0", "Backup script sonucu okunamadi."},
        {"empty file", "", "0", "Backup script sonucu okunamadi."},
        {"array", R"([{"success":true}])", "0", "Backup script sonucu okunamadi."},
        {"string", R"("true")", "0", "Backup script sonucu okunamadi."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removed each time, so a nullptr row really has no result file left from the row before.
        std::filesystem::remove(Env.Path("sql/result.json"));
        if (c.Result) Result(c.Result);
        Control("exit_code", c.ExitCode);
        try {
            Scripts->RunSqlScript("backup", std::make_unique<TJson>(TJson::object()), path, msg);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
        EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty());
        EXPECT_EQ(Scripts->GetLastScriptString("tdeThumbprint"), "AB12");
        EXPECT_TRUE(Scripts->GetLastScriptFlag("tdeSupported"));
    }
}

TEST_F(ScriptHostTest, LastResultAccessors) {
    // A new engine has no last result: strings read "" and flags read false.
    TEngineScripts fresh(Env.Context, TMSSQLBackupConfig{});
    EXPECT_EQ(fresh.GetLastScriptString("message"), "");
    EXPECT_FALSE(fresh.GetLastScriptFlag("success"));

    // Flags are true for boolean true or the string "true" in any case; 1 and "FALSE" are false. A
    // null value reads as "".
    Result(R"({"success":true,"a":"x","n":null,"t":true,"one":1,"f":"FALSE","up":"tRuE"})");
    std::string path, msg;
    ASSERT_TRUE(Scripts->RunSqlScript("tdeStatus", nullptr, path, msg));
    EXPECT_EQ(Scripts->GetLastScriptString("a"), "x");
    EXPECT_EQ(Scripts->GetLastScriptString("n"), "");
    EXPECT_EQ(Scripts->GetLastScriptString("missing"), "");
    EXPECT_TRUE(Scripts->GetLastScriptFlag("t"));
    EXPECT_TRUE(Scripts->GetLastScriptFlag("up"));
    EXPECT_FALSE(Scripts->GetLastScriptFlag("one"));
    EXPECT_FALSE(Scripts->GetLastScriptFlag("f"));
    EXPECT_FALSE(Scripts->GetLastScriptFlag("missing"));

    // A failed script with a readable result replaces the last result.
    Result(R"({"success":false,"a":"y"})");
    EXPECT_FALSE(Scripts->RunSqlScript("tdeStatus", nullptr, path, msg));
    EXPECT_EQ(Scripts->GetLastScriptString("a"), "y");
    EXPECT_FALSE(Scripts->GetLastScriptFlag("t"));
}

TEST_F(ScriptHostTest, MissingScriptsRaiseTheirMessageBeforeWritingAnything) {
    struct TCase {
        const char* File;
        const char* Message;
        std::function<void()> Call;
    };
    std::string path, msg;
    // Each case removes a different script, so the cases do not depend on their order.
    const TCase cases[] = {
        {"BackupDatabase.sh", "SQL backup script dosyasi bulunamadi: ",
         [&] { Scripts->RunSqlScript("backup", nullptr, path, msg); }},
        {"BackupFirebird.sh", "Firebird backup script dosyasi bulunamadi: ",
         [&] { Scripts->RunFirebirdScript("backup", nullptr, path, msg); }},
        {"CopyLockedFile.sh", "Kilitli dosya kopyalama script dosyasi bulunamadi: ",
         [&] { Scripts->GetCopyScriptPath(); }},
    };
    Control("echo_dir", EchoDir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string script = Env.Path("sql/") + c.File;
        // The script is removed before the call; the expected message is the fixed text followed
        // by the full path.
        std::filesystem::remove(script);
        try {
            c.Call();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.Message + script);
        }
        // No echo folder means the script did not run; an empty exchange folder means no password
        // was written.
        EXPECT_FALSE(TEngineTestEnv::Exists(EchoDir()));
        EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty());
    }
}

TEST_F(ScriptHostTest, ScriptsOthersCanChangeAreNeverRun) {
    struct TCase {
        const char* Name;
        const char* File; // the file whose rights change
        unsigned Mode;
        bool OtherOwner;
    };
    // The script's rights, the prelude it sources, the folder and the owner are each checked on
    // their own.
    const TCase cases[] = {
        {"group-writable script", "BackupDatabase.sh", 0664, false},
        {"world-writable script", "BackupDatabase.sh", 0646, false},
        {"world-writable prelude it sources", "ScriptProtocol.sh", 0666, false},
        {"world-writable folder", ".", 0777, false},
        {"script of another user", "BackupDatabase.sh", 0755, true},
    };
    Control("echo_dir", EchoDir());
    Result(R"({"success":true})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only root can chown to another uid, so without it that case is left out.
        if (c.OtherOwner && ::geteuid() != 0) continue;
        // The script is reinstalled and the prelude and folder rights reset each time, so every
        // case starts with one fault only.
        std::filesystem::remove(SqlScript());
        TEngineTestEnv::InstallFixture("script_protocol.sh", SqlScript());
        TEngineTestEnv::WriteFile(Env.Path("sql/ScriptProtocol.sh"), "# sourced\n");
        ::chmod(Env.Path("sql/ScriptProtocol.sh").c_str(), 0644);
        ::chmod(Env.Path("sql").c_str(), 0755);
        const std::string target = Env.Path(std::string("sql/") + c.File);
        ASSERT_EQ(::chmod(target.c_str(), c.Mode), 0);
        if (c.OtherOwner) {
            // Hands the script to another uid and gid.
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        std::string path, msg;
        try {
            Scripts->RunSqlScript("test", nullptr, path, msg);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            // The message names the file at fault: the prelude in its own case, and the script in
            // all others, the folder case included.
            const std::string named = std::string(c.File) == "ScriptProtocol.sh" ? Env.Path("sql/ScriptProtocol.sh")
                                                                                  : SqlScript();
            EXPECT_TRUE(StartsWith(e.what(), "Script dosyasi guvenli degil: " + named + " (")) << e.what();
            // The message also carries a remedy text starting with " Duzeltme: ch".
            EXPECT_NE(std::string(e.what()).find(" Duzeltme: ch"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(TEngineTestEnv::Exists(EchoDir())) << "the script must not run";
    }
    // Rights set right again: it runs.
    ::chmod(Env.Path("sql").c_str(), 0755);
    // After the loop the folder may still be world-writable and the script owned by another uid,
    // so both are undone before the last run.
    std::filesystem::remove(SqlScript());
    TEngineTestEnv::InstallFixture("script_protocol.sh", SqlScript());
    std::string path, msg;
    EXPECT_TRUE(Scripts->RunSqlScript("test", nullptr, path, msg)) << msg;
}

TEST_F(ScriptHostTest, ControlCharactersInPathsAndNamesNeverReachAScript) {
    struct TCase {
        const char* Name;
        std::string Database;
        std::string TempDirectory;
        std::string Expected;
    };
    const TCase cases[] = {
        {"line break in the folder", "Sales", "/yedek\n:!! id > /tmp/x",
         "Script'e giden yol veya ad kontrol karakteri iceriyor (backupDirectory): /yedek\\n:!! id > /tmp/x"},
        {"escape sequence in the name", "Sa\x1b[2Jles", "/yedek",
         "Script'e giden yol veya ad kontrol karakteri iceriyor (databaseName): Sa\\x1B[2Jles"},
        {"C1 control in the name", "Sa\xC2\x9Bles", "/yedek",
         "Script'e giden yol veya ad kontrol karakteri iceriyor (databaseName): Sa\\u009Bles"},
    };
    Control("echo_dir", EchoDir());
    Result(R"({"success":true})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBackupPlan plan;
        plan.Name = "Plan";
        plan.BackupType = "sql";
        plan.DatabaseName = c.Database;
        plan.TempDirectory = c.TempDirectory;
        std::string path, msg;
        try {
            // The check runs before the script starts and before any file is written.
            Scripts->RunSqlScript("backup", TBackupJobs(*Scripts, Env.Context).BuildSqlBackupPayload(plan), path, msg);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.Expected);
        }
        EXPECT_FALSE(TEngineTestEnv::Exists(EchoDir()));
        EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty());
    }
    // Settings go the same way; a password is data and may hold anything.
    TMSSQLBackupConfig cfg;
    // Config values are checked as well: a carriage return in the server name throws.
    cfg.Server = "SRV\r01";
    TEngineScripts bad(Env.Context, cfg);
    std::string path, msg;
    EXPECT_THROW(bad.RunSqlScript("test", nullptr, path, msg), Exception);
    cfg.Server = "SRV01";
    // Tabs and line breaks in the password are let through.
    cfg.Password = "p\tw\n";
    TEngineScripts good(Env.Context, cfg);
    EXPECT_TRUE(good.RunSqlScript("test", nullptr, path, msg)) << msg;
}

TEST_F(ScriptHostTest, ABackupOrCopyTheScriptMadeBecomes0640) {
    struct TCase {
        const char* Mode;
        bool Success;
        unsigned Expected;
    };
    // Only a successful backup or copy narrows the file named in backupFilePath to 0640; a failed
    // backup or a test run leaves it at 0666.
    const TCase cases[] = {{"backup", true, 0640}, {"copy", true, 0640}, {"backup", false, 0666}, {"test", true, 0666}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Mode) + (c.Success ? " ok" : " failed"));
        const std::string file = Env.Path("out/Sales_1.bak");
        // Rewritten and set to 0666 each time, so the umask and earlier cases do not decide the
        // result.
        TEngineTestEnv::WriteFile(file, "data");
        ::chmod(file.c_str(), 0666);
        Result(std::string(R"({"success":)") + (c.Success ? "true" : "false") + R"(,"backupFilePath":")" + file +
               "\"}");
        std::string path, msg;
        // The return value is not checked; only the file's mode matters here.
        Host.Run(SqlScript(), TJson::object(), nullptr, c.Mode, path, msg);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Masking with 07777 keeps the permission and special bits and drops the file type.
        EXPECT_EQ(st.st_mode & 07777, c.Expected);
    }
}

TEST_F(ScriptHostTest, ScriptsFolderDefaultsToSqlBesideTheExecutable) {
    // Works on a copy, so clearing the folder leaves the fixture's context unchanged.
    TEngineContext context = Env.Context;
    context.SetScriptsDir("");
    TEngineScripts engine(context, TMSSQLBackupConfig{});
    // With an empty setting, the scripts folder is the sql folder beside the test executable.
    EXPECT_EQ(context.ScriptsDir(), Env.Bin() + "/sql");
    // The script must exist there before its path is asked for, because a missing script raises.
    TEngineTestEnv::InstallFixture("script_protocol.sh", Env.Bin() + "/sql/BackupDatabase.sh");
    EXPECT_EQ(engine.GetSqlScriptPath(), Env.Bin() + "/sql/BackupDatabase.sh");
}

TEST_F(ScriptHostTest, RefusesATemporaryFolderOwnedBySomeoneElse) {
    // Only root can hand the folder to another user.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    const std::string priv = Env.Tmp() + "/quillmark-" + std::to_string(::getuid());
    std::filesystem::create_directories(priv);
    // The per-user folder now belongs to another uid, and the host must refuse it rather than use
    // it.
    ASSERT_EQ(::chown(priv.c_str(), 65534, 65534), 0);
    Control("echo_dir", EchoDir());
    Result(R"({"success":true})");
    std::string path, msg;
    try {
        Scripts->RunSqlScript("test", nullptr, path, msg);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The error names the folder it refused.
        EXPECT_NE(std::string(e.what()).find(priv), std::string::npos) << e.what();
    }
    EXPECT_FALSE(TEngineTestEnv::Exists(EchoDir()));
    // Not even the working folder inside it is created.
    EXPECT_FALSE(TEngineTestEnv::Exists(ExchangeDir()));
}

TEST_F(ScriptHostTest, AScriptThatCannotBeRunStillLeavesNoFilesBehind) {
    // The shell starts but cannot open the script: no result, and the shell's exit code.
    std::string path, msg;
    try {
        // This path does not exist, so the shell starts but cannot open it and exits with code 2,
        // leaving no result file.
        Host.Run(Env.Path("notascript"), Scripts->BuildSqlConfig(), nullptr, "test", path, msg);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Backup script sonucu uretmedi. Cikis kodu: 2");
    }
    // The exchange files are removed on this path too.
    EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty());
}

// Exchange files hold a password, for the backup scripts and the report mail alike: whatever
// already stands where one is to be written (a link towards a file of ours, a planted file)
// is neither followed nor overwritten.
TEST_F(ScriptHostTest, ExchangeNeverWritesThroughAnExistingPathOrLink) {
    const std::string victim = Env.Path("victim.txt");
    TEngineTestEnv::WriteFile(victim, "keep");
    for (const char* prefix : {"config", "smtp"}) {
        SCOPED_TRACE(prefix);
        // The paths are fixed when the exchange is made, so something can be placed at them before
        // writing. The files object removes whatever stands there when it goes out of scope at the
        // end of each iteration.
        TScriptExchange files(TScriptHost::kScriptWorkFolder, prefix);
        // A link from the config path to a file of ours.
        ASSERT_EQ(::symlink(victim.c_str(), files.ConfigPath().c_str()), 0);
        // Writing refuses the link with EInOutError instead of writing through it.
        EXPECT_THROW(files.WriteConfig(TJson::object()), EInOutError);
        TEngineTestEnv::WriteFile(files.PayloadPath(), "planted");
        EXPECT_THROW(files.WritePayload(nullptr, false), EInOutError);
        // The planted file is left as it was, not overwritten.
        EXPECT_EQ(TEngineTestEnv::ReadFile(files.PayloadPath()), "planted");
    }
    EXPECT_EQ(TEngineTestEnv::ReadFile(victim), "keep");
    EXPECT_TRUE(TEngineTestEnv::ListDir(ExchangeDir()).empty()) << "the links and files went with the exchange";
}

TEST(ScriptToken, ElevenCharactersFromAllThreeRanges) {
    std::set<std::string> seen;
    bool digit = false, upper = false, lower = false;
    // 300 tokens are enough to see all three character ranges and to catch a repeat.
    for (int i = 0; i < 300; ++i) {
        const std::string t = TScriptHost::MakeToken();
        ASSERT_EQ(t.size(), 11u);
        for (char c : t) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
            digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
            upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
            lower |= std::islower(static_cast<unsigned char>(c)) != 0;
        }
        seen.insert(t);
    }
    EXPECT_TRUE(digit && upper && lower);
    // No token repeats among the 300.
    EXPECT_EQ(seen.size(), 300u);
}

TEST(ProcessStart, ReportsWhyAProgramCouldNotStart) {
    // A program that cannot start gives Started false, ExitCode -1, and the system's reason text
    // in StartError.
    TProcessResult r = RunProcessCaptured({{"/nonexistent/program"}});
    EXPECT_FALSE(r.Started);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.StartError, "No such file or directory");
    // A started program's own exit code comes back unchanged.
    r = RunProcessCaptured({{"/bin/sh", "-c", "exit 5"}});
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.ExitCode, 5);
}

} // namespace
