#pragma once
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "core/uJson.h"
#include "plans/uBackupPlans.h"

struct TPlanActivityEvent {
    TDateTime Timestamp = 0;
    std::string Title;
    std::string Details;

    bool operator==(const TPlanActivityEvent&) const = default;
};

// Run state of one plan, as the windows and the command line follow it.
struct TPlanActivitySnapshot {
    std::string PlanID;
    std::string PlanName;
    std::string DatabaseName;
    bool IsRunning = false;
    std::string CurrentStage;
    std::string CurrentState; // "running", "success", "warning" (a success that skipped something), "failed"
    TDateTime LastStartedAt = 0;
    TDateTime LastUpdatedAt = 0;
    TDateTime LastCompletedAt = 0;
    TDateTime LastSuccessAt = 0;
    std::string LastMessage;
    std::string ActiveFile;
    std::string LastBackupFile;
    bool UploadCompleted = false;
    std::vector<TPlanActivityEvent> RecentEvents; // oldest first, at most kMaxPlanActivityEvents
    // The process that runs the plan while IsRunning (0 / "" otherwise, and in files of older
    // writers): stored as the extra keys "ProcessID" and "BootID", which older readers ignore.
    int ProcessID = 0;
    std::string BootID;

    bool operator==(const TPlanActivitySnapshot&) const = default;
};

using TPlanActivitySnapshotArray = std::vector<TPlanActivitySnapshot>;

inline constexpr size_t kMaxPlanActivityEvents = 18;
inline constexpr const char* kAbandonedRunMessage = "Calisma yarida kaldi.";

// The run state of every plan: "planactivity.json" in the data folder it is given.
class TPlanActivityStore {
public:
    explicit TPlanActivityStore(const std::string& ConfigDir);
    const std::string& FilePath() const { return FFilePath; }

    // Every snapshot in file order; empty when there is no usable file. A file that cannot be
    // decrypted is moved aside as "<file>.corrupt". Throws when an element is not an object.
    // A running snapshot whose process has ended (killed, power lost) reads as failed with
    // kAbandonedRunMessage.
    TPlanActivitySnapshotArray LoadPlanActivities() const;
    bool TryGetPlanActivity(const std::string& PlanID, TPlanActivitySnapshot& Snapshot) const;

    // The run operations: each one is a load-modify-save under the in-process lock and the
    // advisory file lock, so neither another thread nor the service process can interleave.
    void BeginPlanActivity(const TBackupPlan& Plan);
    // The closing stages of a download ("Download Tamamlandi", "Download Hata") and of a restore
    // drill ("Dogrulama Tamamlandi", "Dogrulama Hata") leave the record not running, with the
    // state "success" or "failed"; every other stage marks it running.
    void UpdatePlanActivity(const TBackupPlan& Plan, const std::string& Stage, const std::string& Message,
                            bool UploadCompleted, const std::string& ActiveFile);
    // Warning: a success that left something out; state "warning", stage "Uyarilarla Tamamlandi"
    // (readers that know only "success" and "failed" show it as neither, never as a failure).
    void FinishPlanActivity(const TBackupPlan& Plan, bool Success, const std::string& Message, bool UploadCompleted,
                            const std::string& BackupFile, bool Warning = false);

    // Lower-level pieces (also used by tests).
    void SavePlanActivities(const TPlanActivitySnapshotArray& Snapshots);
    void StorePlanActivity(const TPlanActivitySnapshot& Snapshot);

private:
    std::string FFilePath;
};

void AddPlanActivityEvent(TPlanActivitySnapshot& Snapshot, const std::string& Title, const std::string& Details);

// One snapshot as the stored JSON object (keys in file order).
TJson PlanActivitySnapshotToJson(const TPlanActivitySnapshot& snapshot);
