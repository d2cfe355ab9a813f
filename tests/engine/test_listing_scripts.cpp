// Connection tests and the SQL Server database list, through a fixture script that speaks the
// shipped scripts' file protocol: which script and mode run, what comes back, and that the
// exchange files (the configuration holds a password) are gone afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "engine/uCloudBackup.h"
#include "support/uEngineTestEnv.h"

namespace {

// Each test starts from a fresh environment and an engine with SQL Server settings turned on. Both
// script paths get the same protocol fixture, so which call ran shows only in the files it leaves
// in the folder named by echo_dir.
class ListingScriptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The SQL Server and Firebird scripts live in separate folders so a test can tell
        // which one ran from the echo folder that answered.
        TEngineTestEnv::InstallFixture("script_protocol.sh", Env.Path("sql/BackupDatabase.sh"));
        TEngineTestEnv::InstallFixture("script_protocol.sh", Env.Path("sql/BackupFirebird.sh"));
        // The engine is built only after both scripts are installed, and MakeEngine also points
        // the shared context at the scripts folder.
        Engine = MakeEngine(true);
    }
    // The flag sets only Enabled; server, user and password are filled in either way, so an engine
    // built with false tests the refusal on the Enabled flag alone.
    std::unique_ptr<TCloudBackupService> MakeEngine(bool configured) {
        TMSSQLBackupConfig cfg;
        cfg.Enabled = configured;
        cfg.Server = "SRV01";
        cfg.UserName = "sa";
        cfg.Password = "gizli";
        // The output folder is padded with a blank on each side, and the connection test expects
        // out/nested itself to exist afterwards, so the blanks must not reach the created path.
        cfg.BackupOutputDir = " " + Env.Path("out/nested") + " ";
        // This is set on the shared context before the service is constructed, and again on every
        // MakeEngine call.
        Env.Context.SetScriptsDir(Env.Path("sql"));
        return std::make_unique<TCloudBackupService>(Env.Context, cfg);
    }
    // Control files go into the scripts folder beside the fixture scripts; these tests use
    // echo_dir, result.json and exit_code this way.
    void Control(const std::string& name, const std::string& content) {
        TEngineTestEnv::WriteFile(Env.Path("sql/" + name), content);
    }
    // The working folder is per user, named with the real uid; for uid 1000 and QuillmarkSqlBackup
    // this is <tmp>/quillmark-1000/QuillmarkSqlBackup.
    std::string WorkDir(const std::string& name) const {
        return Env.Tmp() + "/quillmark-" + std::to_string(::getuid()) + "/" + name;
    }
    std::string Echo(const std::string& file) const { return TEngineTestEnv::ReadFile(Env.Path("echo/" + file)); }
    // A mode.txt in the echo folder is the only sign used here that some script was started.
    bool ScriptRan() const { return TEngineTestEnv::Exists(Env.Path("echo/mode.txt")); }

    TEngineTestEnv Env;
    std::unique_ptr<TCloudBackupService> Engine;
};

// The three cases cover a true success, a success flag given as the string "false", and a failure
// with no message, which falls back to the engine's default text.
TEST_F(ListingScriptsTest, SqlConnectionTestHandsBackTheScriptsOwnMessageInBothOutcomes) {
    // echo_dir is set once; each run rewrites the echo files, so the checks in a round see only
    // that round's call.
    Control("echo_dir", Env.Path("echo"));
    struct Case {
        const char* result;
        bool ok;
        const char* message;
    } cases[] = {
        {R"({"success":true,"message":"Baglanti basarili: SQL Server 2019"})", true,
         "Baglanti basarili: SQL Server 2019"},
        {R"({"success":"false","message":"Login failed for user 'sa'."})", false, "Login failed for user 'sa'."},
        {R"({"success":false})", false, "Backup script basarisiz oldu."},
    };
    // One engine serves all three cases, so nothing from one call may carry into the next one's
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        Control("result.json", c.result);
        std::string msg;
        EXPECT_EQ(Engine->TestConnection(msg), c.ok);
        EXPECT_EQ(msg, c.message);
        EXPECT_EQ(Echo("mode.txt"), "test\n");
        // In test mode the payload is a UTF-8 BOM followed by an empty JSON object.
        EXPECT_EQ(Echo("payload.json"), std::string(kUtf8Bom) + "{}");
    }
    // The backup output folder is made ready for the script, parents included.
    EXPECT_TRUE(DirectoryExists(Env.Path("out/nested")));
    // An empty QuillmarkBackup work folder after three calls shows that the exchange files, the
    // configuration with its password among them, were removed each time.
    EXPECT_TRUE(TEngineTestEnv::ListDir(WorkDir("QuillmarkBackup")).empty());
}

TEST_F(ListingScriptsTest, ConnectionTestsRefuseMissingSettingsWithoutRunningAScript) {
    Control("echo_dir", Env.Path("echo"));
    Control("result.json", R"({"success":true})");
    std::string msg;
    // This is a throwaway engine with Enabled false; it is refused before any script is looked
    // for.
    EXPECT_FALSE(MakeEngine(false)->TestConnection(msg));
    EXPECT_EQ(msg, "MSSQL backup ayarlari eksik.");
    // Firebird is off in a fresh configuration.
    EXPECT_FALSE(Engine->TestFirebirdConnection(msg));
    EXPECT_EQ(msg, "Firebird backup ayarlari etkin degil.");
    // The list starts non-empty so the check below proves a refusal still clears it.
    std::vector<std::string> dbs{"stale"};
    EXPECT_FALSE(MakeEngine(false)->ListDatabases(dbs, msg));
    EXPECT_EQ(msg, "MSSQL backup ayarlari eksik.");
    EXPECT_TRUE(dbs.empty());
    // No mode.txt after all three refusals means none of them started a script.
    EXPECT_FALSE(ScriptRan());
}

