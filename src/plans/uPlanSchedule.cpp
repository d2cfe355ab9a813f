/*
 * Decides whether and when a plan runs by itself, from the plan, the current Unix time and what
 * the scheduler remembers. ComputeScheduleDecision picks the kind with GetScheduleKind. Periodic
 * plans add the interval in seconds to the later of the plan's last run and the scheduler's own
 * last start. Daily and weekly plans parse ScheduleTime and DecodeWeeklyDays, then walk wall-clock
 * days with FirstSlot. RunOnServiceStart is applied last, on top of either outcome. Wall times are
 * compared in whole milliseconds through Ms, so that two day fractions for the same instant
 * compare equal.
 */
#include "plans/uPlanSchedule.h"

#include <algorithm>
#include <cmath>

#include "core/uText.h"

namespace {

// TDateTime counts days as a double; rounding to whole milliseconds removes floating-point noise,
// e.g. 0.5 becomes 43,200,000.
long long Ms(TDateTime dt) { return std::llround(dt * 86400000.0); }

// Indexed by day number minus one, Sunday first, as DayOfWeekNumber counts.
const char* const kDayNames[] = {"Paz", "Pzt", "Sal", "Car", "Per", "Cum", "Cmt"};

// The first slot (hour:minute on one of days) after `from` (at or after it when !strictly), in wall time.
TDateTime FirstSlot(TDateTime from, bool strictly, int hour, int minute, const std::vector<int>& days) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(from, y, mo, d, h, mi, s, ms);
    // Starts at midnight of from's date and tries that day and the seven after it. The eighth
    // candidate is needed when today's slot has already passed and today's weekday is the only day
    // in days. Each slot is rebuilt from its date plus hour and minute, not by adding hours, so it
    // stays at the same wall-clock time across DST changes.
    const TDateTime day0 = EncodeDateTime(y, mo, d);
    for (int i = 0; i <= 7; ++i) {
        DecodeDateTime(IncDay(day0, i), y, mo, d, h, mi, s, ms);
        const TDateTime slot = EncodeDateTime(y, mo, d, hour, minute);
        if (std::find(days.begin(), days.end(), DayOfWeekNumber(slot)) == days.end()) continue;
        // With strictly, a slot equal to from does not count, so the slot the last run started in
        // is not served a second time.
        if (strictly ? Ms(slot) > Ms(from) : Ms(slot) >= Ms(from)) return slot;
    }
    return 0; // not reached: every day set holds a day within the next week
}

} // namespace

TScheduleKind GetScheduleKind(const TBackupPlan& plan) {
    // Trimmed and compared without regard to case, so " Daily " counts as daily.
    const std::string type = Trim(plan.ScheduleType);
    if (SameText(type, "daily")) return TScheduleKind::Daily;
    if (SameText(type, "weekly")) return TScheduleKind::Weekly;
    return TScheduleKind::Periodic; // "periodic" and anything the windows would show as periodic
}

std::string ScheduleKindName(TScheduleKind kind) {
    switch (kind) {
    case TScheduleKind::Daily: return "daily";
    case TScheduleKind::Weekly: return "weekly";
    case TScheduleKind::Periodic: break;
    }
    return "periodic";
}

bool IsPlanAutoScheduled(const TBackupPlan& plan) { return plan.Enabled && plan.AutoRun; }

bool TryParseScheduleTime(const std::string& text, int& hour, int& minute) {
    const std::vector<std::string> parts = SplitString(Trim(text), ':');
    // Examples: "2:05" gives 2 and 5; "02:5" fails because minutes need two digits; "24:00" and
    // "02:00:60" fail on range. Seconds are checked but never returned.
    if (parts.size() < 2 || parts.size() > 3) return false;
    auto number = [](const std::string& p, int maxValue, int& out) {
        if (p.empty() || p.size() > 2) return false;
        for (char c : p)
            if (c < '0' || c > '9') return false;
        // stoi cannot throw here: p is one or two digits.
        out = std::stoi(p);
        return out <= maxValue;
    };
    int h = 0, m = 0, s = 0;
    if (!number(parts[0], 23, h) || parts[1].size() != 2 || !number(parts[1], 59, m)) return false;
    if (parts.size() == 3 && (parts[2].size() != 2 || !number(parts[2], 59, s))) return false;
    hour = h;
    minute = m;
    return true;
}

