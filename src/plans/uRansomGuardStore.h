#pragma once
#include <map>
#include <string>

#include "core/uDateTime.h"

// What the ransomware guard of a folder plan remembers between runs.
struct TRansomGuardState {
    // "" (armed), "tripped" (overwrites refused until the operator releases the guard) or
    // "released" (the next run may overwrite; it re-arms the guard when it completes).
    std::string State;
    TDateTime ChangedAt = 0;
    std::string Message;  // why it tripped
};

// The guard's state per folder plan: "ransomguard.json" in the data folder it is given (plain
// JSON, no secret). Like the TDE baseline, a tripped guard is sticky: it stays tripped until
// released. Every change is a read-modify-write under the file's advisory lock, written
// atomically; a file that cannot be understood is moved aside and the call throws (a silently
// reset guard would let the next run overwrite everything).
// Besides the state it keeps the entropy of each file's first 64 KiB as last uploaded, so a
// later run can tell encrypted content replacing plain content.
class TRansomGuardStore {
public:
    explicit TRansomGuardStore(const std::string& ConfigDir);
    const std::string& FilePath() const { return FFilePath; }

    TRansomGuardState GetState(const std::string& PlanID) const;
    void Trip(const std::string& PlanID, const std::string& Message);
    // tripped -> released; false (nothing written) when the guard was not tripped.
    bool Release(const std::string& PlanID);
    // released -> armed, after the run that the release let through.
    void Rearm(const std::string& PlanID);

    // Relative path -> entropy in bits per byte (0..8).
    std::map<std::string, double> LoadEntropies(const std::string& PlanID) const;
    // Merges the given values into the plan's record.
    void SaveEntropies(const std::string& PlanID, const std::map<std::string, double>& Values);

private:
    std::string FFilePath;
};
