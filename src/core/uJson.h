#pragma once
#include <nlohmann/json.hpp>
#include <string>

// Documents keep their key order, as the stored formats require.
using TJson = nlohmann::ordered_json;

// Compact, pure-ASCII JSON: every character below 32 or above 127 becomes \u + four
// lower-case hex digits (surrogate pairs above U+FFFF); '"' and '\' are backslash-escaped.
// Invalid UTF-8 bytes are written as U+FFFD rather than failing the whole write.
std::string WriteJsonAscii(const TJson& value);

// Escapes one string the same way and returns it with its quotes.
std::string JsonQuoteAscii(const std::string& utf8);

// Parses text (a leading UTF-8 byte order mark is skipped); false on invalid JSON.
bool TryParseJson(const std::string& text, TJson& out);
// The same; on failure error holds where and why: "satir L, sutun C: <the parser's reason>".
bool TryParseJson(const std::string& text, TJson& out, std::string& error);

// The text form of a value: a string's content, a number's or Boolean's literal, "" for null.
std::string JsonValueText(const TJson& value);

// UTF-8 byte order mark.
inline constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";
std::string StripUtf8Bom(const std::string& text);
