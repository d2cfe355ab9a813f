#pragma once
#include <exception>
#include <functional>
#include <string>

class TCloudBackupService;

// Reading a local file for Drive with one way round another program that holds it: a snapshot
// copy (CopyLockedFile.sh) is made once and the reading goes on from the copy. The upload and
// the folder sync share it; the copy goes when the object goes.
class TSnapshotFallback {
public:
    // LogCopyFailure: a copy that cannot be made is logged ("Snapshot kopyasi olusturulamadi").
    TSnapshotFallback(TCloudBackupService& Engine, std::string Source, bool LogCopyFailure);
    ~TSnapshotFallback();
    TSnapshotFallback(const TSnapshotFallback&) = delete;
    TSnapshotFallback& operator=(const TSnapshotFallback&) = delete;

    // The source until a copy is used, the copy after.
    const std::string& ReadPath() const { return FReadPath; }
    const std::string& CopyPath() const { return FCopyPath; }
    // A copy was asked for; CopyError says why it could not be made ("" when it was).
    bool Tried() const { return FTried; }
    const std::string& CopyError() const { return FCopyError; }

    // Makes the copy and reads from it from now on. Only once: false when it cannot be made or
    // was asked for before.
    bool SwitchToCopy();

    // Step(ReadPath()); after a lock error of the source (IsFileLockError), and only when no copy
    // was asked for yet, once more from a fresh copy with OnSwitched called in between. The
    // first error goes up when no copy can be made.
    template <class TStep>
    auto Run(TStep Step, const std::function<void()>& OnSwitched = {}) -> decltype(Step(std::string())) {
        try {
            return Step(FReadPath);
        } catch (const std::exception& e) {
            if (FTried || !IsLockError(e) || !SwitchToCopy()) throw;
        }
        if (OnSwitched) OnSwitched();
        return Step(FReadPath);
    }

private:
    static bool IsLockError(const std::exception& Error);

    TCloudBackupService& FEngine;
    std::string FSource, FReadPath, FCopyPath, FCopyError;
    bool FLogCopyFailure;
    bool FTried = false;
};
