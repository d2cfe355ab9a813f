// The restore drill of SQL Server plans through the shipped BackupDatabase.sh and a stand-in
// sqlcmd (SQL Server cannot run here): backups taken by plan runs go to the fake Google, the
// drill brings the newest chain back, checks MD5, places it in the backup folder and has the
// script run RESTORE VERIFYONLY / HEADERONLY and, when asked, the full restore with CHECKDB.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/uFileUtil.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "engine/uRarArchive.h"
#include "support/uDriveEngineTestEnv.h"
#include "support/uSqlStandInTest.h"

namespace fs = std::filesystem;

namespace {

class SqlRestoreDrill : public TSqlStandInTest {
protected:
    // Each call builds a fresh service over the same test context and config, so every backup and
    // drill starts without state held in memory. The sleeper is replaced by a no-op so that any
    // wait the Google Drive client would make between retries returns at once.
    std::unique_ptr<TCloudBackupService> Engine() {
        auto engine = std::make_unique<TCloudBackupService>(D.Env.Context, Config);
        engine->GoogleDrive().SetSleeper([](int) {});
        return engine;
    }
    // Every test starts from this SQL plan. UploadRetryCount 0 lets one failed upload end the run.
    // The drill looks for this plan's backups under the Drive sub-folder "Satis".
    static TBackupPlan Plan() {
        TBackupPlan p;
        p.ID = "{SQL-DRILL}";
        p.Name = "Satis";
        p.BackupType = "sql";
        p.DatabaseName = "Sales";
        p.DriveSubFolder = "Satis";
        p.UploadRetryCount = 0;
        p.UseCompression = true;
        return p;
    }
    // Each successful plan run appends the bare file name of its backup, so Produced[0] is the
    // first backup taken and Produced[1] the second.
    void Backup(const TBackupPlan& plan) {
        std::string path, message;
        ASSERT_TRUE(Engine()->BackupPlan(plan, path, message)) << message;
        Produced.push_back(ExtractFileName(path));
    }
    // The drill reports its text twice, through the out-parameter and through Result. The check
    // keeps both equal, so the tests read only Result afterwards.
    bool Drill(const TBackupPlan& plan) {
        std::string message;
        const bool ok = Engine()->VerifyPlanBackup(plan, message, Result);
        EXPECT_EQ(message, Result.Message);
        return ok;
    }
    // Placement folders left in the backup folder.
    std::vector<std::string> Placements() const {
        // Every test expects this list to be empty after a drill, whether the drill passed or
        // failed. That shows the placement folder in "out" is removed on every path.
        std::vector<std::string> left;
        for (const auto& name : TEngineTestEnv::ListDir(D.Env.Path("out")))
            if (StartsWith(name, "QuillmarkVerify_")) left.push_back(name);
        return left;
    }

