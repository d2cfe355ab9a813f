#pragma once
#include <string>

#include "plans/uBackupPlans.h"

class IRunServices;

// Upload of a finished backup: one attempt creates a Drive file or stores a new revision of an
// existing one; attempts are retried with growing pauses; a file another program holds is read
// from a snapshot copy (TSnapshotFallback); a file that never got up gets its failed name.
class TBackupUploader {
public:
    // Engine: the Drive client and the plan's Drive target, the capacity check, the activity
    // record, the upload progress and the waits.
    explicit TBackupUploader(IRunServices& Engine) : FEngine(Engine) {}

    // One attempt. Throws for missing authorization or account folder and for unreadable files.
    bool UploadBackupFile(const TBackupPlan& Plan, const std::string& LocalPath, std::string& Message);
    // UploadRetryCount + 1 attempts with waits of 5 s, 10 s, ... through the context; stops at a
    // disk-space message. On success ResultMessage := the upload message. Exceptions of an
    // attempt are not retried; they reach the caller.
    bool UploadWithRetries(const TBackupPlan& Plan, const std::string& LocalPath, std::string& UploadMessage,
                           std::string& ResultMessage);
    // A message that says Drive or the disk has no room (retrying cannot help).
    static bool IsDiskSpaceError(const std::string& Message);
    static std::string GetFailedFileName(const std::string& Path);
    // Renames the file to its failed name (Path then names it) and cleans old failed files.
    void HandleFailedUpload(const TBackupPlan& Plan, std::string& Path);
    // Deletes the local file after a successful upload; throws when it cannot.
    void DeleteUploadedFile(const TBackupPlan& Plan, const std::string& Path);

private:
    IRunServices& FEngine;
};
