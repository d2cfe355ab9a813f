// The shipped SQL script's restore mode, run by /bin/sh with the engine's file protocol against the
// sqlcmd stand-in (no SQL Server can run here): the exact T-SQL of a dry run, the statements a
// real run sends and in which order, the refusal over an existing database without replace, and
// names from operators quoted wherever they reach T-SQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Same prefix and substring helpers as in the other script test.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// Joins with "\n" and adds no trailing newline: {"a","b"} gives "a\nb" and an empty vector gives
// "". The result's "sql" field is compared against this.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
    return text;
}

// Each test gets its own folder with the fake sqlcmd in stub/ and two backup files in bak/, whose
// paths appear in the expected T-SQL.
class SqlRestoreScript : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Dir.Path("stub"));
        fs::create_directories(Dir.Path("bak"));
        fs::copy_file(std::string(QM_FIXTURES_DIR) + "/fake_sqlcmd.sh", Dir.Path("stub/sqlcmd"));
        fs::permissions(Dir.Path("stub/sqlcmd"), fs::perms::owner_all);
        Full = Backup("Sales__FULL_20261212_020000.bak");
        Diff = Backup("Sales__DIFF_20261212_140000.bak");
    }

    // A backup file placed in the backup folder, where the server reads it.
    std::string Backup(const std::string& name, const std::string& content = "fake backup\n") {
        const std::string path = Dir.Path("bak/" + name);
        TEngineTestEnv::WriteFile(path, content);
        return path;
    }

    // The source database is always "Sales" and the target is the as argument; by default there is
    // no differential, no replace, and the run is a dry run.
    json Payload(const std::string& as, const std::string& diff = "", bool replace = false, bool dryRun = true) const {
        return json{{"databaseName", "Sales"},  {"restoreDatabaseName", as}, {"fullBackupFile", Full},
                    {"differentialBackupFile", diff}, {"replace", replace},   {"dryRun", dryRun}};
    }

    // Writes the exchange files as the engine does (UTF-8 BOM + ASCII JSON), runs the script with
    // the stand-in first on PATH and reads the result.
    json Run(const json& payload, std::vector<std::string> env = {}) {
        const std::string bom = "\xEF\xBB\xBF";
        const json config{{"server", "SQL1"}, {"userName", "sa"}, {"password", "gizli"}, {"backupOutputDir", ""}};
        TEngineTestEnv::WriteFile(Dir.Path("config.json"), bom + config.dump(-1, ' ', true));
        TEngineTestEnv::WriteFile(Dir.Path("payload.json"), bom + payload.dump(-1, ' ', true));
        // The result file and the log are removed so that both the result and Batches or Asked see
        // only this run.
        fs::remove(Dir.Path("result.json"));
        fs::remove(Log());
        // env is taken by value, so appending PATH and the log variable here does not change the
        // caller's vector; the caller's entries come first.
        env.push_back("PATH=" + Dir.Path("stub") + ":/usr/bin:/bin");
        env.push_back("FAKE_SQLCMD_LOG=" + Log());
        const TCliRun run = RunCli("/bin/sh",
                                   {std::string(QM_BIN_DIR) + "/sql/BackupDatabase.sh", "-Mode", "restore", "-ConfigPath",
                                    Dir.Path("config.json"), "-PayloadPath", Dir.Path("payload.json"), "-ResultPath",
                                    Dir.Path("result.json")},
                                   TCliCall{env});
        // A missing result file is a non-fatal failure; the empty object returned makes every
        // value() lookup fall back to its default, so success reads as false.
        if (!fs::exists(Dir.Path("result.json"))) {
            ADD_FAILURE() << "no result file; " << ShowRun(run);
            return json::object();
        }
        json result = json::parse(TEngineTestEnv::ReadFile(Dir.Path("result.json")), nullptr, false);
        EXPECT_TRUE(result.is_object()) << TEngineTestEnv::ReadFile(Dir.Path("result.json"));
        // The exit code must agree with the result: 0 when success is true, 1 otherwise, and a
        // missing success key counts as failure.
        EXPECT_EQ(run.ExitCode, result.value("success", false) ? 0 : 1) << ShowRun(run);
        return result;
    }

    std::string Log() const { return Dir.Path("sqlcmd.log"); }

    // The batches that change something (RESTORE DATABASE, ALTER DATABASE) the server got, in order;
    // a batch of several lines stays one entry.
    std::vector<std::string> Batches() const {
        std::vector<std::string> batches;
        if (!fs::exists(Log())) return batches;
        std::istringstream in(TEngineTestEnv::ReadFile(Log()));
        std::string query;
        bool inQuery = false;
        for (std::string line; std::getline(in, line);) {
            if (line == "-Q") {
                inQuery = true;
                query.clear();
            } else if (inQuery && StartsWith(line, "SQLCMDPASSWORD=")) {
                // -Q is the last argument: the log's password line ends it
                inQuery = false;
                if (StartsWith(query, "RESTORE DATABASE") || StartsWith(query, "ALTER DATABASE")) batches.push_back(query);
            } else if (inQuery) {
                query += (query.empty() ? "" : "\n") + line;
            }
        }
        return batches;
    }

    // A plain substring search over the whole log; false when sqlcmd was never called and no log
    // exists.
    bool Asked(const std::string& what) const { return fs::exists(Log()) && Contains(TEngineTestEnv::ReadFile(Log()), what); }

    // Dir is declared before Full and Diff, which SetUp builds from its paths.
    TTempDir Dir{"qm-sqlrestore"};
    std::string Full, Diff;
};

