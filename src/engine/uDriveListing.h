#pragma once
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "plans/uBackupPlans.h"

class IRunServices;

// What the Drive windows and the command line ask besides runs: a plan's backups on Drive (a
// folder plan's whole tree), downloads of them and of revisions. The engine's operations of the
// same names hand over to it.
class TDriveListing {
public:
    // Engine: the Drive client, the plan's Drive target and account folder, the activity record
    // and the download progress (taken at construction).
    explicit TDriveListing(IRunServices& Engine);

    bool ListPlanDriveBackups(const TBackupPlan& Plan, std::vector<TDriveFileInfo>& Files, std::string& ResultMessage);
    bool DownloadPlanBackups(const TBackupPlan& Plan, const std::string& DestDir, std::string& ResultMessage);
    bool DownloadDriveBackupFile(const TDriveFileInfo& FileInfo, const std::string& DestPath,
                                 std::string& ResultMessage);
    bool ListDriveFileRevisions(const std::string& FileID, std::vector<TDriveRevisionInfo>& Revisions,
                                std::string& ResultMessage);
    bool DownloadDriveFileRevision(const std::string& FileID, const std::string& RevisionID,
                                   const std::string& DestPath, std::string& ResultMessage);

    // Listing helpers. RelativePath of the recursive listing uses '/' between folder names.
    void ListDriveFilesRecursive(const std::string& FolderID, const std::string& RelativePrefix,
                                 std::vector<TDriveFileInfo>& Files);
    void CollectPlanBackups(const TBackupPlan& Plan, const std::string& FolderID, std::vector<TDriveFileInfo>& Files);
    // Newest ModifiedTime first, equal times by Name ascending without regard to case.
    static void SortDriveBackups(std::vector<TDriveFileInfo>& Files);
    // Drive names come from outside: a name that is empty, "." or "..", or holds '/' or a control
    // character, could place a download outside the chosen folder and is refused.
    static bool IsSafeLocalFileName(const std::string& FileName);
    // Folder + file name, or name_1.ext, name_2.ext ... when taken (a dangling link counts as
    // taken). Throws Exception with a Turkish message for a name IsSafeLocalFileName refuses.
    static std::string GetUniqueLocalPath(const std::string& Folder, const std::string& FileName);
    // The same for a Drive-relative path ("2024/01/db.bak", '/' between folder names): every part
    // must pass IsSafeLocalFileName (so no "..", no absolute path), the missing folders below
    // Folder are made, and the file gets GetUniqueLocalPath's free name in its folder. Throws
    // Exception with a Turkish message for a refused path or a folder that cannot be made.
    static std::string GetUniqueLocalTargetPath(const std::string& Folder, const std::string& RelativePath);

private:
    IRunServices& FEngine;
    TGoogleDrive& FDrive;
    TUploadProgress FOnDownloadProgress;
};
