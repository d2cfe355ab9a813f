/*
 * Keeps one snapshot per plan in a single sealed JSON array file, always changed by loading,
 * changing and saving the whole file. DoLoad opens the file, plain or sealed, and parses each
 * element through SnapshotFromJson. While holding the file lock it also moves a damaged file aside
 * or seals a plain one. DoSave turns the snapshots back into JSON and writes them sealed and
 * atomically. ModifyPlanActivity joins load and save under the in-process mutex and the file lock,
 * and the Begin, Update and Finish operations each pass it a change for one plan. Every load runs
 * MarkAbandonedRuns.
 */
#include "plans/uPlanActivityStore.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uFormatSettings.h"
#include "core/uLogger.h"
#include "core/uSecureString.h"
#include "core/uText.h"
#include "platform/uPlatform.h"

namespace {

// Held by ModifyPlanActivity around the file lock, so threads of this process run their load,
// change and save one after another.
std::mutex gActivityMutex;

// Blank text reads as 0. Otherwise the stored text form is tried first, then the locale's date
// format, and text that neither accepts also reads as 0 instead of failing the load.
TDateTime ReadDate(const TJson& value) {
    const std::string text = JsonValueText(value);
    if (Trim(text).empty()) return 0;
    TDateTime dt = 0;
    if (TryParseDateText(text, dt)) return dt;
    if (TryStrToDateTime(text, TFormatSettings::FromLocale(), dt)) return dt;
    return 0;
}

// True only when the value's text is true in any letter case; everything else reads as false.
bool ReadBool(const TJson& value) { return SameText(JsonValueText(value), "true"); }

TJson EventToJson(const TPlanActivityEvent& e) {
    TJson o = TJson::object();
    o["Timestamp"] = DateTimeToText(e.Timestamp);
    o["Title"] = e.Title;
    o["Details"] = e.Details;
    return o;
}

// Absent keys keep the defaults (time 0, empty texts); a non-object element throws, which DoLoad
// treats as a damaged file.
TPlanActivityEvent EventFromJson(const TJson& o) {
    if (!o.is_object()) throw Exception("Aktivite kaydi gecersiz: olay bir nesne degil.");
    TPlanActivityEvent e;
    if (auto it = o.find("Timestamp"); it != o.end()) e.Timestamp = ReadDate(*it);
    if (auto it = o.find("Title"); it != o.end()) e.Title = JsonValueText(*it);
    if (auto it = o.find("Details"); it != o.end()) e.Details = JsonValueText(*it);
    return e;
}

TPlanActivitySnapshot SnapshotFromJson(const TJson& o) {
    if (!o.is_object()) throw Exception("Aktivite kaydi gecersiz: oge bir nesne degil.");
    TPlanActivitySnapshot s;
    auto str = [&](const char* key, std::string& field) {
        if (auto it = o.find(key); it != o.end()) field = JsonValueText(*it);
    };
    auto date = [&](const char* key, TDateTime& field) {
        if (auto it = o.find(key); it != o.end()) field = ReadDate(*it);
    };
    auto flag = [&](const char* key, bool& field) {
        if (auto it = o.find(key); it != o.end()) field = ReadBool(*it);
    };
    str("PlanID", s.PlanID);
    str("PlanName", s.PlanName);
    str("DatabaseName", s.DatabaseName);
    flag("IsRunning", s.IsRunning);
    str("CurrentStage", s.CurrentStage);
    str("CurrentState", s.CurrentState);
    date("LastStartedAt", s.LastStartedAt);
    date("LastUpdatedAt", s.LastUpdatedAt);
    date("LastCompletedAt", s.LastCompletedAt);
    date("LastSuccessAt", s.LastSuccessAt);
    str("LastMessage", s.LastMessage);
    str("ActiveFile", s.ActiveFile);
    str("LastBackupFile", s.LastBackupFile);
    flag("UploadCompleted", s.UploadCompleted);
    // A RecentEvents value that is not an array is skipped, leaving no events; one bad event
    // element throws for the whole snapshot.
    if (auto it = o.find("RecentEvents"); it != o.end() && it->is_array())
        for (const auto& e : *it) s.RecentEvents.push_back(EventFromJson(e));
    if (auto it = o.find("ProcessID"); it != o.end()) {
        // A process id that is not a number, is 0 or less, or does not fit an int is ignored, so
        // ProcessID stays 0 and MarkAbandonedRuns skips the snapshot.
        long long pid = 0;
        if (TryStrToInt64(JsonValueText(*it), pid) && pid > 0 && pid <= INT_MAX) s.ProcessID = static_cast<int>(pid);
    }
    str("BootID", s.BootID);
    return s;
}

// A run whose process is gone (another boot, or no such process now) will never be closed by
// it: show it as what it is, a run that broke off.
void MarkAbandonedRuns(TPlanActivitySnapshotArray& snapshots) {
    const std::string boot = GetBootID();
    for (auto& s : snapshots) {
        // Snapshots with no recorded process, as written by older writers, are never marked, even
        // while IsRunning.
        if (!s.IsRunning || s.ProcessID <= 0) continue;
        // Another boot counts only when both boot ids are known and differ; in that case the
        // process id is not checked at all.
        const bool otherBoot = !s.BootID.empty() && !boot.empty() && s.BootID != boot;
        if (!otherBoot && IsProcessAlive(s.ProcessID)) continue;
        s.IsRunning = false;
        s.CurrentStage = "Hata";
        s.CurrentState = "failed";
        s.LastMessage = kAbandonedRunMessage;
        s.ProcessID = 0;
        s.BootID.clear();
        TPlanActivityEvent e;
        // The event takes the last update time, not now, so it sits where the run was last heard
        // from.
        e.Timestamp = s.LastUpdatedAt;
        e.Title = "Hata";
        e.Details = kAbandonedRunMessage;
        auto& ev = s.RecentEvents;
        // Keeps the newest kMaxPlanActivityEvents - 1 before appending: with the limit 18 and 25
        // events, the first 8 go, 17 stay and the new one makes 18.
        if (ev.size() >= kMaxPlanActivityEvents) ev.erase(ev.begin(), ev.end() - (kMaxPlanActivityEvents - 1));
        ev.push_back(std::move(e));
    }
}

// Records this process and boot as the runner that later loads check.
void MarkRunningHere(TPlanActivitySnapshot& s) {
    s.ProcessID = static_cast<int>(::getpid());
    s.BootID = GetBootID();
}

void ClearRunner(TPlanActivitySnapshot& s) {
    s.ProcessID = 0;
    s.BootID.clear();
}

void WriteProtected(const std::string& path, const std::string& plain) {
    WriteDataFileAtomic(path, std::string(kUtf8Bom) + ProtectSecret(plain));
}

// lockHeld: the caller holds the advisory file lock. Repairs (protecting an old plain file,
// moving a damaged one aside) are only done under that lock, so a reader never overwrites what
// a writer in another process has just stored.
// The record is never a gate: a file that cannot be understood is moved aside (kept, under a
// time-stamped name) and the store starts afresh. A file that cannot be read, or is sealed
// under a key this account does not hold, throws and is left alone.
TPlanActivitySnapshotArray DoLoad(const std::string& path, bool lockHeld) {
    std::string text;
    if (!ReadStateFile(path, text)) return {};
    if (Trim(text).empty()) return {};

    // Text without the sealed prefix is taken as plain JSON; such a file is read as is and sealed
    // below once the lock is held.
    const bool plainFile = !StartsWith(text, "dpapi:");
    std::string plain;
    TSecretFailure failure = TSecretFailure::None;
    const bool opened = plainFile ? (plain = text, true) : TryUnprotectSecretEx(text, plain, failure);
    // A missing key throws before any repair and leaves the file exactly as it is; every other
    // unsealing failure counts as a damaged file below.
    if (!opened && failure == TSecretFailure::KeyNotAvailable)
        throw Exception("Aktivite dosyasi acilamadi: " + path + " (" + SecretFailureText(failure) +
                        "). Dosyaya dokunulmadi; bu hesap makine anahtarini okuyabilmeli (quillmark grubu).");

    std::string problem;
    TPlanActivitySnapshotArray result;
    if (!opened) {
        problem = "sifreli icerik cozulemedi: " + SecretFailureText(failure);
    } else {
        TJson doc;
        std::string parseError;
        if (!TryParseJson(plain, doc, parseError)) {
            problem = "JSON okunamadi, " + parseError;
        } else if (!doc.is_array()) {
            problem = "JSON bir dizi degil";
        } else {
            // One failing element makes the whole file damaged; the partly filled result is
            // cleared so nothing half-read is returned.
            try {
                result.reserve(doc.size());
                for (const auto& el : doc) result.push_back(SnapshotFromJson(el));
            } catch (const std::exception& e) {
                problem = e.what();
                result.clear();
            }
        }
    }

    if (!problem.empty() || plainFile) {
        // Repairs need the lock: the lock is taken and the load starts again from the file, which
        // another process may have rewritten meanwhile. The nested call has lockHeld true, so it
        // never comes back here.
        if (!lockHeld) {
            TFileLock lock(path, true);
            return DoLoad(path, true);
        }
        if (!problem.empty()) {
            // An empty name means the file could not be moved; the load then throws and the file
            // stays in place.
            const std::string moved = MoveAsideCorrupt(path);
            if (moved.empty())
                throw Exception("Aktivite dosyasi okunamadi (" + problem + "): " + path +
                                "; dosya kenara alinamadi, dokunulmadi.");
            LogWarn("Aktivite dosyasi okunamadi (" + problem + "): " + path +
                    "; dosya degistirilmeden kenara alindi: " + moved + ". Kayit bos baslar.");
            return {};
        }
        // A reader without write access still gets the content; the next writer protects it.
        try {
            WriteProtected(path, text);
        } catch (const std::exception&) {
        }
    }
    return result;
}

void DoSave(const std::string& path, const TPlanActivitySnapshotArray& snapshots) {
    // Writes the whole array, in the order given; the folder is created first and its result is
    // not checked.
    TJson arr = TJson::array();
    for (const auto& s : snapshots) arr.push_back(PlanActivitySnapshotToJson(s));
    const std::string dir = ExtractFileDir(path);
    if (!dir.empty()) ForceDirectories(dir);
    WriteProtected(path, WriteJsonAscii(arr));
}

// Load, change one plan's snapshot, save: all under both locks.
void ModifyPlanActivity(const std::string& path, const std::string& planID,
                        const std::function<void(TPlanActivitySnapshot&)>& change) {
    // The mutex is taken before the file lock, and DoLoad runs with lockHeld true, so its repairs
    // happen under this same lock.
    std::lock_guard<std::mutex> guard(gActivityMutex);
    TFileLock lock(path, true);
    TPlanActivitySnapshotArray all = DoLoad(path, true);
    // Marked before the change and saved with it, so any run operation also writes stale running
    // records back as failed.
    MarkAbandonedRuns(all);
    // Plan ids match regardless of letter case; only the first match changes, and a plan with no
    // snapshot gets a default one appended.
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return SameText(s.PlanID, planID); });
    TPlanActivitySnapshot snapshot = it != all.end() ? *it : TPlanActivitySnapshot{};
    change(snapshot);
    if (it != all.end())
        *it = snapshot;
    else
        all.push_back(snapshot);
    DoSave(path, all);
}

