#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "plans/uBackupPlans.h"
#include "plans/uPlanSchedule.h"

struct TSchedulerOptions {
    int MinuteSeconds = 60;       // length of a schedule minute; tests shorten it
    int RereadSeconds = 60;       // the plan file is read again this often, changed or not
    int PollMilliseconds = 1000;  // how often the file's stamp, the clock and the stop flag are looked at
};

using TSchedulerClock = std::function<std::time_t()>;
using TScheduledRun = std::function<bool(TBackupPlan&)>;

// The scheduler of the service: reads the plan file, decides which plans are due and runs
// them one after another in plan order through the plan runner, writing each decision to the
// shared log. The run is the plan runner in the service; the clock is injectable for tests.
class TPlanScheduler {
public:
    TPlanScheduler(std::string ConfigDir, TSchedulerOptions Options = {}, TSchedulerClock Clock = {},
                   TScheduledRun Run = {});

    // The start round (RunOnServiceStart plans, missed slots), then rounds until Stop().
    void Run();
    // Thread-safe; the loop ends after the plan that is running (if any) comes back.
    void Stop();
    bool Stopping() const;

    // One round: every plan due now runs once, in plan order; a plan's due state is checked
    // again right before it starts. Returns the IDs it ran. A round in which no plan was due
    // runs at most one due restore drill (when a drill is set).
    std::vector<std::string> RunRound(bool serviceStart);
    // The restore drill of one plan (the service passes RunRestoreDrill).
    void SetDrill(TScheduledRun Drill) { FDrill = std::move(Drill); }
    // Asks for the settings and plans to be read again (SIGHUP): async-signal-safe. Taken at the
    // next round, never during a run: a running plan goes on undisturbed. OnReload (the service
    // reads its settings) runs then, before the plans are read.
    void RequestReload() noexcept { FReloadRequested.store(true); }
    void SetOnReload(std::function<void()> OnReload) { FOnReload = std::move(OnReload); }

private:
    struct TPlanMemory {
        std::time_t SeenSince = 0;
        TDateTime LastStartedAt = 0;
        std::string LastNote;     // last logged decision, so an unchanged state is not logged every poll
        TDateTime LastNextRunAt = -1;
    };
    struct TFileStamp {
        ino_t Inode = 0;
        off_t Size = -1;
        long long MTimeNs = -1;
        bool operator==(const TFileStamp&) const = default;
    };

    bool ReloadPlans(); // false when the file could not be read (logged)
    TFileStamp StampOfPlansFile() const;
    TPlanMemory& MemoryOf(const TBackupPlan& plan, std::time_t now);
    TScheduleDecision Decide(const TBackupPlan& plan, std::time_t now, bool serviceStart);
    void Note(TPlanMemory& memory, const std::string& note, bool warn = false);
    bool WaitPoll();
    // The first plan whose drill is due, drilled; false when there was none.
    bool RunDueDrill();

    std::string FConfigDir;
    TSchedulerOptions FOptions;
    TSchedulerClock FClock;
    TScheduledRun FRun;
    TScheduledRun FDrill;
    TBackupPlanArray FPlans;
    bool FPlansLoaded = false;
    std::string FLastLoadError;
    TFileStamp FStamp;
    std::chrono::steady_clock::time_point FLastRead{};
    std::map<std::string, TPlanMemory> FMemory; // by upper-case plan ID
    mutable std::mutex FMutex;
    std::condition_variable FWake;
    bool FStopping = false;
    std::atomic<bool> FReloadRequested{false};
    std::function<void()> FOnReload;
};
