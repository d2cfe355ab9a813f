// The scheduler over a fake clock and a recording run in a throw-away data folder: plan order,
// one run per due plan, plans held by another run, edits of the plan file, the start round.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/uAppConfig.h"
#include "core/uDateTime.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "plans/uPlanRunLock.h"
#include "plans/uPlanSchedule.h"
#include "service/uPlanScheduler.h"
#include "support/uEngineTestEnv.h"

namespace {

class PlanScheduler : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = Env.Config().GetConfigDir();
        InitLogger(Dir);
        Clock = LocalDateTimeToUnix(EncodeDateTime(2026, 3, 10, 10, 0, 0));
    }
    void TearDown() override { ShutdownLogger(); }

    static TBackupPlan Plan(const std::string& id, const std::string& type) {
        TBackupPlan p;
        p.ID = id;
        p.Name = "Plan " + id;
        p.Enabled = p.AutoRun = true;
        p.ScheduleType = type;
        p.ScheduleTime = "02:00";
        p.IntervalMinutes = 60;
        return p;
    }
    void Save(const TBackupPlanArray& plans) { TBackupPlanStore(Dir).SavePlans(plans); }
    TBackupPlanArray Load() { return TBackupPlanStore(Dir).LoadPlans(); }

    // Records the run and stamps LastRunAt as the plan runner does; a run may take fake time.
    std::unique_ptr<TPlanScheduler> Make() {
        TSchedulerOptions o;
        o.PollMilliseconds = 10;
        return std::make_unique<TPlanScheduler>(
            Dir, o, [this] { return Clock; },
            [this](TBackupPlan& plan) {
                Runs.push_back(plan.ID);
                Clock += RunSeconds;
                TBackupPlanStore(Dir).UpdatePlans([&](TBackupPlanArray& plans) {
                    for (auto& p : plans)
                        if (SameText(p.ID, plan.ID)) p.LastRun.At = UnixToLocalDateTime(Clock);
                });
                plan.LastRun.Message = "tamam";
                return true;
            });
    }
    std::string Log() const { return TEngineTestEnv::ReadFile(Dir + "/log.txt"); }

    TEngineTestEnv Env;
    std::string Dir;
    std::time_t Clock = 0;
    int RunSeconds = 30;
    std::vector<std::string> Runs;
};

TEST_F(PlanScheduler, DuePlansRunOnceEachInPlanOrder) {
    TBackupPlan off = Plan("off", "periodic");
    off.Enabled = false;
    TBackupPlan manual = Plan("manual", "periodic");
    manual.AutoRun = false;
    TBackupPlan daily = Plan("daily", "daily"); // ran today already
    daily.LastRun.At = EncodeDateTime(2026, 3, 10, 2, 1, 0);
    Save({Plan("c", "periodic"), off, Plan("a", "periodic"), manual, daily, Plan("b", "periodic")});
    auto s = Make();

    // A 3-minute run does not make the others wait for another round, nor queue any plan twice.
    RunSeconds = 180;
    EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(Runs, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_TRUE(s->RunRound(false).empty());

    // 11:08: c (due 11:03) and a (11:06) are due; b (11:09) becomes due while they run and
    // waits for the next round.
    Clock += 3540;
    EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"b"}));
    const std::string log = Log();
    EXPECT_NE(log.find("Zamanlanmis calisma basladi: Plan c (c)"), std::string::npos) << log;
    EXPECT_NE(log.find("Zamanlanmis calisma bitti: Plan c (c): Basarili: tamam"), std::string::npos) << log;
    EXPECT_NE(log.find("plan kendiliginden calismaz: Plan off (off): Plan devre disi."), std::string::npos) << log;
    EXPECT_NE(log.find("Plan manual (manual): Otomatik calisma kapali"), std::string::npos) << log;
    EXPECT_NE(log.find("sonraki calisma 2026-03-11 02:00:00: Plan daily (daily)"), std::string::npos) << log;
}

TEST_F(PlanScheduler, PlanHeldByAnotherRunIsSkippedUntilItIsFree) {
    Save({Plan("a", "periodic"), Plan("b", "periodic")});
    auto s = Make();
    {
        TPlanRunLock other(Dir, "A");  // another process's run, matched without regard to case
        ASSERT_TRUE(other.TryAcquire());
        EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"b"}));
        EXPECT_TRUE(s->RunRound(false).empty());
    }
    const std::string log = Log();
    EXPECT_NE(log.find("Zamanlanmis calisma atlandi: Plan a (a): plan baska bir islemde calisiyor."),
              std::string::npos) << log;
    // Logged once, not at every poll.
    EXPECT_EQ(log.find("atlandi: Plan a (a)"), log.rfind("atlandi: Plan a (a)"));
    EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"a"}));
}