// Refreshed on every run operation, so a renamed plan shows its new name.
void Preamble(TPlanActivitySnapshot& s, const TBackupPlan& plan) {
    s.PlanID = plan.ID;
    s.PlanName = plan.Name;
    s.DatabaseName = GetPlanSourceText(plan);
}

} // namespace

TPlanActivityStore::TPlanActivityStore(const std::string& ConfigDir)
    : FFilePath(PathJoin(ConfigDir, "planactivity.json")) {}

// Written only while ProcessID > 0, so a closed run carries neither ProcessID nor BootID.
TJson PlanActivitySnapshotToJson(const TPlanActivitySnapshot& s) {
    TJson o = TJson::object();
    o["PlanID"] = s.PlanID;
    o["PlanName"] = s.PlanName;
    o["DatabaseName"] = s.DatabaseName;
    o["IsRunning"] = s.IsRunning;
    o["CurrentStage"] = s.CurrentStage;
    o["CurrentState"] = s.CurrentState;
    o["LastStartedAt"] = DateTimeToText(s.LastStartedAt);
    o["LastUpdatedAt"] = DateTimeToText(s.LastUpdatedAt);
    o["LastCompletedAt"] = DateTimeToText(s.LastCompletedAt);
    o["LastSuccessAt"] = DateTimeToText(s.LastSuccessAt);
    o["LastMessage"] = s.LastMessage;
    o["ActiveFile"] = s.ActiveFile;
    o["LastBackupFile"] = s.LastBackupFile;
    o["UploadCompleted"] = s.UploadCompleted;
    TJson events = TJson::array();
    for (const auto& e : s.RecentEvents) events.push_back(EventToJson(e));
    o["RecentEvents"] = std::move(events);
    if (s.ProcessID > 0) {
        o["ProcessID"] = s.ProcessID;
        o["BootID"] = s.BootID;
    }
    return o;
}

