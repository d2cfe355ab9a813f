#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "plans/uBackupPlans.h"

// When a plan runs by itself: the scheduler service's rules, as plain functions of the plan,
// the current time and what the scheduler remembers, so the command line shows exactly what
// the service will do and tests can drive them over any clock and time zone.
//
// - Only enabled plans with AutoRun run by themselves.
// - "periodic" (and any unknown schedule text): IntervalMinutes after LastRunAt, counted in
//   real elapsed time; a plan that never ran is due at once.
// - "daily" / "weekly": ScheduleTime ("hh:nn", local wall time) every day / on the WeeklyDays
//   (1 = Sunday ... 7 = Saturday). The next slot is the first one after the last run, compared in
//   wall time: slots missed while nothing ran come as one run, a run is never repeated for a slot
//   it already served when the clock goes back (DST end, a clock set back), and a slot inside a
//   skipped hour (DST start) runs as soon as the clock is past it. A plan that never ran takes
//   its first slot at or after the moment the scheduler first saw it.
// - RunOnServiceStart: due once when the service starts.

enum class TScheduleKind { Periodic, Daily, Weekly };

TScheduleKind GetScheduleKind(const TBackupPlan& plan);
std::string ScheduleKindName(TScheduleKind kind); // "periodic", "daily", "weekly"
bool IsPlanAutoScheduled(const TBackupPlan& plan); // Enabled and AutoRun
// "hh:nn" or "h:nn" (":ss" tolerated and ignored); false for anything else.
bool TryParseScheduleTime(const std::string& text, int& hour, int& minute);
// The plan editor's decoding: pieces split at ",", trimmed, 1..7 kept, anything else ignored;
// ascending and without repeats.
std::vector<int> DecodeWeeklyDays(const std::string& text);
// Day number of a local date-time: 1 = Sunday ... 7 = Saturday.
int DayOfWeekNumber(TDateTime dt);

// What the scheduler remembers about one plan between rounds.
struct TScheduleMemory {
    std::time_t SeenSince = 0;   // first time the scheduler saw the plan (0 = now)
    TDateTime LastStartedAt = 0; // local time it last started the plan here (0 = never)
    bool ServiceStarting = false; // the round that runs when the service starts
    int MinuteSeconds = 60;      // length of a schedule minute (shortened only by tests)
};

struct TScheduleDecision {
    bool Scheduled = false; // false: the plan does not run by itself; Reason says why
    bool Due = false;       // run now
    TDateTime NextRunAt = 0; // local time of the next run (may be in the past when due)
    std::string Reason;      // Turkish: why it is due, or why it does not run by itself
};

TScheduleDecision ComputeScheduleDecision(const TBackupPlan& plan, std::time_t now, const TScheduleMemory& memory);

// A restore drill is due for an enabled plan whose last run succeeded, VerifyIntervalDays (> 0)
// after its last drill (at once when it never had one). Reason says why it is or is not due.
bool IsRestoreDrillDue(const TBackupPlan& plan, TDateTime now, std::string& reason);

// One line for people: "periodic 60 dk", "daily 02:00", "weekly 02:00 Pzt,Cum".
std::string ScheduleDescription(const TBackupPlan& plan);
