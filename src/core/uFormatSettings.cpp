/*
 * Builds regional format settings (fixed Turkish ones, the invariant defaults, or ones read from
 * the process locale through nl_langinfo) and uses them to write and read date-times and
 * fixed-point numbers. FromLocale caches ReadLocale's answer under a mutex, keyed on the locale
 * environment variables. FormatDateTime and TryStrToDateTime read the same pattern tokens and
 * separators from one TFormatSettings, so DateTimeToStr's text can be parsed back with the same
 * settings when LongTimeFormat is h, n and s joined by ':'.
 */
#include "core/uFormatSettings.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <vector>

TFormatSettings TFormatSettings::Turkish() {
    TFormatSettings fs;
    fs.DecimalSeparator = ',';
    fs.ThousandSeparator = '.';
    fs.DateSeparator = '.';
    fs.TimeSeparator = ':';
    fs.ShortDateFormat = "d.m.yyyy";
    fs.LongTimeFormat = "hh:nn:ss";
    return fs;
}

// The member initialisers already hold the invariant values.
TFormatSettings TFormatSettings::Invariant() { return TFormatSettings(); }

namespace {
// Turns a strftime date pattern such as "%d.%m.%Y" into the original's tokens.
bool ConvertStrftimeDate(const std::string& f, std::string& pattern, char& sep) {
    std::string out;
    sep = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 1 < f.size()) {
            char c = f[++i];
            if (c == 'd' || c == 'e') out += "dd";
            else if (c == 'm') out += "mm";
            else if (c == 'Y') out += "yyyy";
            else if (c == 'y') out += "yy";
            else return false;
        } else {
            if (!sep) sep = f[i];
            out += '/';
        }
    }
    pattern = out;
    return sep != 0;
}

TFormatSettings ReadLocale() {
    TFormatSettings fs;
    // An empty name takes the locale from the environment without changing the process's current
    // locale; on failure the invariant defaults are returned.
    locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (!loc) return fs;
    const char* radix = nl_langinfo_l(RADIXCHAR, loc);
    if (radix && radix[0]) fs.DecimalSeparator = radix[0];
    const char* thousands = nl_langinfo_l(THOUSEP, loc);
    // When the locale has no thousands separator, the one opposite the decimal separator is chosen
    // so that the two never match.
    fs.ThousandSeparator = (thousands && thousands[0]) ? thousands[0] : (fs.DecimalSeparator == ',' ? '.' : ',');
    const char* dfmt = nl_langinfo_l(D_FMT, loc);
    std::string pattern;
    char sep = 0;
    if (dfmt && ConvertStrftimeDate(dfmt, pattern, sep)) {
        fs.ShortDateFormat = pattern;
        fs.DateSeparator = sep;
    }
    // Freed only after the last nl_langinfo_l string has been read.
    freelocale(loc);
    return fs;
}
} // namespace

