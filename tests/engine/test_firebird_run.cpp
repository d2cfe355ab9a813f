// Firebird plan runs through BackupPlan: one database file or a folder of them, the per-file
// loop and its stop on a disk-space message, uploads, failed files and the stage texts.
#include <gtest/gtest.h>

#include "support/uPlanRunTestEnv.h"

namespace {

// Runs Firebird plans through the TPlanRunTest harness. Database files are written into fbdata,
// and backups go to fbtmp through the plan's TempDirectory. A plan naming a folder backs up each
// file with a database extension, matched regardless of case, and reports a summary like the SQL
// multi-database run. A plan naming one file runs as a single backup. Control files keyed by
// database file name make one script fail. The tests check the summary, the "; "-joined Path, the
// script calls, the Drive tree under FB, the events and what remains in fbtmp.
class FirebirdRunTest : public TPlanRunTest {
protected:
    void SetUp() override {
        TPlanRunTest::SetUp();
        Dir = Env.Path("fbdata");
        Out = Env.Path("fbtmp");
    }
    TBackupPlan Plan(const std::string& database) const {
        TBackupPlan p = FirebirdPlan(database);
        p.TempDirectory = Out;
        return p;
    }
    void Database(const std::string& name) const { TEngineTestEnv::WriteFile(Dir + "/" + name, "fdb"); }
    std::vector<std::string> OutFiles() const {
        auto names = TEngineTestEnv::ListDir(Out);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Dir, Out;
};

TEST_F(FirebirdRunTest, FolderBacksUpEveryDatabaseFile) {
    Database("a.fdb");
    Database("b.GDB");
    // The .txt file is skipped, while the upper-case .GDB extension is accepted.
    Database("c.txt");
    const TBackupPlan plan = Plan(Dir);
    ASSERT_TRUE(Run(plan)) << Message;

    EXPECT_EQ(Message, "2 veritabani yedeklendi, 0 hata. a.fdb: basarili | b.GDB: basarili");
    EXPECT_EQ(Path, Out + "/a_.fbk; " + Out + "/b_.fbk");
    EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{"backup " + Dir + "/a.fdb", "backup " + Dir + "/b.GDB"}));
    EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/FB/\n" + DriveLine("Hesap/FB/a_.fbk", BackupContent(Dir + "/a.fdb")) +
                                     DriveLine("Hesap/FB/b_.fbk", BackupContent(Dir + "/b.GDB")));
    // The events are one count announcement, then six per database, then the closing summary.
    std::vector<std::string> expected{"Firebird Backup: 2 veritabani yedeklenecek (kaynak: " + Dir + ")."};
    for (const char* name : {"a.fdb", "b.GDB"}) {
        const std::string db = Dir + "/" + name;
        const std::string backup = std::string(1, name[0]) + "_.fbk";
        expected.insert(expected.end(), {
                                            "Firebird Backup: Coklu DB yedekleniyor: " + db,
                                            "Temizlik: Eski yerel ve Drive yedekleri kontrol ediliyor: " + db,
                                            "Firebird Backup: Veritabani yedegi aliniyor: " + db,
                                            "Upload Hazir: Drive yukleme hazirlaniyor.",
                                            "Upload: Drive upload denemesi 1/1 basladi.",
                                            "Upload Tamamlandi: Yedek alindi ve Drive'a yuklendi: " + backup,
                                        });
    }
    expected.push_back("Upload Tamamlandi: " + Message);
    EXPECT_EQ(Events(plan.ID), expected);
    const auto snapshot = Activity(plan.ID);
    EXPECT_EQ(snapshot.DatabaseName, Dir) << "the last stage was written with the plan as given";
    EXPECT_EQ(snapshot.ActiveFile, Path);
}

TEST_F(FirebirdRunTest, SingleFileRunsWithThePlansOwnName) {
    Database("Shop.fdb");
    TBackupPlan plan = Plan(Dir + "/Shop.fdb");
    plan.DeleteLocalAfterUpload = true;
    plan.UseRarEncryption = true; // no effect on Firebird runs
    plan.RarPassword = "x";
    ASSERT_TRUE(Run(plan)) << Message;
    EXPECT_EQ(Message, "Yedek alindi ve Drive'a yuklendi: Shop_.fbk");
    EXPECT_EQ(Path, Out + "/Shop_.fbk");
    EXPECT_TRUE(OutFiles().empty()) << "deleted after the upload";
    EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/FB/\n" + DriveLine("Hesap/FB/Shop_.fbk", BackupContent(Dir + "/Shop.fdb")));
    const auto events = Events(plan.ID);
    // A single-file run begins at clean-up, without the count or sub-run announcements.
    EXPECT_EQ(events.front(), "Temizlik: Eski yerel ve Drive yedekleri kontrol ediliyor: " + Dir + "/Shop.fdb");
    EXPECT_EQ(events.back(), "Son Temizlik: Yukleme tamamlandi, yerel dosya siliniyor.");
}

