// Retention: old local backups, old Drive backups and old failed files of a plan are removed by
// age. Errors with single entries are logged and skipped, so one bad file never stops a run.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"

namespace {

// Entries with Drive's folder MIME type are never backup files, whatever their names.
const char* const kFolderMimeType = "application/vnd.google-apps.folder";
// Each failed suffix also ends in a backup suffix, so any backup-file test must rule these out
// first, as IsBackupFileName does.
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
    // The length check keeps prefix and suffix from overlapping. With prefix "x.bak" and suffix
    // ".bak", the name "x.bak" starts and ends as required, but its 5 characters are fewer than 9,
    // so it fails.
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
    // A folder that cannot be opened yields an empty list, so the clean-up simply finds nothing.
    if (!dir) return result;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !MatchesPattern(name, prefix, suffix)) continue;
        const std::string full = PathJoin(folder, name);
        struct stat st {};
        // lstat reports a symbolic link as a link rather than as its target, so the link fails
        // S_ISREG and is skipped.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Nanoseconds are cut down to milliseconds: a tv_nsec of 123456789 gives 123.
        const int ms = static_cast<int>(st.st_mtim.tv_nsec / 1000000);
        result.push_back({full, UnixToLocalDateTime(st.st_mtim.tv_sec, ms)});
    }
    ::closedir(dir);
    // All entries share one folder, so sorting by full path is name order; the comparison is
    // byte-wise, so case matters.
    std::sort(result.begin(), result.end(), [](const TLocalEntry& a, const TLocalEntry& b) { return a.Path < b.Path; });
    return result;
}

// The spared file may come back in another spelling of the same path ("dir//x", "./x"):
// the same file on disk counts as well.
bool IsSameFile(const std::string& a, const std::string& b) {
    // An empty spare name spares nothing. If either path cannot be stat'ed, only the text
    // comparison counts.
    if (b.empty()) return false;
    if (SameText(a, b)) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void DeleteLocalFile(const std::string& path) {
    // Throws rather than returns, so each caller's per-entry catch logs the failure and moves on
    // to the next file.
    if (::unlink(path.c_str()) != 0) throw EInOutError("Dosya silinemedi: " + path + " (" + std::strerror(errno) + ")");
}

} // namespace

// A Drive entry counts only if it has an ID and a name, is not a folder, has no failed suffix, and
// ends in one of the backup suffixes.
bool TCloudBackupService::IsBackupFileName(const TDriveFileInfo& File) {
    if (File.FileID.empty() || File.Name.empty() || File.MimeType == kFolderMimeType) return false;
    if (IsFailedFileName(File.Name)) return false;
    for (const char* s : kBackupSuffixes)
        if (EndsText(s, File.Name)) return true;
    return false;
}

// Folder plans never match. Firebird folder plans, and plans with several database names, match
// when the name starts with the prefix of any one database. Otherwise the plan's own prefix
// decides.
bool TCloudBackupService::IsPlanBackupFile(const TBackupPlan& Plan, const TDriveFileInfo& File) {
    if (!IsBackupFileName(File)) return false;
    if (IsFolderPlan(Plan)) return false;
    auto startsWithPrefixOf = [&](const std::string& databaseName) {
        TBackupPlan copy = Plan;
        copy.DatabaseName = databaseName;
        return StartsText(GetPlanFilePrefix(copy), File.Name);
    };
    if (IsFirebirdFolderPlan(Plan)) {
        for (const auto& file : GetFirebirdDatabaseFiles(Plan))
            if (startsWithPrefixOf(file)) return true;
        return false;
    }
    const auto names = GetPlanDatabaseNames(Plan);
    if (names.size() > 1) {
        for (const auto& name : names)
            if (startsWithPrefixOf(name)) return true;
        return false;
    }
    return StartsText(GetPlanFilePrefix(Plan), File.Name);
}

