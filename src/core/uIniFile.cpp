#include "core/uIniFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"

namespace {
struct TLines {
    std::vector<std::string> Items;
    std::string Eol = "\n";
};

// Splits on LF and drops a CR before it; the file's line ending is kept for the rewrite.
TLines SplitLines(const std::string& text) {
    TLines r;
    if (text.find("\r\n") != std::string::npos) r.Eol = "\r\n";
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        r.Items.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return r;
}

bool IsSectionHeader(const std::string& trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

bool IsComment(const std::string& trimmed) { return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#'); }

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The last piece of a wrapped protected value: Base64 ending in "=" padding. A key line with an
// empty value ("Enabled=") looks the same, so a single "=" continues only when the line is
// indented or holds a character no key name of config.ini has (a digit, '+', '/'); "==" is never
// a key line.
// valueSoFar: the Base64 already gathered (without "dpapi:"); with this piece it must make whole
// groups of four.
bool IsPaddedBase64Tail(const std::string& line, const std::string& trimmed, size_t valueSoFar) {
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos || eq == 0 || (valueSoFar + trimmed.size()) % 4 != 0) return false;
    const size_t pads = trimmed.size() - eq;
    if (pads > 2 || trimmed.find_first_not_of('=', eq) != std::string::npos) return false;
    bool keyLike = true;
    for (size_t i = 0; i < eq; ++i) {
        if (!IsBase64Char(trimmed[i])) return false;
        // Our key names are words: a digit or '+' or '/' is Base64 text.
        if (trimmed[i] == '+' || trimmed[i] == '/' || (trimmed[i] >= '0' && trimmed[i] <= '9')) keyLike = false;
    }
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    return pads == 2 || indented || !keyLike;
}

bool IsProtectedValueStart(const std::string& value) { return value.rfind("dpapi:", 0) == 0; }

// Index of the wanted key line and the end of its continuation lines; false when absent.
bool LocateKey(const std::vector<std::string>& lines, const std::string& section, const std::string& key,
               size_t& keyLine, size_t& end) {
    if (key.empty()) return false;
    const std::string prefix = key + "=";
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string t = Trim(lines[i]);
        if (IsSectionHeader(t)) {
            inSection = SameText(t.substr(1, t.size() - 2), section);
            continue;
        }
        if (!inSection || !StartsText(prefix, lines[i])) continue;
        keyLine = i;
        end = i + 1;
        const std::string first = lines[i].substr(prefix.size());
        const bool protectedValue = IsProtectedValueStart(first);
        size_t gathered = 0;
        for (size_t k = 6; protectedValue && k < first.size(); ++k)
            if (first[k] != ' ' && first[k] != '\t') ++gathered;
        while (end < lines.size()) {
            const std::string c = Trim(lines[end]);
            if (c.empty() || IsSectionHeader(c) || IsComment(c)) break;
            if (c.find('=') != std::string::npos) {
                // Only a protected value ends in Base64 padding; that last piece still belongs to it.
                if (!protectedValue || !IsPaddedBase64Tail(lines[end], c, gathered)) break;
                ++end;
                break;
            }
            gathered += c.size();
            ++end;
        }
        return true;
    }
    return false;
}
} // namespace

bool IniFindValue(const std::string& text, const std::string& section, const std::string& key, std::string& value) {
    const TLines lines = SplitLines(text);
    size_t k = 0, end = 0;
    if (!LocateKey(lines.Items, section, key, k, end)) return false;
    value = lines.Items[k].substr(key.size() + 1);
    for (size_t i = k + 1; i < end; ++i) value += Trim(lines.Items[i]);
    return true;
}

std::string IniSetValue(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value) {
    if (key.empty() || key.find_first_of("=\r\n") != std::string::npos || Trim(key) != key)
        throw Exception("Gecersiz ayar anahtari: " + key);
    if (section.find_first_of("[]\r\n") != std::string::npos) throw Exception("Gecersiz ayar bolumu: " + section);
    if (value.find_first_of("\r\n") != std::string::npos) throw Exception("Ayar degeri satir sonu iceremez: " + key);
    TLines lines = SplitLines(text);
    auto& items = lines.Items;
    size_t k = 0, end = 0;
    if (LocateKey(items, section, key, k, end)) {
        // Keep the key's spelling as found; the wrapped remainder of the old value goes too.
        std::string line = items[k].substr(0, key.size() + 1) + value;
        items.erase(items.begin() + static_cast<long>(k) + 1, items.begin() + static_cast<long>(end));
        items[k] = std::move(line);
    } else {
        // Add to the first section of that name, after its last non-empty line.
        bool found = false;
        size_t insertAt = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            const std::string t = Trim(items[i]);
            if (IsSectionHeader(t)) {
                if (found) break;
                if (SameText(t.substr(1, t.size() - 2), section)) {
                    found = true;
                    insertAt = i + 1;
                }
                continue;
            }
            if (found && !t.empty()) insertAt = i + 1;
        }
        if (found) {
            items.insert(items.begin() + static_cast<long>(insertAt), key + "=" + value);
        } else {
            if (!items.empty() && !Trim(items.back()).empty()) items.emplace_back();
            items.push_back("[" + section + "]");
            items.push_back(key + "=" + value);
        }
    }
    std::string out;
    for (const auto& l : items) out += l + lines.Eol;
    return out;
}

TIniFile::TIniFile(std::string path, unsigned newFileMode) : FPath(std::move(path)), FNewFileMode(newFileMode) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    std::string text;
    if (!ReadStateFile(FPath, text)) return def;
    std::string value;
    return IniFindValue(text, section, key, value) ? value : def;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    std::string text, value;
    return ReadStateFile(FPath, text) && IniFindValue(text, section, key, value);
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    Update([&](std::string& text) { text = IniSetValue(text, section, key, value); });
}

void TIniFile::WriteStrings(const std::vector<TEntry>& entries) {
    if (entries.empty()) return;
    Update([&](std::string& text) {
        for (const auto& e : entries) text = IniSetValue(text, e.Section, e.Key, e.Value);
    });
}

void TIniFile::Update(const std::function<void(std::string& text)>& change) {
    TFileLock lock(FPath, true);
    // A file that exists but cannot be read throws here: it is never taken for an empty one.
    std::string data;
    struct stat st {};
    const bool existed = ReadDataFile(FPath, data, &st);
    const bool bom = data.rfind(kUtf8Bom, 0) == 0;
    std::string text = bom ? data.substr(3) : data;
    const std::string before = text;
    change(text);
    if (text == before) return;
    TDataFileWrite how;
    how.FallbackMode = existed ? (st.st_mode & 0777) : FNewFileMode;
    // A root process (the service) must not take the file away from its owner; the owner is given
    // to the new file through its descriptor, before it takes the name.
    if (existed && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
        how.KeepUid = st.st_uid;
        how.KeepGid = st.st_gid;
    }
    // A truncated settings file loses every setting: replace it whole or not at all.
    WriteDataFileAtomic(FPath, (bom ? std::string(kUtf8Bom) : std::string()) + text, how);
}
