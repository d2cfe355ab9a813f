// Retention: old local backups, old Drive backups and old failed files of a plan are removed by
// age, never breaking the newest restorable chain of a database. Errors with single entries are
// logged and skipped, so one bad file never stops a run.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "engine/uRetention.h"

namespace {

const char* const kFailedSuffixes[] = {".failed.bak", ".failed.rar", ".failed.fbk"};
const char* const kBackupSuffixes[] = {".bak", ".rar", ".fbk"};

bool IsFailedFileName(const std::string& name) {
    for (const char* s : kFailedSuffixes)
        if (EndsText(s, name)) return true;
    return false;
}

// The wildcard pattern prefix + "*" + suffix, without regard to case. The prefix is compared
// literally, so a plan name holding '*' or '?' cannot widen the match to other plans' files.
bool MatchesPattern(const std::string& name, const std::string& prefix, const std::string& suffix) {
    return name.size() >= prefix.size() + suffix.size() && StartsText(prefix, name) && EndsText(suffix, name);
}

struct TLocalEntry {
    std::string Path;
    TDateTime LastWrite = 0;
};

// Regular files of one folder (no subfolders, symbolic links left alone) whose names match,
// in name order so that logs are stable.
std::vector<TLocalEntry> ListMatchingFiles(const std::string& folder, const std::string& prefix,
                                           const std::string& suffix) {
    std::vector<TLocalEntry> result;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return result;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !MatchesPattern(name, prefix, suffix)) continue;
        const std::string full = PathJoin(folder, name);
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const int ms = static_cast<int>(st.st_mtim.tv_nsec / 1000000);
        result.push_back({full, UnixToLocalDateTime(st.st_mtim.tv_sec, ms)});
    }
    ::closedir(dir);
    std::sort(result.begin(), result.end(), [](const TLocalEntry& a, const TLocalEntry& b) { return a.Path < b.Path; });
    return result;
}

// The spared file may come back in another spelling of the same path ("dir//x", "./x"):
// the same file on disk counts as well.
bool IsSameFile(const std::string& a, const std::string& b) {
    if (b.empty()) return false;
    if (SameText(a, b)) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void DeleteLocalFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw EInOutError("Dosya silinemedi: " + path + " (" + std::strerror(errno) + ")");
}

} // namespace

bool TRetention::IsBackupFileName(const TDriveFileInfo& File) {
    if (File.FileID.empty() || File.Name.empty() || File.MimeType == TGoogleDrive::kFolderMimeType) return false;
    if (IsFailedFileName(File.Name)) return false;
    for (const char* s : kBackupSuffixes)
        if (EndsText(s, File.Name)) return true;
    return false;
}

bool TRetention::IsPlanBackupExtension(const TBackupPlan& Plan, const std::string& Name) {
    if (IsFolderPlan(Plan)) return false;
    if (IsFirebirdPlan(Plan)) return EndsText(".fbk", Name);
    return EndsText(".bak", Name) || EndsText(".rar", Name);
}

std::vector<std::string> TRetention::GetPlanBackupPrefixes(const TBackupPlan& Plan) {
    std::vector<std::string> prefixes;
    if (IsFolderPlan(Plan)) return prefixes;
    auto prefixOf = [&](const std::string& databaseName) {
        TBackupPlan copy = Plan;
        copy.DatabaseName = databaseName;
        return GetPlanFilePrefix(copy);
    };
    if (IsFirebirdFolderPlan(Plan)) {
        for (const auto& file : GetFirebirdDatabaseFiles(Plan)) prefixes.push_back(prefixOf(file));
        return prefixes;
    }
    const auto names = GetPlanDatabaseNames(Plan);
    if (names.size() > 1) {
        for (const auto& name : names) prefixes.push_back(prefixOf(name));
        return prefixes;
    }
    prefixes.push_back(GetPlanFilePrefix(Plan));
    return prefixes;
}

std::vector<std::string> TRetention::LoadStoreBackupPrefixes(const std::string& ConfigDir) {
    std::vector<std::string> prefixes;
    TBackupPlanStore store(ConfigDir);
    for (const auto& plan : store.LoadPlans())
        for (auto& prefix : GetPlanBackupPrefixes(plan)) prefixes.push_back(std::move(prefix));
    return prefixes;
}

