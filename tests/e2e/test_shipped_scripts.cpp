// The shipped scripts in sql/ run as real processes with the engine's file protocol: BOM-prefixed
// ASCII JSON in, a result file out. Firebird runs against a real local server and real gbak;
// SQL Server through a sqlcmd stand-in, since no SQL Server can run here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/uPlatform.h"
#include "support/uFirebirdTestServer.h"

#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Thin aliases over TEngineTestEnv, so every test below reads and writes whole files through one
// pair of short names.
std::string ReadAll(const std::string& path) { return TEngineTestEnv::ReadFile(path); }
void WriteAll(const std::string& path, const std::string& data) { TEngineTestEnv::WriteFile(path, data); }

// rfind with start position 0 can only match at index 0, so this is a prefix test that never scans
// the rest of s; an empty p always matches.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// Returns bare file names, not paths, in the order the directory iterator gives them. The
// error_code overload turns a missing folder into an empty list instead of an exception, so
// "nothing left behind" checks pass when the script never created the backup folder at all.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    return names;
}

// Outcome of one script run. HasResult is true only when a result file existed after the run and
// parsed to a JSON object; otherwise Result holds whatever the failed parse produced and the
// accessors below should not be trusted.
struct TScriptRun {
    int ExitCode = -1;
    bool HasResult = false;
    json Result;
    // value() gives the default empty string when the key is absent, so a result without a message
    // or path reads as "".
    std::string Message() const { return Result.value("message", std::string()); }
    std::string BackupFilePath() const { return Result.value("backupFilePath", std::string()); }
    // Needs the key present and a JSON boolean true; a string "true" in the result does not count
    // as success.
    bool Success() const { return Result.contains("success") && Result["success"] == true; }
};

// A throw-away folder (readable by the firebird user, which must reach databases below it).
class TScriptDir {
public:
    // FTemp is built before this body runs, so the folder exists here. Mode 0755 lets the Firebird
    // server, running as its own user, traverse this folder to reach databases created beneath it.
    TScriptDir() { ::chmod(FTemp.Path().c_str(), 0755); }
    // Resolves rel against the temporary root, e.g. "exchange/config.json" becomes
    // <root>/exchange/config.json.
    std::string Path(const std::string& rel) const { return FTemp.Path(rel); }

    // Writes the two input files as the engine does (UTF-8 BOM + ASCII JSON), runs the script
    // through env (extra variables first) and reads the result file.
    TScriptRun Run(const std::string& script, const std::string& mode, const json& config, const json& payload,
                   const std::vector<std::string>& env = {}) {
        // The three UTF-8 byte-order-mark bytes the engine puts before its JSON.
        const std::string bom = "\xEF\xBB\xBF";
        const std::string cfg = Path("exchange/config.json");
        const std::string pay = Path("exchange/payload.json");
        const std::string res = Path("exchange/result.json");
        WriteAll(cfg, bom + config.dump(-1, ' ', true));
        WriteAll(pay, bom + payload.dump(-1, ' ', true));
        // A result file left by an earlier run in the same folder would otherwise be read as this
        // run's answer.
        fs::remove(res);
        // /usr/bin/env applies the NAME=value entries that come before the command, so the extra
        // variables must be inserted ahead of /bin/sh, not after the script path.
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        // The script runs through /bin/sh from QM_BIN_DIR/sql, so it needs no execute bit; the
        // four protocol arguments go as -Name value pairs.
        argv.insert(argv.end(), {"/bin/sh", std::string(QM_BIN_DIR) + "/sql/" + script, "-Mode", mode, "-ConfigPath",
                                 cfg, "-PayloadPath", pay, "-ResultPath", res});
        TScriptRun run;
        run.ExitCode = RunProcess(argv);
        if (fs::exists(res)) {
            std::string text = ReadAll(res);
            // Drops a leading BOM (three bytes) if the script wrote one, so a result with or
            // without it parses the same way.
            if (StartsWith(text, bom)) text.erase(0, 3);
            // With allow_exceptions false, malformed text yields a discarded value instead of
            // throwing; is_object() is then false and HasResult stays false.
            run.Result = json::parse(text, nullptr, false);
            run.HasResult = run.Result.is_object();
        }
        return run;
    }

private:
    // Declared as a member initializer so the folder exists before the constructor body changes
    // its mode.
    TTempDir FTemp{"qm-scripts"};
};