std::vector<int> DecodeWeeklyDays(const std::string& text) {
    std::vector<int> days;
    if (Trim(text).empty()) return days;
    for (const std::string& piece : SplitString(text, ',')) {
        int n = 0;
        // A piece that is not a number becomes 0 and is dropped, e.g. "7, 2,x,2,9" gives {2, 7}.
        if (!TryStrToInt(Trim(piece), n)) n = 0;
        if (n >= 1 && n <= 7 && std::find(days.begin(), days.end(), n) == days.end()) days.push_back(n);
    }
    std::sort(days.begin(), days.end());
    return days;
}

int DayOfWeekNumber(TDateTime dt) {
    // Day 0 (1899-12-30) was a Saturday.
    const long long days = static_cast<long long>(std::floor(static_cast<double>(Ms(dt)) / 86400000.0));
    // floor keeps dates before day 0 correct. Day 0 gives (0+13)%7+1 = 7 (Saturday), day 1 gives 1
    // (Sunday), day -1 gives (-1+13)%7+1 = 6 (Friday).
    return static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
}

TScheduleDecision ComputeScheduleDecision(const TBackupPlan& plan, std::time_t now, const TScheduleMemory& memory) {
    TScheduleDecision d;
    if (!plan.Enabled) {
        d.Reason = "Plan devre disi.";
        return d;
    }
    if (!plan.AutoRun) {
        d.Reason = "Otomatik calisma kapali; plan yalnizca elle calisir.";
        return d;
    }
    const TDateTime nowWall = UnixToLocalDateTime(now);
    // The scheduler's own start counts too, so a run it started that is not yet stamped on the
    // plan is not started again.
    const TDateTime last = std::max(plan.LastRun.At, memory.LastStartedAt);
    const TScheduleKind kind = GetScheduleKind(plan);

    if (kind == TScheduleKind::Periodic) {
        const long long minutes = plan.IntervalMinutes >= 1 ? plan.IntervalMinutes : 60;
        // Example: IntervalMinutes 0 falls back to 60, and with MinuteSeconds 60 the period is
        // 3,600 s. A MinuteSeconds below 1 is raised to 1.
        const long long period = minutes * std::max(1, memory.MinuteSeconds);
        d.Scheduled = true;
        if (last <= 0) {
            d.Due = true;
            d.NextRunAt = nowWall;
            d.Reason = "Plan daha once hic calismamis.";
        } else {
            const std::time_t lastUnix = LocalDateTimeToUnix(last);
            if (lastUnix > now + period) {
                // The clock went back by more than a period: waiting for the old clock to come
                // round again would stop the backups for that long.
                d.Due = true;
                d.NextRunAt = nowWall;
                d.Reason = "Son calisma zamani ileride (saat geri alinmis).";
            } else {
                // Counted in Unix seconds, so a DST shift neither lengthens nor shortens the
                // interval. Example: last run 10:00 with 30 minutes gives next 10:30, due from
                // then on.
                const std::time_t next = lastUnix + period;
                d.NextRunAt = UnixToLocalDateTime(next);
                d.Due = now >= next;
                d.Reason = "Calisma araligi doldu.";
            }
        }
    } else {
        int hour = 0, minute = 0;
        if (!TryParseScheduleTime(plan.ScheduleTime, hour, minute)) {
            d.Reason = "Gecersiz zamanlama saati: " + plan.ScheduleTime;
            return d;
        }
        // Daily plans use all seven days.
        std::vector<int> days = {1, 2, 3, 4, 5, 6, 7};
        if (kind == TScheduleKind::Weekly) days = DecodeWeeklyDays(plan.WeeklyDays);
        if (days.empty()) {
            d.Reason = "Haftalik zamanlamada gun secilmemis.";
            return d;
        }
        d.Scheduled = true;
        // A last run more than a day ahead means the clock was far off when it was stamped;
        // trusting it would silence the plan until the clock catches up.
        const bool credible = last > 0 && Ms(last) <= Ms(IncDay(nowWall, 1));
        TDateTime next = 0;
        if (credible) {
            next = FirstSlot(last, true, hour, minute, days);
        } else {
            // Reached when the plan never ran or its last run lies too far ahead. SeenSince is
            // capped at now, and 0 means now. The search is "at or after", so a slot exactly at
            // that moment counts.
            const std::time_t seen = memory.SeenSince > 0 ? std::min(memory.SeenSince, now) : now;
            next = FirstSlot(UnixToLocalDateTime(seen), false, hour, minute, days);
        }
        d.NextRunAt = next;
        d.Due = Ms(next) <= Ms(nowWall);
        // A two-minute grace: with a slot at 02:00, at 02:01:30 (90,000 ms late) the time has
        // simply come, while at 02:03 it is reported as missed.
        if (Ms(nowWall) - Ms(next) > 2 * 60000LL) d.Reason = "Kacirilan zamanlanmis calisma: " + DateTimeToText(next);
        else d.Reason = "Zamanlanmis saat geldi.";
    }

    // Only scheduled plans get here, since disabled, manual-only, bad-time and no-day plans have
    // already returned. A NextRunAt that is already due is kept.
    if (memory.ServiceStarting && plan.RunOnServiceStart) {
        if (!d.Due) d.NextRunAt = nowWall;
        d.Due = true;
        d.Reason = "Servis acilisinda calisacak plan.";
    }
    return d;
}