std::string TRetention::ClaimingBackupPrefix(const TBackupPlan& Plan, const std::string& Name,
                                             const std::vector<std::string>& StorePrefixes) {
    std::string best;
    for (const auto& prefix : GetPlanBackupPrefixes(Plan))
        if (prefix.size() > best.size() && StartsText(prefix, Name)) best = prefix;
    if (best.empty()) return best;
    // Sales_ must not take the files of Sales_Arsiv_: the longest prefix owns the name.
    for (const auto& other : StorePrefixes)
        if (other.size() > best.size() && StartsText(other, Name)) return std::string();
    return best;
}

std::vector<std::string> TRetention::LoadStoreBackupPrefixes() const {
    return LoadStoreBackupPrefixes(FEngine.Context().Config().GetConfigDir());
}

bool TRetention::IsPlanBackupFile(const TBackupPlan& Plan, const TDriveFileInfo& File,
                                  const std::vector<std::string>& StorePrefixes) {
    if (!IsBackupFileName(File) || !IsPlanBackupExtension(Plan, File.Name)) return false;
    return !ClaimingBackupPrefix(Plan, File.Name, StorePrefixes).empty();
}

bool TRetention::IsDifferentialBackupName(const std::string& Prefix, const std::string& Name) {
    return Name.size() >= Prefix.size() + 5 && SameText(Name.substr(Prefix.size(), 5), "_DIFF");
}

std::vector<size_t> TRetention::SelectExpiredBackups(const std::vector<TRetentionEntry>& Entries, TDateTime Cutoff) {
    // Per database (prefix), in time order, a full backup opens a chain and the differentials
    // after it join that chain. A chain goes only as a whole, once its newest member has passed
    // the cut-off, and the newest chain never goes: it is what a restore needs, whatever the
    // ages (backups that keep failing must not eat the last good one).
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < Entries.size(); ++i)
        if (Entries[i].Time > 0) groups[LowerAscii(Entries[i].Prefix)].push_back(i);

    std::vector<size_t> expired;
    for (auto& [prefix, members] : groups) {
        std::sort(members.begin(), members.end(), [&](size_t a, size_t b) {
            const TRetentionEntry& x = Entries[a];
            const TRetentionEntry& y = Entries[b];
            if (x.Time != y.Time) return x.Time < y.Time;
            if (x.Differential != y.Differential) return !x.Differential;
            return x.Name < y.Name;
        });
        std::vector<std::vector<size_t>> chains;
        for (size_t i : members) {
            if (chains.empty() || !Entries[i].Differential) chains.emplace_back();
            chains.back().push_back(i);
        }
        chains.pop_back(); // the newest chain stays
        for (const auto& chain : chains) {
            if (Entries[chain.back()].Time > Cutoff) continue;
            expired.insert(expired.end(), chain.begin(), chain.end());
        }
    }
    std::sort(expired.begin(), expired.end());
    return expired;
}

void TRetention::CleanupAll(const TBackupPlan& Plan) {
    CleanupLocalBackups(Plan);
    CleanupDriveBackups(Plan);
    CleanupFailedBackups(Plan, "");
}

void TRetention::CleanupLocalBackups(const TBackupPlan& Plan) {
    if (IsFolderPlan(Plan) || Plan.LocalBackupRetentionDays <= 0) return;
    const std::string folder = FEngine.GetBackupDirectory(Plan);
    if (folder.empty() || !DirectoryExists(folder)) return;
    const TDateTime cutoff = IncDay(FEngine.Context().CurrentTime(), -Plan.LocalBackupRetentionDays);
    std::vector<std::string> storePrefixes;
    try {
        storePrefixes = LoadStoreBackupPrefixes();
    } catch (const std::exception& e) {
        // Without the other plans it cannot be told whose files these are: delete nothing.
        LogWarnFmt("Local retention atlandi; gorev dosyasi okunamadi: %s", e.what());
        return;
    }
    const std::vector<std::string> suffixes =
        IsFirebirdPlan(Plan) ? std::vector<std::string>{".fbk"} : std::vector<std::string>{".bak", ".rar"};
    std::vector<TRetentionEntry> entries;
    std::vector<std::string> paths;
    for (const auto& suffix : suffixes) {
        for (const auto& file : ListMatchingFiles(folder, "", suffix)) {
            const std::string name = ExtractFileName(file.Path);
            if (IsFailedFileName(name)) continue;
            const std::string prefix = ClaimingBackupPrefix(Plan, name, storePrefixes);
            if (prefix.empty()) continue;
            entries.push_back({name, prefix, file.LastWrite, IsDifferentialBackupName(prefix, name)});
            paths.push_back(file.Path);
        }
    }
    for (size_t i : SelectExpiredBackups(entries, cutoff)) {
        try {
            DeleteLocalFile(paths[i]);
            LogInfoFmt("Eski local backup dosyasi temizlendi: %s", paths[i].c_str());
        } catch (const std::exception& e) {
            LogException("Local backup temizleme hatasi: " + paths[i], &e);
        }
    }
}

