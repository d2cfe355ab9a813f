// The restore drill of a Firebird plan against the real Firebird server on 127.0.0.1:3050: a
// plan run puts a backup on the fake Google, the drill brings it back, checks the MD5, restores
// it with the shipped script into a temporary database, counts its tables and drops it again.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "plans/uPlanActivityStore.h"
#include "plans/uVerifyHistoryStore.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uBackupReportMailer.h"
#include "reporting/uRestoreDrillRunner.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFirebirdPlanTest.h"
#include "support/uFirebirdTestServer.h"
#include "support/uMailTestServers.h"

namespace fs = std::filesystem;

namespace {

// Fixture for the drill tests: the base class provides the Firebird server, DbRoot, Env and the
// fake Google, and this class adds a logger for each test and a plan saved where the by-ID runners
// load it.
class FirebirdRestoreDrill : public TFirebirdPlanTest {
protected:
    FirebirdRestoreDrill() : TFirebirdPlanTest("qm-fb-drill") {}
    // The logger is started only once the base setup has passed; a skipped or failed base setup
    // returns before the config directory is used.
    void SetUp() override {
        TFirebirdPlanTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        InitLogger(Env.Config().GetConfigDir());
    }
    void TearDown() override {
        ShutdownLogger();
    }

    // Replaces the stored plans with just this one, so RunBackupPlanByID and RunRestoreDrillByID
    // find it by its ID and nothing else.
    TBackupPlan SavePlan(const std::string& database) {
        TBackupPlan p;
        p.ID = "{FB-DRILL}";
        p.Name = "Firebird gunluk";
        p.BackupType = "firebird";
        p.DatabaseName = database;
        p.TempDirectory = Env.Path("backups");
        p.DriveSubFolder = "Firebird";
        p.UploadRetryCount = 0;
        p.DeleteLocalAfterUpload = true;
        p.ReportEmailAddresses = "ops@norlune.test";
        TBackupPlanStore(Env.Config().GetConfigDir()).SavePlans({p});
        return p;
    }
    // Reloads the plan from disk to see what the runners wrote back (LastRun, LastVerify). An
    // unknown ID gives a default plan, so later checks fail on empty fields instead of crashing.
    TBackupPlan Stored(const std::string& id) {
        const TBackupPlanArray plans = TBackupPlanStore(Env.Config().GetConfigDir()).LoadPlans();
        const TBackupPlan* p = FindPlanByID(plans, id);
        return p ? *p : TBackupPlan{};
    }
    // Files left in the database folder whose name marks a drill's temporary database.
    std::vector<std::string> TemporaryDatabases() const {
        // A drill's temporary database carries "_QMVERIFY_" in its file name, so an empty list
        // means every drill dropped its database.
        std::vector<std::string> left;
        for (const auto& name : TEngineTestEnv::ListDir(DbRoot + "/data"))
            if (name.find("_QMVERIFY_") != std::string::npos) left.push_back(name);
        return left;
    }
};

TEST_F(FirebirdRestoreDrill, BackupOfAPlanRunRestoresAndAFlippedByteOnDriveFailsByMd5) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    // When mail cannot be wired to the sink, the test still runs and only the mail checks at its
    // end are skipped.
    const bool mail = SendReportMailTo(Env.Config(), sink);
    const std::string db = DbRoot + "/data/shop.fdb";
    ASSERT_TRUE(CreateFirebirdTestDatabase(db));
    const TBackupPlan plan = SavePlan(db);

    std::string runMessage;
    ASSERT_TRUE(RunBackupPlanByID(Env.Context, plan.ID, runMessage)) << runMessage;
    const std::string name = ExtractFileName(Stored(plan.ID).LastRun.BackupFile);
    // The Drive path is the account folder, then the plan's DriveSubFolder, then the file name
    // that the run recorded.
    const std::string fileID = Google.FindPath("Hesap/Firebird/" + name);
    ASSERT_NE(fileID, "") << Google.TreeText();
    // Mails are counted before the drill, so the run's own report mail does not enter the count of
    // drill mails.
    const size_t mailsBefore = mail ? sink.Messages().size() : 0;

