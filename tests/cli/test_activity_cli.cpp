// quillmark-cli activity, run as a real process on a data folder of its own: a copy of the
// executable in a sandbox finds its data folder beside itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "core/uJson.h"
#include "plans/uPlanActivityStore.h"
#include "support/uEngineTestEnv.h"

namespace {

struct TRun {
    int Code = -1;
    std::string Out, Err;
};

class ActivityCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(std::string(QM_BIN_DIR) + "/quillmark-cli", Env.Bin() + "/quillmark-cli");
        std::filesystem::permissions(Env.Bin() + "/quillmark-cli", std::filesystem::perms::owner_all);
    }
    TRun Cli(const std::string& args) {
        const std::string out = Env.Path("out.txt"), err = Env.Path("err.txt");
        const std::string cmd = "'" + Env.Bin() + "/quillmark-cli' " + args + " >'" + out + "' 2>'" + err + "'";
        TRun r;
        const int status = std::system(cmd.c_str());
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.Out = TEngineTestEnv::ReadFile(out);
        r.Err = TEngineTestEnv::ReadFile(err);
        return r;
    }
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

TEST_F(ActivityCliTest, JsonListsEverySnapshotWithTheFileKeys) {
    BeginPlanActivity(Plan("plan-a", "Gece"));
    UpdatePlanActivity(Plan("plan-a", "Gece"), "Upload", "yukleniyor", false, "/b/a.bak");
    BeginPlanActivity(Plan("plan-b", "\xC3\x96gle"));
    FinishPlanActivity(Plan("plan-b", "\xC3\x96gle"), true, "Tamam", true, "/b/b.bak");

    const TRun all = Cli("activity --json");
    ASSERT_EQ(all.Code, 0) << all.Err;
    TJson expected = TJson::array();
    for (const auto& s : LoadPlanActivities()) expected.push_back(PlanActivitySnapshotToJson(s));
    EXPECT_EQ(all.Out, WriteJsonAscii(expected) + "\n");

    const TRun one = Cli("activity PLAN-B --json");
    ASSERT_EQ(one.Code, 0) << one.Err;
    TPlanActivitySnapshot b;
    ASSERT_TRUE(TryGetPlanActivity("plan-b", b));
    EXPECT_EQ(one.Out, WriteJsonAscii(PlanActivitySnapshotToJson(b)) + "\n");
}

TEST_F(ActivityCliTest, ReadableBlocksPerPlan) {
    BeginPlanActivity(Plan("plan-a", "Gece"));
    UpdatePlanActivity(Plan("plan-a", "Gece"), "SQL Backup", "Veritabani yedegi aliniyor.", false, "");
    const TRun r = Cli("activity");
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("Plan: Gece (plan-a)\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  Durum: running (calisiyor)\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  Asama: SQL Backup\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Plan Basladi: Plan calistirildi.\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("SQL Backup: Veritabani yedegi aliniyor.\n"), std::string::npos) << r.Out;
}

TEST_F(ActivityCliTest, UnknownPlanAndUsage) {
    const TRun empty = Cli("activity --json");
    EXPECT_EQ(empty.Code, 0);
    EXPECT_EQ(empty.Out, "[]\n");

    BeginPlanActivity(Plan("plan-a", "Gece"));
    const TRun missing = Cli("activity nope");
    EXPECT_EQ(missing.Code, 3);
    EXPECT_EQ(missing.Out, "");
    EXPECT_NE(missing.Err.find("nope"), std::string::npos);

    EXPECT_EQ(Cli("activity a b").Code, 2);
}

} // namespace
