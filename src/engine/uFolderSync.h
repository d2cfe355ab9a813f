#pragma once
#include <string>

#include "plans/uBackupPlans.h"

class IRunServices;

// Folder synchronisation: mirrors a folder plan's SourceFolder below its Drive target. New files
// are uploaded, changed ones replaced (Drive keeps a revision), equal MD5 left alone, files
// nobody can read skipped. Nothing is deleted or renamed on Drive.
//
// A file whose size, times and inode are those of its last reading is not read again (the
// plan's hash cache in the data folder); files are read a few at a time ahead of the walk and
// uploaded on several connections at once, while stages, counters and messages keep walk order.
class TFolderSync {
public:
    struct TOptions {
        bool Rehash = false;              // read every file again, whatever the hash cache says
        int MaxParallelUploads = 0;       // 0: [Transfer] MaxParallelUploads of the configuration
        bool CapacityCheckEachFile = false;  // ask Drive before every file instead of once per run
        int HashThreads = 0;              // 0: one per core, 2 to 4
        int StageIntervalMs = 1000;
    };

    // Engine: the Drive client and the plan's Drive target, the capacity check, the activity
    // record, the upload progress and the snapshot copies.
    explicit TFolderSync(IRunServices& Engine) : FEngine(Engine) {}

    // Each Drive folder is listed once per call. BackupFilePath := SourceFolder.
    bool Sync(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);

    // The routine per-file stages ("esleniyor", "degismemis") are written at most once per this
    // many milliseconds (the first and last file always; snapshot and skipped files always):
    // each stage is a durable rewrite of the activity file, which the monitor reads every 4 s.
    // 0 writes every stage.
    void SetStageInterval(int Milliseconds) { FOptions.StageIntervalMs = Milliseconds; }
    void SetRehash(bool Value) { FOptions.Rehash = Value; }
    void SetMaxParallelUploads(int Value) { FOptions.MaxParallelUploads = Value; }
    // The capacity question before every file, as runs did before it was asked once per run.
    void SetCapacityCheckEachFile(bool Value) { FOptions.CapacityCheckEachFile = Value; }
    void SetHashThreads(int Value) { FOptions.HashThreads = Value; }
    const TOptions& Options() const { return FOptions; }

    // The read links live in "<private temp>/QuillmarkSyncRead/read_<pid>_<token>/"; a start
    // removes the folders of a run that was killed (its process gone). Returns how many went.
    static constexpr const char* kReadLinkFolder = "QuillmarkSyncRead";
    static int RemoveLeftOverReadLinks(const std::string& PrivateTempDir);

private:
    IRunServices& FEngine;
    TOptions FOptions;
};
