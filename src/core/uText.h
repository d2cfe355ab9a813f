#pragma once
#include <string>
#include <string_view>
#include <vector>

// ASCII-only text helpers: "without regard to case" means ASCII case folding.
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s); // case-insensitive
bool EndsText(std::string_view suffix, std::string_view s);   // case-insensitive
bool ContainsText(std::string_view haystack, std::string_view needle); // case-insensitive
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// Trimming removes characters <= ' ' like the original platform's Trim.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> SplitString(std::string_view s, char sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Integer parsing that accepts an optional sign and decimal digits only.
bool TryStrToInt(std::string_view s, int& out);
bool TryStrToInt64(std::string_view s, long long& out);
std::string IntToStr(long long v);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Control characters (C0, DEL, and the C1 range U+0080..U+009F in UTF-8) move a terminal's
// cursor or fake a line of their own in a log. HasControlChars finds them; EscapeControlChars
// writes them visibly: \n, \r, \t, \xNN for the other C0 bytes and DEL, \u00NN for C1;
// everything else stays as it is.
bool HasControlChars(std::string_view s);
std::string EscapeControlChars(std::string_view s);