TEST_F(ListingScriptsTest, FirebirdConnectionTestRunsTheFirebirdScriptInTestMode) {
    // The Firebird settings are read from the shared configuration, changed and written back, then
    // the engine is rebuilt so this test's service is made with them in place.
    TFirebirdBackupConfig fb = Env.Config().GetFirebirdBackupConfig();
    fb.Enabled = true;
    fb.Server = "fbhost";
    fb.Port = 3051;
    Env.Config().SetFirebirdBackupConfig(fb);
    Engine = MakeEngine(true);
    // Only the Firebird script answers; the SQL Server one would leave no result.
    std::filesystem::remove(Env.Path("sql/BackupDatabase.sh"));
    Control("echo_dir", Env.Path("echo"));
    Control("result.json", R"({"success":true,"message":"Firebird baglantisi tamam"})");

    std::string msg;
    EXPECT_TRUE(Engine->TestFirebirdConnection(msg));
    EXPECT_EQ(msg, "Firebird baglantisi tamam");
    EXPECT_EQ(Echo("mode.txt"), "test\n");
    // This is a plain substring match on the written configuration, so it needs those two keys
    // adjacent, in this order and without spaces.
    EXPECT_NE(Echo("config.json").find(R"("server":"fbhost","port":3051)"), std::string::npos);
}

TEST_F(ListingScriptsTest, DatabaseListingReadsItsOwnResultRules) {
    // Control files persist between cases, so each arrangement builds on the one before: "no
    // result file" deletes result.json and sets exit_code 3, and the next case deletes exit_code
    // again.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool ok;
        std::vector<std::string> databases;
        std::string message;
    } cases[] = {
        {"names in array order, non-strings as their text",
         [&] {
             Control("result.json",
                     R"({"success":true,"message":"3 veritabani","databases":["master","Sat\u0131\u015f",42]})");
         },
         true,
         {"master", "Sat\xC4\xB1\xC5\x9F", "42"},
         "3 veritabani"},
        {"success without a databases key", [&] { Control("result.json", R"({"success":true})"); }, true, {}, ""},
        {"databases that is not an array", [&] { Control("result.json", R"({"success":true,"databases":"x"})"); },
         true, {}, ""},
        // No default text here, unlike the other script calls.
        {"failure without a message",
         [&] { Control("result.json", R"({"success":false,"databases":["a"]})"); }, false, {}, ""},
        {"failure with a message",
         [&] { Control("result.json", R"({"success":false,"message":"Sunucuya baglanilamadi"})"); }, false, {},
         "Sunucuya baglanilamadi"},
        {"no result file",
         [&] {
             // Without result.json the script leaves no result, and the message carries the
             // script's exit code, here 3.
             std::filesystem::remove(Env.Path("sql/result.json"));
             Control("exit_code", "3");
         },
         false, {}, "SQL veritabani listeleme sonucu uretmedi. Cikis kodu: 3"},
        {"result that is not an object",
         [&] {
             // From here on the fixture exits with its default code; an array result counts as
             // unreadable, just like the truncated text in the next case.
             std::filesystem::remove(Env.Path("sql/exit_code"));
             Control("result.json", "[1,2]");
         },
         false, {}, "SQL veritabani listeleme sonucu okunamadi."},
        {"truncated result", [&] { Control("result.json", R"({"success":tr)"); }, false, {},
         "SQL veritabani listeleme sonucu okunamadi."},
    };
    Control("echo_dir", Env.Path("echo"));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Both outputs start as "left over" so each case proves they are overwritten, even with an
        // empty message on success.
        std::vector<std::string> dbs{"left over"};
        std::string msg = "left over";
        EXPECT_EQ(Engine->ListDatabases(dbs, msg), c.ok);
        EXPECT_EQ(dbs, c.databases);
        EXPECT_EQ(msg, c.message);
        EXPECT_EQ(Echo("mode.txt"), "listDatabases\n");
        EXPECT_EQ(Echo("payload.json"), std::string(kUtf8Bom) + "{}");
        // The credentials reach the script only through config.json, and the match again depends
        // on key order and compact output.
        EXPECT_NE(Echo("config.json").find(R"("server":"SRV01","userName":"sa","password":"gizli")"),
                  std::string::npos);
        // Its own working folder, emptied after the call.
        const auto args = TEngineTestEnv::ReadLines(Env.Path("echo/args.txt"));
        // ASSERT stops this case before args[3] is read if the fixture recorded a different number
        // of arguments.
        ASSERT_EQ(args.size(), 8u);
        // The listing uses QuillmarkSqlBackup, a different work folder from the QuillmarkBackup
        // one the connection test uses.
        EXPECT_EQ(ExtractFileDir(args[3]), WorkDir("QuillmarkSqlBackup"));
        EXPECT_TRUE(TEngineTestEnv::ListDir(WorkDir("QuillmarkSqlBackup")).empty());
    }
}

// No echo_dir is set here, so a script that did start would leave no echo files; the test relies
// on the message and the empty work folder.
TEST_F(ListingScriptsTest, DatabaseListingWithoutTheScriptSaysWhichFileIsMissing) {
    std::filesystem::remove(Env.Path("sql/BackupDatabase.sh"));
    std::vector<std::string> dbs;
    std::string msg;
    EXPECT_FALSE(Engine->ListDatabases(dbs, msg));
    EXPECT_EQ(msg, "SQL backup script dosyasi bulunamadi: " + Env.Path("sql/BackupDatabase.sh"));
    EXPECT_TRUE(TEngineTestEnv::ListDir(WorkDir("QuillmarkSqlBackup")).empty());
}

} // namespace
