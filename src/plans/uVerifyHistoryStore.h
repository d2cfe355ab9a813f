#pragma once
#include <string>
#include <vector>

#include "core/uDateTime.h"

// One restore drill as kept for the record: what was restored, how far it was checked, and
// how it ended.
struct TVerifyHistoryEntry {
    TDateTime VerifiedAt = 0;   // end of the drill
    std::string File;           // the backup file(s) on Drive, "; "-joined
    std::string Checked;        // what was checked ("MD5, gbak geri yukleme, 12 tablo")
    bool Success = false;
    std::string Message;
    double DurationSeconds = 0;

    bool operator==(const TVerifyHistoryEntry&) const = default;
};

// The last drills of every plan: "verifyhistory.json" in the data folder it is given (plain
// JSON, it holds no secret). Each change is a read-modify-write under the file's advisory
// lock, replacing the file atomically; a file that cannot be understood is moved aside and
// the write throws, so no evidence is silently dropped.
class TVerifyHistoryStore {
public:
    static constexpr size_t kMaxEntriesPerPlan = 20;

    explicit TVerifyHistoryStore(const std::string& ConfigDir);
    const std::string& FilePath() const { return FFilePath; }

    // Appends and keeps the newest kMaxEntriesPerPlan of the plan. Throws when the file cannot
    // be read or written.
    void AddEntry(const std::string& PlanID, const TVerifyHistoryEntry& Entry);
    // Oldest first; empty when the plan has none. Throws when the file cannot be read.
    std::vector<TVerifyHistoryEntry> LoadEntries(const std::string& PlanID) const;

private:
    std::string FFilePath;
};
