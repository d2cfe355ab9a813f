/*
 * Serialises a TJson document into compact, pure-ASCII JSON text, and parses text into documents
 * after dropping a leading byte order mark. Write recurses through objects and arrays and sends
 * every key and string through AppendString, which reads UTF-8 with DecodeUtf8 and escapes it with
 * AppendU. Numbers, Booleans and null go to the library's own dump. Parsing catches every
 * exception and reports it as false, with an optional "line, column: reason" text.
 */
#include "core/uJson.h"

#include "core/uFileUtil.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Writing and reading values walk a document recursively: a crafted file nested a few hundred
// thousand levels deep would overflow the stack. No format we read comes near this depth.
constexpr int kMaxJsonDepth = 512;

void AppendU(std::string& out, unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp & 0xFFFFu);
    out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
unsigned DecodeUtf8(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // cont returns the low six bits of the byte k places ahead, or -1 when that runs past the end
    // or is not a continuation byte (10xxxxxx).
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (c < 0x80) { ++i; return c; }
    if ((c & 0xE0) == 0xC0) {
        int b1 = cont(1);
        unsigned cp = ((c & 0x1Fu) << 6) | unsigned(b1);
        // Overlong forms are refused: C1 81 would give 0x41, which is below 0x80, so it yields
        // U+FFFD. Only one byte is consumed, so the next byte starts afresh.
        if (b1 < 0 || cp < 0x80) { ++i; return 0xFFFD; }
        i += 2; return cp;
    }
    if ((c & 0xF0) == 0xE0) {
        int b1 = cont(1), b2 = cont(2);
        if (b1 < 0 || b2 < 0) { ++i; return 0xFFFD; }
        unsigned cp = ((c & 0x0Fu) << 12) | (unsigned(b1) << 6) | unsigned(b2);
        // Three-byte forms below U+0800 are overlong, and U+D800..U+DFFF are surrogate halves,
        // which UTF-8 may not carry.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
        i += 3; return cp;
    }
    if ((c & 0xF8) == 0xF0) {
        int b1 = cont(1), b2 = cont(2), b3 = cont(3);
        if (b1 < 0 || b2 < 0 || b3 < 0) { ++i; return 0xFFFD; }
        unsigned cp = ((c & 0x07u) << 18) | (unsigned(b1) << 12) | (unsigned(b2) << 6) | unsigned(b3);
        if (cp < 0x10000 || cp > 0x10FFFF) { ++i; return 0xFFFD; }
        i += 4; return cp;
    }
    ++i;
    return 0xFFFD;
}

void AppendString(std::string& out, const std::string& s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned cp = DecodeUtf8(s, i);
        if (cp == '"') out += "\\\"";
        else if (cp == '\\') out += "\\\\";
        else if (cp < 32 || cp > 127) {
            // Code points above U+FFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600,
            // giving high 0xD800+0x3D = D83D and low 0xDC00+0x200 = DE00.
            if (cp > 0xFFFF) {
                cp -= 0x10000;
                AppendU(out, 0xD800 + (cp >> 10));
                AppendU(out, 0xDC00 + (cp & 0x3FF));
            } else {
                AppendU(out, cp);
            }
        } else out += static_cast<char>(cp);
    }
    out += '"';
}

void Write(std::string& out, const TJson& v) {
    switch (v.type()) {
    case TJson::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            AppendString(out, it.key());
            out += ':';
            Write(out, it.value());
        }
        out += '}';
        break;
    }
    case TJson::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            Write(out, e);
        }
        out += ']';
        break;
    }
    case TJson::value_t::string:
        AppendString(out, v.get_ref<const std::string&>());
        break;
    default:
        out += v.dump();  // numbers, booleans, null are ASCII already
        break;
    }
}

} // namespace

std::string WriteJsonAscii(const TJson& value) {
    std::string out;
    Write(out, value);
    return out;
}

std::string JsonQuoteAscii(const std::string& utf8) {
    std::string out;
    AppendString(out, utf8);
    return out;
}

std::string StripUtf8Bom(const std::string& text) {
    if (text.size() >= 3 && text.compare(0, 3, kUtf8Bom) == 0) return text.substr(3);
    return text;
}

bool TryParseJson(const std::string& text, TJson& out) {
    try {
        out = TJson::parse(StripUtf8Bom(text), [](int depth, TJson::parse_event_t, TJson&) {
            // The callback sees each nesting level. Throwing past kMaxJsonDepth aborts the parse,
            // and the catch below turns it into false.
            if (depth > kMaxJsonDepth) throw std::length_error("JSON nesting too deep");
            return true;
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TryParseJson(const std::string& text, TJson& out, std::string& error) {
    error.clear();
    const std::string body = StripUtf8Bom(text);
    try {
        out = TJson::parse(body);
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        size_t line = 1, column = 1;
        // The parser's byte is the 1-based count of bytes read, so one less is the offset of the
        // failing byte; line and column come back from TextPosition.
        TextPosition(body, e.byte > 0 ? e.byte - 1 : 0, line, column);
        std::string reason = e.what();
        // Keep the parser's explanation, not its own position prefix.
        const size_t colon = reason.find(": ", reason.find("parse error"));
        if (colon != std::string::npos) reason = reason.substr(colon + 2);
        error = "satir " + std::to_string(line) + ", sutun " + std::to_string(column) + ": " + reason;
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

std::string JsonValueText(const TJson& value) {
    // A string gives its raw content without quotes, and null gives empty text. Anything else
    // gives its compact dump, so arrays and objects come back as JSON.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}