    // Filled by Backup in the order the backups were taken.
    std::vector<std::string> Produced;
    // Holds the outcome of the latest Drill, overwritten on each call.
    TRestoreDrillResult Result;
};

TEST_F(SqlRestoreDrill, FullBackupIsVerifiedFromTheBackupFolderAndNothingStays) {
    const TBackupPlan plan = Plan();
    Backup(plan);
    // Called on its own to discard the queries of the backup run, so the next call returns only
    // the drill's queries.
    Queries();

    ASSERT_TRUE(Drill(plan)) << Result.Message;
    EXPECT_EQ(Result.File, Produced[0]);
    EXPECT_EQ(Result.Message, "Dogrulandi: " + Produced[0] + ", 12 bayt, MD5 Drive ile ayni, RESTORE VERIFYONLY "
                              "(1 dosya), baslik: Sales, bitis 2026-12-12 02:00:05.000");
    // A single full backup gives three queries: q[0] is not examined here, q[1] verifies the
    // placed file and q[2] reads its header.
    const auto q = Queries();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_TRUE(StartsWith(q[1], "RESTORE VERIFYONLY FROM DISK = N'" + D.Env.Path("out/QuillmarkVerify_"))) << q[1];
    EXPECT_TRUE(EndsWith(q[1], "/" + Produced[0] + "' WITH CHECKSUM;")) << q[1];
    EXPECT_TRUE(StartsWith(q[2], "RESTORE HEADERONLY")) << q[2];
    EXPECT_TRUE(Placements().empty());
    // The per-user staging folder under the temp directory, keyed by the numeric uid, must also be
    // empty once the drill ends.
    EXPECT_EQ(TEngineTestEnv::ListDir(D.Env.Tmp() + "/quillmark-" + std::to_string(::getuid()) + "/QuillmarkVerify"),
              std::vector<std::string>{});
}

TEST_F(SqlRestoreDrill, DifferentialChainIsRestoredIntoATemporaryDatabaseCheckedAndDropped) {
    TBackupPlan plan = Plan();
    plan.EnableDifferential = true;
    plan.FullBackupIntervalMinutes = 1440;
    Backup(plan);                                 // full: no full backup recorded yet
    // The order is needed: the fake clock moves 60 seconds ahead, then the full backup is stamped
    // as just taken. The second run then finds a full backup inside the 1440-minute interval and
    // takes a differential.
    D.Google.SetClockOffsetSeconds(60);
    plan.LastRun.FullBackupAt = Now();
    Backup(plan);                                 // differential
    ASSERT_TRUE(Produced[0].find("_FULL_") != std::string::npos && Produced[1].find("_DIFF_") != std::string::npos);
    // Set only after both backups, so it changes the drill and not the backups.
    plan.VerifyFullRestore = true;
    Queries();

    ASSERT_TRUE(Drill(plan)) << Result.Message;
    EXPECT_EQ(Result.File, Produced[0] + "; " + Produced[1]);
    EXPECT_TRUE(EndsWith(Result.Message, "RESTORE VERIFYONLY (2 dosya), baslik: Sales, bitis 2026-12-12 02:00:05.000, "
                                         "WITH MOVE ile geri yuklendi, DBCC CHECKDB temiz"))
        << Result.Message;
    const auto q = Queries();
    // The ten queries in order are: q[0] (not checked), VERIFYONLY of the full backup, VERIFYONLY
    // of the differential, HEADERONLY of the newest file, a DB_ID probe of the temporary name,
    // FILELISTONLY of the full backup, the full restore WITH NORECOVERY, the differential WITH
    // RECOVERY, CHECKDB, and the conditional drop.
    ASSERT_EQ(q.size(), 10u) << JoinStrings(q, "\n");
    EXPECT_NE(q[1].find(Produced[0]), std::string::npos) << "the full backup is verified first";
    EXPECT_NE(q[2].find(Produced[1]), std::string::npos);
    EXPECT_TRUE(StartsWith(q[3], "RESTORE HEADERONLY") && q[3].find(Produced[1]) != std::string::npos) << q[3];
    EXPECT_NE(q[4].find("DB_ID(N'Sales_QMVERIFY_"), std::string::npos) << q[4];
    EXPECT_TRUE(StartsWith(q[5], "RESTORE FILELISTONLY") && q[5].find(Produced[0]) != std::string::npos) << q[5];
    EXPECT_TRUE(StartsWith(q[6], "RESTORE DATABASE [Sales_QMVERIFY_")) << q[6];
    // Both logical files, Sales and Sales_log, are moved under the placement folder. The temporary
    // database's files therefore go away with that folder.
    EXPECT_NE(q[6].find(" WITH NORECOVERY, MOVE N'Sales' TO N'" + D.Env.Path("out/QuillmarkVerify_")), std::string::npos)
        << q[6];
    EXPECT_NE(q[6].find("MOVE N'Sales_log' TO N'"), std::string::npos) << q[6];
    EXPECT_TRUE(StartsWith(q[7], "RESTORE DATABASE [Sales_QMVERIFY_") && EndsWith(q[7], "' WITH RECOVERY;")) << q[7];
    EXPECT_TRUE(StartsWith(q[8], "DBCC CHECKDB ([Sales_QMVERIFY_")) << q[8];
    EXPECT_TRUE(StartsWith(q[9], "IF DB_ID(N'Sales_QMVERIFY_") &&
                q[9].find("DROP DATABASE [Sales_QMVERIFY_") != std::string::npos)
        << q[9];
    EXPECT_TRUE(Placements().empty());
}

TEST_F(SqlRestoreDrill, FailuresAreReportedAndTheTemporaryDatabaseIsStillDropped) {
    TBackupPlan plan = Plan();
    plan.VerifyFullRestore = true;
    Backup(plan);
    struct TCase {
        const char* Variable;
        const char* Value;
        const char* Expected; // part of the failure message
        bool DropExpected;
    };
    const std::vector<TCase> cases = {
        {"FAKE_SQLCMD_CHECKDB_FAIL", "1", "DBCC CHECKDB hata buldu: Sales_QMVERIFY_", true},
        {"FAKE_SQLCMD_RESTORE_FAIL", "1", "Gecici veritabanina geri yukleme basarisiz: ", true},
        {"FAKE_SQLCMD_VERIFY_FAIL", "1", "RESTORE VERIFYONLY basarisiz: ", false},
        // The header is compared once the script is done, and it drops what it restored.
        {"FAKE_SQLCMD_HEADER_DB", "Muhasebe", "Yedek basligindaki veritabani adi (Muhasebe) planin veritabani (Sales)",
         true},
        {"FAKE_SQLCMD_DB_TAKEN", "1", "Gecici dogrulama veritabani zaten var, dokunulmadi: Sales_QMVERIFY_", false},
    };
    // The variable is removed right after the drill, so it cannot leak into the next case.
    // Queries() runs before each drill, so the DROP scan below sees only that case's queries.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Variable);
        ::setenv(c.Variable, c.Value, 1);
        Queries();
        EXPECT_FALSE(Drill(plan));
        ::unsetenv(c.Variable);
        EXPECT_TRUE(StartsWith(Result.Message, "Dogrulama basarisiz: ")) << Result.Message;
        EXPECT_NE(Result.Message.find(c.Expected), std::string::npos) << Result.Message;
        bool dropped = false;
        for (const auto& q : Queries()) dropped = dropped || q.find("DROP DATABASE") != std::string::npos;
        EXPECT_EQ(dropped, c.DropExpected);
        EXPECT_TRUE(Placements().empty());
    }
}

