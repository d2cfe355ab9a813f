/*
 * ASCII string helpers: case folding that touches only the letters A-Z and a-z, trimming of bytes
 * up to space, splitting, joining and replacing. It also covers strict decimal integer parsing,
 * printf-style formatting, and finding and visibly escaping C0, DEL and UTF-8 C1 control
 * characters. Bytes from 0x80 up pass every fold and trim unchanged, so UTF-8 sequences stay
 * intact.
 */
#include "core/uText.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>

static char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
static char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string LowerAscii(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = LowerChar(c);
    return r;
}

std::string UpperAscii(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = UpperChar(c);
    return r;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

bool StartsText(std::string_view prefix, std::string_view s) {
    // The prefix comes first here, unlike StartsWith. The length check keeps substr from returning
    // less than the prefix's length.
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

bool ContainsText(std::string_view haystack, std::string_view needle) {
    // An empty needle is found in any text, giving true.
    return LowerAscii(haystack).find(LowerAscii(needle)) != std::string::npos;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The unsigned cast keeps bytes 0x80 and up out of the trimmed set; as signed char they would
// compare below ' '.
static bool IsTrimChar(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsTrimChar(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsTrimChar(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string r;
    size_t pos = 0;
    while (true) {
        size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        r.append(s.substr(pos, hit - pos));
        r.append(to);
        // The search resumes after the replaced text, so matches never overlap: "aaa" with "aa" to
        // "b" gives "ba".
        pos = hit + from.size();
    }
    r.append(s.substr(pos));
    return r;
}

std::vector<std::string> SplitString(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t hit = s.find(sep, pos);
        if (hit == std::string_view::npos) {
            // Every separator ends a part: "a,,b" gives three parts, "a," gives "a" and "", and
            // empty input gives one empty part.
            parts.emplace_back(s.substr(pos));
            break;
        }
        parts.emplace_back(s.substr(pos, hit - pos));
        pos = hit + 1;
    }
    return parts;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
    std::string r;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) r.append(sep);
        r.append(parts[i]);
    }
    return r;
}

bool TryStrToInt64(std::string_view s, long long& out) {
    std::string t = Trim(s);
    if (t.empty()) return false;
    size_t i = 0;
    if (t[0] == '+' || t[0] == '-') i = 1;
    if (i >= t.size()) return false;
    // Only digits may follow the optional sign: " 42 " passes after trimming, while "+", "1e3" and
    // "0x10" fail.
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return false;
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    // strtoll reports values outside the long long range with ERANGE, and those are rejected
    // rather than clamped.
    if (errno == ERANGE) return false;
    out = v;
    return true;
}

bool TryStrToInt(std::string_view s, int& out) {
    long long v = 0;
    if (!TryStrToInt64(s, v) || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

std::string IntToStr(long long v) { return std::to_string(v); }

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass only measures and uses up ap, so the copy ap2 feeds the second pass. A zero
    // or negative count leaves the result empty.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string r;
    if (n > 0) {
        r.resize(static_cast<size_t>(n));
        // The string was sized to n characters, and std::string keeps room for a terminator after
        // them, so n + 1 lets vsnprintf write all n.
        std::vsnprintf(r.data(), r.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return r;
}

namespace {
bool IsC1At(std::string_view s, size_t i) {
    // 0xC2 followed by 0x80..0x9F is the UTF-8 form of U+0080..U+009F.
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}
} // namespace

bool HasControlChars(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F || IsC1At(s, i)) return true;
    }
    return false;
}

std::string EscapeControlChars(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            r += "\\n";
        } else if (c == '\r') {
            r += "\\r";
        } else if (c == '\t') {
            r += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            r += Format("\\x%02X", c);
        } else if (IsC1At(s, i)) {
            r += Format("\\u%04X", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}
