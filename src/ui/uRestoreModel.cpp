/*
 * Turns a plan's Drive listing and the restore dialog's controls into what the dialog shows and
 * what TRestore receives. RestorePoints and RestoreSubFolders fill the point-in-time and
 * sub-folder lists from Drive files. BuildRestoreOptions reads the chosen point back through
 * ParseRestorePoint and checks the target for the plan's kind. While a restore runs,
 * TRestoreRowTracker maps each reported item to a list row and RestoreRowStateOf gives that row's
 * state. RestoreProgressText, RestoreProgressPosition and RestoreItemRow format the progress line,
 * the bar and the rows.
 */
#include "ui/uRestoreModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/uDateTime.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "ui/uDriveFilesModel.h"

namespace {

// Folder entries are never backups. A folder plan takes every other file, a Firebird plan only
// .fbk names and other plans .bak or .rar. The extension is compared in lower case, so "X.BAK"
// counts.
bool IsBackupOfPlan(const TBackupPlan& plan, const TDriveFileInfo& file) {
    if (file.MimeType == TGoogleDrive::kFolderMimeType) return false;
    if (IsFolderPlan(plan)) return true;
    const std::string name = LowerAscii(file.Name);
    if (IsFirebirdPlan(plan)) return EndsWith(name, ".fbk");
    return EndsWith(name, ".bak") || EndsWith(name, ".rar");
}

// Splits the path at each slash and rejects any ".." part; empty parts from "//" or a trailing
// slash pass. "/srv/a/../b" fails, "/srv/a..b" passes, and a relative "srv/a" fails at once.
bool IsAbsoluteClean(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (size_t start = 0; start <= path.size();) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// Hours appear only when there are any: 65 seconds gives "01:05", 3725 gives "1:02:05".
std::string Clock(long long seconds) {
    const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    return h > 0 ? Format("%lld:%02lld:%02lld", h, m, s) : Format("%02lld:%02lld", m, s);
}

} // namespace

std::vector<std::string> RestorePoints(const TBackupPlan& plan, const std::vector<TDriveFileInfo>& files,
                                       size_t maxPoints) {
    // The descending set merges files that share a second and yields the newest first; files
    // without a modification time are left out.
    std::set<std::time_t, std::greater<>> times;
    for (const auto& f : files)
        if (IsBackupOfPlan(plan, f) && f.ModifiedTime != 0) times.insert(LocalDateTimeToUnix(f.ModifiedTime));
    std::vector<std::string> out{IsFolderPlan(plan) ? kRestorePointCurrent : kRestorePointNewest};
    for (std::time_t t : times) {
        // The first entry already sits in out, so with maxPoints 300 the loop stops once 300 times
        // follow it, 301 entries in all.
        if (out.size() > maxPoints) break;
    {
        int y, mo, d, h, mi, sec, ms;
        DecodeDateTime(UnixToLocalDateTime(t), y, mo, d, h, mi, sec, ms);
        out.push_back(Format("%02d.%02d.%04d %02d:%02d:%02d", d, mo, y, h, mi, sec));
    }
    }
    return out;
}

// "01.03.2024 14:30" reads d 1, m 3, y 2024 with 10 characters consumed, and ParseAt gets
// "2024-03-01 14:30". The all_of check refuses a prefix where sscanf skipped blanks or took a
// sign, and at least 8 characters must be consumed. A text that does not start that way, such as
// "2024-03-01 14:30" (its "20" is not followed by a dot), goes to ParseAt unchanged.
bool ParseRestorePoint(const std::string& text, TDateTime& at) {
    const std::string t = Trim(text);
    int d = 0, m = 0, y = 0, consumed = 0;
    if (std::sscanf(t.c_str(), "%2d.%2d.%4d%n", &d, &m, &y, &consumed) == 3 && consumed >= 8 &&
        std::all_of(t.begin(), t.begin() + consumed, [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
        return TRestore::ParseAt(Format("%04d-%02d-%02d", y, m, d) + t.substr(static_cast<size_t>(consumed)), at);
    return TRestore::ParseAt(t, at);
}

// The set both merges folders named by several files and sorts the result.
std::vector<std::string> RestoreSubFolders(const std::vector<TDriveFileInfo>& files) {
    std::set<std::string> folders;
    for (const auto& f : files) {
        std::string path = f.RelativePath.empty() ? f.Name : f.RelativePath;
        // A folder entry is a folder itself; a file names its parents.
        if (f.MimeType != TGoogleDrive::kFolderMimeType) {
            // A file at the top level has no parent folder and adds nothing; "a/b/c.txt" is cut to
            // "a/b".
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos) continue;
            path.resize(slash);
        }
        // Every prefix before a slash is a folder too: "a/b" adds "a" here and then "a/b" itself
        // below.
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            folders.insert(path.substr(0, slash));
        if (!path.empty()) folders.insert(path);
    }
    return {folders.begin(), folders.end()};
}

std::string PlanStartFolder(const TBackupPlan& plan, const std::string& backupDir) {
    // A folder plan returns its trimmed source even when that is empty; it never falls back to
    // backupDir.
    if (IsFolderPlan(plan)) return Trim(plan.SourceFolder);
    // A Firebird plan names a database file or a folder of them.
    const std::string db = Trim(plan.DatabaseName);
    if (IsFirebirdPlan(plan) && !db.empty()) {
        if (DirectoryExists(db)) return db;
        // "/data/db.fdb" gives "/data". A file right under the root (slash at 0) or a bare name
        // falls through to backupDir.
        const size_t slash = db.find_last_of('/');
        if (slash != std::string::npos && slash > 0) return db.substr(0, slash);
    }
    return Trim(backupDir);
}

bool BuildRestoreOptions(const TBackupPlan& plan, const TRestoreChoices& c, bool dryRun, TRestoreOptions& o,
                         std::string& error) {
    // Starts from defaults, so nothing from an earlier call stays in o, even when this call fails.
    o = TRestoreOptions();
    o.DryRun = dryRun;
    const std::string point = Trim(c.Point);
    // An empty point or either first-entry text leaves HasAt false; anything else must parse.
    if (!point.empty() && point != kRestorePointCurrent && point != kRestorePointNewest) {
        if (!ParseRestorePoint(point, o.At)) {
            error = kRestorePointFormatError;
            return false;
        }
        o.HasAt = true;
    }

    if (IsFolderPlan(plan)) {
        if (c.What == TRestoreWhat::SubFolder) {
            // Leading and trailing slashes are stripped, so "/a/b/" becomes "a/b", and "/" alone
            // is refused as empty.
            std::string sub = Trim(c.SubFolder);
            while (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
            while (!sub.empty() && sub.back() == '/') sub.pop_back();
            if (sub.empty()) {
                error = "Geri yuklenecek alt klasoru yazin ya da listeden secin.";
                return false;
            }
            o.SubPath = sub;
        }
        o.Conflict = c.Conflict;
        // Original needs the plan's source and OtherFolder an absolute path without ".."; the
        // other choices leave To empty.
        switch (c.Where) {
        case TRestoreWhere::Original:
            o.To = Trim(plan.SourceFolder);
            if (o.To.empty()) {
                error = "Planin kaynak klasoru yok; baska bir klasor secin.";
                return false;
            }
            break;
        case TRestoreWhere::OtherFolder:
            o.To = Trim(c.Folder);
            if (o.To.empty()) {
                error = "Hedef klasoru secin.";
                return false;
            }
            if (!IsAbsoluteClean(o.To)) {
                error = "Hedef klasor \"/\" ile baslayan tam bir yol olmali ve \"..\" icermemeli.";
                return false;
            }
            break;
        default:
            break; // a new folder beside the source, named by the engine
        }
        return true;
    }

    // Database plans ignore Conflict and the sub-folder choice. A Firebird plan takes its target
    // path from the Folder edit.
    o.Replace = c.Replace;
    if (IsFirebirdPlan(plan)) {
        o.To = Trim(c.Folder);
        if (o.To.empty()) {
            error = "Geri yuklenecek veritabaninin sunucudaki yolunu yazin.";
            return false;
        }
        return true;
    }
    const std::vector<std::string> names = GetPlanDatabaseNames(plan);
    o.Database = Trim(c.Database);
    // An empty database choice is refused only when the plan names more than one; with one or none
    // it passes empty.
    if (o.Database.empty() && names.size() > 1) {
        error = "Planin birden fazla veritabani var; geri yuklenecek veritabanini secin.";
        return false;
    }
    o.AsName = Trim(c.NewDatabase);
    return true;
}

std::string RestoreProgressText(const TRestoreProgress& p, double seconds, const TFormatSettings& fs) {
    std::string text = Format("%d / %d dosya, ", p.FilesDone, p.FilesTotal) + DriveSizeText(p.BytesDone, fs) +
                       " / " + DriveSizeText(p.BytesTotal, fs);
    // Before a second has passed, or while no byte has come, only the counts are shown, which also
    // keeps the rate below from being zero.
    if (seconds < 1.0 || p.BytesDone <= 0) return text;
    const double rate = static_cast<double>(p.BytesDone) / seconds;
    text += " - " + DriveSizeText(static_cast<std::int64_t>(rate), fs) + "/sn";
    // Clamped so that a done count above the total shows nothing left. 7 MB left at 1 MB per
    // second gives ceil(7) = 7 seconds, shown as "00:07".
    const std::int64_t left = std::max<std::int64_t>(0, p.BytesTotal - p.BytesDone);
    text += " - kalan " + Clock(static_cast<long long>(std::ceil(static_cast<double>(left) / rate)));
    return text;
}

int RestoreProgressPosition(const TRestoreProgress& p) {
    // Per mille: 3,200,000 of 10,000,000 bytes gives 320. File counts are used only when no byte
    // total is known, and the result is 0 when neither total is.
    if (p.BytesTotal > 0) return static_cast<int>(std::clamp<std::int64_t>(p.BytesDone * 1000 / p.BytesTotal, 0, 1000));
    if (p.FilesTotal > 0) return std::clamp(p.FilesDone * 1000 / p.FilesTotal, 0, 1000);
    return 0;
}

TRestoreItemRow RestoreItemRow(const TRestoreItem& item, const TFormatSettings& fs) {
    TRestoreItemRow row;
    row.Path = EscapeControlChars(item.RelativePath);
    row.Action = TRestore::ActionText(item.Action);
    row.Size = DriveSizeText(item.Size, fs);
    const std::string where = EscapeControlChars(item.LocalPath);
    // With both present the detail is "where (reason)"; either one alone is shown bare.
    row.Detail = where.empty() ? item.Reason : item.Reason.empty() ? where : where + " (" + item.Reason + ")";
    return row;
}

const char* RestoreRowStateText(TRestoreRowState s) {
    switch (s) {
    case TRestoreRowState::Waiting: return "bekliyor";
    case TRestoreRowState::Writing: return "yaziliyor";
    case TRestoreRowState::Done: return "tamam";
    case TRestoreRowState::Skipped: return "atlandi";
    case TRestoreRowState::Failed: return "hata";
    }
    // Reached only for a value outside the five named states.
    return "";
}

TRestoreRowState RestoreRowStateOf(TRestoreItem::TAction a) {
    switch (a) {
    case TRestoreItem::TAction::Write:
    case TRestoreItem::TAction::Overwrite:
    case TRestoreItem::TAction::KeepBoth: return TRestoreRowState::Done;
    case TRestoreItem::TAction::SkipIdentical:
    case TRestoreItem::TAction::LeftOut: return TRestoreRowState::Skipped;
    case TRestoreItem::TAction::Refused:
    case TRestoreItem::TAction::Failed: return TRestoreRowState::Failed;
    }
    // Reached only for a value outside the named actions, which then counts as failed.
    return TRestoreRowState::Failed;
}

// Rows take the preview's order. A path listed twice gets two rows queued in order, so its reports
// finish them first to last. Start also rewinds the writing cursor.
void TRestoreRowTracker::Start(const std::vector<std::string>& paths) {
    FStates.assign(paths.size(), TRestoreRowState::Waiting);
    FWaiting.clear();
    for (size_t i = 0; i < paths.size(); ++i) FWaiting[paths[i]].push_back(static_cast<int>(i));
    FFirstWaiting = 0;
}

int TRestoreRowTracker::Finish(const TRestoreItem& item) {
    int row = -1;
    // A reported path with no waiting row left gets a new row at the end. This happens when the
    // preview missed the path or when it is reported more times than listed.
    if (auto it = FWaiting.find(item.RelativePath); it != FWaiting.end() && !it->second.empty()) {
        row = it->second.front();
        it->second.pop_front();
    } else {
        FStates.push_back(TRestoreRowState::Waiting);
        row = static_cast<int>(FStates.size()) - 1;
    }
    FStates[static_cast<size_t>(row)] = RestoreRowStateOf(item.Action);
    return row;
}

int TRestoreRowTracker::Writing() {
    while (FFirstWaiting < FStates.size() && FStates[FFirstWaiting] != TRestoreRowState::Waiting) ++FFirstWaiting;
    return FFirstWaiting < FStates.size() ? static_cast<int>(FFirstWaiting) : -1;
}

TRestoreRowState TRestoreRowTracker::State(int row) const {
    // A row outside the list reads as Waiting.
    return row >= 0 && row < Rows() ? FStates[static_cast<size_t>(row)] : TRestoreRowState::Waiting;
}

std::string TRestoreRowTracker::Summary() const {
    // Indexed by the enum's value, so the array has one slot for each of the five states.
    int counts[5] = {};
    for (TRestoreRowState s : FStates) ++counts[static_cast<int>(s)];
    std::string out;
    for (TRestoreRowState s : {TRestoreRowState::Done, TRestoreRowState::Skipped, TRestoreRowState::Failed,
                               TRestoreRowState::Waiting}) {
        // Writing rows (index 1) are counted with the waiting ones. States without rows are left
        // out, and an empty tracker reads "0 dosya".
        const int n = counts[static_cast<int>(s)] + (s == TRestoreRowState::Waiting ? counts[1] : 0);
        if (n == 0) continue;
        out += (out.empty() ? "" : ", ") + IntToStr(n) + " " + RestoreRowStateText(s);
    }
    return out.empty() ? "0 dosya" : out;
}