void TCloudBackupService::CleanupLocalBackups(const TBackupPlan& Plan) {
    // A retention of zero or less turns local clean-up off.
    if (IsFolderPlan(Plan) || Plan.LocalBackupRetentionDays <= 0) return;
    const std::string folder = GetBackupDirectory(Plan);
    if (folder.empty() || !DirectoryExists(folder)) return;
    // Example: 7 days at noon on day 10 gives a cutoff of noon on day 3. A file written exactly
    // then is deleted; one written a second later is kept.
    const TDateTime cutoff = IncDay(CurrentTime(), -Plan.LocalBackupRetentionDays);
    const std::string prefix = GetPlanFilePrefix(Plan);
    const std::vector<std::string> suffixes =
        IsFirebirdPlan(Plan) ? std::vector<std::string>{".fbk"} : std::vector<std::string>{".bak", ".rar"};
    for (const auto& suffix : suffixes) {
        for (const auto& entry : ListMatchingFiles(folder, prefix, suffix)) {
            try {
                // Failed files are left to CleanupFailedBackups and its hour-based limit.
                if (IsFailedFileName(ExtractFileName(entry.Path))) continue;
                if (entry.LastWrite > cutoff) continue;
                DeleteLocalFile(entry.Path);
                LogInfoFmt("Eski local backup dosyasi temizlendi: %s", entry.Path.c_str());
            } catch (const std::exception& e) {
                LogException("Local backup temizleme hatasi: " + entry.Path, &e);
            }
        }
    }
}

void TCloudBackupService::CleanupDriveBackups(const TBackupPlan& Plan) {
    // Drive retention uses LocalBackupRetentionDays for its cutoff too, so both clean-ups remove
    // files of the same age.
    if (IsFolderPlan(Plan) || Plan.LocalBackupRetentionDays <= 0) return;
    const TDateTime cutoff = IncDay(CurrentTime(), -Plan.LocalBackupRetentionDays);
    // Any exception from EnsureAccessToken is not caught here and reaches the caller.
    EnsureAccessToken();
    // Drive that cannot be read now: nothing is deleted, and the backup itself still runs.
    std::string target;
    try {
        target = GetDriveTargetFolder(Plan);
    } catch (const EDriveError& e) {
        LogWarnFmt("Drive hedef klasoru hazirlanamadi: %s", e.what());
    }
    if (target.empty()) {
        LogWarnFmt("Drive retention atlandi; hedef klasor bulunamadi. Plan: %s", Plan.Name.c_str());
        return;
    }
    std::vector<TDriveFileInfo> entries;
    try {
        // A listing error skips the whole pass, whereas errors below skip only their own entry.
        entries = FGoogleDrive->ListFiles(target);
    } catch (const EDriveError& e) {
        LogWarnFmt("Drive retention atlandi; %s Plan: %s", e.what(), Plan.Name.c_str());
        return;
    }
    for (const auto& entry : entries) {
        try {
            if (entry.FileID.empty() || entry.Name.empty()) continue;
            // A time of 0 could not be read: such an entry is never old enough to delete.
            if (!(entry.ModifiedTime > 0 && entry.ModifiedTime <= cutoff)) continue;
            if (!IsPlanBackupFile(Plan, entry)) continue;
            // A false result from DeleteFile is logged as a warning and not retried.
            if (FGoogleDrive->DeleteFile(entry.FileID))
                LogInfoFmt("Eski Drive backup dosyasi silindi: %s (%s)", entry.Name.c_str(), entry.FileID.c_str());
            else
                LogWarnFmt("Drive backup dosyasi silinemedi: %s (%s)", entry.Name.c_str(), entry.FileID.c_str());
        } catch (const std::exception& e) {
            LogException("Drive backup temizleme hatasi: " + entry.Name, &e);
        }
    }
}

void TCloudBackupService::CleanupFailedBackups(const TBackupPlan& Plan, const std::string& SpareFile) {
    if (IsFolderPlan(Plan) || !Plan.CleanupFailedFiles) return;
    const std::string folder = GetBackupDirectory(Plan);
    if (folder.empty() || !DirectoryExists(folder)) return;
    // Example: 24 hours at 15:00 gives a cutoff of 15:00 the day before. With 0 hours the cutoff
    // is now, so every failed file except the spared one qualifies.
    const TDateTime cutoff = IncHour(CurrentTime(), -Plan.FailedFileRetentionHours);
    for (const char* suffix : kFailedSuffixes) {
        // The prefix is empty, so every file in the backup folder with a failed suffix is
        // considered, not only this plan's files.
        for (const auto& entry : ListMatchingFiles(folder, "", suffix)) {
            try {
                // SpareFile is kept whatever its age; every other failed file follows the cutoff.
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
