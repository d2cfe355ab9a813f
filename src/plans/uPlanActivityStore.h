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
    std::string CurrentState; // "running", "success", "failed"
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

// "planactivity.json" in the data folder, looked up on every call.
std::string GetPlanActivityPath();

// Every snapshot in file order; empty when there is no usable file. A file that cannot be
// decrypted is moved aside as "<file>.corrupt". Throws when an element is not an object.
// A running snapshot whose process has ended (killed, power lost) reads as failed with
// kAbandonedRunMessage.
TPlanActivitySnapshotArray LoadPlanActivities();
bool TryGetPlanActivity(const std::string& planID, TPlanActivitySnapshot& snapshot);

// The run operations: each one is a load-modify-save under the in-process lock and the
// advisory file lock, so neither another thread nor the service process can interleave.
void BeginPlanActivity(const TBackupPlan& plan);
// The closing stages of a download ("Download Tamamlandi", "Download Hata") leave the record not
// running, with the state "success" or "failed"; every other stage marks it running.
void UpdatePlanActivity(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                        bool uploadCompleted, const std::string& activeFile);
void FinishPlanActivity(const TBackupPlan& plan, bool success, const std::string& message, bool uploadCompleted,
                        const std::string& backupFile);

// Lower-level pieces (also used by tests).
void SavePlanActivities(const TPlanActivitySnapshotArray& snapshots);
void StorePlanActivity(const TPlanActivitySnapshot& snapshot);
void AddPlanActivityEvent(TPlanActivitySnapshot& snapshot, const std::string& title, const std::string& details);

// One snapshot as the stored JSON object (keys in file order).
TJson PlanActivitySnapshotToJson(const TPlanActivitySnapshot& snapshot);
