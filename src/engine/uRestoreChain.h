#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "plans/uBackupPlans.h"

struct TDriveFileInfo;

// One backup file of a database as Drive lists it.
struct TRestoreChainFile {
    std::string Name;
    std::string FileID;
    TDateTime ModifiedTime = 0; // Drive's; 0 when unknown
    std::int64_t Size = 0;
    std::string MD5;
};

// A file picked for the chain, with what the chain read from it.
struct TRestoreChainMember {
    TRestoreChainFile File;
    TDateTime BackupTime = 0; // the stamp in the name, else Drive's time
    bool Differential = false;
    bool Archive = false; // .rar around the .bak; its kind is the inner backup's
};

enum class TRestoreChainStatus {
    Found,
    NoBackups,         // nothing of this database on Drive
    NoFull,            // differentials only: nothing they can restore on
    NoFullAtOrBefore,  // every full is later than the requested time
};

struct TRestoreChainResult {
    TRestoreChainStatus Status = TRestoreChainStatus::NoBackups;
    std::optional<TRestoreChainMember> Full;
    std::optional<TRestoreChainMember> Differential;
    std::string Message; // what was picked, or why nothing fits

    explicit operator bool() const { return Status == TRestoreChainStatus::Found; }
    // Restore order: the full first, then the differential when there is one.
    std::vector<const TRestoreChainMember*> Members() const;
};

// The files a SQL Server database is restored from: the newest full backup at or before the
// requested time and the newest differential after that full and at or before the time.
// A differential belongs to the full before it, so one older than the chosen full is never used.
class TRestoreChain {
public:
    // Files: the database's backups (names beginning with Prefix, as TRetention claims them);
    // other names, failed uploads and files that are neither .bak nor .rar are passed over.
    // Database names the database in the messages. Without At the newest chain is picked; a
    // backup taken at At itself counts as at or before it.
    static TRestoreChainResult Select(const std::string& Database, const std::string& Prefix,
                                      const std::vector<TRestoreChainFile>& Files,
                                      std::optional<TDateTime> At = std::nullopt);

    // The backup's moment: the yyyymmdd_hhnnss stamp the SQL script puts after the prefix (and
    // after _FULL/_DIFF), which stays right when an upload was late or retried; Drive's
    // modifiedTime for names without one.
    static TDateTime BackupTime(const std::string& Prefix, const TRestoreChainFile& File);

    // "<database>_geri_<yyyymmdd_hhnnss>": the new database a restore makes when the operator
    // names none (underscores only, so it needs no brackets when typed by hand).
    static std::string DefaultDatabaseName(const std::string& Database, TDateTime Stamp);

    // The plan's backups of one of its databases among a Drive listing, by the retention rules
    // (a longer prefix of another plan of the store keeps its own files).
    static std::vector<TRestoreChainFile> DatabaseFiles(const TBackupPlan& Plan, const std::string& Database,
                                                        const std::vector<TDriveFileInfo>& Listing,
                                                        const std::vector<std::string>& StorePrefixes);

};
