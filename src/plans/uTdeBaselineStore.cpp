#include "plans/uTdeBaselineStore.h"

#include "core/uAppConfig.h"
#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uText.h"

namespace {

TJson ReadBaseline(const std::string& path) {
    TJson doc = TJson::object();
    if (!FileExists(path)) return doc;
    std::string text;
    if (!ReadTextFile(path, text)) {
        EInOutError e("Dosya okunamadi: " + path);
        LogException("TDE baseline dosyasi okunamadi, yeniden olusturulacak: " + path, &e);
        return doc;
    }
    TJson parsed;
    // Text that is not JSON at all is taken as empty without a log line.
    if (!TryParseJson(text, parsed)) return doc;
    if (!parsed.is_object()) {
        Exception e("TDE baseline icerigi bir JSON nesnesi degil.");
        LogException("TDE baseline dosyasi okunamadi, yeniden olusturulacak: " + path, &e);
        return doc;
    }
    return parsed;
}

void WriteBaseline(const std::string& path, const TJson& doc) {
    const std::string dir = ExtractFileDir(path);
    if (!dir.empty() && !ForceDirectories(dir)) throw EInOutError("Klasor olusturulamadi: " + dir);
    WriteFileAtomic(path, std::string(kUtf8Bom) + WriteJsonAscii(doc));
}

// Setting a field drops the old pair first, so the field moves to the end once.
void SetField(TJson& entry, const char* key, const std::string& value) {
    entry.erase(key);
    entry[key] = value;
}

} // namespace

std::string GetTdeBaselinePath() { return PathJoin(TAppConfig::Instance().GetConfigDir(), "tdebaseline.json"); }

std::string NormalizeTdeThumbprint(const std::string& thumbprint) {
    std::string t = UpperAscii(Trim(thumbprint));
    return t.empty() ? "NONE" : t;
}

std::string TdeBaselineKey(const std::string& server, const std::string& database) {
    return LowerAscii(Trim(server) + "|" + Trim(database));
}

TTdeBaselineResult CheckTdeBaseline(const std::string& server, const std::string& database,
                                    const std::string& currentThumbprint, std::string& previousThumbprint) {
    previousThumbprint.clear();
    const std::string current = NormalizeTdeThumbprint(currentThumbprint);
    const std::string path = GetTdeBaselinePath();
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
