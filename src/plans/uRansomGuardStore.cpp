/*
 * Keeps each folder plan's ransomware guard state and last file entropies in one JSON object keyed
 * by plan ID. Reads go through ReadGuard. Every change goes through Modify, which finds or creates
 * the plan's object inside ModifyJsonStateFile and lets a callback edit it; the callback's result
 * is passed back as the write decision. Trip sets tripped from any state, Release moves tripped to
 * released, and Rearm moves released back to armed.
 */
#include "plans/uRansomGuardStore.h"

#include <cmath>
#include <functional>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uJsonStateFile.h"

namespace {

// IDs that differ only in case or surrounding spaces share one entry.
std::string PlanKey(const std::string& planID) { return UpperAscii(Trim(planID)); }

const TJsonStateFileKind kGuardFile{"Fidye yazilimi korumasi dosyasi"};

TJson ReadGuard(const std::string& path) { return ReadJsonStateFile(path, kGuardFile, false); }

// A missing key or a non-object entry reads as empty text.
std::string Text(const TJson& o, const char* key) {
    if (!o.is_object()) return std::string();
    auto it = o.find(key);
    return it == o.end() ? std::string() : JsonValueText(*it);
}

} // namespace

TRansomGuardStore::TRansomGuardStore(const std::string& ConfigDir)
    : FFilePath(PathJoin(ConfigDir, "ransomguard.json")) {}

namespace {

void Modify(const std::string& path, const std::string& planID, const std::function<bool(TJson&)>& change) {
    ModifyJsonStateFile(path, kGuardFile, [&](TJson& doc) {
        TJson& entry = doc[PlanKey(planID)];
        // A non-object value under the plan's key is replaced by an empty object before the change
        // sees it.
        if (!entry.is_object()) entry = TJson::object();
        return change(entry);
    });
}

void SetState(TJson& entry, const std::string& state, const std::string& message) {
    entry["state"] = state;
    // Stored as text; GetState parses it back and leaves ChangedAt 0 when it cannot.
    entry["changedAt"] = DateTimeToText(Now());
    entry["message"] = message;
}

} // namespace

TRansomGuardState TRansomGuardStore::GetState(const std::string& PlanID) const {
    TRansomGuardState s;
    const TJson doc = ReadGuard(FFilePath);
    auto it = doc.find(PlanKey(PlanID));
    if (it == doc.end()) return s;
    s.State = Text(*it, "state");
    // Any unknown state text reads as armed.
    if (s.State != "tripped" && s.State != "released") s.State.clear();
    TDateTime at = 0;
    if (TryParseDateText(Text(*it, "changedAt"), at)) s.ChangedAt = at;
    s.Message = Text(*it, "message");
    return s;
}

void TRansomGuardStore::Trip(const std::string& PlanID, const std::string& Message) {
    Modify(FFilePath, PlanID, [&](TJson& entry) {
        SetState(entry, "tripped", Message);
        return true;
    });
}

bool TRansomGuardStore::Release(const std::string& PlanID) {
    bool released = false;
    Modify(FFilePath, PlanID, [&](TJson& entry) {
        if (Text(entry, "state") != "tripped") return false;
        // The release keeps the message that explains the trip.
        SetState(entry, "released", Text(entry, "message"));
        released = true;
        return true;
    });
    return released;
}

void TRansomGuardStore::Rearm(const std::string& PlanID) {
    Modify(FFilePath, PlanID, [&](TJson& entry) {
        if (Text(entry, "state") != "released") return false;
        // Back to armed: state and message are cleared and changedAt is stamped.
        SetState(entry, "", "");
        return true;
    });
}

std::map<std::string, double> TRansomGuardStore::LoadEntropies(const std::string& PlanID) const {
    std::map<std::string, double> out;
    const TJson doc = ReadGuard(FFilePath);
    auto it = doc.find(PlanKey(PlanID));
    if (it == doc.end() || !it->is_object()) return out;
    auto e = it->find("entropy");
    if (e == it->end() || !e->is_object()) return out;
    for (auto f = e->begin(); f != e->end(); ++f)
        if (f->is_number()) out[f.key()] = f->get<double>();
    return out;
}

void TRansomGuardStore::SaveEntropies(const std::string& PlanID, const std::map<std::string, double>& Values) {
    // An empty map leaves the file untouched.
    if (Values.empty()) return;
    Modify(FFilePath, PlanID, [&](TJson& entry) {
        TJson& e = entry["entropy"];
        if (!e.is_object()) e = TJson::object();
        // One decimal is all the comparison needs and keeps the file small for large folders.
        for (const auto& [rel, value] : Values) e[rel] = std::round(value * 10.0) / 10.0;
        return true;
    });
}
