#pragma once
#include <exception>
#include <functional>
#include <string>

class IRunServices;

// Reading a local file for Drive with one way round another program that holds it: a snapshot
// copy (CopyLockedFile.sh) is made once and the reading goes on from the copy. The upload and
// the folder sync share it; the copy goes when the object goes.
class TSnapshotFallback {
public:
    // LogCopyFailure: a copy that cannot be made is logged ("Snapshot kopyasi olusturulamadi").
    TSnapshotFallback(IRunServices& Engine, std::string Source, bool LogCopyFailure);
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

    // true when the error means another program holds or denies the file (open or read failure
    // of the lock kind, or one of the known sharing-violation texts).
    static bool IsFileLockError(const std::exception& Error);
    // <private temp>/QuillmarkReadableCopies/<11 random characters>/<file name of Source>.
    static std::string GetReadableCopyPath(const std::string& Source);
    // A copy of Source made by CopyLockedFile.sh (through Engine) at GetReadableCopyPath.
    static bool CreateReadableCopy(IRunServices& Engine, const std::string& Source, std::string& CopyPath,
                                   std::string& ErrorMessage);
    // Deletes the copy and its random folder when that is empty; logs, never throws.
    static void DeleteReadableCopy(const std::string& CopyPath);

    // Step(ReadPath()); after a lock error of the source (IsFileLockError), and only when no copy
    // was asked for yet, once more from a fresh copy with OnSwitched called in between. The
    // first error goes up when no copy can be made.
    template <class TStep>
    auto Run(TStep Step, const std::function<void()>& OnSwitched = {}) -> decltype(Step(std::string())) {
        try {
            return Step(FReadPath);
        } catch (const std::exception& e) {
            if (FTried || !IsFileLockError(e) || !SwitchToCopy()) throw;
        }
        if (OnSwitched) OnSwitched();
        return Step(FReadPath);
    }

private:
    IRunServices& FEngine;
    std::string FSource, FReadPath, FCopyPath, FCopyError;
    bool FLogCopyFailure;
    bool FTried = false;
};
