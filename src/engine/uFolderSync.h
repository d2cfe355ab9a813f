#pragma once
#include <string>

#include "plans/uBackupPlans.h"

class TCloudBackupService;

// Folder synchronisation: mirrors a folder plan's SourceFolder below its Drive target. New files
// are uploaded, changed ones replaced (Drive keeps a revision), equal MD5 left alone, files
// nobody can read skipped. Nothing is deleted or renamed on Drive.
class TFolderSync {
public:
    // Engine: the Drive client and the plan's Drive target, the capacity check, the activity
    // record, the upload progress and the snapshot copies.
    explicit TFolderSync(TCloudBackupService& Engine) : FEngine(Engine) {}

    // Each Drive folder is listed once per call. BackupFilePath := SourceFolder.
    bool Sync(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);

    // The routine per-file stages ("esleniyor", "degismemis") are written at most once per this
    // many milliseconds (the first and last file always; snapshot and skipped files always):
    // each stage is a durable rewrite of the activity file, which the monitor reads every 4 s.
    // 0 writes every stage.
    void SetStageInterval(int Milliseconds) { FStageIntervalMs = Milliseconds; }

private:
    TCloudBackupService& FEngine;
    int FStageIntervalMs = 1000;
};
