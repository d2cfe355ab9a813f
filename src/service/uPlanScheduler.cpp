/*
 * Runs backup plans on their schedules from a single thread: Run does a start round, then waits
 * one poll and runs another round until Stop or a global stop request. Each round rereads the plan
 * file when a reload was asked for, the file's stat stamp changed, the last read failed, or
 * RereadSeconds have passed. It then asks ComputeScheduleDecision about each plan, using per-plan
 * memory kept by upper-case ID, and runs the due plans one after another. The file is read again
 * before each run, and each decision is checked again. A round with nothing due may run one
 * restore drill. Only the stop state is guarded by FMutex, and the reload flag is atomic so a
 * signal handler can set it.
 */
#include "service/uPlanScheduler.h"

#include <chrono>
#include <sys/stat.h>

#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "plans/uPlanRunLock.h"
#include "core/uErrors.h"
#include "reporting/uBackupPlanRunner.h"

namespace {

std::string PlanLabel(const TBackupPlan& plan) { return plan.Name + " (" + plan.ID + ")"; }

} // namespace

TPlanScheduler::TPlanScheduler(std::string configDir, TSchedulerOptions options, TSchedulerClock clock,
                               TScheduledRun run)
    : FConfigDir(std::move(configDir)), FOptions(options), FClock(std::move(clock)), FRun(std::move(run)) {
    // With no clock given, the wall clock is used. A scheduler without a run function is refused
    // outright.
    if (!FClock) FClock = [] { return std::time(nullptr); };
    if (!FRun) throw Exception("Zamanlayiciya plan calistirma verilmedi.");
}

// The flag is set under the mutex before notifying, so a WaitPoll that has just tested its
// predicate cannot miss the wakeup.
void TPlanScheduler::Stop() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
}

bool TPlanScheduler::Stopping() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FStopping || StopRequested();
}

// Waits at most one poll interval, and never less than 10 ms. Only Stop notifies FWake; a stop
// request made elsewhere is noticed when the wait times out. Returns false once stopping.
bool TPlanScheduler::WaitPoll() {
    std::unique_lock<std::mutex> lock(FMutex);
    FWake.wait_for(lock, std::chrono::milliseconds(std::max(10, FOptions.PollMilliseconds)),
                   [this] { return FStopping || StopRequested(); });
    return !(FStopping || StopRequested());
}

