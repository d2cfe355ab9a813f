// Backup payloads, requested file names and the full/differential decision.
#include <gtest/gtest.h>

#include "core/uErrors.h"
#include "core/uJson.h"
#include "engine/uBackupJobs.h"
#include "engine/uCloudBackup.h"
#include "engine/uEngineScripts.h"
#include "support/uEngineTestEnv.h"

namespace {

const TDateTime kNow = EncodeDateTime(2026, 3, 10, 14, 30, 0);

class BackupJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config.Enabled = true;
        Config.Server = "SRV";
        Config.UserName = "sa";
        Config.BackupOutputDir = "  /srv/out  ";
        Env.Context.SetClock([] { return kNow; });
        Rebuild();
    }
    // The engine, the scripts and the jobs of the current context and settings.
    void Rebuild() {
        Engine = std::make_unique<TCloudBackupService>(Env.Context, Config);
        Scripts = std::make_unique<TEngineScripts>(Env.Context, Config);
        Jobs = std::make_unique<TBackupJobs>(*Scripts, Env.Context);
    }
    static TBackupPlan SqlPlan(const std::string& db) {
        TBackupPlan p;
        p.ID = "p1";
        p.Name = "Gunluk";
        p.BackupType = "sql";
        p.DatabaseName = db;
        return p;
    }

    TEngineTestEnv Env;
    TMSSQLBackupConfig Config;
    std::unique_ptr<TCloudBackupService> Engine;
    std::unique_ptr<TEngineScripts> Scripts;
    std::unique_ptr<TBackupJobs> Jobs;
};

TEST_F(BackupJobsTest, FullOrDifferential) {
    struct TCase {
        const char* Name;
        bool Differential;
        int Interval;
        TDateTime LastFull;
        const char* Type;
        const char* FileName;
    };
    const TCase cases[] = {
        {"differential off", false, 1440, IncMinute(kNow, -10), "Full", "Sales_.bak"},
        {"no full backup yet", true, 1440, 0, "Full", "Sales__FULL.bak"},
        {"1439 minutes ago", true, 1440, IncMinute(kNow, -1439), "Diff", "Sales__DIFF.bak"},
        {"1439 minutes 59 seconds ago", true, 1440, IncSecond(kNow, -(1439 * 60 + 59)), "Diff", "Sales__DIFF.bak"},
        {"exactly 1440 minutes ago", true, 1440, IncMinute(kNow, -1440), "Full", "Sales__FULL.bak"},
        {"interval 0", true, 0, IncMinute(kNow, -1), "Full", "Sales__FULL.bak"},
        {"negative interval", true, -5, IncMinute(kNow, -1), "Full", "Sales__FULL.bak"},
        {"last full in the future counts by distance", true, 60, IncMinute(kNow, 30), "Diff", "Sales__DIFF.bak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBackupPlan plan = SqlPlan("Sales");
        plan.Name = "";
        plan.EnableDifferential = c.Differential;
        plan.FullBackupIntervalMinutes = c.Interval;
        plan.LastRun.FullBackupAt = c.LastFull;
        EXPECT_EQ(Engine->GetBackupType(plan), c.Type);
        EXPECT_EQ(Jobs->BuildBackupFileName(plan), c.FileName);
        const TJson payload = *Jobs->BuildSqlBackupPayload(plan);
        EXPECT_EQ(payload["backupType"], c.Type);
        EXPECT_EQ(payload["backupFileName"], c.FileName);
    }
}

TEST_F(BackupJobsTest, SqlPayloadKeysInOrder) {
    TBackupPlan plan = SqlPlan(" Sales ");
    plan.Name = "";
    plan.TempDirectory = "  /data/tmp ";
    plan.UseCompression = true;
    EXPECT_EQ(WriteJsonAscii(*Jobs->BuildSqlBackupPayload(plan)),
              R"({"databaseName":" Sales ","backupDirectory":"/data/tmp","backupFileName":")" +
                  Jobs->BuildBackupFileName(plan) + R"(","useCompression":true,"backupType":"Full"})");
}