TEST_F(FirebirdRunTest, NothingToBackUp) {
    Database("notes.txt");
    struct TCase {
        const char* Name;
        std::string Database;
        std::string Message;
        bool ScriptCalled;
    };
    // A folder without database files fails without calling the script. A missing single file is
    // still passed to the script, whose failure message is returned.
    const TCase cases[] = {
        {"folder without database files", Dir,
         "Belirtilen klasorde Firebird veritabani (.fdb/.gdb/.ib) bulunamadi: " + Dir, false},
        {"a file that does not exist still goes to the script", Dir + "/gone.fdb",
         "Firebird veritabani dosyasi bulunamadi: " + Dir + "/gone.fdb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The call log is reset so each case counts only its own calls.
        std::filesystem::remove(Env.Path("sql/calls.txt"));
        const TBackupPlan plan = Plan(c.Database);
        EXPECT_FALSE(Run(plan));
        EXPECT_EQ(Message, c.Message);
        EXPECT_EQ(Path, "");
        EXPECT_EQ(ScriptCalls().size(), c.ScriptCalled ? 1u : 0u);
        EXPECT_EQ(Events(plan.ID).back(), "Hata: " + c.Message);
    }
    EXPECT_TRUE(OutFiles().empty());
}

TEST_F(FirebirdRunTest, DiskSpaceFailureStopsTheRemainingFiles) {
    for (const char* name : {"a.fdb", "b.fdb", "c.ib"}) Database(name);
    const std::string full = "Firebird yedegi alinamadi: disk alani yetersiz.";
    // The first file fails with a disk-space message, so the other two files are never attempted
    // and nothing succeeds.
    Control("a.fdb", "backup.json", R"({"success":false,"message":")" + full + "\"}");
    EXPECT_FALSE(Run(Plan(Dir)));
    EXPECT_EQ(Message, "0 veritabani yedeklendi, 1 hata. a.fdb: hatali - " + full +
                           " | Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.");
    EXPECT_EQ(ScriptCalls(), std::vector<std::string>{"backup " + Dir + "/a.fdb"});
    // No backup succeeded, so Path stays empty.
    EXPECT_EQ(Path, "");
    EXPECT_EQ(Events("plan-fb").back(), "Hata: " + Message);
}

TEST_F(FirebirdRunTest, OtherFailuresDoNotStopTheLoop) {
    for (const char* name : {"a.fdb", "b.fdb", "c.ib"}) Database(name);
    // A failure without the disk-space text lets the loop go on to c.ib.
    Control("b.fdb", "backup.json", R"({"success":false,"message":"gbak hatasi"})");
    EXPECT_FALSE(Run(Plan(Dir)));
    EXPECT_EQ(Message, "2 veritabani yedeklendi, 1 hata. a.fdb: basarili | b.fdb: hatali - gbak hatasi | c.ib: basarili");
    // Path lists only the successful backups; the failed database adds nothing.
    EXPECT_EQ(Path, Out + "/a_.fbk; " + Out + "/c_.fbk");
    EXPECT_EQ(Activity("plan-fb").ActiveFile, Path);
    EXPECT_EQ(Activity("plan-fb").CurrentStage, "Hata");
}

TEST_F(FirebirdRunTest, FailedUploadRenamesTheBackup) {
    Database("Shop.fdb");
    // A single 400 fails the only attempt allowed by the default retry count.
    Google.QueueStatuses("upload.multipart", {400});
    TBackupPlan plan = Plan(Dir + "/Shop.fdb");
    plan.DeleteLocalAfterUpload = true;
    EXPECT_FALSE(Run(plan));
    EXPECT_EQ(Path, Out + "/Shop_.failed.fbk");
    EXPECT_EQ(OutFiles(), std::vector<std::string>{"Shop_.failed.fbk"});
    // Unlike the SQL run, the prefix names the full database path.
    const std::string prefix = "Yedek alindi: " + Dir + "/Shop.fdb | ";
    EXPECT_EQ(Message.rfind(prefix, 0), 0u) << Message;
    EXPECT_GT(Message.size(), prefix.size());
    EXPECT_EQ(Events(plan.ID).back(), "Hata: " + Message);
}

TEST_F(FirebirdRunTest, MissingBackupFileEndsTheWholeRun) {
    for (const char* name : {"a.fdb", "b.fdb"}) Database(name);
    // Reported success with a missing file raises an error that ends the whole run, unlike a
    // script failure, which would let b run.
    Control("a.fdb", "backup.json", R"({"success":true,"message":"ok","backupFilePath":"/nowhere/a.fbk"})");
    EXPECT_FALSE(Run(Plan(Dir)));
    EXPECT_EQ(Message, "Firebird backup tamamlandi ancak .fbk dosyasina erisemedi: /nowhere/a.fbk");
    EXPECT_EQ(ScriptCalls(), std::vector<std::string>{"backup " + Dir + "/a.fdb"}) << "b is never attempted";
    EXPECT_EQ(Events("plan-fb").back(), "Hata: " + Message);
}

TEST_F(FirebirdRunTest, RetentionPerDatabaseFile) {
    Database("a.fdb");
    Database("b.fdb");
    // Thirty days old, past the seven-day retention, including a failed backup of a.
    for (const char* old : {"a_20200101.fbk", "b_20200101.fbk", "a_20200101.failed.fbk"}) {
        TEngineTestEnv::WriteFile(Out + "/" + old, "old");
        SetAge(Out + "/" + old, 30);
    }
    // One day old, so these stay as the newest earlier backups.
    for (const char* young : {"a_20200201.fbk", "b_20200201.fbk"}) {
        TEngineTestEnv::WriteFile(Out + "/" + young, "young");
        SetAge(Out + "/" + young, 1);
    }
    TBackupPlan plan = Plan(Dir);
    plan.LocalBackupRetentionDays = 7;
    ASSERT_TRUE(Run(plan)) << Message;
    // Retention removes old backups of both files (not the newest one, which a restore needs);
    // failed files are left to their own clean-up.
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"a_.fbk", "a_20200101.failed.fbk", "a_20200201.fbk", "b_.fbk",
                                                    "b_20200201.fbk"}));
}

} // namespace
