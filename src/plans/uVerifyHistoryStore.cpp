/*
 * Keeps a bounded verification history per plan in one JSON file, keyed by the plan ID after
 * trimming and upper-casing. AddEntry goes through ModifyJsonStateFile, whose callback edits the
 * parsed document in place. LoadEntries reads the document with ReadJsonStateFile and converts
 * each array element back to an entry. EntryToJson and EntryFromJson must use the same keys; the
 * reader falls back to defaults for missing or malformed fields.
 */
#include "plans/uVerifyHistoryStore.h"

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uJsonStateFile.h"

namespace {

// Plans are matched by ID without regard to case.
std::string PlanKey(const std::string& planID) { return UpperAscii(Trim(planID)); }

const TJsonStateFileKind kHistoryFile{"Dogrulama gecmisi dosyasi"};

TJson EntryToJson(const TVerifyHistoryEntry& e) {
    TJson o = TJson::object();
    o["verifiedAt"] = DateTimeToText(e.VerifiedAt);
    o["file"] = e.File;
    o["checked"] = e.Checked;
    o["success"] = e.Success;
    o["message"] = e.Message;
    o["durationSeconds"] = e.DurationSeconds;
    return o;
}

// A non-object element becomes a default entry instead of failing, so one bad element does not
// hide the rest of the plan's history.
TVerifyHistoryEntry EntryFromJson(const TJson& o) {
    TVerifyHistoryEntry e;
    if (!o.is_object()) return e;
    auto text = [&](const char* key) {
        auto it = o.find(key);
        return it == o.end() ? std::string() : JsonValueText(*it);
    };
    TDateTime at = 0;
    // VerifiedAt stays 0 when the text does not parse as a date.
    if (TryParseDateText(Trim(text("verifiedAt")), at)) e.VerifiedAt = at;
    e.File = text("file");
    e.Checked = text("checked");
    // Success is true only when the text equals "true" in any case; every other value counts as
    // failure.
    e.Success = SameText(text("success"), "true");
    e.Message = text("message");
    // Only a JSON number is taken; a string or other type leaves DurationSeconds at 0.
    if (auto it = o.find("durationSeconds"); it != o.end() && it->is_number()) e.DurationSeconds = it->get<double>();
    return e;
}

} // namespace

TVerifyHistoryStore::TVerifyHistoryStore(const std::string& ConfigDir)
    : FFilePath(PathJoin(ConfigDir, "verifyhistory.json")) {}

void TVerifyHistoryStore::AddEntry(const std::string& PlanID, const TVerifyHistoryEntry& Entry) {
    ModifyJsonStateFile(FFilePath, kHistoryFile, [&](TJson& doc) {
        // operator[] creates the plan's key when absent, and a value that is not an array is
        // replaced by an empty one.
        TJson& list = doc[PlanKey(PlanID)];
        if (!list.is_array()) list = TJson::array();
        list.push_back(EntryToJson(Entry));
        while (list.size() > kMaxEntriesPerPlan) list.erase(list.begin());
        return true;
    });
}

std::vector<TVerifyHistoryEntry> TVerifyHistoryStore::LoadEntries(const std::string& PlanID) const {
    std::vector<TVerifyHistoryEntry> out;
    const TJson doc = ReadJsonStateFile(FFilePath, kHistoryFile, false);
    // The key is normalized the same way as in AddEntry, so " abc " and "ABC" reach the same list.
    auto it = doc.find(PlanKey(PlanID));
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& item : *it) out.push_back(EntryFromJson(item));
    return out;
}