std::string ScheduleDescription(const TBackupPlan& plan) {
    const TScheduleKind kind = GetScheduleKind(plan);
    if (kind == TScheduleKind::Periodic)
        return "periodic " + IntToStr(plan.IntervalMinutes >= 1 ? plan.IntervalMinutes : 60) + " dk";
    if (kind == TScheduleKind::Daily) return "daily " + Trim(plan.ScheduleTime);
    std::vector<std::string> names;
    for (int day : DecodeWeeklyDays(plan.WeeklyDays)) names.push_back(kDayNames[day - 1]);
    // The outer Trim drops the trailing space when no valid day is set, giving e.g. "weekly
    // 02:00".
    return Trim("weekly " + Trim(plan.ScheduleTime) + " " + JoinStrings(names, ","));
}

bool IsRestoreDrillDue(const TBackupPlan& plan, TDateTime now, std::string& reason) {
    if (plan.VerifyIntervalDays <= 0) {
        reason = "geri yukleme dogrulamasi kapali";
        return false;
    }
    if (!plan.Enabled) {
        reason = "plan pasif";
        return false;
    }
    // A successful run (warnings included); a drill of a failing plan would test an old backup.
    if (plan.LastRun.At <= 0 || !IsSuccessfulRunStatus(plan.LastRun.Status)) {
        reason = "son calisma basarili degil";
        return false;
    }
    // Both times are TDateTime days, so the difference is in days. Example: interval 7 with the
    // last drill 6.5 days ago is not due.
    if (plan.LastVerify.At > 0 && now - plan.LastVerify.At < plan.VerifyIntervalDays) {
        reason = "son dogrulama " + DateTimeToText(plan.LastVerify.At);
        return false;
    }
    reason = plan.LastVerify.At > 0 ? Format("son dogrulamadan bu yana %d gun gecti", plan.VerifyIntervalDays)
                                     : std::string("plan hic dogrulanmadi");
    return true;
}
