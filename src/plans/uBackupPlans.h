#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "core/uFormatSettings.h"

// The runner's words for a plan's last run (stored in the plan file as they are).
inline constexpr const char* kPlanStatusSuccess = "Başarılı";
inline constexpr const char* kPlanStatusWarning = "Uyarilarla tamamlandi";  // a success that skipped something
inline constexpr const char* kPlanStatusFailed = "Hatalı";
// A run that succeeded, with or without warnings.
inline bool IsSuccessfulRunStatus(const std::string& Status) {
    return Status == kPlanStatusSuccess || Status == kPlanStatusWarning;
}

// What an operator sets: everything an edit of the plan changes. The stored file keeps these
// beside the results below under flat keys.
struct TPlanDefinition {
    std::string ID;
    std::string Name;
    std::string Description;
    bool Enabled = false;
    std::string BackupType;
    std::string DatabaseName;
    std::string SourceFolder;
    std::string TempDirectory;
    std::string DriveSubFolder;
    bool AutoRun = false;
    std::string ScheduleType;
    std::string ScheduleTime;
    std::string WeeklyDays;
    int IntervalMinutes = 0;
    bool RunOnServiceStart = false;
    bool UseCompression = false;
    bool UseRarEncryption = false;
    std::string RarPassword;
    std::string ReportEmailAddresses;
    bool DeleteLocalAfterUpload = false;
    int LocalBackupRetentionDays = 0;
    int UploadRetryCount = 0;
    bool CleanupFailedFiles = false;
    int FailedFileRetentionHours = 0;
    bool EnableDifferential = false;
    int FullBackupIntervalMinutes = 0;
    // Added after the fields above; written after them, and a file without them loads with
    // these defaults.
    int VerifyIntervalDays = 7;        // days between scheduled restore drills, 0 = never
    bool VerifyFullRestore = false;    // SQL Server: restore the chain into a temporary database
    int RansomGuardPercent = 30;       // folder plans: share of Drive files a run may overwrite, 0 = off
    // Folder plans: every file is read again at least this often, whatever the hash cache says
    // (0: only when asked for).
    int RehashIntervalDays = 30;

    // Not stored as such: what loading could not read.
    // LoadError: the plan object could not be read (a field of the wrong JSON type); the plan is
    // unusable and UnreadableJson keeps its stored object, which a save writes back unchanged.
    std::string LoadError;
    std::string UnreadableJson;
    // The stored "RarPasswordProtected" that could not be decrypted; RarPassword is then empty,
    // the plan refuses to run with RAR encryption, and a save keeps this value until a new
    // password is entered.
    std::string UnreadableRarPassword;

    bool operator==(const TPlanDefinition&) const = default;
};

// The last backup run, written only by the plan runner (keys LastRunAt, LastStatus, LastMessage,
// LastBackupFile, LastFullBackupAt).
struct TPlanLastRun {
    TDateTime At = 0;
    std::string Status;                // kPlanStatusSuccess, kPlanStatusWarning or kPlanStatusFailed
    std::string Message;
    std::string BackupFile;
    TDateTime FullBackupAt = 0;        // end of the last run that made a full SQL Server backup

    bool operator==(const TPlanLastRun&) const = default;
};

// The last restore drill, written only by the drill runner (keys LastVerifiedAt,
// LastVerifyStatus, LastVerifyMessage).
struct TPlanLastVerify {
    TDateTime At = 0;                  // end of the last restore drill (0 = never)
    std::string Status;                // "Dogrulandi" / "Hatali"
    std::string Message;

    bool operator==(const TPlanLastVerify&) const = default;
};

struct TBackupPlan : TPlanDefinition {
    TPlanLastRun LastRun;
    TPlanLastVerify LastVerify;

    bool operator==(const TBackupPlan&) const = default;
};

// The one rule for writing an edit over the stored plan: the edit's definition, the stored
// plan's run and drill results (a run or a drill may have ended while the editor was open).
TBackupPlan ApplyPlanEdit(const TBackupPlan& Stored, const TBackupPlan& Edited);

using TBackupPlanArray = std::vector<TBackupPlan>;

// Loads and saves every plan as one protected file "backupplans.json" in the data folder.
// Holds no plan data between calls. Writes replace the file atomically and take the advisory
// lock "backupplans.json.lock", because the scheduler service writes the same file.
// Loading never takes a file it cannot use for "no plans": a file that cannot be read, or is
// sealed under a key this account does not hold, throws and stays as it is; a file that cannot
// be parsed or decrypted is moved aside as "backupplans.json.corrupt-<time>" and the load throws
// saying so (with the parser's line and column). One plan that cannot be read is kept, marked
// with LoadError; the others load.
class TBackupPlanStore {
public:
    explicit TBackupPlanStore(const std::string& configDir);
    // The regional settings are the last fallback for reading dates (default: process locale).
    TBackupPlanStore(const std::string& configDir, const TFormatSettings& regional);

    // "No such file" is an empty list; a file that cannot be read, opened or parsed throws
    // (an unparsable one is first moved aside), so no caller acts on a guess.
    TBackupPlanArray LoadPlans();
    void SavePlans(const TBackupPlanArray& plans);
    // Reload, change, save under one hold of the file lock, so that no other writer can slip
    // in between. Nothing is saved when the reload or the change throws.
    void UpdatePlans(const std::function<void(TBackupPlanArray&)>& change);
    // A finished run's (drill's) results written into the plan as it is stored now, under the
    // file lock: its definition and the other results stay as they are in the file. Stored gets
    // the plan after the write; false, nothing written, when the plan is no longer there.
    bool RecordRunResult(const std::string& PlanID, const TPlanLastRun& Result, TBackupPlan& Stored);
    bool RecordVerifyResult(const std::string& PlanID, const TPlanLastVerify& Result, TBackupPlan& Stored);

    static std::string GeneratePlanID();
    const std::string& FilePath() const { return FFilePath; }

private:
    TBackupPlanArray DoLoad(bool lockHeld);
    void DoSave(const TBackupPlanArray& plans);

    std::string FFilePath;
    TFormatSettings FRegional;
};

std::string NormalizeBackupType(const std::string& value);
bool IsFolderPlan(const TBackupPlan& plan);
bool IsFirebirdPlan(const TBackupPlan& plan);
std::string GetPlanTypeDisplayName(const TBackupPlan& plan);
std::string GetPlanSourceText(const TBackupPlan& plan);
std::string GetPlanDisplayName(const TBackupPlan& plan);
bool IsFirebirdFolderPlan(const TBackupPlan& plan);
std::vector<std::string> GetFirebirdDatabaseFiles(const TBackupPlan& plan);
std::vector<std::string> GetPlanDatabaseNames(const TBackupPlan& plan);
std::string GetPlanFilePrefix(const TBackupPlan& plan);
// Plans are matched by ID without regard to case; nullptr / -1 when absent.
const TBackupPlan* FindPlanByID(const TBackupPlanArray& plans, const std::string& id);
int IndexOfPlanID(const TBackupPlanArray& plans, const std::string& id);