// Loading a locale opens and maps a dozen files; Drive answers ask for the settings once per
// page, so the answer is kept for as long as the variables that choose the locale are the same.
TFormatSettings TFormatSettings::FromLocale() {
    static std::mutex mutex;
    static std::string key;
    static TFormatSettings kept;
    static bool have = false;
    std::string now;
    // "\x01" stands for an unset variable so that unset and empty give different keys.
    for (const char* name : {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LANG"}) {
        const char* v = std::getenv(name);
        now += v ? v : "\x01";
        now += '\n';
    }
    // Only the comparison and reload are locked; getenv runs before the lock is taken.
    std::lock_guard<std::mutex> lock(mutex);
    if (!have || now != key) {
        kept = ReadLocale();
        key = now;
        have = true;
    }
    return kept;
}

std::string FormatDateTime(const std::string& pattern, TDateTime dt, const TFormatSettings& fs) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    std::string out;
    char buf[16];
    size_t i = 0;
    // Counts the letters from i that equal c when lowercased, since | 0x20 lowercases ASCII
    // letters.
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < pattern.size() && (pattern[i + n] | 0x20) == c) ++n;
        return n;
    };
    while (i < pattern.size()) {
        char c = pattern[i];
        char lc = static_cast<char>(c | 0x20);
        // Quoted text is copied literally; an unclosed quote runs to the end of the pattern.
        if (c == '"' || c == '\'') {
            size_t end = pattern.find(c, i + 1);
            if (end == std::string::npos) end = pattern.size();
            out += pattern.substr(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        if (c == '/') { out += fs.DateSeparator; ++i; continue; }
        if (c == ':') { out += fs.TimeSeparator; ++i; continue; }
        if (lc == 'y') {
            size_t n = run('y');
            // One or two y give the year modulo 100 and three or more give four digits: 2024
            // prints as "24" or "2024".
            if (n <= 2) std::snprintf(buf, sizeof buf, "%02d", y % 100);
            else std::snprintf(buf, sizeof buf, "%04d", y);
            out += buf; i += n; continue;
        }
        if (lc == 'm' || lc == 'd' || lc == 'h' || lc == 'n' || lc == 's') {
            size_t n = run(lc);
            int v = lc == 'm' ? mo : lc == 'd' ? d : lc == 'h' ? h : lc == 'n' ? mi : s;
            // A single letter is unpadded and two or more pad to two digits: day 5 prints as "5"
            // with d and "05" with dd or ddd.
            std::snprintf(buf, sizeof buf, n >= 2 ? "%02d" : "%d", v);
            out += buf; i += n; continue;
        }
        if (lc == 'z') {
            size_t n = run('z');
            // Three or more z pad milliseconds to three digits: 7 prints as "007".
            std::snprintf(buf, sizeof buf, n >= 3 ? "%03d" : "%d", ms);
            out += buf; i += n; continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs) {
    return FormatDateTime(fs.ShortDateFormat, dt, fs) + " " + FormatDateTime(fs.LongTimeFormat, dt, fs);
}

namespace {
bool ReadNumber(const std::string& t, size_t& i, int maxDigits, int& out) {
    size_t start = i;
    int v = 0;
    // The digit cap keeps v small (at most 9999) and makes a longer run fail at the next separator
    // check.
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && static_cast<int>(i - start) < maxDigits) {
        v = v * 10 + (t[i] - '0');
        ++i;
    }
    if (i == start) return false;
    out = v;
    return true;
}
} // namespace

bool TryStrToDateTime(const std::string& textIn, const TFormatSettings& fs, TDateTime& out) {
    std::string text = textIn;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    size_t p = 0;
    while (p < text.size() && text[p] == ' ') ++p;
    // Order of the date parts from the pattern.
    std::vector<char> order;
    for (char c : fs.ShortDateFormat) {
        char lc = static_cast<char>(c | 0x20);
        // Each run of a letter counts once: "dd.mm.yyyy" gives d, m, y.
        if ((lc == 'd' || lc == 'm' || lc == 'y') && (order.empty() || order.back() != lc)) order.push_back(lc);
    }
    // A pattern without exactly three runs falls back to day, month, year.
    if (order.size() != 3) order = {'d', 'm', 'y'};
    int d = 0, m = 0, y = 0;
    for (size_t k = 0; k < 3; ++k) {
        if (k > 0) {
            if (p >= text.size() || text[p] != fs.DateSeparator) return false;
            ++p;
        }
        int v = 0;
        if (!ReadNumber(text, p, order[k] == 'y' ? 4 : 2, v)) return false;
        if (order[k] == 'd') d = v;
        else if (order[k] == 'm') m = v;
        else y = v < 100 ? 2000 + v : v;
    }
    int h = 0, mi = 0, s = 0;
    // The time is optional but must follow at least one blank; its seconds are optional.
    if (p < text.size()) {
        if (text[p] != ' ') return false;
        while (p < text.size() && text[p] == ' ') ++p;
        if (!ReadNumber(text, p, 2, h)) return false;
        if (p >= text.size() || text[p] != fs.TimeSeparator) return false;
        ++p;
        if (!ReadNumber(text, p, 2, mi)) return false;
        if (p < text.size()) {
            if (text[p] != fs.TimeSeparator) return false;
            ++p;
            if (!ReadNumber(text, p, 2, s)) return false;
        }
        // Trailing characters after the time make the whole text invalid.
        if (p != text.size()) return false;
    }
    // Whether the parts make a real date and time is left to TryEncodeDateTime, with milliseconds
    // 0.
    return TryEncodeDateTime(y, m, d, h, mi, s, 0, out);
}

std::string FormatFixed(double value, int decimals, const TFormatSettings& fs) {
    char buf[64];
    // Rounded to decimals places; each '.' then becomes the regional separator with no thousands
    // grouping: 9 with 2 decimals and ',' gives "9,00".
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string r(buf);
    for (auto& c : r)
        if (c == '.') c = fs.DecimalSeparator;
    return r;
}