void TRetention::CleanupDriveBackups(const TBackupPlan& Plan) {
    if (IsFolderPlan(Plan) || Plan.LocalBackupRetentionDays <= 0) return;
    const TDateTime cutoff = IncDay(FEngine.Context().CurrentTime(), -Plan.LocalBackupRetentionDays);
    FEngine.EnsureAccessToken();
    // Drive that cannot be read now: nothing is deleted, and the backup itself still runs.
    std::string target;
    try {
        target = FEngine.GetDriveTargetFolder(Plan);
    } catch (const EDriveError& e) {
        LogWarnFmt("Drive hedef klasoru hazirlanamadi: %s", e.what());
    }
    if (target.empty()) {
        LogWarnFmt("Drive retention atlandi; hedef klasor bulunamadi. Plan: %s", Plan.Name.c_str());
        return;
    }
    std::vector<std::string> storePrefixes;
    try {
        storePrefixes = LoadStoreBackupPrefixes();
    } catch (const std::exception& e) {
        LogWarnFmt("Drive retention atlandi; gorev dosyasi okunamadi: %s", e.what());
        return;
    }
    std::vector<TDriveFileInfo> listing;
    try {
        listing = FEngine.GoogleDrive().ListFiles(target);
    } catch (const EDriveError& e) {
        LogWarnFmt("Drive retention atlandi; %s Plan: %s", e.what(), Plan.Name.c_str());
        return;
    }
    std::vector<TRetentionEntry> entries;
    std::vector<const TDriveFileInfo*> files;
    for (const auto& entry : listing) {
        if (!IsPlanBackupFile(Plan, entry, storePrefixes)) continue;
        const std::string prefix = ClaimingBackupPrefix(Plan, entry.Name, storePrefixes);
        // A time of 0 could not be read: such an entry is never old enough to delete.
        entries.push_back({entry.Name, prefix, entry.ModifiedTime > 0 ? entry.ModifiedTime : 0,
                           IsDifferentialBackupName(prefix, entry.Name)});
        files.push_back(&entry);
    }
    for (size_t i : SelectExpiredBackups(entries, cutoff)) {
        const TDriveFileInfo& entry = *files[i];
        try {
            const TDriveResult deleted = FEngine.GoogleDrive().DeleteFile(entry.FileID);
            if (deleted)
                LogInfoFmt("Eski Drive backup dosyasi silindi: %s (%s)", EscapeControlChars(entry.Name).c_str(),
                           entry.FileID.c_str());
            else
                LogWarnFmt("Drive backup dosyasi silinemedi: %s (%s) %s", EscapeControlChars(entry.Name).c_str(),
                           entry.FileID.c_str(), deleted.Failure.Text().c_str());
        } catch (const std::exception& e) {
            LogException("Drive backup temizleme hatasi: " + EscapeControlChars(entry.Name), &e);
        }
    }
}

void TRetention::CleanupFailedBackups(const TBackupPlan& Plan, const std::string& SpareFile) {
    if (IsFolderPlan(Plan) || !Plan.CleanupFailedFiles) return;
    const std::string folder = FEngine.GetBackupDirectory(Plan);
    if (folder.empty() || !DirectoryExists(folder)) return;
    const TDateTime cutoff = IncHour(FEngine.Context().CurrentTime(), -Plan.FailedFileRetentionHours);
    for (const char* suffix : kFailedSuffixes) {
        for (const auto& entry : ListMatchingFiles(folder, "", suffix)) {
            try {
                if (IsSameFile(entry.Path, SpareFile)) continue;
                if (entry.LastWrite > cutoff) continue;
                DeleteLocalFile(entry.Path);
                LogInfoFmt("Eski basarisiz backup dosyasi temizlendi: %s", entry.Path.c_str());
            } catch (const std::exception& e) {
                LogException("Basarisiz backup temizleme hatasi: " + entry.Path, &e);
            }
        }
    }
}
