#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/uDateTime.h"
#include "plans/uBackupPlans.h"

class IRunServices;
class TGoogleDrive;
class TSafeFolder;
struct TDriveFileInfo;

// The answer when the plan runs (a backup, a drill or another restore) in some process.
inline constexpr const char* kRestoreRefusedWhileRunning =
    "Plan su anda baska bir islemde calisiyor (yedekleme, dogrulama ya da geri yukleme); geri yukleme "
    "baslatilmadi. Calisma bitince yeniden deneyin.";

enum class TRestoreConflict { SkipIdentical, Overwrite, KeepBoth };

// What the operator asked for. The command line and the desktop fill the same fields.
struct TRestoreOptions {
    bool HasAt = false;
    TDateTime At = 0;          // each file as its newest Drive revision at or before this (local time)
    std::string SubPath;       // folder plans: one subfolder of the plan's Drive target ("a/b")
    std::string To;            // folder plans: destination folder ("" = "<SourceFolder>_geri_<stamp>")
    std::string AsName;        // SQL Server: the new database name
    std::string Database;      // SQL Server: the database of a multi-database plan
    TRestoreConflict Conflict = TRestoreConflict::SkipIdentical;
    bool Replace = false;
    bool DryRun = false;
};

// One file's decision, handed to the caller as it is taken (memory stays flat in the number of files).
struct TRestoreItem {
    enum class TAction { Write, Overwrite, KeepBoth, SkipIdentical, LeftOut, Refused, Failed };
    TAction Action = TAction::Write;
    std::string RelativePath;  // as on Drive, '/' between folder names
    std::string LocalPath;     // where it goes (or went)
    std::string Reason;        // why, in Turkish
    std::int64_t Size = 0;
    bool Escaped = false;      // the local name differs from Drive's (a '/' or NUL escaped)
};

struct TRestoreCounts {
    int Written = 0, Overwritten = 0, KeptBoth = 0, Identical = 0, LeftOut = 0, Refused = 0, Failed = 0, Escaped = 0;
    std::int64_t Bytes = 0;
};

struct TRestoreResult {
    bool Ok = false;
    bool Stopped = false;      // a stop request ended it; Message says "yarida kaldi"
    bool Started = false;      // it began (a refusal at the start, such as a plan that runs, did not)
    std::string Target;        // the destination folder (or database)
    std::string Message;
    TRestoreCounts Counts;
};

// Progress of a restore: files and bytes done of the totals.
struct TRestoreProgress {
    int FilesDone = 0, FilesTotal = 0;
    std::int64_t BytesDone = 0, BytesTotal = 0;
};

// Restore of a plan from Drive, what the command line and the desktop call. Folder plans: the
// tree below the plan's Drive target (or one subfolder) recreated below a destination folder,
// walked one Drive folder at a time; every file is written as "<name>.part" below the opened
// folder and renamed when complete and MD5-checked, with Drive's modification time. Stages are
// written to the plan's activity record ("Geri Yukleme ..."); a stop request ends it between
// two files or two pieces of one file. A restore (not a preview) holds the plan's run lock
// (TPlanRunLock): while the plan runs elsewhere it is refused (kRestoreRefusedWhileRunning).
class TRestore {
public:
    explicit TRestore(IRunServices& Engine);

    void SetOnItem(std::function<void(const TRestoreItem&)> Value) { FOnItem = std::move(Value); }
    void SetOnProgress(std::function<void(const TRestoreProgress&)> Value) { FOnProgress = std::move(Value); }

    bool Run(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result);

    // ---- rules, without Drive ----
    // "yyyy-mm-dd hh:nn" (seconds optional) as local time; false when unreadable.
    static bool ParseAt(const std::string& Text, TDateTime& At);
    // A Drive name as a local name: "" (refused) for "", ".", ".." and names starting with '/';
    // other '/' and NUL bytes escaped as %2F / %00 (and '%' as %25 in such a name, so the change
    // can be undone); everything else POSIX can store (TAB included) kept. Escaped says whether
    // the name changed.
    static std::string LocalName(const std::string& DriveName, bool& Escaped);
    // "<stem>_geri_<yyyymmdd-hhnnss><ext>" (the last extension kept; a leading dot is no extension).
    static std::string KeepBothName(const std::string& Name, TDateTime Stamp);
    // "<SourceFolder>_geri_<yyyymmdd-hhnnss>" beside the source.
    static std::string DefaultTarget(const std::string& SourceFolder, TDateTime Stamp);
    static bool ParseConflict(const std::string& Text, TRestoreConflict& Conflict);
    static const char* ActionText(TRestoreItem::TAction Action);

private:
    struct TWalk;
    void RestoreFolderPlan(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result);
    // The newest .fbk at or before --at, downloaded and MD5-checked into a private folder, restored
    // by the shipped script's restore mode (gbak -c; gbak -rep with --replace) to --to.
    void RestoreFirebirdPlan(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result);
    // The chain (TRestoreChain) of one database downloaded into the plan's backup folder,
    // MD5-checked, restored by the shipped SQL script's restore mode as --as.
    void RestoreSqlPlan(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result);
    // The plan's Drive folder, looked up and never made.
    std::string FindPlanDriveFolder(const TBackupPlan& Plan);
    void CountFolder(const std::string& FolderID, TRestoreProgress& Totals);
    void RestoreFolder(TWalk& Walk, const std::string& FolderID, const std::string& Prefix, TSafeFolder* Local,
                       const std::string& LocalPath);
    void RestoreFile(TWalk& Walk, const TDriveFileInfo& File, const std::string& RelativePath, TSafeFolder* Local,
                     const std::string& LocalPath);
    void Report(TWalk& Walk, const TRestoreItem& Item);

    IRunServices& FEngine;
    TGoogleDrive& FDrive;
    std::function<void(const TRestoreItem&)> FOnItem;
    std::function<void(const TRestoreProgress&)> FOnProgress;
};
