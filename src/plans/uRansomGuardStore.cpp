#include "plans/uRansomGuardStore.h"

#include <cmath>
#include <functional>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uText.h"

namespace {

std::string PlanKey(const std::string& planID) { return UpperAscii(Trim(planID)); }

TJson ReadGuard(const std::string& path, bool moveAside) {
    TJson doc = TJson::object();
    std::string text;
    if (!ReadStateFile(path, text)) return doc;
    if (Trim(text).empty()) return doc;
    TJson parsed;
    std::string problem, parseError;
    if (!TryParseJson(text, parsed, parseError)) problem = "JSON okunamadi, " + parseError;
    else if (!parsed.is_object()) problem = "icerik bir JSON nesnesi degil";
    if (problem.empty()) return parsed;
    std::string message = "Fidye yazilimi korumasi dosyasi okunamadi (" + problem + "): " + path;
    if (moveAside) {
        const std::string moved = MoveAsideCorrupt(path);
        message += moved.empty() ? std::string("; dosya kenara alinamadi, dokunulmadi.")
                                 : "; dosya degistirilmeden kenara alindi: " + moved;
    }
    LogError(message);
    throw Exception(message);
}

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
    const std::string dir = ExtractFileDir(path);
    if (!dir.empty() && !ForceDirectories(dir)) throw EInOutError("Klasor olusturulamadi: " + dir);
    TFileLock lock(path, true);
    TJson doc = ReadGuard(path, true);
    TJson& entry = doc[PlanKey(planID)];
    if (!entry.is_object()) entry = TJson::object();
    if (!change(entry)) return;
    WriteDataFileAtomic(path, std::string(kUtf8Bom) + WriteJsonAscii(doc));
}

void SetState(TJson& entry, const std::string& state, const std::string& message) {
    entry["state"] = state;
    entry["changedAt"] = DateTimeToText(Now());
    entry["message"] = message;
}

} // namespace

TRansomGuardState TRansomGuardStore::GetState(const std::string& PlanID) const {
    TRansomGuardState s;
    const TJson doc = ReadGuard(FFilePath, false);
    auto it = doc.find(PlanKey(PlanID));
    if (it == doc.end()) return s;
    s.State = Text(*it, "state");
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
        SetState(entry, "released", Text(entry, "message"));
        released = true;
        return true;
    });
    return released;
}

void TRansomGuardStore::Rearm(const std::string& PlanID) {
    Modify(FFilePath, PlanID, [&](TJson& entry) {
        if (Text(entry, "state") != "released") return false;
        SetState(entry, "", "");
        return true;
    });
}

std::map<std::string, double> TRansomGuardStore::LoadEntropies(const std::string& PlanID) const {
    std::map<std::string, double> out;
    const TJson doc = ReadGuard(FFilePath, false);
    auto it = doc.find(PlanKey(PlanID));
    if (it == doc.end() || !it->is_object()) return out;
    auto e = it->find("entropy");
    if (e == it->end() || !e->is_object()) return out;
    for (auto f = e->begin(); f != e->end(); ++f)
        if (f->is_number()) out[f.key()] = f->get<double>();
    return out;
}

void TRansomGuardStore::SaveEntropies(const std::string& PlanID, const std::map<std::string, double>& Values) {
    if (Values.empty()) return;
    Modify(FFilePath, PlanID, [&](TJson& entry) {
        TJson& e = entry["entropy"];
        if (!e.is_object()) e = TJson::object();
        // One decimal is all the comparison needs and keeps the file small for large folders.
        for (const auto& [rel, value] : Values) e[rel] = std::round(value * 10.0) / 10.0;
        return true;
    });
}
