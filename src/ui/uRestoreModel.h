#pragma once
// What the restore dialog offers and asks, without Qt: the points in time a plan's Drive files
// give, the options the dialog's controls make, and the texts of its progress and its list.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/uFormatSettings.h"
#include "drive/uGoogleDrive.h"
#include "engine/uRestore.h"
#include "plans/uBackupPlans.h"

// The first entry of the point-in-time list: folder plans come back as they are now, database
// plans from their newest backup.
inline constexpr const char* kRestorePointCurrent = "simdiki hali";
inline constexpr const char* kRestorePointNewest = "en yeni yedek";

// The entries of the point-in-time list: the first one without a time, then every second at
// which Drive holds a backup of the plan (a folder plan: any file's modification), newest first,
// as "dd.mm.yyyy hh:nn:ss" like every window's dates, at most MaxPoints of them. Database plans count only their backups
// (.fbk for Firebird).
std::vector<std::string> RestorePoints(const TBackupPlan& Plan, const std::vector<TDriveFileInfo>& Files,
                                       size_t MaxPoints = 300);
// A typed or listed point in time: "dd.mm.yyyy hh:nn[:ss]" as the windows show dates, or the
// command line's "yyyy-mm-dd hh:nn[:ss]"; "hh:nn" names the whole minute (TRestore::ParseAt).
bool ParseRestorePoint(const std::string& Text, TDateTime& At);
inline constexpr const char* kRestorePointFormatError =
    "Zaman \"gg.aa.yyyy ss:dd\" biciminde olmali (ornek 01.03.2024 14:30) ya da listeden secilmeli.";

// The folders of a folder plan's Drive tree ("a", "a/b", ...) from its recursive listing, sorted.
std::vector<std::string> RestoreSubFolders(const std::vector<TDriveFileInfo>& Files);

// Where a file dialog about this plan starts: a folder plan's source, a Firebird plan's database
// folder (or the folder of its database file), else BackupDir (the SQL Server backups' folder); "" when none.
std::string PlanStartFolder(const TBackupPlan& Plan, const std::string& BackupDir);

enum class TRestoreWhat { WholePlan, SubFolder, Database };
enum class TRestoreWhere { NewFolder, Original, OtherFolder, NewDatabase };

// The dialog's controls as they stand.
struct TRestoreChoices {
    std::string Point;        // the point-in-time text: a list entry or a typed time
    TRestoreWhat What = TRestoreWhat::WholePlan;
    std::string SubFolder;
    std::string Database;     // a database of a SQL Server plan
    TRestoreWhere Where = TRestoreWhere::NewFolder;
    std::string Folder;       // another folder (folder plans) or the database path (Firebird)
    std::string NewDatabase;  // SQL Server: the new database name ("" = the engine's default)
    TRestoreConflict Conflict = TRestoreConflict::SkipIdentical;
    bool Replace = false;
};

// The options for TRestore; false with a Turkish message when the choices do not make one.
bool BuildRestoreOptions(const TBackupPlan& Plan, const TRestoreChoices& Choices, bool DryRun,
                         TRestoreOptions& Options, std::string& Error);

// "12 / 40 dosya, 3,2 MB / 10,0 MB - 1,1 MB/sn - kalan 00:07"; the speed and the time left once
// a second has gone and bytes have come.
std::string RestoreProgressText(const TRestoreProgress& Progress, double Seconds, const TFormatSettings& Fs);
// 0..1000 by bytes, by files when the sizes are unknown.
int RestoreProgressPosition(const TRestoreProgress& Progress);

struct TRestoreItemRow {
    std::string Path;    // the Drive path, control characters escaped
    std::string Action;  // TRestore::ActionText
    std::string Size;
    std::string Detail;  // where it goes, and why
    bool operator==(const TRestoreItemRow&) const = default;
};
TRestoreItemRow RestoreItemRow(const TRestoreItem& Item, const TFormatSettings& Fs);

// ---- the rows of a restore as it runs ----

enum class TRestoreRowState { Waiting, Writing, Done, Skipped, Failed };
// "bekliyor", "yaziliyor", "tamam", "atlandi", "hata".
const char* RestoreRowStateText(TRestoreRowState State);
// A reported file's state: written, replaced or kept beside -> tamam; identical or left out ->
// atlandi; refused or failed -> hata.
TRestoreRowState RestoreRowStateOf(TRestoreItem::TAction Action);

// The list's rows during a restore. The preview's rows (their Drive paths in walk order) wait;
// each file the restore reports finishes its row, or adds one the preview did not have. The
// restore reports a file once it is done and walks in the preview's order, so the first row
// still waiting is the one being written.
class TRestoreRowTracker {
public:
    void Start(const std::vector<std::string>& PreviewPaths);
    // The row of a reported file (a new row at the end when the preview had none for it).
    int Finish(const TRestoreItem& Item);
    // The row being written: the first one waiting, -1 when none is.
    int Writing();
    TRestoreRowState State(int Row) const;
    int Rows() const { return static_cast<int>(FStates.size()); }
    // "12 tamam, 3 atlandi, 1 hata, 4 bekliyor": the states that have rows, in that order.
    std::string Summary() const;

private:
    std::vector<TRestoreRowState> FStates;
    std::map<std::string, std::deque<int>> FWaiting; // a path's rows still waiting
    size_t FFirstWaiting = 0;
};