TEST_F(BackupJobsTest, BackupDirectoryFallsBackToTheSqlServerOutputFolder) {
    TBackupPlan plan = SqlPlan("Sales");
    plan.TempDirectory = "   ";
    EXPECT_EQ(Jobs->GetBackupDirectory(plan), "/srv/out");

    TMSSQLBackupConfig empty;
    TEngineScripts scripts(Env.Context, empty);
    EXPECT_EQ((*TBackupJobs(scripts, Env.Context).BuildSqlBackupPayload(plan))["backupDirectory"], "");

    TBackupPlan fb;
    fb.BackupType = "firebird";
    fb.DatabaseName = "/db/Shop.fdb";
    EXPECT_EQ((*Jobs->BuildFirebirdBackupPayload(fb))["backupDirectory"], "/srv/out");
}

TEST_F(BackupJobsTest, FirebirdPayloadNeverCarriesAType) {
    TBackupPlan plan;
    plan.BackupType = "firebird";
    plan.DatabaseName = "/db/Shop.fdb";
    plan.TempDirectory = "/fbtmp";
    plan.EnableDifferential = true;
    plan.FullBackupIntervalMinutes = 1440;
    plan.LastRun.FullBackupAt = IncMinute(kNow, -5);
    EXPECT_EQ(Jobs->BuildBackupFileName(plan), "Shop_.fbk");
    EXPECT_EQ(WriteJsonAscii(*Jobs->BuildFirebirdBackupPayload(plan)),
              R"({"databasePath":"/db/Shop.fdb","backupDirectory":"/fbtmp","backupFileName":"Shop_.fbk"})");
}

class RunSqlBackupTest : public BackupJobsTest {
protected:
    void SetUp() override {
        BackupJobsTest::SetUp();
        TEngineTestEnv::InstallFixture("script_protocol.sh", Env.Path("sql/BackupDatabase.sh"));
        Env.Context.SetScriptsDir(Env.Path("sql"));
        Rebuild();
    }
    void Result(const std::string& json) { TEngineTestEnv::WriteFile(Env.Path("sql/result.json"), json); }
};

TEST_F(RunSqlBackupTest, ReportsTheProducedFile) {
    const std::string file = Env.Path("out/Sales_20260310.bak");
    TEngineTestEnv::WriteFile(Env.Path("sql/create_file"), file);
    std::filesystem::create_directories(Env.Path("out"));
    Result(R"({"success":true,"message":"Yedek alindi","backupFilePath":")" + file +
           R"(","bakTdeThumbprint":"CAFE"})");
    std::string path, msg;
    ASSERT_TRUE(Jobs->RunSqlBackup(SqlPlan("Sales"), path, msg));
    EXPECT_EQ(path, file);
    EXPECT_EQ(msg, "Yedek alindi");
    EXPECT_EQ(Scripts->GetLastScriptString("bakTdeThumbprint"), "CAFE");
}

TEST_F(RunSqlBackupTest, ScriptFailureIsAnOrdinaryResult) {
    Result(R"({"success":false,"message":"Veritabani bulunamadi"})");
    std::string path, msg;
    EXPECT_FALSE(Jobs->RunSqlBackup(SqlPlan("Sales"), path, msg));
    EXPECT_EQ(msg, "Veritabani bulunamadi");
}

TEST_F(RunSqlBackupTest, AnUnreachableBackupFileRaisesTheUncHint) {
    for (const std::string& reported : {std::string("/remote/server/Sales_1.bak"), std::string("")}) {
        SCOPED_TRACE(reported);
        Result(R"({"success":true,"backupFilePath":")" + reported + R"("})");
        std::string path, msg;
        try {
            Jobs->RunSqlBackup(SqlPlan("Sales"), path, msg);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "SQL backup olustu ancak uygulama backup dosyasina erisemedi: " + reported +
                          ". Uzak SQL Server kullaniyorsaniz SQL Server servisi ile uygulamanin birlikte "
                          "erisebildigi UNC paylasim yolu kullanin.");
        }
    }
}

TEST(EngineConfigured, NeedsEnabledServerAndUser) {
    TMSSQLBackupConfig c;
    c.Enabled = true;
    c.Server = " srv ";
    c.UserName = " sa ";
    EXPECT_TRUE(TCloudBackupService::IsConfigured(c));
    c.Password = "";
    EXPECT_TRUE(TCloudBackupService::IsConfigured(c));
    auto off = c;
    off.Enabled = false;
    EXPECT_FALSE(TCloudBackupService::IsConfigured(off));
    auto noServer = c;
    noServer.Server = "  ";
    EXPECT_FALSE(TCloudBackupService::IsConfigured(noServer));
    auto noUser = c;
    noUser.UserName = "";
    EXPECT_FALSE(TCloudBackupService::IsConfigured(noUser));
}

} // namespace