TEST_F(PlanScheduler, EditsOfThePlanFileTakeEffectAtTheNextRound) {
    Save({Plan("a", "periodic")});
    auto s = Make();
    EXPECT_EQ(s->RunRound(false).size(), 1u);
    Clock += 3600;
    TBackupPlanArray plans = Load();
    plans[0].Enabled = false;
    plans.push_back(Plan("new", "periodic"));
    Save(plans);
    EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"new"}));
}

TEST_F(PlanScheduler, ServiceStartRunsStartPlansAndMissedSlotsOnce) {
    TBackupPlan start = Plan("start", "daily");
    start.RunOnServiceStart = true;
    start.LastRun.At = EncodeDateTime(2026, 3, 10, 2, 1, 0);
    TBackupPlan missed = Plan("missed", "daily");  // the service was stopped for three days
    missed.LastRun.At = EncodeDateTime(2026, 3, 7, 2, 1, 0);
    TBackupPlan fresh = Plan("fresh", "weekly");  // never ran: waits for its first slot
    fresh.WeeklyDays = "1,2,3,4,5,6,7";
    Save({start, missed, fresh});
    auto s = Make();
    EXPECT_EQ(s->RunRound(true), (std::vector<std::string>{"start", "missed"}));
    EXPECT_TRUE(s->RunRound(false).empty());
    Clock = LocalDateTimeToUnix(EncodeDateTime(2026, 3, 11, 2, 0, 0));
    EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"start", "missed", "fresh"}));
}

TEST_F(PlanScheduler, RestoreDrillIsDueAfterASuccessfulRunEveryIntervalDays) {
    const TDateTime now = EncodeDateTime(2026, 3, 10, 10, 0, 0);
    struct TCase {
        const char* What;
        int Interval;
        bool Enabled;
        const char* Status;
        TDateTime Verified;
        bool Due;
    };
    const std::vector<TCase> cases = {
        {"never drilled", 7, true, "Başarılı", 0, true},
        {"drilled 3 days ago", 7, true, "Başarılı", IncDay(now, -3), false},
        {"drilled 7 days ago", 7, true, "Başarılı", IncDay(now, -7), true},
        {"drills off", 0, true, "Başarılı", 0, false},
        {"plan disabled", 7, false, "Başarılı", 0, false},
        {"last run failed", 7, true, "Hatalı", 0, false},
        {"never ran", 7, true, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TBackupPlan p = Plan("x", "periodic");
        p.VerifyIntervalDays = c.Interval;
        p.Enabled = c.Enabled;
        p.LastRun.Status = c.Status;
        p.LastRun.At = *c.Status ? IncHour(now, -1) : 0;
        p.LastVerify.At = c.Verified;
        std::string reason;
        EXPECT_EQ(IsRestoreDrillDue(p, now, reason), c.Due) << reason;
        EXPECT_FALSE(reason.empty());
    }
}

TEST_F(PlanScheduler, DrillsRunInQuietRoundsOnePerRound) {
    auto succeeded = [this](const std::string& id) {
        TBackupPlan p = Plan(id, "daily");
        p.LastRun.At = UnixToLocalDateTime(Clock - 600);
        p.LastRun.Status = "Başarılı";
        return p;
    };
    TBackupPlan due = Plan("due", "periodic");  // never ran: due now
    Save({succeeded("a"), succeeded("b"), due});
    auto s = Make();
    std::vector<std::string> drills;
    s->SetDrill([&](TBackupPlan& plan) {
        drills.push_back(plan.ID);
        TBackupPlanStore(Dir).UpdatePlans([&](TBackupPlanArray& plans) {
            for (auto& p : plans)
                if (SameText(p.ID, plan.ID)) p.LastVerify.At = UnixToLocalDateTime(Clock);
        });
        plan.LastVerify.Message = "Dogrulandi: x";
        return true;
    });

    // A backup is due: no drill in that round.
    EXPECT_EQ(s->RunRound(false), (std::vector<std::string>{"due"}));
    EXPECT_TRUE(drills.empty());
    // Quiet rounds: one drill each, then none until the interval has passed.
    s->RunRound(false);
    s->RunRound(false);
    s->RunRound(false);
    EXPECT_EQ(drills, (std::vector<std::string>{"a", "b"}));
    Clock += 7 * 24 * 3600;
    TBackupPlanArray plans = Load();
    for (auto& p : plans) p.LastRun.At = UnixToLocalDateTime(Clock - 60);  // ran today, not due again
    Save(plans);
    s->RunRound(false);
    EXPECT_EQ(drills, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_NE(Log().find("Zamanlanmis geri yukleme dogrulamasi bitti: Plan a (a): Dogrulandi: Dogrulandi: x"),
              std::string::npos)
        << Log();
}

TEST_F(PlanScheduler, StopEndsTheLoop) {
    Save({});
    auto s = Make();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s->Stop();
    });
    s->Run();  // returns only because of Stop()
    stopper.join();
    EXPECT_NE(Log().find("Zamanlayici durdu."), std::string::npos);
}

} // namespace
