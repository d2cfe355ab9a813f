#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/uDateTime.h"

struct stat;

// What the file system says about a file, enough to tell that its content cannot have changed:
// size, modification and change times in nanoseconds, and the inode (a file replaced by another
// of equal size and time is still another file).
struct TFileStamp {
    std::int64_t Size = 0;
    std::int64_t MTimeNs = 0;
    std::int64_t CTimeNs = 0;
    std::uint64_t Inode = 0;

    bool operator==(const TFileStamp&) const = default;
};

TFileStamp FileStampFromStat(const struct stat& St);
// The wall clock in nanoseconds since the epoch (the file system's time base).
std::int64_t WallClockNs();

// The MD5 of every file of one folder plan's source tree as last read, so that an unchanged
// file need not be read again: "hashcache-<plan>.txt" in the data folder, one file per plan,
// replaced atomically under its lock. A cache is only ever a shortcut: one that is missing,
// unreadable, damaged or written for another source folder starts empty, and every file is read.
//
// Racy files: a file whose modification or change time lies within kRacyWindowNs of the moment
// it was looked at may still be written in the same clock tick without either time moving, so
// its hash is not kept and the next run reads it again.
class TFileHashCache {
public:
    static constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

    TFileHashCache(const std::string& ConfigDir, const std::string& PlanID);
    const std::string& FilePath() const { return FFilePath; }
    static std::string FilePathFor(const std::string& ConfigDir, const std::string& PlanID);

    // Reads the stored cache of this source folder; never throws (a cache that cannot be used is
    // logged and ignored).
    void Load(const std::string& SourceFolder);
    // The stored MD5 of the file at the relative path when its stamp is unchanged, else "".
    // Either way the path counts as still present for Save.
    std::string Lookup(const std::string& Rel, const TFileStamp& Stamp);
    // The MD5 read from the file that had this stamp when it was looked at (StatTimeNs, taken
    // before the stat). Not kept when the file was racy then; an older entry is dropped.
    void Record(const std::string& Rel, const TFileStamp& Stamp, std::int64_t StatTimeNs, const std::string& MD5);
    void Forget(const std::string& Rel);

    // When every file was last read in full (0: never); kept in the cache file.
    TDateTime LastFullRehash() const { return FLastFullRehash; }
    void SetLastFullRehash(TDateTime When) { FLastFullRehash = When; }
    // A full re-read is due: forced, or the interval (days; 0 = only when forced) has passed.
    bool RehashDue(bool Forced, int IntervalDays, TDateTime Now) const;

    // Writes the cache atomically under its lock. Complete: the walk saw every file, so paths it
    // did not look up are gone and are dropped; otherwise they are kept. Throws EInOutError.
    void Save(bool Complete);
    size_t Count() const { return FEntries.size(); }

    // The cache of a plan that no longer exists; no error when there is none.
    static void Remove(const std::string& ConfigDir, const std::string& PlanID);
    // Removes the caches of every plan not in the list (plans deleted by whichever program).
    static void RemoveAllExcept(const std::string& ConfigDir, const std::vector<std::string>& PlanIDs);

private:
    struct TEntry {
        TFileStamp Stamp;
        unsigned char MD5[16] = {};
        bool Seen = false;
    };

    std::string FFilePath;
    std::string FSourceFolder;
    TDateTime FLastFullRehash = 0;
    std::unordered_map<std::string, TEntry> FEntries;
};