TEST_F(SqlRestoreDrill, RarArchiveIsTestedExtractedAndVerified) {
    TEngineTestEnv::InstallFixture("rar", D.Env.Bin() + "/rar");
    TBackupPlan plan = Plan();
    plan.UseRarEncryption = true;
    // The password holds a space and double quotes, which a command line would have to quote.
    plan.RarPassword = "gizli \"parola\"";
    Backup(plan);
    ASSERT_TRUE(EndsWith(Produced[0], ".rar"));
    Queries();

    ASSERT_TRUE(Drill(plan)) << Result.Message;
    EXPECT_NE(Result.Message.find("MD5 Drive ile ayni, rar t basarili, RESTORE VERIFYONLY (1 dosya)"), std::string::npos)
        << Result.Message;
    // The password reached RAR through its variable, not the command line.
    const auto testArgs = TEngineTestEnv::ReadLines(D.Env.Bin() + "/rar.t.args");
    ASSERT_EQ(testArgs.size(), 3u);
    EXPECT_EQ(testArgs[0], "t");
    EXPECT_EQ(TEngineTestEnv::ReadLines(D.Env.Bin() + "/rar.t.env")[0],
              "RAR=" + TRarArchive::BuildRarPasswordSwitch(plan.RarPassword));
    const auto q = Queries();
    ASSERT_GE(q.size(), 2u);
    // VERIFYONLY is run on the .bak extracted from the archive, not on the .rar.
    EXPECT_TRUE(EndsWith(q[1], "/" + ChangeFileExt(Produced[0], ".bak") + "' WITH CHECKSUM;")) << q[1];

    // A damaged archive fails at rar t.
    TEngineTestEnv::WriteFile(D.Env.Bin() + "/rar.testfail", "");
    EXPECT_FALSE(Drill(plan));
    EXPECT_NE(Result.Message.find("RAR arsivi testi basarisiz (rar t, cikis kodu 3): " + Produced[0]),
              std::string::npos)
        << Result.Message;
    EXPECT_TRUE(Placements().empty());
}