// No lock is taken unless DoLoad needs a repair; the abandoned marking changes only the returned
// copy, not the file.
TPlanActivitySnapshotArray TPlanActivityStore::LoadPlanActivities() const {
    TPlanActivitySnapshotArray all = DoLoad(FFilePath, false);
    MarkAbandonedRuns(all);
    return all;
}

// Reset first, so a miss leaves a default snapshot; each call loads the whole file.
bool TPlanActivityStore::TryGetPlanActivity(const std::string& planID, TPlanActivitySnapshot& snapshot) const {
    snapshot = TPlanActivitySnapshot{};
    for (const auto& s : LoadPlanActivities()) {
        if (SameText(s.PlanID, planID)) {
            snapshot = s;
            return true;
        }
    }
    return false;
}

// Replaces the whole file with exactly these snapshots, taking neither lock.
void TPlanActivityStore::SavePlanActivities(const TPlanActivitySnapshotArray& snapshots) {
    DoSave(FFilePath, snapshots);
}

void TPlanActivityStore::StorePlanActivity(const TPlanActivitySnapshot& snapshot) {
    ModifyPlanActivity(FFilePath, snapshot.PlanID, [&](TPlanActivitySnapshot& s) { s = snapshot; });
}

void AddPlanActivityEvent(TPlanActivitySnapshot& snapshot, const std::string& title, const std::string& details) {
    TPlanActivityEvent e;
    e.Timestamp = Now();
    e.Title = title;
    e.Details = details;
    // A file from elsewhere may hold more than the limit; trim it down in one go.
    auto& ev = snapshot.RecentEvents;
    if (ev.size() >= kMaxPlanActivityEvents) ev.erase(ev.begin(), ev.end() - (kMaxPlanActivityEvents - 1));
    ev.push_back(std::move(e));
}

