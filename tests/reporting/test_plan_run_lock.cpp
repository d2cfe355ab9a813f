// One run per plan at a time, across processes: the run lock refuses a second run of the same
// plan (in this process or another) without writing anything, and is free again afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "plans/uPlanActivityStore.h"
#include "plans/uPlanRunLock.h"
#include "reporting/uBackupPlanRunner.h"
#include "support/uEngineTestEnv.h"

namespace {

class PlanRunLock : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = Env.Config().GetConfigDir();
        TBackupPlan p;
        p.ID = "{ABC-1}";
        p.Name = "Gece";
        p.BackupType = "folder";
        p.SourceFolder = Env.Path("yok");
        TBackupPlanStore(Dir).SavePlans({p});
        Plan = p;
    }
    TEngineTestEnv Env;
    std::string Dir;
    TBackupPlan Plan;
};

TEST_F(PlanRunLock, SecondRunOfAHeldPlanIsRefusedAndWritesNothing) {
    std::string before;
    ASSERT_TRUE(ReadFileBytes(Dir + "/backupplans.json", before));
    TPlanRunLock held(Dir, "{abc-1}");  // IDs match without regard to case
    ASSERT_TRUE(held.TryAcquire());
    EXPECT_TRUE(TPlanRunLock::IsHeld(Dir, "{ABC-1}"));
    EXPECT_FALSE(TPlanRunLock::IsHeld(Dir, "{ABC-2}"));

    TBackupPlan plan = Plan;
    EXPECT_FALSE(RunBackupPlan(Env.Context, plan));
    EXPECT_EQ(plan.LastRun.Message, kPlanAlreadyRunningMessage);
    std::string after;
    ASSERT_TRUE(ReadFileBytes(Dir + "/backupplans.json", after));
    EXPECT_EQ(after, before);
    EXPECT_TRUE(Env.Activities().LoadPlanActivities().empty());

    held.Release();
    EXPECT_FALSE(TPlanRunLock::IsHeld(Dir, "{ABC-1}"));
    plan = Plan;
    RunBackupPlan(Env.Context, plan);  // fails (no source folder) but runs and records
    EXPECT_NE(plan.LastRun.Message, kPlanAlreadyRunningMessage);
    EXPECT_EQ(Env.Activities().LoadPlanActivities().size(), 1u);
}

TEST_F(PlanRunLock, HeldByAnotherProcess) {
    TPlanRunLock mine(Dir, Plan.ID);
    ASSERT_TRUE(mine.TryAcquire());
    mine.Release();
    // util-linux flock(1) holds the same kind of lock from another process.
    const std::string path = TPlanRunLock::LockPath(Dir, Plan.ID);
    const std::string cmd = "flock '" + path + "' sh -c 'touch \"" + Env.Path("held") + "\"; sleep 3' &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (int i = 0; i < 100 && !FileExists(Env.Path("held")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(FileExists(Env.Path("held")));
    EXPECT_TRUE(TPlanRunLock::IsHeld(Dir, Plan.ID));
    TPlanRunLock second(Dir, Plan.ID);
    EXPECT_FALSE(second.TryAcquire());
    EXPECT_FALSE(second.Held());
}

TEST(PlanRunLockNames, IdsStayInsideTheFolderAndApart) {
    EXPECT_EQ(TPlanRunLock::LockPath("/d", "{ab-1}"), "/d/planrun-{AB-1}.lock");
    EXPECT_EQ(TPlanRunLock::LockPath("/d", "../x y"), "/d/planrun-%2E%2E%2FX%20Y.lock");
    EXPECT_NE(TPlanRunLock::LockPath("/d", "a_b"), TPlanRunLock::LockPath("/d", "a%5Fb"));
}

} // namespace
