#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plans/uBackupPlans.h"

class IRunServices;
struct TDriveFileInfo;

// The ransomware guard of a folder plan. Before the sync uploads anything it counts what would
// change: when more than RansomGuardPercent of the files already on Drive (and at least
// kMinOverwriteFiles) would be overwritten,
// or more than half of the changed files (at least kMinEntropyFiles) went from plain to
// near-random content in their first 64 KiB, the run overwrites nothing, pins the current Drive
// revision of each of those files (keepForever) and fails with "[FIDYE YAZILIMI UYARISI]"; new
// files still go up. The trip is sticky until "quillmark-cli guard release"; the run after a
// release overwrites freely and re-arms the guard. RansomGuardPercent 0 turns the guard off.
class TRansomGuard {
public:
    static constexpr const char* kWarningPrefix = "[FIDYE YAZILIMI UYARISI] ";
    static constexpr size_t kSampleBytes = 64 * 1024;
    static constexpr int kMinEntropyFiles = 3;
    // A small folder where a few files change is no attack: the share rule needs this many.
    static constexpr int kMinOverwriteFiles = 5;

    // Looks up the Drive file of a name in a Drive folder (the sync's listing).
    using TFindOnDrive = std::function<TDriveFileInfo(const std::string& FolderID, const std::string& Name)>;
    // The MD5s of the given files in their order, "" for one that cannot be read (the sync's
    // hash cache and reading pool).
    using TMD5Of = std::function<std::vector<std::string>(const std::vector<std::string>& FullPaths)>;

    TRansomGuard(IRunServices& Engine, const TBackupPlan& Plan);

    // The pre-pass over the walked files (full paths below Root, mirrored below the Drive folder
    // Target). Asks MD5Of for the files Drive already holds and samples the changed and new ones
    // for their entropy. Trips (and pins) when the rules say so.
    void Evaluate(const std::vector<std::string>& Files, const std::string& Root, const std::string& Target,
                  const TFindOnDrive& Find, const TMD5Of& MD5Of);

    bool Enabled() const { return FEnabled; }
    // Overwrites are held back in this run.
    bool HoldsOverwrites() const { return FTripped; }
    // The run's failure message; Uploaded and Held are the sync's counts.
    std::string FailureMessage(int Uploaded, int Held) const;
    // After the sync completed unguarded: the entropy samples are kept, a release is used up.
    void Completed();

    // Shannon entropy of a file's first kSampleBytes in bits per byte (0 for an empty file);
    // throws when the file cannot be read.
    static double SampleEntropy(const std::string& Path);

private:
    std::string FolderOf(const std::string& Target, const std::string& RelDir);

    IRunServices& FEngine;
    TBackupPlan FPlan;
    bool FEnabled = false;
    bool FReleased = false;
    bool FTripped = false;
    std::string FReason;
    int FOnDrive = 0;
    int FChanged = 0;
    int FEncrypted = 0;
    int FPinned = 0;
    std::map<std::string, double> FNewEntropy;       // relative path -> entropy
    std::map<std::string, double> FNewFiles;         // the same for files not yet on Drive
    std::map<std::string, std::string> FFolders;     // relative folder -> Drive folder ID ("" = none)
};