std::string Msg(const json& r) { return r.value("message", std::string()); }

// Without FAKE_SQLCMD_DEFAULT_PATHS the default folders come out as /var/opt/mssql/data and
// /var/opt/mssql/log, and the target files are named after the restore name: <as>.mdf and
// <as>_log.ldf.
TEST_F(SqlRestoreScript, DryRunAnswersTheExactStatementsAndRunsNone) {
    const std::string as = "Sales_geri_20261212_1430";
    struct TCase {
        const char* Name;
        json Payload;
        std::vector<std::string> Env;
        std::vector<std::string> Sql;
    };
    // A second full backup whose name holds a quote, for the quoting case.
    const std::string quotedFull = Backup("Sa'les__FULL_20261212_020000.bak");
    // In the no-default-folders case each file stays in its original folder and takes the new name
    // with its original suffix: Sales.mdf becomes Yeni.mdf, Sales_2.ndf becomes Yeni_2.ndf, the
    // second log becomes Yeni_log_2.ldf, and the type S file Docs becomes Yeni_fs_1 with no
    // extension.
    const std::vector<TCase> cases = {
        {"full only: RECOVERY, files moved to the server's default folders",
         Payload(as),
         {},
         {"RESTORE DATABASE [" + as + "] FROM DISK = N'" + Full + "' WITH RECOVERY, MOVE N'Sales' TO N'/var/opt/mssql/data/" +
          as + ".mdf', MOVE N'Sales_log' TO N'/var/opt/mssql/log/" + as + "_log.ldf';"}},
        {"full and differential: NORECOVERY, then the differential WITH RECOVERY",
         Payload(as, Diff),
         {},
         {"RESTORE DATABASE [" + as + "] FROM DISK = N'" + Full + "' WITH NORECOVERY, MOVE N'Sales' TO N'/var/opt/mssql/data/" +
              as + ".mdf', MOVE N'Sales_log' TO N'/var/opt/mssql/log/" + as + "_log.ldf';",
          "RESTORE DATABASE [" + as + "] FROM DISK = N'" + Diff + "' WITH RECOVERY;"}},
        {"no default folders: each file beside its original, Windows separators kept",
         Payload("Yeni"),
         {"FAKE_SQLCMD_DEFAULT_PATHS=|",
          "FAKE_SQLCMD_FILELIST=Sales|D:\\SQLData\\Sales.mdf|D\nArchive|E:\\Arsiv\\Sales_2.ndf|D\n"
          "Sales_log|L:\\Logs\\Sales_log.ldf|L\nSales_log2|L:\\Logs\\Sales_log2.ldf|L\nDocs|D:\\SQLData\\Docs|S"},
         {"RESTORE DATABASE [Yeni] FROM DISK = N'" + Full +
          "' WITH RECOVERY, MOVE N'Sales' TO N'D:\\SQLData\\Yeni.mdf', MOVE N'Archive' TO N'E:\\Arsiv\\Yeni_2.ndf', "
          "MOVE N'Sales_log' TO N'L:\\Logs\\Yeni_log.ldf', MOVE N'Sales_log2' TO N'L:\\Logs\\Yeni_log_2.ldf', "
          "MOVE N'Docs' TO N'D:\\SQLData\\Yeni_fs_1';"}},
        {"names with ] and ' quoted; characters no file name takes become _",
         [&] {
             // The restore name "Sa]l'es/x:y" is written [Sa]]l'es/x:y] in brackets, but in file
             // names / and : become _ and ' is doubled, giving Sa]l''es_x_y.mdf; the logical names
             // double their quotes too, Sa''les] and Log'''.
             json p = Payload("Sa]l'es/x:y", Diff);
             p["fullBackupFile"] = quotedFull;
             return p;
         }(),
         {"FAKE_SQLCMD_FILELIST=Sa'les]|/data/Sales.mdf|D\nLog'|/data/Sales_log.ldf|L"},
         {"RESTORE DATABASE [Sa]]l'es/x:y] FROM DISK = N'" + Dir.Path("bak/Sa''les__FULL_20261212_020000.bak") +
              "' WITH NORECOVERY, MOVE N'Sa''les]' TO N'/var/opt/mssql/data/Sa]l''es_x_y.mdf', "
              "MOVE N'Log''' TO N'/var/opt/mssql/log/Sa]l''es_x_y_log.ldf';",
          "RESTORE DATABASE [Sa]]l'es/x:y] FROM DISK = N'" + Diff + "' WITH RECOVERY;"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const json r = Run(c.Payload, c.Env);
        ASSERT_TRUE(r.value("success", false)) << Msg(r);
        EXPECT_EQ(r.value("sql", std::string("?")), Lines(c.Sql));
        EXPECT_EQ(r.value("dryRun", false), true);
        // Default true, so a result without "replaced" fails this check.
        EXPECT_EQ(r.value("replaced", true), false);
        EXPECT_EQ(r.value("restoreDatabaseName", std::string()), c.Payload["restoreDatabaseName"].get<std::string>());
        EXPECT_TRUE(Contains(Msg(r), "hicbir sey degistirilmedi")) << Msg(r);
        // A dry run must still read the logical file names from the backup itself while sending no
        // changing batch.
        EXPECT_TRUE(Asked("RESTORE FILELISTONLY")) << "the logical files come from the backup itself";
        EXPECT_TRUE(Batches().empty()) << Lines(Batches());
    }
}

// Each shape is run first as a dry run and then for real; the real run must send exactly the
// batches the dry run answered, and report the same sql.
TEST_F(SqlRestoreScript, RunSendsTheDryRunsStatementsInOrder) {
    for (const bool withDiff : {false, true}) {
        SCOPED_TRACE(withDiff ? "full and differential" : "full only");
        const std::string diff = withDiff ? Diff : "";
        const json dry = Run(Payload("Sales_geri", diff));
        ASSERT_TRUE(dry.value("success", false)) << Msg(dry);
        const json run = Run(Payload("Sales_geri", diff, false, false));
        ASSERT_TRUE(run.value("success", false)) << Msg(run);
        EXPECT_EQ(run.value("dryRun", true), false);
        EXPECT_EQ(Lines(Batches()), dry.value("sql", std::string("?")));
        // The defaults "?" and "!" differ, so the check cannot pass with "sql" missing from both
        // results.
        EXPECT_EQ(run.value("sql", std::string("?")), dry.value("sql", std::string("!")));
        EXPECT_EQ(Msg(run), "Veritabani geri yuklendi: Sales_geri (Sales yedeginden); tam yedek " + Full +
                                (withDiff ? ", fark yedegi " + Diff : std::string()) + ".");
    }
}

// The fake reports master, Sales and Sa]l'es as existing databases, one per line.
TEST_F(SqlRestoreScript, AnExistingDatabaseIsRestoredOverOnlyWithReplace) {
    const std::string existing = "FAKE_SQLCMD_DATABASES=master\nSales\nSa]l'es";
    // The MOVE tail for a target named Sales, shared by the two replace cases.
    const std::string moves =
        ", MOVE N'Sales' TO N'/var/opt/mssql/data/Sales.mdf', MOVE N'Sales_log' TO N'/var/opt/mssql/log/Sales_log.ldf';";
    struct TCase {
        const char* Name;
        std::string As;
        bool Replace, DryRun;
        std::vector<std::string> Changes; // what the server got (a real run) or the answered sql (dry run)
        std::string Message;              // "" for success
    };
    // Without replace an existing target is refused, with the same message for dry and real runs.
    // With replace it is set SINGLE_USER, then restored WITH REPLACE. A new name ignores replace,
    // and MASTER is refused even though the list holds "master" in lower case.
    const std::vector<TCase> cases = {
        {"existing, no replace, dry run", "Sales", false, true, {},
         "Veritabani zaten var: Sales. Uzerine geri yuklemek icin yerine koyma (--replace) secilmeli; hicbir sey "
         "degistirilmedi."},
        {"existing, no replace, run", "Sales", false, false, {},
         "Veritabani zaten var: Sales. Uzerine geri yuklemek icin yerine koyma (--replace) secilmeli; hicbir sey "
         "degistirilmedi."},
        {"existing, replace, dry run", "Sales", true, true,
         {"ALTER DATABASE [Sales] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;",
          "RESTORE DATABASE [Sales] FROM DISK = N'" + Full + "' WITH RECOVERY, REPLACE" + moves},
         ""},
        {"existing, replace, run", "Sales", true, false,
         {"ALTER DATABASE [Sales] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;",
          "RESTORE DATABASE [Sales] FROM DISK = N'" + Full + "' WITH RECOVERY, REPLACE" + moves},
         ""},
        {"existing with ] and ', replace, run", "Sa]l'es", true, false,
         {"ALTER DATABASE [Sa]]l'es] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;",
          "RESTORE DATABASE [Sa]]l'es] FROM DISK = N'" + Full +
              "' WITH RECOVERY, REPLACE, MOVE N'Sales' TO N'/var/opt/mssql/data/Sa]l''es.mdf', MOVE N'Sales_log' TO "
              "N'/var/opt/mssql/log/Sa]l''es_log.ldf';"},
         ""},
        {"new name, replace asked: nothing to take over", "Sales_2", true, false,
         {"RESTORE DATABASE [Sales_2] FROM DISK = N'" + Full +
          "' WITH RECOVERY, MOVE N'Sales' TO N'/var/opt/mssql/data/Sales_2.mdf', MOVE N'Sales_log' TO "
          "N'/var/opt/mssql/log/Sales_2_log.ldf';"},
         ""},
        {"a system database never", "MASTER", true, false, {}, "Sistem veritabaninin uzerine geri yukleme yapilmaz: MASTER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const json r = Run(Payload(c.As, "", c.Replace, c.DryRun), {existing});
        // A refused case must stop before the backup is read and send nothing.
        if (!c.Message.empty()) {
            EXPECT_FALSE(r.value("success", true));
            EXPECT_EQ(Msg(r), c.Message);
            EXPECT_FALSE(Asked("RESTORE FILELISTONLY")) << "refused before the backup is read";
            EXPECT_TRUE(Batches().empty()) << Lines(Batches());
            continue;
        }
        ASSERT_TRUE(r.value("success", false)) << Msg(r);
        // The answered sql must match in dry runs too; the server gets batches only on a real run.
        EXPECT_EQ(r.value("sql", std::string("?")), Lines(c.Changes));
        EXPECT_EQ(Lines(Batches()), c.DryRun ? std::string() : Lines(c.Changes));
        // Only the new name Sales_2 takes nothing over; every other success replaces an existing
        // database.
        EXPECT_EQ(r.value("replaced", false), c.As != "Sales_2");
        if (!c.DryRun && c.As != "Sales_2") {
            // ALTER and RESTORE must arrive as one -Q batch; Batches keeps it as one multi-line
            // entry starting ALTER DATABASE, whose text equals Lines(c.Changes).
            EXPECT_EQ(Batches().size(), 1u) << "taken over and restored in one session, no gap for another connection";
        }
    }
}

// Each case must fail, its message must contain every listed part, and the batches sent must equal
// Changes. Lines joins entries with "\n", so this checks the order of the statements sent, not how
// they were grouped into calls.
TEST_F(SqlRestoreScript, FailuresAreTurkishAndSayWhatWasLeft) {
    struct TCase {
        const char* Name;
        json Payload;
        std::vector<std::string> Env;
        std::vector<std::string> MessageParts;
        std::vector<std::string> Changes; // what the server got before the failure
    };
    const std::vector<TCase> cases = {
        {"no database name", Payload("  "), {}, {"Geri yuklenecek veritabani adi belirtilmedi."}, {}},
        {"no full backup",
         [&] {
             // An empty full backup path counts as not given.
             json p = Payload("X");
             p["fullBackupFile"] = "";
             return p;
         }(),
         {}, {"Geri yuklenecek tam yedek dosyasi belirtilmedi."}, {}},
        {"a line break in the name", Payload("X\n:!! id"), {}, {"Veritabani adi kontrol karakteri iceriyor"}, {}},
        {"a line break in the differential's path", Payload("X", Diff + "\nGO"), {},
         {"Fark yedegi dosyasi kontrol karakteri iceriyor"}, {}},
        {"the full backup is not where the server reads",
         [&] {
             // A path in bak/ that was never written, so the fake cannot open it and its "Cannot
             // open backup device" detail must reach the message.
             json p = Payload("X");
             p["fullBackupFile"] = Dir.Path("bak/yok.bak");
             return p;
         }(),
         {}, {"RESTORE FILELISTONLY basarisiz: " + Dir.Path("bak/yok.bak") + ". SQL Server yedek dosyasini acamadi", "Cannot open backup device"}, {}},
        {"a differential taken on another full: refused before anything changes",
         Payload("X", Backup("Sales__DIFF_20261213_140000.bak", "base=0F0F0F0F-0000-0000-0000-000000000002\n"), false,
                 false),
         {},
         {"Fark yedegi bu tam yedege dayanmiyor: " + Dir.Path("bak/Sales__DIFF_20261213_140000.bak") + " (tam yedek: " +
          Full + "). Dayandigi tam yedek Drive'da olmayabilir; hicbir sey degistirilmedi."},
         {}},
        {"login refused", Payload("X"), {"FAKE_SQLCMD_LOGIN_FAIL=1"},
         {"SQL Server kullanici adi veya sifresi hatali."}, {}},
        {"the differential fails: the database is left restoring", Payload("X", Diff, false, false),
         {"FAKE_SQLCMD_RESTORE_FAIL_ON=WITH RECOVERY;"},
         {"Fark yedegi geri yuklenemedi: " + Diff + ". Veritabani X geri yukleme durumunda (RESTORING) kaldi.",
          "Ayrinti: Logical file is not part of database."},
         {"RESTORE DATABASE [X] FROM DISK = N'" + Full +
              "' WITH NORECOVERY, MOVE N'Sales' TO N'/var/opt/mssql/data/X.mdf', MOVE N'Sales_log' TO "
              "N'/var/opt/mssql/log/X_log.ldf';",
          "RESTORE DATABASE [X] FROM DISK = N'" + Diff + "' WITH RECOVERY;"}},
        {"the full fails over an existing database: its users get it back", Payload("Sales", "", true, false),
         {"FAKE_SQLCMD_DATABASES=Sales", "FAKE_SQLCMD_RESTORE_FAIL=1"},
         {"Tam yedek geri yuklenemedi: " + Full + "."},
         {"ALTER DATABASE [Sales] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;",
          "RESTORE DATABASE [Sales] FROM DISK = N'" + Full +
              "' WITH RECOVERY, REPLACE, MOVE N'Sales' TO N'/var/opt/mssql/data/Sales.mdf', MOVE N'Sales_log' TO "
              "N'/var/opt/mssql/log/Sales_log.ldf';",
          "ALTER DATABASE [Sales] SET MULTI_USER;"}},
    };
    // Cases cover a whitespace-only name, control characters in a name or a path, a differential
    // whose base= line names another full backup (refused on a real run before any batch), a
    // refused login, a failing differential after the NORECOVERY full, and a failed full over an
    // existing database, which must be followed by SET MULTI_USER.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const json r = Run(c.Payload, c.Env);
        EXPECT_FALSE(r.value("success", true));
        for (const auto& part : c.MessageParts) EXPECT_TRUE(Contains(Msg(r), part)) << Msg(r);
        EXPECT_EQ(Lines(Batches()), Lines(c.Changes));
    }
}

} // namespace
