/*
 * Converts between the serial TDateTime and calendar fields, Unix time and the fixed date text.
 * Calendar math works on day counts relative to 1970-01-01, which kUnixEpochDays shifts onto the
 * serial scale. Additions and differences work on whole milliseconds through ToMs and FromMs, so
 * floating point never makes them drift. Local-time conversions go through the C library
 * (localtime_r, mktime, timegm) and so follow its zone rules.
 */
#include "core/uDateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {
constexpr long long kUnixEpochDays = 25569; // 1970-01-01 as days since 1899-12-30
constexpr double kMsPerDay = 86400000.0;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m is 1-based and must lie in 1..12; TryEncodeDateTime checks the month before it asks for
    // the month's length.
    return (m == 2 && IsLeap(y)) ? 29 : d[m - 1];
}

// Days from civil (proleptic Gregorian), relative to 1970-01-01.
long long DaysFromCivil(int y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end of a counted year; the doy formula then maps March to 0.
    y -= m <= 2;
    // Subtracting 399 first makes the division round toward minus infinity for negative years, so
    // yoe stays in 0..399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& y, int& m, int& d) {
    // The inverse of DaysFromCivil: the same March-based year is used, and at the end January and
    // February move back into the following calendar year.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// llround takes the nearest millisecond, so a stored value a hair below an exact millisecond still
// counts as that millisecond.
long long ToMs(TDateTime dt) { return std::llround(dt * kMsPerDay); }
TDateTime FromMs(long long ms) { return static_cast<double>(ms) / kMsPerDay; }
} // namespace

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms, TDateTime& out) {
    // Every field is range-checked, the day against the month's real length, so 2023-02-29 is
    // refused while 2024-02-29 passes.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
        return false;
    // Example: 1970-01-01 gives DaysFromCivil 0, plus 25569; 12:00 adds 43200000 / 86400000 = 0.5,
    // so the result is 25569.5.
    long long days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochDays;
    long long msOfDay = ((hour * 60LL + minute) * 60LL + second) * 1000LL + ms;
    out = static_cast<double>(days) + static_cast<double>(msOfDay) / kMsPerDay;
    return true;
}

// Invalid fields leave r at 0, which the rest of the code reads as "never".
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    TDateTime r = 0;
    TryEncodeDateTime(year, month, day, hour, minute, second, ms, r);
    return r;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms) {
    long long total = ToMs(dt);
    // Floors toward minus infinity so a moment before the epoch day still gets a non-negative
    // rest: a total of -1 ms gives days -1 and rest 86399999, that is 23:59:59.999 of the day
    // before.
    long long days = total >= 0 ? total / 86400000LL : -((-total + 86399999LL) / 86400000LL);
    long long rest = total - days * 86400000LL;
    CivilFromDays(days - kUnixEpochDays, year, month, day);
    hour = static_cast<int>(rest / 3600000LL);
    minute = static_cast<int>(rest / 60000LL % 60);
    second = static_cast<int>(rest / 1000LL % 60);
    ms = static_cast<int>(rest % 1000);
}

std::string DateTimeToText(TDateTime dt) {
    // 0 means never and prints as empty text.
    if (dt == 0) return "";
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buf;
}

bool TryParseDateText(const std::string& text, TDateTime& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int consumed = 0;
    // %n must reach exactly 10, so the date has to be written with full widths; "2024-1-5"
    // consumes only 8 characters and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10) return false;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    if (!rest.empty()) {
        int c2 = 0;
        // Whatever follows the date must be consumed completely by one of the two time forms.
        // Seconds are reset to 0 before the shorter "hh:nn" form is tried, and any other tail
        // fails.
        if (std::sscanf(rest.c_str(), " %2d:%2d:%2d%n", &h, &mi, &s, &c2) == 3 && c2 == static_cast<int>(rest.size())) {
        } else if (s = 0, c2 = 0, std::sscanf(rest.c_str(), " %2d:%2d%n", &h, &mi, &c2) == 2 &&
                                      c2 == static_cast<int>(rest.size())) {
        } else {
            return false;
        }
    }
    // Milliseconds are always 0, and the field ranges are checked only here, so "2024-01-05 25:00"
    // scans but is refused.
    return TryEncodeDateTime(y, mo, d, h, mi, s, 0, out);
}

TDateTime Now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // The epoch milliseconds are split into whole seconds for localtime_r and the leftover
    // milliseconds.
    return UnixToLocalDateTime(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}

TDateTime UnixToLocalDateTime(std::time_t t, int ms) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // A leap second (tm_sec 60) is clamped to 59 so that TryEncodeDateTime accepts it.
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec > 59 ? 59 : tm.tm_sec, ms);
}

std::time_t LocalDateTimeToUnix(TDateTime dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime decide whether daylight saving applies at that local time; the milliseconds
    // are dropped.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TDateTime UtcToLocalDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC; the resulting Unix time is then turned into local time like
    // any other.
    return UnixToLocalDateTime(timegm(&tm), ms);
}

// Each of these steps goes through whole milliseconds, so the result is rounded to the nearest
// millisecond.
TDateTime IncMinute(TDateTime dt, long long minutes) { return FromMs(ToMs(dt) + minutes * 60000LL); }
TDateTime IncSecond(TDateTime dt, long long seconds) { return FromMs(ToMs(dt) + seconds * 1000LL); }
TDateTime IncHour(TDateTime dt, long long hours) { return FromMs(ToMs(dt) + hours * 3600000LL); }
TDateTime IncDay(TDateTime dt, long long days) { return FromMs(ToMs(dt) + days * 86400000LL); }

// Computed on whole milliseconds so that exactly N minutes apart never reads as N-1.
long long MinutesBetween(TDateTime a, TDateTime b) { return std::llabs(ToMs(a) - ToMs(b)) / 60000LL; }
long long SecondsBetween(TDateTime a, TDateTime b) { return std::llabs(ToMs(a) - ToMs(b)) / 1000LL; }
long long HoursBetween(TDateTime a, TDateTime b) { return std::llabs(ToMs(a) - ToMs(b)) / 3600000LL; }