    // The drill restores the backup and reads the metadata back.
    TRestoreDrillResult result;
    // The ID is passed in lower case while the plan was saved as "{FB-DRILL}"; the drill is
    // expected to find the plan anyway.
    ASSERT_TRUE(RunRestoreDrillByID(Env.Context, "{fb-drill}", result)) << result.Message;
    const std::int64_t size = Google.GetFile(fileID).Size;
    EXPECT_EQ(result.File, name);
    EXPECT_EQ(result.Size, size);
    EXPECT_EQ(result.Message, "Dogrulandi: " + name + ", " + TRestoreDrill::SizeText(size) +
                                  ", MD5 Drive ile ayni, gbak ile geri yuklendi, 1 tablo okundu");
    EXPECT_TRUE(TemporaryDatabases().empty()) << "the temporary database is dropped";
    TBackupPlan stored = Stored(plan.ID);
    EXPECT_EQ(stored.LastVerify.Status, "Dogrulandi");
    EXPECT_EQ(stored.LastVerify.Message, result.Message);
    EXPECT_GT(stored.LastVerify.At, 0);
    // The drill writes only LastVerify; the run's message must stay as RunBackupPlanByID left it.
    EXPECT_EQ(stored.LastRun.Message, runMessage) << "the run's own result is left alone";
    // The snapshot stays default if no activity was recorded, so the checks below fail cleanly.
    const TPlanActivitySnapshot activity = [&] {
        TPlanActivitySnapshot s;
        Env.Activities().TryGetPlanActivity(plan.ID, s);
        return s;
    }();
    EXPECT_FALSE(activity.IsRunning);
    EXPECT_EQ(activity.CurrentState, "success");
    EXPECT_EQ(activity.CurrentStage, "Dogrulama Tamamlandi");
    std::vector<std::string> titles;
    for (const auto& e : activity.RecentEvents) titles.push_back(e.Title);
    // Each drill stage must appear among the recent event titles; their order is not checked.
    for (const char* stage : {"Dogrulama", "Dogrulama Indirme", "Dogrulama MD5", "Dogrulama Geri Yukleme"})
        EXPECT_NE(std::find(titles.begin(), titles.end(), stage), titles.end()) << stage;
    // Nothing of the download stays in the private temporary folder.
    EXPECT_TRUE(TEngineTestEnv::ListDir(Env.Tmp() + "/quillmark-" + std::to_string(::getuid()) + "/QuillmarkVerify")
                    .empty());

    // Bit rot on Drive: the bytes change, Drive's MD5 does not.
    Google.CorruptStoredByte(fileID, size / 2);
    // The stored bytes changed but Drive still reports the old MD5, so the downloaded file's hash
    // differs and the drill must stop at the MD5 check.
    ASSERT_FALSE(RunRestoreDrillByID(Env.Context, plan.ID, result));
    EXPECT_TRUE(StartsWith(result.Message, "Dogrulama basarisiz: MD5 uyusmuyor: " + name)) << result.Message;
    stored = Stored(plan.ID);
    EXPECT_EQ(stored.LastVerify.Status, "Hatali");
    EXPECT_EQ(stored.LastVerify.Message, result.Message);
    EXPECT_TRUE(TemporaryDatabases().empty());

    // Entries come oldest first: index 0 is the passing drill, index 1 the MD5 failure.
    const auto history = TVerifyHistoryStore(Env.Config().GetConfigDir()).LoadEntries(plan.ID);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0].Success);
    EXPECT_EQ(history[0].File, name);
    EXPECT_FALSE(history[1].Success);
    EXPECT_EQ(history[1].Message, result.Message);

    if (!mail) GTEST_SKIP() << sink.Problem();
    const auto mails = sink.Messages();
    // Exactly one mail for each drill, the passing one first.
    ASSERT_EQ(mails.size(), mailsBefore + 2);
    EXPECT_EQ(mails[mailsBefore].Subject, "[DOGRULANDI] Norlune Cloud Backup - Firebird gunluk");
    EXPECT_EQ(mails.back().Subject, "[DOGRULAMA HATALI] Norlune Cloud Backup - Firebird gunluk");
    EXPECT_NE(mails.back().Body.find("Geri Yukleme Dogrulamasi"), std::string::npos);
    EXPECT_NE(mails.back().Body.find("MD5 uyusmuyor"), std::string::npos);
}

// A backup whose checksum is right but that does not restore (here: a cut-off gbak file
// uploaded as the newest backup) fails the drill at the restore, and leaves no database behind.
TEST_F(FirebirdRestoreDrill, ChecksumAloneDoesNotPassABackupThatDoesNotRestore) {
    const std::string db = DbRoot + "/data/shop.fdb";
    ASSERT_TRUE(CreateFirebirdTestDatabase(db));
    const TBackupPlan plan = SavePlan(db);
    std::string runMessage;
    ASSERT_TRUE(RunBackupPlanByID(Env.Context, plan.ID, runMessage)) << runMessage;
    const std::string good = Google.FindPath("Hesap/Firebird/" + ExtractFileName(Stored(plan.ID).LastRun.BackupFile));
    const std::string content = Google.FileContent(good);
    // The fake's clock is moved an hour ahead so the file seeded next counts as newer than the
    // real backup and is the one the drill picks.
    Google.SetClockOffsetSeconds(3600);
    // Only the first third of the real backup's bytes; Drive's MD5 is that of these bytes, so the
    // checksum passes and only the gbak restore can fail.
    Google.SeedFile("shop_29991231_000000.fbk", Google.FindPath("Hesap/Firebird"), content.substr(0, content.size() / 3));

    TRestoreDrillResult result;
    EXPECT_FALSE(RunRestoreDrillByID(Env.Context, plan.ID, result));
    EXPECT_EQ(result.File, "shop_29991231_000000.fbk");
    EXPECT_TRUE(StartsWith(result.Message, "Dogrulama basarisiz: shop_29991231_000000.fbk: Firebird yedegi geri "
                                           "yuklenemedi"))
        << result.Message;
    // Even a restore that fails part-way must leave no temporary database.
    EXPECT_TRUE(TemporaryDatabases().empty());
}

} // namespace