// A missing file yields the default stamp (inode 0, size -1, mtime -1), so the file disappearing
// or reappearing counts as a change. The inode catches a replacement by rename even when size and
// mtime match.
TPlanScheduler::TFileStamp TPlanScheduler::StampOfPlansFile() const {
    TFileStamp stamp;
    struct stat st {};
    const std::string path = TBackupPlanStore(FConfigDir).FilePath();
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.Inode = st.st_ino;
    stamp.Size = st.st_size;
    stamp.MTimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

bool TPlanScheduler::ReloadPlans() {
    // The stamp is taken before the read. If the file changes in between, the stored stamp is the
    // older one, so the next round sees a difference and reads again.
    const TFileStamp stamp = StampOfPlansFile();
    try {
        TBackupPlanStore store(FConfigDir);
        FPlans = store.LoadPlans();
        FPlansLoaded = true;
        FStamp = stamp;
        FLastLoadError.clear();
        return true;
    } catch (const std::exception& e) {
        // Running stale plans from memory could run a plan the operator has just removed.
        const std::string text = e.what();
        // Only a new error text is logged, so a broken file is reported once and not on every
        // poll. FPlansLoaded = false forces a reread next round and blocks drills.
        if (text != FLastLoadError) LogErrorFmt("Zamanlayici plan dosyasini okuyamadi: %s", text.c_str());
        FLastLoadError = text;
        FPlansLoaded = false;
        return false;
    }
}

TPlanScheduler::TPlanMemory& TPlanScheduler::MemoryOf(const TBackupPlan& plan, std::time_t now) {
    // SeenSince is set only when the plan is first met. IDs that differ only in case share one
    // memory entry.
    auto [it, inserted] = FMemory.try_emplace(UpperAscii(plan.ID));
    if (inserted) it->second.SeenSince = now;
    return it->second;
}

void TPlanScheduler::Note(TPlanMemory& memory, const std::string& note, bool warn) {
    // A repeated note is dropped, so an unchanged state is logged once rather than on every poll.
    if (memory.LastNote == note) return;
    memory.LastNote = note;
    if (warn) LogWarn(note);
    else LogInfo(note);
}

TScheduleDecision TPlanScheduler::Decide(const TBackupPlan& plan, std::time_t now, bool serviceStart) {
    TPlanMemory& memory = MemoryOf(plan, now);
    TScheduleMemory facts;
    facts.SeenSince = memory.SeenSince;
    facts.LastStartedAt = memory.LastStartedAt;
    facts.ServiceStarting = serviceStart;
    facts.MinuteSeconds = FOptions.MinuteSeconds;
    const TScheduleDecision d = ComputeScheduleDecision(plan, now, facts);
    if (!d.Scheduled) {
        Note(memory, "Zamanlayici: plan kendiliginden calismaz: " + PlanLabel(plan) + ": " + d.Reason);
        // Reset so that if the plan becomes scheduled again, its next run time is logged even when
        // it equals the one logged before.
        memory.LastNextRunAt = -1;
    } else if (!d.Due && d.NextRunAt != memory.LastNextRunAt) {
        memory.LastNextRunAt = d.NextRunAt;
        Note(memory, "Zamanlayici: sonraki calisma " + DateTimeToText(d.NextRunAt) + ": " + PlanLabel(plan) + " [" +
                         ScheduleDescription(plan) + "]");
    }
    return d;
}

std::vector<std::string> TPlanScheduler::RunRound(bool serviceStart) {
    std::vector<std::string> ran;
    const auto steadyNow = std::chrono::steady_clock::now();
    // exchange clears the flag, so one or many SIGHUPs before this round cause exactly one reload.
    // OnReload runs before the plans are read.
    const bool reload = FReloadRequested.exchange(false);
    if (reload) {
        LogInfo("SIGHUP alindi: ayarlar ve planlar yeniden okunuyor.");
        if (FOnReload) FOnReload();
    }
    // A default FLastRead means no read has happened yet. The interval is at least 1 second even
    // if RereadSeconds is 0 or negative.
    const bool reread = reload || !FPlansLoaded || FLastRead == std::chrono::steady_clock::time_point{} ||
                        StampOfPlansFile() != FStamp ||
                        steadyNow - FLastRead >= std::chrono::seconds(std::max(1, FOptions.RereadSeconds));
    if (reread) {
        FLastRead = steadyNow;
        // With an unreadable plan file the round ends here: nothing runs and no drill starts.
        if (!ReloadPlans()) return ran;
        if (reload)
            LogInfoFmt("Ayarlar ve planlar yeniden okundu: %d plan.", static_cast<int>(FPlans.size()));
    }

    // One time value for all decisions in this pass. Each plan is decided again with a fresh time
    // just before it starts.
    std::time_t now = FClock();
    std::vector<std::string> due;
    for (const TBackupPlan& plan : FPlans)
        if (Decide(plan, now, serviceStart).Due) due.push_back(plan.ID);

    for (const std::string& id : due) {
        if (Stopping()) break;
        // The previous run of this round rewrote the file; the plan may also have been edited.
        if (!ReloadPlans()) break;
        FLastRead = std::chrono::steady_clock::now();
        const TBackupPlan* found = FindPlanByID(FPlans, id);
        if (!found) {
            LogInfoFmt("Zamanlanmis calisma atlandi: %s: plan silinmis.", id.c_str());
            continue;
        }
        // A copy, because FRun may change the plan and the next ReloadPlans replaces FPlans.
        TBackupPlan plan = *found;
        now = FClock();
        TPlanMemory& memory = MemoryOf(plan, now);
        const TScheduleDecision d = Decide(plan, now, serviceStart);
        if (!d.Due) {
            // For example run by hand in the meantime.
            LogInfo("Zamanlanmis calisma atlandi: " + PlanLabel(plan) + ": plan artik zamaninda degil.");
            continue;
        }
        if (TPlanRunLock::IsHeld(FConfigDir, plan.ID)) {
            Note(memory, "Zamanlanmis calisma atlandi: " + PlanLabel(plan) + ": plan baska bir islemde calisiyor.",
                 true);
            continue;
        }
        LogInfo("Zamanlanmis calisma zamani geldi: " + PlanLabel(plan) + " [" + ScheduleDescription(plan) + "]: " +
                d.Reason);
        LogInfo("Zamanlanmis calisma basladi: " + PlanLabel(plan));
        // Kept so that an attempt refused as already running leaves LastStartedAt as if it never
        // happened. Setting it before the run lets later decisions see this start. Clearing
        // LastNote and LastNextRunAt makes the next run time be logged again.
        const TDateTime previousStart = memory.LastStartedAt;
        memory.LastStartedAt = UnixToLocalDateTime(now);
        memory.LastNote.clear();
        memory.LastNextRunAt = -1;
        bool ok = false;
        std::string message;
        try {
            // An exception counts as a failure with its text as the message; the loop goes on to
            // the next due plan.
            ok = FRun(plan);
            message = plan.LastRun.Message;
        } catch (const std::exception& e) {
            message = e.what();
            LogException("Zamanlanmis calisma istisnasi: " + PlanLabel(plan), &e);
        } catch (...) {
            message = "Beklenmeyen hata.";
        }
        // The run wrote its result into the plan file, so FPlans is stale. This forces the next
        // round to read the file again.
        FPlansLoaded = false;
        // Another process took the plan's lock between the IsHeld check and the run. This is
        // treated like the skip above, not as a failed run.
        if (!ok && message == kPlanAlreadyRunningMessage) {
            memory.LastStartedAt = previousStart;
            Note(memory, "Zamanlanmis calisma atlandi: " + PlanLabel(plan) + ": plan baska bir islemde calisiyor.",
                 true);
            continue;
        }
        LogInfo("Zamanlanmis calisma bitti: " + PlanLabel(plan) + ": " +
                (!ok ? "Hatali" : plan.LastRun.Status == kPlanStatusWarning ? "Uyarilarla tamamlandi" : "Basarili") + ": " +
                message);
        ran.push_back(plan.ID);
    }
    // A quiet round (nothing was due) is the time for a drill: it downloads and restores, and
    // never delays a backup that is due.
    if (due.empty() && !Stopping()) RunDueDrill();
    return ran;
}

// Takes the first plan, in plan order, whose drill is due and which no other process holds locked.
// At most one drill runs per call. Returns true once a drill was tried, whether or not it
// succeeded.
bool TPlanScheduler::RunDueDrill() {
    if (!FDrill || !FPlansLoaded) return false;
    const TDateTime now = UnixToLocalDateTime(FClock());
    for (const TBackupPlan& candidate : FPlans) {
        std::string reason;
        if (!IsRestoreDrillDue(candidate, now, reason)) continue;
        if (TPlanRunLock::IsHeld(FConfigDir, candidate.ID)) continue;
        TBackupPlan plan = candidate;
        LogInfo("Zamanlanmis geri yukleme dogrulamasi basladi: " + PlanLabel(plan) + ": " + reason);
        bool ok = false;
        try {
            ok = FDrill(plan);
        } catch (const std::exception& e) {
            LogException("Zamanlanmis geri yukleme dogrulamasi istisnasi: " + PlanLabel(plan), &e);
        }
        FPlansLoaded = false; // the drill wrote its result into the plan file
        LogInfo("Zamanlanmis geri yukleme dogrulamasi bitti: " + PlanLabel(plan) + ": " +
                (ok ? "Dogrulandi" : "Hatali") + ": " + plan.LastVerify.Message);
        return true;
    }
    return false;
}

void TPlanScheduler::Run() {
    LogInfoFmt("Zamanlayici basladi: plan dosyasi %s, her %d sn yeniden okunur.",
               TBackupPlanStore(FConfigDir).FilePath().c_str(), FOptions.RereadSeconds);
    // Only this first round passes serviceStart = true to the decisions.
    RunRound(true);
    while (WaitPoll()) RunRound(false);
    LogInfo("Zamanlayici durdu.");
}
