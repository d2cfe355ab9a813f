// quillmark-cli activity, run as a real process on a data folder of its own: a copy of the
// executable in a sandbox finds its data folder beside itself.
#include <gtest/gtest.h>

#include "core/uJson.h"
#include "plans/uPlanActivityStore.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace {

// Env is built before SetUp runs, so each test copies the executable into its own environment's
// bin folder and fills the store that this copy reads.
class ActivityCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        CopyInstallation(Env.Bin(), {"quillmark-cli"}, false);
    }
    TCliRun Cli(const std::vector<std::string>& args) { return RunCli(Env.Bin() + "/quillmark-cli", args); }
    // Builds a minimal SQL-type plan in which only the ID and the name vary between tests.
    static TBackupPlan Plan(const std::string& id, const std::string& name) {
        TBackupPlan p;
        p.ID = id;
        p.Name = name;
        p.BackupType = "sql";
        p.DatabaseName = "Sales";
        return p;
    }
    TEngineTestEnv Env;
};

// The expected output is serialised from the store's own snapshots with the same ASCII writer, so
// the non-ASCII plan name must come out escaped exactly as the library escapes it. The second call
// asks for "PLAN-B" and must still return plan-b, so the lookup ignores case.
TEST_F(ActivityCliTest, JsonListsEverySnapshotWithTheFileKeys) {
    Env.Activities().BeginPlanActivity(Plan("plan-a", "Gece"));
    Env.Activities().UpdatePlanActivity(Plan("plan-a", "Gece"), "Upload", "yukleniyor", false, "/b/a.bak");
    Env.Activities().BeginPlanActivity(Plan("plan-b", "\xC3\x96gle"));
    Env.Activities().FinishPlanActivity(Plan("plan-b", "\xC3\x96gle"), true, "Tamam", true, "/b/b.bak");

    const TCliRun all = Cli({"activity", "--json"});
    ASSERT_EQ(all.ExitCode, 0) << all.Err;
    TJson expected = TJson::array();
    for (const auto& s : Env.Activities().LoadPlanActivities()) expected.push_back(PlanActivitySnapshotToJson(s));
    EXPECT_EQ(all.Out, WriteJsonAscii(expected) + "\n");

    const TCliRun one = Cli({"activity", "PLAN-B", "--json"});
    ASSERT_EQ(one.ExitCode, 0) << one.Err;
    TPlanActivitySnapshot b;
    ASSERT_TRUE(Env.Activities().TryGetPlanActivity("plan-b", b));
    EXPECT_EQ(one.Out, WriteJsonAscii(PlanActivitySnapshotToJson(b)) + "\n");
}

// Without --json, each plan is shown as a block: a heading with the name and id, indented status
// and stage lines, and one line per recorded step.
TEST_F(ActivityCliTest, ReadableBlocksPerPlan) {
    Env.Activities().BeginPlanActivity(Plan("plan-a", "Gece"));
    Env.Activities().UpdatePlanActivity(Plan("plan-a", "Gece"), "SQL Backup", "Veritabani yedegi aliniyor.", false, "");
    const TCliRun r = Cli({"activity"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find("Plan: Gece (plan-a)\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  Durum: running (calisiyor)\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  Asama: SQL Backup\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Plan Basladi: Plan calistirildi.\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("SQL Backup: Veritabani yedegi aliniyor.\n"), std::string::npos) << r.Out;
}

// An empty store lists "[]" with exit code 0. An unknown id exits with 3, prints nothing on
// standard output and names the id on the error output.
TEST_F(ActivityCliTest, UnknownPlanAndUsage) {
    const TCliRun empty = Cli({"activity", "--json"});
    EXPECT_EQ(empty.ExitCode, 0);
    EXPECT_EQ(empty.Out, "[]\n");

    Env.Activities().BeginPlanActivity(Plan("plan-a", "Gece"));
    const TCliRun missing = Cli({"activity", "nope"});
    EXPECT_EQ(missing.ExitCode, 3);
    EXPECT_EQ(missing.Out, "");
    EXPECT_NE(missing.Err.find("nope"), std::string::npos);

    // Two plan arguments are a usage error, which is checked by the exit code alone.
    EXPECT_EQ(Cli({"activity", "a", "b"}).ExitCode, 2);
}

} // namespace
