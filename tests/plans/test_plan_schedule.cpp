// The schedule rules over a fake clock: every case names its time zone, the plan's schedule
// fields, its last run, what the scheduler remembers and the moment asked about, and states
// the whole answer (runs by itself, due now, next run in local time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <tuple>

#include "core/uDateTime.h"
#include "plans/uPlanSchedule.h"

namespace {

// Sets TZ for one case and puts the previous value back.
class TZoneGuard {
public:
    // Records whether TZ was set and its old value, then sets the zone and calls tzset so later
    // local-time conversions use it at once.
    explicit TZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        // Keeping FHad apart from FOld lets the destructor unset a TZ that was absent, instead of
        // setting it to an empty string.
        FHad = old != nullptr;
        if (old) FOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs on every exit from the test, including an ASSERT return, so no zone leaks into the next
    // case.
    ~TZoneGuard() {
        if (FHad) ::setenv("TZ", FOld.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool FHad = false;
    std::string FOld;
};

// Parses local date text into a TDateTime. Empty text gives 0, which the table uses for "never".
TDateTime Wall(const std::string& text) {
    TDateTime dt = 0;
    // ADD_FAILURE is non-fatal, so a row with bad text fails but the test goes on.
    if (!text.empty() && !TryParseDateText(text, dt)) ADD_FAILURE() << "bad date text " << text;
    return dt;
}

// "yyyy-mm-dd hh:nn:ss" in local time, or with a trailing "Z" in UTC (for the hour that a DST
// change makes ambiguous).
std::time_t Moment(const std::string& text) {
    // The 'Z' form reuses Wall's parser for the fields, then converts with timegm, which ignores
    // TZ, so the text names one instant. In Berlin on 2026-10-25, "00:30:00Z" is the first 02:30
    // (UTC+2) and "01:30:00Z" the repeated one (UTC+1). Milliseconds are dropped.
    if (!text.empty() && text.back() == 'Z') {
        int y, mo, d, h, mi, s, ms;
        DecodeDateTime(Wall(text.substr(0, text.size() - 1)), y, mo, d, h, mi, s, ms);
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return timegm(&tm);
    }
    // Local text is converted under the current TZ, so a TZoneGuard must be alive before Moment is
    // called.
    return LocalDateTimeToUnix(Wall(text));
}

// Rows in kCases fill these fields by position, so reordering fields here would silently shift the
// values of every row.
struct TCase {
    const char* Name;
    const char* Zone;
    const char* Type;        // ScheduleType
    int Interval;            // IntervalMinutes
    const char* Time;        // ScheduleTime
    const char* Days;        // WeeklyDays
    // LastRunAt and LastStartedAt go through Wall, and Now and SeenSince go through Moment, so
    // only Now and SeenSince may carry the 'Z' suffix.
    const char* LastRunAt;   // "" = never
    const char* Now;         // the clock
    bool Enabled = true;
    bool AutoRun = true;
    bool RunOnStart = false;
    bool ServiceStarting = false;
    const char* SeenSince = "";     // "" = now
    const char* LastStartedAt = ""; // started here, "" = never
    // expected
    bool Scheduled = true;
    bool Due = false;
    // Compared as DateTimeToText(NextRunAt), that is local wall time in the row's zone.
    const char* Next = ""; // local date text; "" when not scheduled
};

// Periodic rows work like this: a last run at 09:30 with 60 minutes gives next 10:30, not due at
// 10:00, while 09:00 lands exactly on 10:00 and is due. After a 3-day stop, next is the last run
// plus one interval (2026-03-07 11:00) and the plan is due, so the missed periods become one run.
// In Berlin, 01:30 to 03:29 on 2026-03-29 is only 59 real minutes, so the plan is not yet due and
// next is 03:30.
const TCase kCases[] = {
    // periodic
    {"periodic never ran: at once", "Europe/Istanbul", "periodic", 60, "02:00", "", "", "2026-03-10 10:00:00",
     true, true, false, false, "", "", true, true, "2026-03-10 10:00:00"},
    {"periodic inside its interval", "Europe/Istanbul", "periodic", 60, "02:00", "", "2026-03-10 09:30:00",
     "2026-03-10 10:00:00", true, true, false, false, "", "", true, false, "2026-03-10 10:30:00"},
    {"periodic interval just over", "Europe/Istanbul", "periodic", 60, "02:00", "", "2026-03-10 09:00:00",
     "2026-03-10 10:00:00", true, true, false, false, "", "", true, true, "2026-03-10 10:00:00"},
    {"unknown schedule text is periodic", "Europe/Istanbul", "hourly", 15, "02:00", "", "2026-03-10 09:50:00",
     "2026-03-10 10:00:00", true, true, false, false, "", "", true, false, "2026-03-10 10:05:00"},
    {"empty schedule text is periodic", "Europe/Istanbul", "", 15, "02:00", "", "2026-03-10 09:40:00",
     "2026-03-10 10:00:00", true, true, false, false, "", "", true, true, "2026-03-10 09:55:00"},
    {"periodic missed during a 3-day stop runs once", "Europe/Istanbul", "periodic", 60, "02:00", "",
     "2026-03-07 10:00:00", "2026-03-10 10:00:00", true, true, false, false, "", "", true, true,
     "2026-03-07 11:00:00"},
    {"periodic started here counts as a run", "Europe/Istanbul", "periodic", 60, "02:00", "", "2026-03-10 08:00:00",
     "2026-03-10 10:00:00", true, true, false, false, "", "2026-03-10 09:45:00", true, false, "2026-03-10 10:45:00"},
    {"periodic counts real time across DST start", "Europe/Berlin", "periodic", 60, "02:00", "",
     "2026-03-29 01:30:00", "2026-03-29 03:29:00", true, true, false, false, "", "", true, false,
     "2026-03-29 03:30:00"},
    {"periodic counts real time across DST end", "Europe/Berlin", "periodic", 60, "02:00", "",
     "2026-10-25 01:50:00", "2026-10-25 02:40:00Z", true, true, false, false, "", "", true, true,
     "2026-10-25 02:50:00"},
    {"periodic clock set back one hour waits", "Europe/Istanbul", "periodic", 60, "02:00", "", "2026-03-10 10:05:00",
     "2026-03-10 09:30:00", true, true, false, false, "", "", true, false, "2026-03-10 11:05:00"},
    {"periodic clock set back beyond a period runs", "Europe/Istanbul", "periodic", 60, "02:00", "",
     "2026-03-10 10:05:00", "2026-03-10 07:05:00", true, true, false, false, "", "", true, true,
     "2026-03-10 07:05:00"},
    // who runs at all
    {"disabled plan", "Europe/Istanbul", "periodic", 60, "02:00", "", "", "2026-03-10 10:00:00", false, true, false,
     false, "", "", false, false, ""},
    {"AutoRun off", "Europe/Istanbul", "daily", 60, "02:00", "", "", "2026-03-10 10:00:00", true, false, true, true,
     "", "", false, false, ""},
    {"unreadable time", "Europe/Istanbul", "daily", 60, "25:00", "", "", "2026-03-10 10:00:00", true, true, false,
     false, "", "", false, false, ""},
    {"weekly without days", "Europe/Istanbul", "weekly", 60, "02:00", " ", "", "2026-03-10 10:00:00", true, true,
     false, false, "", "", false, false, ""},
    // daily
    {"daily before its time", "Europe/Istanbul", "daily", 60, "02:00", "", "2026-03-09 02:05:00",
     "2026-03-10 01:59:00", true, true, false, false, "", "", true, false, "2026-03-10 02:00:00"},
    {"daily at its time", "Europe/Istanbul", "Daily", 60, "02:00", "", "2026-03-09 02:05:00", "2026-03-10 02:00:00",
     true, true, false, false, "", "", true, true, "2026-03-10 02:00:00"},
    {"daily after its run", "Europe/Istanbul", "daily", 60, "02:00", "", "2026-03-10 02:01:10", "2026-03-10 23:59:00",
     true, true, false, false, "", "", true, false, "2026-03-11 02:00:00"},
    {"daily started here, not yet stamped", "Europe/Istanbul", "daily", 60, "02:00", "", "2026-03-09 02:05:00",
     "2026-03-10 02:00:30", true, true, false, false, "", "2026-03-10 02:00:00", true, false, "2026-03-11 02:00:00"},
    {"daily run by hand before its time still runs", "Europe/Istanbul", "daily", 60, "14:00", "",
     "2026-03-10 10:00:00", "2026-03-10 14:00:00", true, true, false, false, "", "", true, true,
     "2026-03-10 14:00:00"},
    {"daily never ran: next slot after first sight", "Europe/Istanbul", "daily", 60, "02:00", "", "",
     "2026-03-10 10:00:00", true, true, false, false, "2026-03-10 09:00:00", "", true, false, "2026-03-11 02:00:00"},
    {"daily never ran: slot later the same day", "Europe/Istanbul", "daily", 60, "14:00", "", "",
     "2026-03-10 14:00:00", true, true, false, false, "2026-03-10 09:00:00", "", true, true, "2026-03-10 14:00:00"},
    {"daily 3-day stop: one run for the missed slots", "Europe/Istanbul", "daily", 60, "02:00", "",
     "2026-03-07 02:05:00", "2026-03-10 10:00:00", true, true, false, false, "", "", true, true,
     "2026-03-08 02:00:00"},
    {"daily 3-day stop: nothing more after that run", "Europe/Istanbul", "daily", 60, "02:00", "",
     "2026-03-10 10:01:00", "2026-03-10 10:02:00", true, true, false, false, "", "", true, false,
     "2026-03-11 02:00:00"},
    {"daily clock set back one hour: no second run", "Europe/Istanbul", "daily", 60, "02:00", "",
     "2026-03-10 02:05:00", "2026-03-10 01:30:00", true, true, false, false, "", "", true, false,
     "2026-03-11 02:00:00"},
    {"daily clock set back one hour: slot again, no run", "Europe/Istanbul", "daily", 60, "02:00", "",
     "2026-03-10 02:05:00", "2026-03-10 02:00:00", true, true, false, false, "", "", true, false,
     "2026-03-11 02:00:00"},
    {"daily stamped far ahead (clock was wrong) is not trusted", "Europe/Istanbul", "daily", 60, "02:00", "",
     "2027-01-01 02:05:00", "2026-03-10 02:00:00", true, true, false, false, "2026-03-09 12:00:00", "", true, true,
     "2026-03-10 02:00:00"},
    // DST: Berlin skips 02:00-03:00 on 2026-03-29 and repeats 02:00-03:00 on 2026-10-25
    {"Berlin DST start: slot in the skipped hour waits for it", "Europe/Berlin", "daily", 60, "02:30", "",
     "2026-03-28 02:30:40", "2026-03-29 01:59:00", true, true, false, false, "", "", true, false,
     "2026-03-29 02:30:00"},
    {"Berlin DST start: slot in the skipped hour runs at 03:00", "Europe/Berlin", "daily", 60, "02:30", "",
     "2026-03-28 02:30:40", "2026-03-29 03:00:00", true, true, false, false, "", "", true, true,
     "2026-03-29 02:30:00"},
    {"Berlin DST start: next day as usual", "Europe/Berlin", "daily", 60, "02:30", "", "2026-03-29 03:00:40",
     "2026-03-30 02:30:00", true, true, false, false, "", "", true, true, "2026-03-30 02:30:00"},
    {"Berlin DST end: first 02:30 runs", "Europe/Berlin", "daily", 60, "02:30", "", "2026-10-24 02:30:40",
     "2026-10-25 00:30:00Z", true, true, false, false, "", "", true, true, "2026-10-25 02:30:00"},
    {"Berlin DST end: repeated 02:30 does not run again", "Europe/Berlin", "daily", 60, "02:30", "",
     "2026-10-25 02:31:00", "2026-10-25 01:30:00Z", true, true, false, false, "", "", true, false,
     "2026-10-26 02:30:00"},
    {"Berlin DST end: a run still going in the repeated hour", "Europe/Berlin", "daily", 60, "02:30", "",
     "2026-10-24 02:30:40", "2026-10-25 01:45:00Z", true, true, false, false, "", "2026-10-25 02:30:00", true, false,
     "2026-10-26 02:30:00"},
    {"Istanbul keeps its clock on the Berlin DST start day", "Europe/Istanbul", "daily", 60, "03:00", "",
     "2026-03-28 03:00:30", "2026-03-29 03:00:00", true, true, false, false, "", "", true, true,
     "2026-03-29 03:00:00"},
    {"Istanbul keeps its clock on the Berlin DST end day", "Europe/Istanbul", "daily", 60, "03:00", "",
     "2026-10-25 03:00:30", "2026-10-25 02:59:00Z", true, true, false, false, "", "", true, false,
     "2026-10-26 03:00:00"},
    // Istanbul's last changes: 03:00 -> 04:00 on 2016-03-27, 04:00 -> 03:00 on 2015-11-08
    {"Istanbul 2016 DST start: slot in the skipped hour runs at 04:00", "Europe/Istanbul", "daily", 60, "03:30", "",
     "2016-03-26 03:30:40", "2016-03-27 04:00:00", true, true, false, false, "", "", true, true,
     "2016-03-27 03:30:00"},
    {"Istanbul 2015 DST end: first 03:30 runs", "Europe/Istanbul", "daily", 60, "03:30", "", "2015-11-07 03:30:40",
     "2015-11-08 00:30:00Z", true, true, false, false, "", "", true, true, "2015-11-08 03:30:00"},
    {"Istanbul 2015 DST end: repeated 03:30 does not run again", "Europe/Istanbul", "daily", 60, "03:30", "",
     "2015-11-08 03:31:00", "2015-11-08 01:30:00Z", true, true, false, false, "", "", true, false,
     "2015-11-09 03:30:00"},
    // weekly: 2026-03-01 is a Sunday (day 1)
    {"weekly Sunday", "Europe/Istanbul", "weekly", 60, "02:00", "1", "2026-03-01 02:05:00", "2026-03-02 10:00:00",
     true, true, false, false, "", "", true, false, "2026-03-08 02:00:00"},
    {"weekly Monday", "Europe/Istanbul", "weekly", 60, "02:00", "2", "2026-03-01 02:05:00", "2026-03-02 10:00:00",
     true, true, false, false, "", "", true, true, "2026-03-02 02:00:00"},
    {"weekly Tuesday", "Europe/Istanbul", "weekly", 60, "02:00", "3", "2026-03-01 02:05:00", "2026-03-02 10:00:00",
     true, true, false, false, "", "", true, false, "2026-03-03 02:00:00"},
    {"weekly Wednesday", "Europe/Istanbul", "weekly", 60, "02:00", "4", "2026-03-01 02:05:00", "2026-03-02 10:00:00",
     true, true, false, false, "", "", true, false, "2026-03-04 02:00:00"},
    {"weekly Thursday", "Europe/Istanbul", "weekly", 60, "02:00", "5", "2026-03-01 02:05:00", "2026-03-02 10:00:00",
     true, true, false, false, "", "", true, false, "2026-03-05 02:00:00"},
    {"weekly Friday", "Europe/Istanbul", "weekly", 60, "02:00", "6", "2026-03-01 02:05:00", "2026-03-02 10:00:00",
     true, true, false, false, "", "", true, false, "2026-03-06 02:00:00"},
    {"weekly Saturday", "Europe/Istanbul", "weekly", 60, "02:00", "7", "2026-03-01 02:05:00", "2026-03-02 10:00:00",
     true, true, false, false, "", "", true, false, "2026-03-07 02:00:00"},
    {"weekly editor decoding: blanks, 9 and a letter ignored", "Europe/Istanbul", "weekly", 60, "02:00",
     " 7 , x, 9", "2026-03-01 02:05:00", "2026-03-02 10:00:00", true, true, false, false, "", "", true, false,
     "2026-03-07 02:00:00"},
    {"weekly Mon/Wed/Fri after Monday's run", "Europe/Istanbul", "weekly", 60, "22:15", "2,4,6",
     "2026-03-02 22:16:00", "2026-03-03 10:00:00", true, true, false, false, "", "", true, false,
     "2026-03-04 22:15:00"},
    {"weekly across DST start in Berlin", "Europe/Berlin", "weekly", 60, "02:30", "1", "2026-03-22 02:31:00",
     "2026-03-29 03:00:00", true, true, false, false, "", "", true, true, "2026-03-29 02:30:00"},
    // service start
    {"RunOnServiceStart at the start", "Europe/Istanbul", "daily", 60, "02:00", "", "2026-03-10 02:05:00",
     "2026-03-10 10:00:00", true, true, true, true, "", "", true, true, "2026-03-10 10:00:00"},
    {"RunOnServiceStart later on", "Europe/Istanbul", "daily", 60, "02:00", "", "2026-03-10 02:05:00",
     "2026-03-10 10:00:00", true, true, true, false, "", "", true, false, "2026-03-11 02:00:00"},
    {"service start without RunOnServiceStart", "Europe/Istanbul", "daily", 60, "02:00", "", "2026-03-10 02:05:00",
     "2026-03-10 10:00:00", true, true, false, true, "", "", true, false, "2026-03-11 02:00:00"},
    {"RunOnServiceStart of a disabled plan", "Europe/Istanbul", "periodic", 60, "02:00", "", "",
     "2026-03-10 10:00:00", false, true, true, true, "", "", false, false, ""},
};

// Parameterised over kCases; each run builds its own plan and memory from its row, with no state
// shared between rows.
class PlanSchedule : public ::testing::TestWithParam<TCase> {};

TEST_P(PlanSchedule, Decision) {
    const TCase& c = GetParam();
    // Created before any Wall or Moment call so that every conversion in this case uses the row's
    // zone.
    TZoneGuard zone(c.Zone);
    TBackupPlan plan;
    plan.ID = "p";
    plan.Name = c.Name;
    plan.Enabled = c.Enabled;
    plan.AutoRun = c.AutoRun;
    plan.RunOnServiceStart = c.RunOnStart;
    plan.ScheduleType = c.Type;
    plan.IntervalMinutes = c.Interval;
    plan.ScheduleTime = c.Time;
    plan.WeeklyDays = c.Days;
    // An empty LastRunAt leaves LastRun.At at 0, meaning the plan has never run.
    plan.LastRun.At = Wall(c.LastRunAt);
    TScheduleMemory memory;
    memory.ServiceStarting = c.ServiceStarting;
    // SeenSince is set only when the row gives one; otherwise memory keeps its default.
    if (*c.SeenSince) memory.SeenSince = Moment(c.SeenSince);
    // A start recorded here counts like a run. In the "started here" periodic row, 09:45 makes
    // next 10:45 even though the plan's stamp says 08:00.
    memory.LastStartedAt = Wall(c.LastStartedAt);

    // On the Berlin DST start day the 02:30 slot never occurs, yet NextRunAt still reads 02:30
    // while the plan is already due at 03:00. The expected text can therefore name a local time
    // that does not exist.
    const TScheduleDecision d = ComputeScheduleDecision(plan, Moment(c.Now), memory);
    // NextRunAt is formatted only for scheduled plans; unscheduled rows expect "" and their
    // NextRunAt is never compared.
    const std::string next = d.Scheduled ? DateTimeToText(d.NextRunAt) : "";
    // Comparing one tuple reports all three values in a single failure, with the decision's Reason
    // appended.
    EXPECT_EQ(std::make_tuple(d.Scheduled, d.Due, next), std::make_tuple(c.Scheduled, c.Due, std::string(c.Next)))
        << d.Reason;
    // Every decision, unscheduled ones included, must explain itself.
    EXPECT_FALSE(d.Reason.empty());
}

// Test names allow only letters, digits and '_', so anything else is replaced. The index suffix
// keeps two descriptions that map to the same text apart, and the unsigned char cast keeps isalnum
// defined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<TCase>& info) {
    std::string name;
    for (const char* p = info.param.Name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Table, PlanSchedule, ::testing::ValuesIn(kCases), CaseName);

// A clock that walks minute by minute over both Berlin DST change days must run a daily plan
// exactly once each day, whatever hour its slot is in.
TEST(PlanScheduleWalk, DailyPlanRunsOncePerDayAcrossDstChanges) {
    TZoneGuard zone("Europe/Berlin");
    // The slots cover the spring-skipped hour (02:00, 02:30), the autumn-repeated hour, its edge
    // at 03:00, and a late 23:59.
    for (const char* slot : {"01:30", "02:00", "02:30", "03:00", "23:59"}) {
        // Each walk starts at noon on the day before a change and covers 72 real hours.
        for (const char* day : {"2026-03-28 12:00:00", "2026-10-24 12:00:00"}) {
            TBackupPlan plan;
            plan.ID = "walk";
            plan.Enabled = plan.AutoRun = true;
            plan.ScheduleType = "daily";
            plan.ScheduleTime = slot;
            // A stamp one minute before the start marks the start day's earlier slots as served,
            // so that day runs only for slots after 12:00.
            plan.LastRun.At = IncMinute(Wall(day), -1); // served every slot up to the start
            std::map<std::string, int> runsPerDay;
            const std::time_t start = Moment(day);
            // Steps are 60 real seconds, so the repeated autumn hour is walked twice and the
            // skipped spring hour not at all.
            for (std::time_t t = start; t < start + 3 * 86400; t += 60) {
                // Memory is fresh at every step, so only LastRun carries state from one minute to
                // the next.
                TScheduleMemory memory;
                if (!ComputeScheduleDecision(plan, t, memory).Due) continue;
                // Stamping 20 seconds after the due minute models a finished run that the next
                // decision sees.
                plan.LastRun.At = UnixToLocalDateTime(t + 20);  // a 20-second run
                // Each run is counted under the local date of the minute it became due.
                ++runsPerDay[DateTimeToText(UnixToLocalDateTime(t)).substr(0, 10)];
            }
            std::map<std::string, int> expected;
            for (int i = 0; i <= 3; ++i) {
                const std::string d = DateTimeToText(IncDay(Wall(day), i)).substr(0, 10);
                // Seventy-two real hours from noon end at 13:00 local in spring and 11:00 in
                // autumn, so day 3 is always reached before 11:00. Slot 23:59 expects days 0 to 2,
                // and 02:30 expects days 1 to 3. The string comparison works because the slots are
                // zero-padded "hh:mm".
                if ((i > 0 || std::string(slot) > "12:00") && (i < 3 || std::string(slot) < "11:00")) expected[d] = 1;
            }
            // Map equality catches both a missed day and a second run on the same day.
            EXPECT_EQ(runsPerDay, expected) << "slot " << slot << " from " << day;
        }
    }
}

} // namespace