TEST_F(SqlRestoreDrill, NoBackupOnDriveIsAClearFailure) {
    // No backup was taken, so Drive holds nothing for this plan and the drill fails without any
    // restore.
    EXPECT_FALSE(Drill(Plan()));
    EXPECT_EQ(Result.Message, "Dogrulama basarisiz: Bu plan icin Drive tarafinda dogrulanacak yedek bulunamadi (.bak/.rar).");
}

} // namespace

namespace {

// A folder plan's drill: every file of a small mirror is sampled.
class FolderRestoreDrill : public ::testing::Test {
protected:
    void SetUp() override {
        Plan.ID = "{KLASOR-DRILL}";
        Plan.Name = "Belgeler";
        Plan.BackupType = "folder";
        Plan.SourceFolder = D.Env.Path("belgeler");
        Plan.DriveSubFolder = "Belgeler";
        // Odd indices go under alt/, so dosya1 and dosya3 are in the sub-folder and dosya0, 2 and
        // 4 at the top. Each content "icerik N\n" is 9 bytes, so the mirror holds 45 bytes.
        for (int i = 0; i < 5; ++i)
            TEngineTestEnv::WriteFile(Plan.SourceFolder + (i % 2 ? "/alt/" : "/") + "dosya" + std::to_string(i) + ".txt",
                                      "icerik " + std::to_string(i) + "\n");
        std::string path, message;
        auto engine = D.MakeEngine();
        // EXPECT rather than ASSERT: a failed backup is reported and the test body still runs.
        EXPECT_TRUE(engine->BackupPlan(Plan, path, message)) << message;
    }
    bool Drill() {
        std::string message;
        return D.MakeEngine()->VerifyPlanBackup(Plan, message, Result);
    }
    TDriveEngineTestEnv D;
    TBackupPlan Plan;
    TRestoreDrillResult Result;
};

// With 5 files the sample is all 5, so every file is downloaded and compared.
TEST_F(FolderRestoreDrill, SampleIsComparedAndLocalEditsAreNoFailure) {
    ASSERT_TRUE(Drill()) << Result.Message;
    EXPECT_EQ(Result.Message, "Dogrulandi: 5 dosya (ornek), 45 bayt, 5 dosya indirildi, MD5 Drive ile ayni; 5 dosya "
                              "yerel dosyayla bayt bayt ayni");

    // Local edits after upload are reported but do not fail the drill: the edited and the deleted
    // file each get their own clause, and the other 3 still match.
    TEngineTestEnv::WriteFile(Plan.SourceFolder + "/alt/dosya1.txt", "yeni icerik\n");
    std::filesystem::remove(Plan.SourceFolder + "/dosya2.txt");
    ASSERT_TRUE(Drill()) << Result.Message;
    EXPECT_TRUE(EndsWith(Result.Message, "3 dosya yerel dosyayla bayt bayt ayni; 1 dosya yuklendikten sonra yerelde "
                                         "degismis: alt/dosya1.txt; 1 dosya yerelde yok: dosya2.txt"))
        << Result.Message;

    // Changing the first stored byte of dosya0 on the fake Drive makes its MD5 differ, which does
    // fail the drill.
    D.Google.CorruptStoredByte(D.Google.FindPath("Hesap/Belgeler/dosya0.txt"), 0);
    EXPECT_FALSE(Drill());
    EXPECT_TRUE(StartsWith(Result.Message, "Dogrulama basarisiz: MD5 uyusmuyor: dosya0.txt")) << Result.Message;
}

// The sample is 1% of the count rounded up, at least 20 and at most the count itself. 5 gives 5
// (all), 500 gives 20 (1% is 5), 2001 gives 21 (20.01 rounded up) and 100000 gives 1000.
TEST(FolderSample, TwentyAtLeastOnePercentAtMostAll) {
    EXPECT_EQ(TRestoreDrill::FolderSampleSize(5), 5);
    EXPECT_EQ(TRestoreDrill::FolderSampleSize(20), 20);
    EXPECT_EQ(TRestoreDrill::FolderSampleSize(500), 20);
    EXPECT_EQ(TRestoreDrill::FolderSampleSize(2001), 21);
    EXPECT_EQ(TRestoreDrill::FolderSampleSize(100000), 1000);
}

} // namespace
