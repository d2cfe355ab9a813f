#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "plans/uBackupPlans.h"

class IRunServices;
struct TDriveFileInfo;

// Outcome of one restore drill.
struct TRestoreDrillResult {
    bool Success = false;
    std::string File;          // the Drive file(s) drilled, "; "-joined
    std::int64_t Size = 0;     // their bytes together
    std::string Checked;       // what was checked, for people and for the audit record
    std::string Message;       // "Dogrulandi: <file>, <size>, <checked>" or the failure
    TDateTime StartedAt = 0;
    TDateTime FinishedAt = 0;
};

// The restore drill of one plan: the newest backup on Drive is brought back down and shown to
// restore, not only to have arrived. Firebird: downloaded into the private temporary folder,
// MD5 compared with Drive's, restored by the shipped script into a temporary database on the
// configured server, a metadata query answered, the database dropped. SQL Server: the newest
// chain verified by the shipped script (and restored with CHECKDB when the plan asks). Folder
// plans: a sample of the mirror compared with the local files. Every step is written to
// the plan's activity record; the last stage ("Dogrulama Tamamlandi" / "Dogrulama Hata")
// closes it. Inner steps throw Exception with a Turkish message; Run catches them.
class TRestoreDrill {
public:
    explicit TRestoreDrill(IRunServices& Engine);

    bool Run(const TBackupPlan& Plan, TRestoreDrillResult& Result);

    // The download folders (0700) of drills whose process is gone, e.g. killed mid-way, below the
    // private temporary folder; returns how many went.
    static int RemoveLeftOverDownloads(const std::string& PrivateTempDir);

    // "<stem>_QMVERIFY_<yyyymmddhhnnss>.fdb" in the folder of the database (a server path; both
    // separators count): the server can write there, and the name cannot be a live database's.
    static std::string TemporaryFirebirdDatabasePath(const std::string& DatabasePath, TDateTime At);
    // "12.345 bayt"-style size text without regional settings: bytes with a dot every three digits.
    static std::string SizeText(std::int64_t Bytes);
    static constexpr int kFolderSample = 20;
    // How many of Count files a folder drill samples: kFolderSample, at least 1 %, at most all.
    static int FolderSampleSize(int Count);
    // "<database>_QMVERIFY_<yyyymmddhhnnss>".
    static std::string TemporarySqlDatabaseName(const std::string& Database, TDateTime At);

private:
    // The plan's backups on Drive, newest first, only those that are the plan's own.
    std::vector<TDriveFileInfo> PlanBackups(const TBackupPlan& Plan);
    // The newest of Files whose owning prefix (among the plan's) is Prefix; null when none.
    static const TDriveFileInfo* NewestOf(const TBackupPlan& Plan, const std::vector<TDriveFileInfo>& Files,
                                          const std::string& Prefix, const std::vector<std::string>& StorePrefixes);
    // Downloads into Folder and checks the MD5 against Drive's; returns the local path.
    std::string DownloadChecked(const TBackupPlan& Plan, const TDriveFileInfo& File, const std::string& Folder);
    void DrillFirebird(const TBackupPlan& Plan, const std::string& Folder, TRestoreDrillResult& Result,
                       std::vector<std::string>& Checks);
    // The newest chain (full, or full + newest differential) of every database, placed in the
    // plan's backup folder for the server and checked by the shipped SQL script's verify mode.
    void DrillSql(const TBackupPlan& Plan, const std::string& Folder, TRestoreDrillResult& Result,
                  std::vector<std::string>& Checks);
    // A random sample of the mirrored files (kFolderSample, at least 1 %) downloaded and
    // compared byte for byte with the local files; a file changed locally since its upload is
    // reported as such, not as a failure.
    void DrillFolder(const TBackupPlan& Plan, const std::string& Folder, TRestoreDrillResult& Result,
                     std::vector<std::string>& Checks);
    // rar t on the archive, then its backup extracted into Dest; returns the extracted file.
    std::string TestAndExtractRar(const TBackupPlan& Plan, const std::string& Archive, const std::string& Dest);

    IRunServices& FEngine;
};