// ---- Firebird ---------------------------------------------------------------------------

json FirebirdConfig(const std::string& password, int port = 3050) {
    // The settings object as the engine sends it for Firebird; gbackPath and backupOutputDir start
    // empty and individual tests set them to reach the missing-gbak and folder-from-settings
    // cases.
    return json{{"server", "localhost"}, {"port", port},         {"userName", "SYSDBA"},
                {"password", password},  {"gbackPath", ""},      {"backupOutputDir", ""}};
}

// An empty dir is allowed and used below to test the fallback to the settings' backupOutputDir.
json FirebirdPayload(const std::string& db, const std::string& dir, const std::string& name) {
    return json{{"databasePath", db}, {"backupDirectory", dir}, {"backupFileName", name}};
}

// Output of a shell command run with the SYSDBA credentials in its environment.
std::string ShellWithFirebird(const std::string& command, const std::string& outFile) {
    // ISC_USER and ISC_PASSWORD are the variables Firebird's command-line tools read for
    // credentials. stdout and stderr both go to outFile and the exit code is discarded, so callers
    // judge the command only by that text; outFile must not contain a single quote.
    RunProcess({"/usr/bin/env", "ISC_USER=SYSDBA", std::string("ISC_PASSWORD=") + kFirebirdTestPassword, "/bin/sh",
                "-c", command + " >'" + outFile + "' 2>&1"});
    return ReadAll(outFile);
}

// Each test gets a fresh folder and a freshly created database at db/people.fdb. BackupDir is only
// a path, never created here, so the script must create it and an empty ListDir means nothing was
// written.
class FirebirdScript : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_FIREBIRD_SERVER();
        Db = Dir.Path("db/people.fdb");
        // The restore test below expects this database to hold the rows 1 Alice, 2 Bob and 3
        // Çelik.
        ASSERT_TRUE(CreateFirebirdTestDatabase(Db));
        BackupDir = Dir.Path("backups");
    }
    TScriptDir Dir;
    std::string Db;
    std::string BackupDir;
};

// Test mode takes an empty payload and only checks the login; the same script is run once with the
// real password and once with a wrong one.
TEST_F(FirebirdScript, TestModeChecksTheCredentials) {
    TScriptRun ok = Dir.Run("BackupFirebird.sh", "test", FirebirdConfig(kFirebirdTestPassword), json::object());
    ASSERT_TRUE(ok.HasResult);
    EXPECT_TRUE(ok.Success()) << ok.Message();
    EXPECT_TRUE(Contains(ok.Message(), "Firebird baglantisi basarili")) << ok.Message();

    TScriptRun bad = Dir.Run("BackupFirebird.sh", "test", FirebirdConfig("wrong-password"), json::object());
    ASSERT_TRUE(bad.HasResult);
    EXPECT_FALSE(bad.Success());
    EXPECT_TRUE(Contains(bad.Message(), "Firebird kullanici adi veya sifresi hatali.")) << bad.Message();
}

// The script is free to insert something between "people_" and ".fbk"; the checks pin only the
// folder, the prefix, the extension and that the file exists.
TEST_F(FirebirdScript, BackupRestoresWithItsRows) {
    TScriptRun run =
        Dir.Run("BackupFirebird.sh", "backup", FirebirdConfig(kFirebirdTestPassword), FirebirdPayload(Db, BackupDir, "people_.fbk"));
    ASSERT_TRUE(run.HasResult);
    ASSERT_TRUE(run.Success()) << run.Message();
    const fs::path produced = run.BackupFilePath();
    EXPECT_EQ(produced.parent_path(), fs::path(BackupDir));
    EXPECT_TRUE(StartsWith(produced.filename().string(), "people_")) << produced;
    EXPECT_EQ(produced.extension(), ".fbk");
    ASSERT_TRUE(fs::exists(produced));
    // Exactly one entry, so no temporary or partial file is left beside the finished backup.
    EXPECT_EQ(ListDir(BackupDir), std::vector<std::string>{produced.filename().string()}) << "no leftovers";

    // gbak -rep restores the produced backup into a new file through the server on port 3050, then
    // isql-fb reads the rows back; HEADING OFF drops the column header so only data lines remain,
    // and -ch UTF8 keeps "Çelik" byte-equal to the literal below.
    const std::string restored = Dir.Path("db/restored.fdb");
    const std::string out = ShellWithFirebird(
        "gbak -rep '" + produced.string() + "' 'localhost/3050:" + restored +
            "' && printf 'SET HEADING OFF;\\nSELECT id, name FROM people ORDER BY id;\\n' | "
            "isql-fb -q -b -ch UTF8 'localhost/3050:" + restored + "'",
        Dir.Path("restore.txt"));
    // Keeps the first two whitespace-separated words of each line; blank lines and lines with a
    // single word are skipped, so "   2 Bob" becomes "2 Bob".
    std::istringstream lines(out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id, name;
        if (words >> id >> name) rows.push_back(id + " " + name);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"1 Alice", "2 Bob", "3 Çelik"})) << out;
}

