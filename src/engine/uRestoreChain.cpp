// Which backups a SQL Server database is restored from, as of a moment: plain records in, a
// typed answer out, so the command line, the desktop and the tests ask the same question.
#include "engine/uRestoreChain.h"

#include <cctype>
#include <cmath>

#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uRetention.h"

namespace {

// Whole milliseconds: TDateTime is a day fraction, and equal moments must compare equal.
long long Key(TDateTime t) { return std::llround(t * 86400000.0); }

// "yyyy-mm-dd hh:nn" as the operator gave it; the seconds only when there are some.
std::string AtText(TDateTime t) {
    const std::string text = DateTimeToText(t);
    return EndsWith(text, ":00") ? text.substr(0, text.size() - 3) : text;
}

bool Digits(const std::string& s, size_t from, size_t count) {
    if (s.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// The later backup of two: by the backup's moment; within one second (stamps have no more) by
// Drive's time, which follows the order the runs uploaded them; then the later name ("_1").
bool Newer(const TRestoreChainMember& a, const TRestoreChainMember& b) {
    if (Key(a.BackupTime) != Key(b.BackupTime)) return Key(a.BackupTime) > Key(b.BackupTime);
    if (Key(a.File.ModifiedTime) != Key(b.File.ModifiedTime)) return Key(a.File.ModifiedTime) > Key(b.File.ModifiedTime);
    return LowerAscii(a.File.Name) > LowerAscii(b.File.Name);
}

std::string Describe(const TRestoreChainMember& m) {
    return EscapeControlChars(m.File.Name) + " (" + DateTimeToText(m.BackupTime) + ")";
}

} // namespace

std::vector<const TRestoreChainMember*> TRestoreChainResult::Members() const {
    std::vector<const TRestoreChainMember*> members;
    if (Full) members.push_back(&*Full);
    if (Differential) members.push_back(&*Differential);
    return members;
}

TDateTime TRestoreChain::BackupTime(const std::string& Prefix, const TRestoreChainFile& File) {
    if (!StartsText(Prefix, File.Name)) return File.ModifiedTime;
    std::string rest = File.Name.substr(Prefix.size());
    if (StartsText("_FULL_", rest) || StartsText("_DIFF_", rest)) rest.erase(0, 6);
    // yyyymmdd_hhnnss, then the extension or the "_n" of a name that was taken.
    if (!Digits(rest, 0, 8) || rest.size() < 16 || rest[8] != '_' || !Digits(rest, 9, 6)) return File.ModifiedTime;
    if (rest.size() > 15 && rest[15] != '.' && rest[15] != '_') return File.ModifiedTime;
    auto num = [&](size_t at, size_t len) { return std::stoi(rest.substr(at, len)); };
    TDateTime stamp = 0;
    if (!TryEncodeDateTime(num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), 0, stamp))
        return File.ModifiedTime;
    return stamp;
}

TRestoreChainResult TRestoreChain::Select(const std::string& Database, const std::string& Prefix,
                                          const std::vector<TRestoreChainFile>& Files, std::optional<TDateTime> At) {
    std::vector<TRestoreChainMember> fulls, diffs;
    for (const auto& file : Files) {
        if (Prefix.empty() || !StartsText(Prefix, file.Name)) continue;
        if (EndsText(".failed.bak", file.Name) || EndsText(".failed.rar", file.Name)) continue;
        TRestoreChainMember m;
        m.Archive = EndsText(".rar", file.Name);
        if (!m.Archive && !EndsText(".bak", file.Name)) continue;
        m.File = file;
        m.BackupTime = BackupTime(Prefix, file);
        // A time that cannot be read places the file nowhere in the history.
        if (m.BackupTime <= 0) continue;
        // The archive keeps the backup's name, so the name tells the inner kind either way.
        m.Differential = TRetention::IsDifferentialBackupName(Prefix, file.Name);
        (m.Differential ? diffs : fulls).push_back(std::move(m));
    }

    TRestoreChainResult result;
    const std::string db = EscapeControlChars(Database);
    if (fulls.empty() && diffs.empty()) {
        result.Status = TRestoreChainStatus::NoBackups;
        result.Message = db + " icin Drive'da yedek yok.";
        return result;
    }
    if (fulls.empty()) {
        result.Status = TRestoreChainStatus::NoFull;
        result.Message = db + " icin Drive'da tam yedek yok; fark yedegi tam yedek olmadan geri yuklenemez.";
        return result;
    }

    const TRestoreChainMember* full = nullptr;
    const TRestoreChainMember* oldestFull = nullptr;
    for (const auto& f : fulls) {
        if (!oldestFull || Newer(*oldestFull, f)) oldestFull = &f;
        if (At && Key(f.BackupTime) > Key(*At)) continue;
        if (!full || Newer(f, *full)) full = &f;
    }
    if (!full) {
        result.Status = TRestoreChainStatus::NoFullAtOrBefore;
        result.Message = db + " icin " + AtText(*At) + " tarihinde veya oncesinde tam yedek yok; en eski tam yedek " +
                         DateTimeToText(oldestFull->BackupTime) + ".";
        return result;
    }

    const TRestoreChainMember* diff = nullptr;
    for (const auto& d : diffs) {
        if (!Newer(d, *full)) continue; // taken on an older full
        if (At && Key(d.BackupTime) > Key(*At)) continue;
        if (!diff || Newer(d, *diff)) diff = &d;
    }

    result.Status = TRestoreChainStatus::Found;
    result.Full = *full;
    if (diff) result.Differential = *diff;
    result.Message = db + ": tam yedek " + Describe(*full);
    result.Message += diff ? ", fark yedegi " + Describe(*diff) : std::string(", fark yedegi yok");
    result.Message += ".";
    return result;
}

std::vector<TRestoreChainFile> TRestoreChain::DatabaseFiles(const TBackupPlan& Plan, const std::string& Database,
                                                            const std::vector<TDriveFileInfo>& Listing,
                                                            const std::vector<std::string>& StorePrefixes) {
    TBackupPlan single = Plan;
    single.DatabaseName = Database;
    const std::string prefix = GetPlanFilePrefix(single);
    std::vector<TRestoreChainFile> files;
    for (const auto& entry : Listing) {
        if (!TRetention::IsPlanBackupFile(Plan, entry, StorePrefixes)) continue;
        if (!SameText(TRetention::ClaimingBackupPrefix(Plan, entry.Name, StorePrefixes), prefix)) continue;
        files.push_back({entry.Name, entry.FileID, entry.ModifiedTime, entry.Size, entry.MD5});
    }
    return files;
}

std::string TRestoreChain::DefaultDatabaseName(const std::string& Database, TDateTime Stamp) {
    int y, mo, d, h, mi, sec, ms;
    DecodeDateTime(Stamp, y, mo, d, h, mi, sec, ms);
    return Trim(Database) + Format("_geri_%04d%02d%02d_%02d%02d%02d", y, mo, d, h, mi, sec);
}
