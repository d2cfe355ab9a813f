// The engine's Drive listing and download operations; the work is TDriveListing's.
#include "engine/uCloudBackup.h"
#include "engine/uDriveListing.h"

// Each operation builds a fresh TDriveListing over this service and passes the arguments and the
// verdict straight through. No listing object outlives a call, so nothing carries from one call to
// the next through it.
bool TCloudBackupService::ListPlanDriveBackups(const TBackupPlan& Plan, std::vector<TDriveFileInfo>& Files,
                                               std::string& ResultMessage) {
    return TDriveListing(*this).ListPlanDriveBackups(Plan, Files, ResultMessage);
}

// Same pass-through: the boolean and ResultMessage are TDriveListing's, unchanged.
bool TCloudBackupService::DownloadPlanBackups(const TBackupPlan& Plan, const std::string& DestDir,
                                              std::string& ResultMessage) {
    return TDriveListing(*this).DownloadPlanBackups(Plan, DestDir, ResultMessage);
}

bool TCloudBackupService::DownloadDriveBackupFile(const TDriveFileInfo& FileInfo, const std::string& DestPath,
                                                  std::string& ResultMessage) {
    return TDriveListing(*this).DownloadDriveBackupFile(FileInfo, DestPath, ResultMessage);
}

// The revision operations take a raw Drive file ID and need no plan; the download pairs that ID
// with one RevisionID.
bool TCloudBackupService::ListDriveFileRevisions(const std::string& FileID, std::vector<TDriveRevisionInfo>& Revisions,
                                                 std::string& ResultMessage) {
    return TDriveListing(*this).ListDriveFileRevisions(FileID, Revisions, ResultMessage);
}

bool TCloudBackupService::DownloadDriveFileRevision(const std::string& FileID, const std::string& RevisionID,
                                                    const std::string& DestPath, std::string& ResultMessage) {
    return TDriveListing(*this).DownloadDriveFileRevision(FileID, RevisionID, DestPath, ResultMessage);
}
