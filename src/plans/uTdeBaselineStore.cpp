#include "plans/uTdeBaselineStore.h"

#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uText.h"

namespace {

// A baseline that cannot be read or understood is never replaced by a fresh one: that would
// silently clear a standing alarm. Unreadable: throws, the file stays. Not understood: moved
// aside under a time-stamped name and the check throws saying so.
TJson ReadBaseline(const std::string& path) {
    TJson doc = TJson::object();
    std::string text;
    if (!ReadStateFile(path, text)) return doc;
    if (Trim(text).empty()) return doc;
    TJson parsed;
    std::string problem, parseError;
    if (!TryParseJson(text, parsed, parseError)) problem = "JSON okunamadi, " + parseError;
    else if (!parsed.is_object()) problem = "TDE baseline icerigi bir JSON nesnesi degil";
    if (problem.empty()) return parsed;
    const std::string moved = MoveAsideCorrupt(path);
    const std::string message =
        "TDE baseline dosyasi okunamadi (" + problem + "): " + path +
        (moved.empty() ? std::string("; dosya kenara alinamadi, dokunulmadi.")
                       : "; dosya degistirilmeden kenara alindi: " + moved +
                             ". Onceki TDE durumu icin bu dosyayi inceleyin; sonraki kontrol yeni bir baseline baslatir.");
    LogError(message);
    throw Exception(message);
}

void WriteBaseline(const std::string& path, const TJson& doc) {
    const std::string dir = ExtractFileDir(path);
    if (!dir.empty() && !ForceDirectories(dir)) throw EInOutError("Klasor olusturulamadi: " + dir);
    WriteDataFileAtomic(path, std::string(kUtf8Bom) + WriteJsonAscii(doc));
}

// Setting a field drops the old pair first, so the field moves to the end once.
void SetField(TJson& entry, const char* key, const std::string& value) {
    entry.erase(key);
    entry[key] = value;
}

} // namespace

TTdeBaselineStore::TTdeBaselineStore(const std::string& ConfigDir)
    : FFilePath(PathJoin(ConfigDir, "tdebaseline.json")) {}

std::string NormalizeTdeThumbprint(const std::string& thumbprint) {
    std::string t = UpperAscii(Trim(thumbprint));
    return t.empty() ? "NONE" : t;
}

std::string TdeBaselineKey(const std::string& server, const std::string& database) {
    return LowerAscii(Trim(server) + "|" + Trim(database));
}

TTdeBaselineResult TTdeBaselineStore::CheckTdeBaseline(const std::string& server, const std::string& database,
                                                       const std::string& currentThumbprint,
                                                       std::string& previousThumbprint) {
    previousThumbprint.clear();
    const std::string current = NormalizeTdeThumbprint(currentThumbprint);
    const std::string& path = FFilePath;
    // Read and write under the file lock: the service and the operator may check at once.
    if (!ExtractFileDir(path).empty()) ForceDirectories(ExtractFileDir(path));
    TFileLock lock(path, true);
    TJson doc = ReadBaseline(path);
    const std::string key = TdeBaselineKey(server, database);
    const std::string now = DateTimeToText(Now());

    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) {
        TJson entry = TJson::object();
        entry["thumbprint"] = current;
        entry["firstSeenAt"] = now;
        entry["lastCheckedAt"] = now;
        doc.erase(key);
        doc[key] = std::move(entry);
        WriteBaseline(path, doc);
        return tbrFirstSeen;
    }

    TJson& entry = *it;
    std::string stored;
    if (auto f = entry.find("thumbprint"); f != entry.end()) stored = JsonValueText(*f);
    previousThumbprint = NormalizeTdeThumbprint(stored);

    if (SameText(previousThumbprint, current)) {
        SetField(entry, "lastCheckedAt", now);
        WriteBaseline(path, doc);
        return tbrUnchanged;
    }
    if (previousThumbprint == "NONE") return tbrNewlyEnabled;
    if (current == "NONE") {
        SetField(entry, "thumbprint", "NONE");
        SetField(entry, "lastCheckedAt", now);
        WriteBaseline(path, doc);
        return tbrDisabled;
    }
    return tbrCertificateChanged;
}
