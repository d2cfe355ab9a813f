#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "plans/uBackupPlans.h"

class IRunServices;
struct TDriveFileInfo;

// Retention: old local backups, old Drive backups and old failed files of a plan are removed by
// age, never breaking the newest restorable chain of a database; and the rules that tell which
// backup files belong to a plan (the Drive listing uses them too).
class TRetention {
public:
    // Engine: the plan's backup folder and Drive target, the Drive client, the clock and the
    // data folder's plan store.
    explicit TRetention(IRunServices& Engine) : FEngine(Engine) {}

    // The three below in this order, before a backup is taken.
    void CleanupAll(const TBackupPlan& Plan);
    void CleanupLocalBackups(const TBackupPlan& Plan);
    // Throws the authorization and account-folder errors of EnsureAccessToken / GetDriveTargetFolder.
    void CleanupDriveBackups(const TBackupPlan& Plan);
    // SpareFile may be empty.
    void CleanupFailedBackups(const TBackupPlan& Plan, const std::string& SpareFile);

    // A backup of the plan: a backup name whose extension fits the plan's kind (.bak/.rar SQL
    // Server, .fbk Firebird) and that begins with one of the plan's prefixes, unless a prefix of
    // StorePrefixes (every plan of the store) that is longer also begins it: then it is that plan's.
    static bool IsPlanBackupFile(const TBackupPlan& Plan, const TDriveFileInfo& File,
                                 const std::vector<std::string>& StorePrefixes = {});
    static bool IsBackupFileName(const TDriveFileInfo& File);
    static bool IsPlanBackupExtension(const TBackupPlan& Plan, const std::string& Name);
    // One file prefix per database of the plan (none for folder plans).
    static std::vector<std::string> GetPlanBackupPrefixes(const TBackupPlan& Plan);
    // The prefixes of every plan in the plan store of ConfigDir; throws when it cannot be read.
    static std::vector<std::string> LoadStoreBackupPrefixes(const std::string& ConfigDir);
    // The plan's prefix that owns the name (the database it belongs to); "" when not the plan's.
    static std::string ClaimingBackupPrefix(const TBackupPlan& Plan, const std::string& Name,
                                            const std::vector<std::string>& StorePrefixes);
    // "_DIFF" right after the prefix: a differential backup; any other name is a full one.
    static bool IsDifferentialBackupName(const std::string& Prefix, const std::string& Name);
    struct TRetentionEntry {
        std::string Name;
        std::string Prefix;    // the database it belongs to
        TDateTime Time = 0;    // 0: unknown, never deleted
        bool Differential = false;
    };
    // Indices of the entries whose whole chain (a full backup and the differentials after it)
    // is not later than the cut-off; the newest chain of each database is never among them.
    static std::vector<size_t> SelectExpiredBackups(const std::vector<TRetentionEntry>& Entries, TDateTime Cutoff);

private:
    std::vector<std::string> LoadStoreBackupPrefixes() const;

    IRunServices& FEngine;
};
