/*
 * Compares a database's current TDE certificate thumbprint with the one recorded for it, in a JSON
 * object keyed by TdeBaselineKey. The whole check runs inside one ModifyJsonStateFile callback:
 * returning true writes the document, returning false leaves the file as it was. First sight and
 * disabling are recorded. A newly enabled TDE or a different certificate is not recorded, so the
 * stored thumbprint keeps producing that result on every later check.
 */
#include "plans/uTdeBaselineStore.h"

#include "core/uDateTime.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uJsonStateFile.h"

namespace {

// A baseline that cannot be understood is never replaced by a fresh one: that would silently
// clear a standing alarm.
const TJsonStateFileKind kBaselineFile{
    "TDE baseline dosyasi", "TDE baseline icerigi bir JSON nesnesi degil",
    ". Onceki TDE durumu icin bu dosyayi inceleyin; sonraki kontrol yeni bir baseline baslatir."};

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
    // "NONE" stands for a database without TDE.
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
    TTdeBaselineResult result = tbrFirstSeen;
    // Read and write under the file lock: the service and the operator may check at once.
    ModifyJsonStateFile(FFilePath, kBaselineFile, [&](TJson& doc) {
        const std::string key = TdeBaselineKey(server, database);
        const std::string now = DateTimeToText(Now());

        auto it = doc.find(key);
        // A missing or non-object entry starts a new baseline. The erase makes a replaced
        // non-object entry move to the end like a new one.
        if (it == doc.end() || !it->is_object()) {
            TJson entry = TJson::object();
            entry["thumbprint"] = current;
            entry["firstSeenAt"] = now;
            entry["lastCheckedAt"] = now;
            doc.erase(key);
            doc[key] = std::move(entry);
            result = tbrFirstSeen;
            return true;
        }

        TJson& entry = *it;
        std::string stored;
        if (auto f = entry.find("thumbprint"); f != entry.end()) stored = JsonValueText(*f);
        // A missing thumbprint field reads as "NONE".
        previousThumbprint = NormalizeTdeThumbprint(stored);

        if (SameText(previousThumbprint, current)) {
            SetField(entry, "lastCheckedAt", now);
            result = tbrUnchanged;
            return true;
        }
        // From NONE to a certificate: reported, not written.
        if (previousThumbprint == "NONE") {
            result = tbrNewlyEnabled;
            return false;
        }
        if (current == "NONE") {
            // Disabling is recorded, so a later re-enable reports tbrNewlyEnabled.
            SetField(entry, "thumbprint", "NONE");
            SetField(entry, "lastCheckedAt", now);
            result = tbrDisabled;
            return true;
        }
        // Another certificate: the stored thumbprint stays, so the change is reported again next
        // time.
        result = tbrCertificateChanged;
        return false;
    });
    return result;
}
