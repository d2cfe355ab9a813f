// Restore of a SQL Server plan against the sqlcmd stand-in: the chain a plan run put on the fake
// Google comes back into the backup folder, MD5-checked, and the shipped script's restore mode
// runs it; --dry-run answers the T-SQL and runs no RESTORE; an existing database needs --replace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/uFileUtil.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uRestore.h"
#include "support/uDriveEngineTestEnv.h"
#include "support/uSqlStandInTest.h"

namespace fs = std::filesystem;

namespace {

class SqlRestore : public TSqlStandInTest {
protected:
    void SetUp() override {
        TSqlStandInTest::SetUp();
        Plan.ID = "{SQL-GERI}";
        Plan.Name = "Satis";
        Plan.BackupType = "sql";
        Plan.DatabaseName = "Sales";
        Plan.DriveSubFolder = "Satis";
        Plan.UploadRetryCount = 0;
    }
    // Batches sqlcmd ran since the last call that restore (or take the database for a restore).
    std::vector<std::string> Restores() {
        std::vector<std::string> out;
        for (const auto& q : Queries())
            if (q.find("RESTORE DATABASE") != std::string::npos || q.find("SINGLE_USER") != std::string::npos)
                out.push_back(q);
        return out;
    }
    TRestoreResult Restore(bool dryRun, bool replace) {
        TCloudBackupService engine(D.Env.Context, Config);
        engine.GoogleDrive().SetSleeper([](int) {});
        TRestore restore(engine);
        TRestoreOptions o;
        o.AsName = "Sales_yeni";
        o.DryRun = dryRun;
        o.Replace = replace;
        TRestoreResult r;
        restore.Run(Plan, o, r);
        return r;
    }

    TBackupPlan Plan;
};

TEST_F(SqlRestore, DryRunThenRestoreThenReplaceOnlyWhenAsked) {
    {
        TCloudBackupService engine(D.Env.Context, Config);
        engine.GoogleDrive().SetSleeper([](int) {});
        std::string path, message;
        ASSERT_TRUE(engine.BackupPlan(Plan, path, message)) << message;
    }
    Restores();

    const TRestoreResult dry = Restore(true, false);
    ASSERT_TRUE(dry.Ok) << dry.Message;
    EXPECT_NE(dry.Message.find("RESTORE DATABASE [Sales_yeni]"), std::string::npos) << dry.Message;
    EXPECT_TRUE(Restores().empty());

    const TRestoreResult made = Restore(false, false);
    ASSERT_TRUE(made.Ok) << made.Message;
    const auto ran = Restores();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_NE(ran[0].find("RESTORE DATABASE [Sales_yeni]"), std::string::npos) << ran[0];

    ::setenv("FAKE_SQLCMD_DATABASES", "Sales_yeni", 1);
    const TRestoreResult refused = Restore(false, false);
    EXPECT_FALSE(refused.Ok);
    EXPECT_TRUE(Restores().empty()) << refused.Message;
    const TRestoreResult replaced = Restore(false, true);
    EXPECT_TRUE(replaced.Ok) << replaced.Message;
    const auto again = Restores();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("SINGLE_USER"), std::string::npos) << again[0];
}

} // namespace