// Two back-to-back runs with the same requested name must give two distinct paths with both files
// still present, so a second run in the same second may not overwrite the first.
TEST_F(FirebirdScript, TwoBackupsInOneSecondKeepBothFiles) {
    const json payload = FirebirdPayload(Db, BackupDir, "people_.fbk");
    TScriptRun first = Dir.Run("BackupFirebird.sh", "backup", FirebirdConfig(kFirebirdTestPassword), payload);
    TScriptRun second = Dir.Run("BackupFirebird.sh", "backup", FirebirdConfig(kFirebirdTestPassword), payload);
    ASSERT_TRUE(first.Success() && second.Success()) << first.Message() << " / " << second.Message();
    EXPECT_NE(first.BackupFilePath(), second.BackupFilePath());
    EXPECT_TRUE(fs::exists(first.BackupFilePath()));
    EXPECT_TRUE(fs::exists(second.BackupFilePath()));
}

// A requested name with "../../" must still produce a file directly in BackupDir whose name begins
// "escape_".
TEST_F(FirebirdScript, RequestedNameCannotLeaveTheBackupFolder) {
    TScriptRun run = Dir.Run("BackupFirebird.sh", "backup", FirebirdConfig(kFirebirdTestPassword),
                             FirebirdPayload(Db, BackupDir, "../../escape_.fbk"));
    ASSERT_TRUE(run.Success()) << run.Message();
    const fs::path produced = run.BackupFilePath();
    EXPECT_EQ(produced.parent_path(), fs::path(BackupDir));
    EXPECT_TRUE(StartsWith(produced.filename().string(), "escape_")) << produced;
}

// The payload's backupDirectory is empty, so the produced file must land in the folder named by
// the settings' backupOutputDir.
TEST_F(FirebirdScript, BackupFolderComesFromTheSettingsWhenThePayloadHasNone) {
    json config = FirebirdConfig(kFirebirdTestPassword);
    config["backupOutputDir"] = BackupDir;
    TScriptRun run = Dir.Run("BackupFirebird.sh", "backup", config, FirebirdPayload(Db, "", "people_.fbk"));
    ASSERT_TRUE(run.Success()) << run.Message();
    EXPECT_EQ(fs::path(run.BackupFilePath()).parent_path(), fs::path(BackupDir));
}