void TPlanActivityStore::BeginPlanActivity(const TBackupPlan& plan) {
    ModifyPlanActivity(FFilePath, plan.ID, [&](TPlanActivitySnapshot& s) {
        Preamble(s, plan);
        const TDateTime now = Now();
        s.IsRunning = true;
        s.CurrentStage = "Hazirlaniyor";
        s.CurrentState = "running";
        s.LastStartedAt = now;
        s.LastUpdatedAt = now;
        s.LastMessage = "Plan calistirildi.";
        s.ActiveFile.clear();
        s.UploadCompleted = false;
        // Records the runner so a later load can tell whether this process still runs the plan.
        MarkRunningHere(s);
        AddPlanActivityEvent(s, "Plan Basladi", "Plan calistirildi.");
    });
}

void TPlanActivityStore::UpdatePlanActivity(const TBackupPlan& plan, const std::string& stage,
                                            const std::string& message, bool uploadCompleted,
                                            const std::string& activeFile) {
    ModifyPlanActivity(FFilePath, plan.ID, [&](TPlanActivitySnapshot& s) {
        Preamble(s, plan);
        const TDateTime now = Now();
        s.CurrentStage = stage;
        // Matched exactly, letter case included; any other spelling counts as a running stage.
        if (stage == "Download Tamamlandi" || stage == "Download Hata" || stage == "Dogrulama Tamamlandi" ||
            stage == "Dogrulama Hata") {
            // A download or a restore drill has no runner to close its record: its last stage does.
            s.IsRunning = false;
            s.CurrentState = (stage == "Download Tamamlandi" || stage == "Dogrulama Tamamlandi") ? "success" : "failed";
            ClearRunner(s);
        } else {
            s.IsRunning = true;
            s.CurrentState = "running";
            MarkRunningHere(s);
        }
        // An update that arrives without a Begin still gets a start time.
        if (s.LastStartedAt == 0) s.LastStartedAt = now;
        s.LastUpdatedAt = now;
        s.LastMessage = message;
        s.ActiveFile = activeFile;
        // Only turns on here: once true, a later false keeps it true until Begin or Finish resets
        // it.
        s.UploadCompleted = uploadCompleted || s.UploadCompleted;
        // The event detail falls back to the active file when there is no message.
        AddPlanActivityEvent(s, stage, message.empty() ? activeFile : message);
    });
}

void TPlanActivityStore::FinishPlanActivity(const TBackupPlan& plan, bool success, const std::string& message,
                                            bool uploadCompleted, const std::string& backupFile, bool warning) {
    ModifyPlanActivity(FFilePath, plan.ID, [&](TPlanActivitySnapshot& s) {
        Preamble(s, plan);
        const TDateTime now = Now();
        s.IsRunning = false;
        // Without success it is Hata and failed whatever warning says; success with warning gives
        // the warning stage and state; success alone gives Tamamlandi and success.
        s.CurrentStage = !success ? "Hata" : warning ? "Uyarilarla Tamamlandi" : "Tamamlandi";
        s.CurrentState = !success ? "failed" : warning ? "warning" : "success";
        if (s.LastStartedAt == 0) s.LastStartedAt = now;
        s.LastUpdatedAt = now;
        s.LastCompletedAt = now;
        // LastSuccessAt moves on every success, warnings included, while LastCompletedAt moves on
        // every finish.
        if (success) s.LastSuccessAt = now;
        s.LastMessage = message;
        s.ActiveFile = backupFile;
        s.LastBackupFile = backupFile;
        // Replaced outright, unlike UpdatePlanActivity, which keeps an earlier true.
        s.UploadCompleted = uploadCompleted;
        ClearRunner(s);
        AddPlanActivityEvent(s, s.CurrentStage, message);
    });
}