// Every case shares one BackupDir and the emptiness check runs after each case, so the case that
// leaves a file is the one reported in the trace.
TEST_F(FirebirdScript, FailuresGiveATurkishMessageAndNoFile) {
    struct TCase {
        const char* Name;
        json Config;
        std::string Database;
        std::vector<std::string> Expected; // parts of the message
    };
    // Port 3059 is expected to have no listener, which is what the "nobody on the port" case
    // needs.
    json wrongPort = FirebirdConfig(kFirebirdTestPassword, 3059);
    json missingGbak = FirebirdConfig(kFirebirdTestPassword);
    missingGbak["gbackPath"] = Dir.Path("nowhere/gbak");
    // An empty server with an empty password is the embedded form: the database file is opened
    // locally rather than through a server.
    json embedded = FirebirdConfig("");
    embedded["server"] = "";
    const std::string missingDb = Dir.Path("db/missing.fdb");
    const std::vector<TCase> cases = {
        {"wrong password", FirebirdConfig("wrong-password"), Db,
         {"Firebird yedegi alinamadi", "Firebird kullanici adi veya sifresi hatali.", "Ayrinti: "}},
        {"missing database", FirebirdConfig(kFirebirdTestPassword), missingDb,
         {"Firebird yedegi alinamadi: " + missingDb, "Veritabani dosyasi bulunamadi veya acilamadi."}},
        {"nobody on the port", wrongPort, Db, {"Firebird sunucusuna baglanilamadi (localhost:3059)."}},
        {"gbak path wrong", missingGbak, Db, {"gbak bulunamadi: " + Dir.Path("nowhere/gbak")}},
        {"embedded, missing file", embedded, missingDb, {"Firebird veritabani dosyasi bulunamadi: " + missingDb}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // SCOPED_TRACE labels each failure with the case name; the ASSERT on HasResult ends the
        // whole test at the first case that writes no result.
        TScriptRun run = Dir.Run("BackupFirebird.sh", "backup", c.Config, FirebirdPayload(c.Database, BackupDir, "people_.fbk"));
        ASSERT_TRUE(run.HasResult);
        EXPECT_FALSE(run.Success());
        EXPECT_EQ(run.BackupFilePath(), "");
        for (const std::string& part : c.Expected) EXPECT_TRUE(Contains(run.Message(), part)) << run.Message();
        EXPECT_TRUE(ListDir(BackupDir).empty()) << "a failed backup leaves no file behind";
    }
}

// The database is created by isql-fb with a plain file path and no host, so it goes through the
// local engine, not the server.
TEST_F(FirebirdScript, EmbeddedAccessWithoutAServer) {
    // A file the server does not hold open, created and backed up through the local engine.
    const std::string local = Dir.Path("local/emb.fdb");
    fs::create_directories(fs::path(local).parent_path());
    // A private lock folder: the shared /tmp/firebird may belong to another user. The script
    // finds its own way around that.
    ShellWithFirebird("FIREBIRD_LOCK='" + Dir.Path("fblock") + "' && export FIREBIRD_LOCK && printf \"CREATE DATABASE '" + local +
                          "';\\nCREATE TABLE t (id INTEGER);\\nINSERT INTO t VALUES (7);\\nCOMMIT;\\n\" | isql-fb -q -b",
                      Dir.Path("create.txt"));
    // On failure the isql-fb output saved in create.txt is printed.
    ASSERT_TRUE(fs::exists(local)) << ReadAll(Dir.Path("create.txt"));
    json config = FirebirdConfig("");
    config["server"] = "";
    TScriptRun run = Dir.Run("BackupFirebird.sh", "backup", config, FirebirdPayload(local, BackupDir, "emb_.fbk"));
    ASSERT_TRUE(run.Success()) << run.Message();
    // A non-empty backup file is the only proof asked of the embedded path.
    EXPECT_GT(fs::file_size(run.BackupFilePath()), 0u);
}

// A plain TEST with no fixture, so it runs without a Firebird server; neither case is expected to
// need one.
TEST(FirebirdScriptProtocol, UnknownModeAndUnreadableConfigAreReported) {
    TScriptDir dir;
    TScriptRun unknown = dir.Run("BackupFirebird.sh", "yoketme", FirebirdConfig("x"), json::object());
    ASSERT_TRUE(unknown.HasResult);
    EXPECT_FALSE(unknown.Success());
    EXPECT_EQ(unknown.Message(), "Bilinmeyen Firebird script modu: yoketme");

    // A JSON array is valid JSON but not an object, and must be reported as an unreadable config;
    // only the message prefix is pinned because the detail after it is free.
    TScriptRun notObject = dir.Run("BackupFirebird.sh", "test", json::array(), json::object());
    ASSERT_TRUE(notObject.HasResult);
    EXPECT_FALSE(notObject.Success());
    EXPECT_TRUE(StartsWith(notObject.Message(), "Firebird ayar dosyasi okunamadi: ")) << notObject.Message();
}

// ---- SQL Server through a sqlcmd stand-in ------------------------------------------------

class SqlServerScript : public ::testing::Test {
protected:
    // Each test gets its own copy of the fake sqlcmd in stub/, found first through the PATH that
    // StubEnv sets.
    void SetUp() override {
        fs::create_directories(Dir.Path("stub"));
        fs::copy_file(std::string(QM_FIXTURES_DIR) + "/fake_sqlcmd.sh", Dir.Path("stub/sqlcmd"));
        // Sets the owner's execute bit explicitly, since a lookup through PATH needs a runnable
        // file whatever mode the fixture copy had.
        fs::permissions(Dir.Path("stub/sqlcmd"), fs::perms::owner_all);
        Log = Dir.Path("sqlcmd.log");
        BackupDir = Dir.Path("bak");
    }
    // The extra entries come first, then PATH with stub/ ahead of /usr/bin and /bin so "sqlcmd"
    // resolves to the fake, and FAKE_SQLCMD_LOG names the file the fake writes its calls to.
    std::vector<std::string> StubEnv(std::vector<std::string> extra = {}) const {
        extra.push_back("PATH=" + Dir.Path("stub") + ":/usr/bin:/bin");
        extra.push_back("FAKE_SQLCMD_LOG=" + Log);
        return extra;
    }
    // The password carries a non-ASCII letter to check that it survives the ASCII-escaped JSON and
    // reaches sqlcmd intact.
    static json Config() {
        return json{{"server", "SQL1"}, {"userName", "sa"}, {"password", "gizli-Şifre"}, {"backupOutputDir", ""}};
    }
    // The file name follows the type, so "Diff" asks for Sales__DIFF.bak and anything else for
    // Sales__FULL.bak.
    json BackupPayload(const std::string& type, bool compression) const {
        return json{{"databaseName", "Sales"}, {"backupDirectory", BackupDir},
                    {"backupFileName", type == "Diff" ? "Sales__DIFF.bak" : "Sales__FULL.bak"},
                    {"useCompression", compression}, {"backupType", type}};
    }
    // The -Q text of every call, in order.
    std::vector<std::string> Queries() const {
        // The log holds one argument per line, so the query is the line right after each "-Q"; the
        // loop's increment updates prev only after the body, and a query spanning several lines
        // contributes only its first line.
        std::vector<std::string> queries;
        std::istringstream in(ReadAll(Log));
        std::string prev;
        for (std::string line; std::getline(in, line); prev = line)
            if (prev == "-Q") queries.push_back(line);
        return queries;
    }
    TScriptDir Dir;
    std::string Log;
    std::string BackupDir;
};

// With PATH=/usr/bin:/bin, a real sqlcmd in /usr/bin would be found and the missing case would
// never be exercised, so the test refuses to run on such a machine.
TEST_F(SqlServerScript, MissingSqlcmdIsReportedInEveryMode) {
    ASSERT_TRUE(FindOnPath("sqlcmd").empty() || !StartsWith(FindOnPath("sqlcmd"), "/usr/bin"))
        << "this machine has a real sqlcmd in /usr/bin";
    // All four modes must fail the same way before doing anything else.
    for (const char* mode : {"backup", "test", "listDatabases", "tdeStatus"}) {
        SCOPED_TRACE(mode);
        // This PATH leaves out stub/, so the fake is not found either.
        TScriptRun run = Dir.Run("BackupDatabase.sh", mode, Config(), BackupPayload("Full", true), {"PATH=/usr/bin:/bin"});
        ASSERT_TRUE(run.HasResult);
        EXPECT_FALSE(run.Success());
        EXPECT_TRUE(StartsWith(run.Message(), "sqlcmd bulunamadi")) << run.Message();
    }
}

// FAKE_SQLCMD_BAK_THUMB makes the fake report a thumbprint in the backup header; "0xab12cd" must
// come back as "AB12CD", without the 0x and in upper case.
TEST_F(SqlServerScript, BackupReportsTheFileAndTheHeaderThumbprint) {
    TScriptRun run = Dir.Run("BackupDatabase.sh", "backup", Config(), BackupPayload("Full", true),
                             StubEnv({"FAKE_SQLCMD_BAK_THUMB=0xab12cd"}));
    ASSERT_TRUE(run.HasResult);
    ASSERT_TRUE(run.Success()) << run.Message();
    const fs::path produced = run.BackupFilePath();
    EXPECT_EQ(produced.parent_path(), fs::path(BackupDir));
    EXPECT_TRUE(StartsWith(produced.filename().string(), "Sales__FULL_")) << produced;
    EXPECT_EQ(produced.extension(), ".bak");
    EXPECT_TRUE(fs::exists(produced)) << "the stand-in writes the file the BACKUP statement names";
    EXPECT_EQ(run.Result.value("bakTdeThumbprint", "?"), "AB12CD");
    // The "?" default makes a missing key fail; the expectation is that the key is present with an
    // empty value.
    EXPECT_EQ(run.Result.value("bakTdeCheckError", "?"), "");

    const std::string log = ReadAll(Log);
    // An argument equal to the password would appear in the log as a line starting "gizli"; it may
    // only appear in the SQLCMDPASSWORD= line.
    EXPECT_FALSE(Contains(log, "\ngizli")) << "the password is never an argument";
    EXPECT_TRUE(Contains(log, "SQLCMDPASSWORD=gizli-Şifre"));
    std::vector<std::string> queries = Queries();
    // The BACKUP statement is expected as the next-to-last query, so at least one more call must
    // follow it.
    ASSERT_GE(queries.size(), 2u);
    // The path the result reports must be the very path written into the BACKUP statement.
    EXPECT_TRUE(Contains(queries[queries.size() - 2], "BACKUP DATABASE [Sales] TO DISK = N'" + produced.string() + "'"));
    EXPECT_TRUE(Contains(queries[queries.size() - 2], " COMPRESSION,"));
    EXPECT_FALSE(Contains(queries[queries.size() - 2], "DIFFERENTIAL"));
}

// A hostile name: ] must be doubled inside [ ], ' doubled inside an N'...' literal, and $(x) kept
// as is. The file name still starts "Sales__DIFF_" because it comes from backupFileName, not from
// databaseName.
TEST_F(SqlServerScript, BackupStatementFollowsTypeCompressionAndQuoting) {
    json payload = BackupPayload("Diff", false);
    payload["databaseName"] = "Sa]l'es$(x)";
    TScriptRun run = Dir.Run("BackupDatabase.sh", "backup", Config(), payload, StubEnv());
    ASSERT_TRUE(run.Success()) << run.Message();
    EXPECT_TRUE(StartsWith(fs::path(run.BackupFilePath()).filename().string(), "Sales__DIFF_"));
    // An empty thumbprint is expected here, when the fake gets no FAKE_SQLCMD_BAK_THUMB.
    EXPECT_EQ(run.Result.value("bakTdeThumbprint", "?"), "") << "NULL in the header means not encrypted";
    std::string backup;
    // Keeps the last query that starts with BACKUP.
    for (const std::string& q : Queries())
        if (StartsWith(q, "BACKUP")) backup = q;
    EXPECT_TRUE(Contains(backup, "BACKUP DATABASE [Sa]]l'es$(x)]")) << backup;
    EXPECT_TRUE(Contains(backup, "DIFFERENTIAL, ")) << backup;
    EXPECT_TRUE(Contains(backup, "NO_COMPRESSION")) << backup;
    // The backup set name is the database name plus the type, with ' doubled inside the literal.
    EXPECT_TRUE(Contains(backup, "NAME = N'Sa]l''es$(x) Diff'")) << backup;
    // "-x" must appear as an argument line of its own in the log.
    EXPECT_TRUE(Contains(ReadAll(Log), "\n-x\n")) << "sqlcmd variables are off";
}

// Each sqlcmd call's arguments (without the password line).
std::vector<std::vector<std::string>> SqlcmdCalls(const std::string& log) {
    // The log separates calls by "--" lines that close each call, so the vector starts with one
    // open call and a new empty one opens after every "--". The last, always-empty call is popped:
    // "a\n--\nb\n--\n" gives {a},{b},{} and then {a},{b}; an empty log gives no calls.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line == "--") calls.emplace_back();
        else if (!StartsWith(line, "SQLCMDPASSWORD=")) calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
}

// trustServerCertificate true or missing must add -C and false must leave it out; every call that
// carries a query must also carry -X.
TEST_F(SqlServerScript, CertificateTrustFollowsTheSettingAndSqlcmdCommandsAreOff) {
    struct TCase {
        const char* Name;
        json Trust; // null: key missing, as from an older engine
        bool ExpectC;
    };
    // A nullptr json is null, which the loop treats as the key left out of the settings.
    const TCase cases[] = {{"on", true, true}, {"off", false, false}, {"missing", nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removing the log makes each case count only its own calls.
        fs::remove(Log);
        json config = Config();
        if (!c.Trust.is_null()) config["trustServerCertificate"] = c.Trust;
        TScriptRun run = Dir.Run("BackupDatabase.sh", "test", config, json::object(), StubEnv());
        ASSERT_TRUE(run.Success()) << run.Message();
        const auto calls = SqlcmdCalls(ReadAll(Log));
        int queries = 0;
        for (const auto& call : calls) {
            // A call without -Q is skipped, so the flags are checked only on calls that carry a
            // query.
            if (std::find(call.begin(), call.end(), "-Q") == call.end()) continue; // the "-?" probe
            ++queries;
            EXPECT_EQ(std::find(call.begin(), call.end(), "-C") != call.end(), c.ExpectC);
            EXPECT_NE(std::find(call.begin(), call.end(), "-X"), call.end()) << "sqlcmd commands (:!!) are off";
        }
        // At least one query call, so the checks inside the loop really ran.
        EXPECT_GT(queries, 0);
    }
}

// Each value holds a line break or a carriage return; the script must refuse it with the exact
// message and without sending any BACKUP statement.
TEST_F(SqlServerScript, ControlCharactersInNamesAndFoldersAreRefused) {
    struct TCase {
        const char* Key;
        const char* Value;
        const char* Message;
    };
    const TCase cases[] = {
        {"databaseName", "Sales\n:!! id", "Veritabani adi kontrol karakteri iceriyor; islem yapilmadi."},
        {"backupDirectory", "/yedek\n:!! id", "SQL yedek klasoru kontrol karakteri iceriyor; islem yapilmadi."},
        {"backupFileName", "a\rb.bak", "Yedek dosya adi kontrol karakteri iceriyor; islem yapilmadi."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Key);
        // The log is cleared so a BACKUP from an earlier case cannot be counted against this one.
        fs::remove(Log);
        json payload = BackupPayload("Full", true);
        payload[c.Key] = c.Value;
        TScriptRun run = Dir.Run("BackupDatabase.sh", "backup", Config(), payload, StubEnv());
        ASSERT_TRUE(run.HasResult);
        EXPECT_FALSE(run.Success());
        EXPECT_EQ(run.Message(), c.Message);
        EXPECT_FALSE(Contains(ReadAll(Log), "BACKUP")) << "nothing reached sqlcmd";
    }
}

// FAKE_SQLCMD_NO_COMPRESSION makes the fake behave like an edition without compression; the backup
// must still succeed, with a note in the message and the file present.
TEST_F(SqlServerScript, EditionWithoutCompressionStillGetsItsBackup) {
    TScriptRun run = Dir.Run("BackupDatabase.sh", "backup", Config(), BackupPayload("Full", true),
                             StubEnv({"FAKE_SQLCMD_NO_COMPRESSION=1"}));
    ASSERT_TRUE(run.Success()) << run.Message();
    EXPECT_TRUE(Contains(run.Message(), "yedek sikistirmasiz alindi")) << run.Message();
    EXPECT_TRUE(fs::exists(run.BackupFilePath()));
}

// A refused login must fail in both test and backup mode with an empty backup path; after both
// runs BackupDir must hold nothing.
TEST_F(SqlServerScript, LoginFailureIsATurkishFailure) {
    for (const char* mode : {"test", "backup"}) {
        SCOPED_TRACE(mode);
        TScriptRun run =
            Dir.Run("BackupDatabase.sh", mode, Config(), BackupPayload("Full", true), StubEnv({"FAKE_SQLCMD_LOGIN_FAIL=1"}));
        ASSERT_TRUE(run.HasResult);
        EXPECT_FALSE(run.Success());
        EXPECT_TRUE(Contains(run.Message(), "SQL Server kullanici adi veya sifresi hatali.")) << run.Message();
        EXPECT_EQ(run.BackupFilePath(), "");
    }
    EXPECT_TRUE(ListDir(BackupDir).empty());
}

// The success message must name the server and the version the fake reports, and the database list
// must keep the fake's order, including a name with non-ASCII letters.
TEST_F(SqlServerScript, TestAndListDatabases) {
    TScriptRun test = Dir.Run("BackupDatabase.sh", "test", Config(), json::object(), StubEnv());
    EXPECT_TRUE(test.Success()) << test.Message();
    EXPECT_TRUE(Contains(test.Message(), "SQL Server baglantisi basarili (SQL1, 16.0.1000.6")) << test.Message();

    TScriptRun list = Dir.Run("BackupDatabase.sh", "listDatabases", Config(), json::object(), StubEnv());
    ASSERT_TRUE(list.Success()) << list.Message();
    EXPECT_EQ(list.Result["databases"], (json{"master", "model", "Sales", "Çarşı"}));
}

// FAKE_SQLCMD_TDE is one row of three |-separated fields: state, thumbprint, certificate. State 3
// with a thumbprint gives encrypted, and the thumbprint comes back in upper case; states 1 and 0
// with empty fields give not encrypted and empty strings.
TEST_F(SqlServerScript, TdeStatusReportsStateThumbprintAndCertificate) {
    struct TCase {
        const char* Row;
        bool Encrypted;
        const char* Thumbprint;
        const char* Cert;
    };
    for (const TCase& c : {TCase{"3|9f8e7d|TdeCert", true, "9F8E7D", "TdeCert"}, TCase{"1||", false, "", ""},
                           TCase{"0||", false, "", ""}}) {
        SCOPED_TRACE(c.Row);
        TScriptRun run = Dir.Run("BackupDatabase.sh", "tdeStatus", Config(), json{{"databaseName", "Sales"}},
                                 StubEnv({std::string("FAKE_SQLCMD_TDE=") + c.Row}));
        ASSERT_TRUE(run.Success()) << run.Message();
        EXPECT_EQ(run.Result["tdeSupported"], true);
        EXPECT_EQ(run.Result["tdeIsEncrypted"], c.Encrypted);
        EXPECT_EQ(run.Result["tdeThumbprint"], c.Thumbprint);
        EXPECT_EQ(run.Result["tdeCertName"], c.Cert);
    }
}

// ---- Locked-file copy --------------------------------------------------------------------

TEST(CopyScript, CopiesAndReportsTheCopy) {
    // 300000 bytes of i*31 % 251, e.g. 0, 31, 62, and at i=9 279 % 251 = 28, including zero bytes,
    // so any text-mode or truncating copy would show in the byte comparison.
    TScriptDir dir;
    const std::string src = dir.Path("src/Sales_20240101.bak");
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    WriteAll(src, bytes);
    // Neither the destination folder nor its parent exists beforehand, so the script must create
    // them.
    const std::string dest = dir.Path("copies/AbC123xYz09/Sales_20240101.bak");
    TScriptRun run = dir.Run("CopyLockedFile.sh", "copy", json::object(),
                             json{{"sourcePath", src}, {"destinationPath", dest}});
    ASSERT_TRUE(run.HasResult);
    ASSERT_TRUE(run.Success()) << run.Message();
    // The result reports the copy's path in backupFilePath, the same key the backup scripts use.
    EXPECT_EQ(run.BackupFilePath(), dest);
    EXPECT_EQ(ReadAll(dest), bytes);
    // Only the finished file may remain in the destination folder.
    EXPECT_EQ(ListDir(dir.Path("copies/AbC123xYz09")), std::vector<std::string>{"Sales_20240101.bak"});
}

// A missing source must give the exact message with the path, and no destination file may appear.
TEST(CopyScript, MissingSourceFails) {
    TScriptDir dir;
    const std::string src = dir.Path("src/none.bak");
    TScriptRun run = dir.Run("CopyLockedFile.sh", "copy", json::object(),
                             json{{"sourcePath", src}, {"destinationPath", dir.Path("copies/x/none.bak")}});
    ASSERT_TRUE(run.HasResult);
    EXPECT_FALSE(run.Success());
    EXPECT_EQ(run.Message(), "Kaynak dosya bulunamadi: " + src);
    EXPECT_FALSE(fs::exists(dir.Path("copies/x/none.bak")));
}

} // namespace
