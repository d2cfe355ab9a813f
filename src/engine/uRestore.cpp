// Restore of a plan from Drive (folder plans: the tree back below a folder), for the command
// line and the desktop alike.
#include "engine/uRestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "core/uJson.h"
#include "engine/uCloudBackup.h"
#include "engine/uDriveListing.h"
#include "engine/uEngineScripts.h"
#include "engine/uRestoreChain.h"
#include "engine/uRetention.h"
#include "engine/uScriptHost.h"
#include "plans/uPlanRunLock.h"
#include "platform/uPlatform.h"
#include "engine/uFileHasher.h"
#include "platform/uSafeFolder.h"

namespace {

// Formats a moment as yyyymmdd-hhnnss for keep-both and default-target names. The milliseconds
// decoded on the next line are dropped, so two moments within the same second give the same text.
std::string StampText(TDateTime At) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(At, y, mo, d, h, mi, s, ms);
    return Format("%04d%02d%02d-%02d%02d%02d", y, mo, d, h, mi, s);
}

// Splits a Drive path into folder names after NormalizeDrivePath, so "a/b" gives {"a", "b"}. An
// empty normalized path gives no parts, so a walk over them stays at the folder it starts from.
std::vector<std::string> SplitDrivePath(const std::string& Path) {
    std::vector<std::string> parts;
    const std::string norm = TGoogleDrive::NormalizeDrivePath(Path);
    size_t start = 0;
    // The empty check keeps an empty path from yielding one empty part. The loop ends after the
    // piece that follows the last slash.
    while (start <= norm.size() && !norm.empty()) {
        const size_t slash = norm.find('/', start);
        parts.push_back(norm.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Entries under the google-apps MIME prefix have no downloadable content: RestoreFile refuses them
// and CountFolder leaves them out of the totals.
bool IsGoogleDocument(const TDriveFileInfo& File) {
    return StartsWith(File.MimeType, "application/vnd.google-apps.");
}

// The local file's MD5 when it is a regular file we can read; "" otherwise.
std::string LocalMD5(const TSafeFolder& Folder, const std::string& Name) {
    // A negative descriptor means the name is not a regular file or could not be opened; the ""
    // returned then never equals a Drive MD5, so callers treat the file as different.
    const int fd = Folder.OpenRegularForRead(Name);
    if (fd < 0) return "";
    std::string md5;
    try {
        md5 = ComputeFileMD5Fd(fd, Folder.PathOf(Name));
    } catch (const EStopRequested&) {
        // A stop during the check of a big local file ends the restore like any other stop.
        ::close(fd);
        // The descriptor is closed before the stop propagates, since the close after the try block
        // is not reached on this path.
        throw;
    } catch (const std::exception&) {
        // Any other read failure yields "", so the file counts as different instead of ending the
        // restore.
        md5.clear();
    }
    ::close(fd);
    return md5;
}

// The database a Firebird backup or database file name stands for: "shop" for
// "shop_20240301_080000.fbk" (also "..._1.fbk"), "shop.fdb" and "/data/shop.fdb"; for a name
// without the stamp, its stem.
std::string FirebirdBackupStem(const std::string& Name) {
    // Works on the bare file name without its extension, so a full database path and a backup name
    // reduce to the same kind of stem.
    std::string stem = ChangeFileExt(ExtractFileName(Name), "");
    // True when n characters starting at from exist and all are ASCII digits.
    auto digits = [&](size_t from, size_t n) {
        if (from + n > stem.size()) return false;
        for (size_t i = from; i < from + n; ++i)
            if (stem[i] < '0' || stem[i] > '9') return false;
        return true;
    };
    // An optional "_<n>" the script adds when the stamped name was taken.
    size_t end = stem.size();
    const size_t lastUnderscore = stem.rfind('_');
    // The counter is dropped only when it is all digits and fewer than six of them, so the
    // six-digit time group of a stamp is never taken for it. The stamp test that follows then
    // needs '_', 8 digits, '_', 6 digits ending at end. Example: for "shop_v12" the "12" is
    // dropped here, the stamp test fails, and the whole stem "shop_v12" comes back.
    if (lastUnderscore != std::string::npos && lastUnderscore + 1 < end && digits(lastUnderscore + 1, end - lastUnderscore - 1) &&
        end - lastUnderscore - 1 < 6)
        end = lastUnderscore;
    // "_yyyymmdd_hhnnss"
    if (end >= 16 && stem[end - 16] == '_' && digits(end - 15, 8) && stem[end - 7] == '_' && digits(end - 6, 6))
        return stem.substr(0, end - 16);
    // A name without a stamp returns its full stem, any trailing counter included, not the
    // shortened form.
    return stem;
}

} // namespace

// Per-restore state passed by reference down the recursive walk, so counts, progress and the stage
// throttle span the whole tree.
struct TRestore::TWalk {
    const TBackupPlan* Plan = nullptr;
    const TRestoreOptions* Options = nullptr;
    TRestoreCounts Counts;
    TRestoreProgress Progress;
    std::set<std::string> Visited;  // Drive lets a folder have several parents
    // Time of the last per-file stage record. Together with AnyStage it limits those records to
    // one a second, with the first one always written.
    std::chrono::steady_clock::time_point LastStage;
    bool AnyStage = false;
};

// Drive calls go through the engine's own client, so the sync setting changed in RestoreFolderPlan
// is the one that client uses.
TRestore::TRestore(IRunServices& Engine) : FEngine(Engine), FDrive(Engine.GoogleDrive()) {}

// ---- rules ----

bool TRestore::ParseAt(const std::string& Text, TDateTime& At) {
    // Requires at least 16 characters with a blank at index 10, the shape of a ten-character date,
    // a blank and hh:nn. A date alone or shorter text is refused before any parse.
    const std::string t = Trim(Text);
    // A date alone would be midnight: a point in time needs its hour and minute.
    if (t.size() < 16 || t[10] != ' ') return false;
    if (!TryParseDateText(t, At)) return false;
    // "hh:nn" names the whole minute: a backup stamped 14:30:05 is the one an operator picks as
    // "14:30" from a list shown to the minute.
    if (t.size() == 16) At += (59.999) / 86400.0;
    // Exactly 16 characters means no seconds were given. Adding 59.999 seconds, as a fraction of a
    // day, makes "09:15" cover everything through 09:15:59.999. Text that has seconds is kept as
    // written.
    return true;
}

// Maps a Drive name to one local name. "" means refused: an empty name, ".", "..", or a name
// starting with '/'.
std::string TRestore::LocalName(const std::string& DriveName, bool& Escaped) {
    Escaped = false;
    if (DriveName.empty() || DriveName == "." || DriveName == ".." || DriveName[0] == '/') return "";
    // A name without '/' or NUL comes back unchanged with Escaped false, '%' included, so
    // "50%.txt" stays "50%.txt".
    if (DriveName.find('/') == std::string::npos && DriveName.find('\0') == std::string::npos) return DriveName;
    Escaped = true;
    std::string out;
    // Once a '/' or NUL forces escaping, '%' is escaped too, so "a/b%c" becomes "a%2Fb%25c" and a
    // literal "%2F" in the name stays distinct from an escaped slash.
    for (char c : DriveName) {
        if (c == '/')
            out += "%2F";
        else if (c == '\0')
            out += "%00";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// Inserts "_geri_" and the stamp before the last dot, so "report.pdf" becomes
// "report_geri_<stamp>.pdf". A leading dot is not an extension (dot > 0), so ".profile" gets the
// suffix at its end. RestoreFile's "report.pdf_1" becomes "report_geri_<stamp>.pdf_1".
std::string TRestore::KeepBothName(const std::string& Name, TDateTime Stamp) {
    std::string stem = Name, ext;
    const size_t dot = Name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = Name.substr(0, dot);
        ext = Name.substr(dot);
    }
    return stem + "_geri_" + StampText(Stamp) + ext;
}

// Trailing slashes are removed, so "/srv/data/" and "/srv/data" both give
// "/srv/data_geri_<stamp>". With no source folder, or only the root, there is no sibling to name,
// so --to is required.
std::string TRestore::DefaultTarget(const std::string& SourceFolder, TDateTime Stamp) {
    std::string source = Trim(SourceFolder);
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    if (source.empty() || source == "/") throw Exception("Planin kaynak klasoru yok; hedefi --to ile belirtin.");
    return source + "_geri_" + StampText(Stamp);
}

// Matching is case-insensitive after trimming. On an unknown word Conflict is left untouched and
// false is returned.
bool TRestore::ParseConflict(const std::string& Text, TRestoreConflict& Conflict) {
    const std::string t = LowerAscii(Trim(Text));
    if (t == "skip-identical") Conflict = TRestoreConflict::SkipIdentical;
    else if (t == "overwrite") Conflict = TRestoreConflict::Overwrite;
    else if (t == "keep-both") Conflict = TRestoreConflict::KeepBoth;
    else return false;
    return true;
}

// Text used in item warnings. The "" after the switch covers a value outside the enum.
const char* TRestore::ActionText(TRestoreItem::TAction Action) {
    switch (Action) {
        case TRestoreItem::TAction::Write: return "yazilir";
        case TRestoreItem::TAction::Overwrite: return "uzerine yazilir";
        case TRestoreItem::TAction::KeepBoth: return "ikisi de tutulur";
        case TRestoreItem::TAction::SkipIdentical: return "ayni, dokunulmaz";
        case TRestoreItem::TAction::LeftOut: return "alinmaz";
        case TRestoreItem::TAction::Refused: return "reddedildi";
        case TRestoreItem::TAction::Failed: return "hata";
    }
    return "";
}

// ---- the run ----

bool TRestore::Run(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result) {
    // Cleared first, so a refused start returns with Started false and no fields from an earlier
    // result.
    Result = TRestoreResult();
    // A preview changes nothing, the plan's activity record included.
    auto stage = [&](const std::string& Stage, const std::string& Message, bool Done) {
        if (!Options.DryRun) FEngine.RecordStage(Plan, Stage, Message, Done, Result.Target);
    };
    // A restore writes where a run reads (and the stages share one activity record): it waits for
    // no run, and no run or drill starts while it goes (they find the lock taken). A preview
    // changes nothing and needs no lock.
    TPlanRunLock runLock(FEngine.Context().Config().GetConfigDir(), Plan.ID);
    // Only a real restore takes the plan's run lock. If the lock cannot be checked, or another
    // holder has it, the run returns before any stage is recorded.
    if (!Options.DryRun) {
        bool locked = false;
        try {
            locked = runLock.TryAcquire();
        } catch (const std::exception& e) {
            Result.Message = std::string("Geri yukleme baslatilmadi: ") + e.what();
            LogError(Result.Message);
            return false;
        }
        if (!locked) {
            Result.Message = kRestoreRefusedWhileRunning;
            LogWarnFmt("%s Plan: %s (%s)", Result.Message.c_str(), Plan.Name.c_str(), Plan.ID.c_str());
            return false;
        }
    }
    // Set only after the lock check, so it stays false on both early returns above.
    Result.Started = true;
    stage("Geri Yukleme Basladi", "Geri yukleme basladi.", false);
    try {
        // Folder plans first, then Firebird plans. Every other plan goes through the SQL restore
        // script.
        if (IsFolderPlan(Plan))
            RestoreFolderPlan(Plan, Options, Result);
        else if (IsFirebirdPlan(Plan))
            RestoreFirebirdPlan(Plan, Options, Result);
        else
            RestoreSqlPlan(Plan, Options, Result);
    } catch (const EStopRequested&) {
        // A stop reports the files written so far (new, overwritten and kept-both).
        // RestoreFolderPlan copies its counts into Result before rethrowing, so this sum reflects
        // the walk.
        Result.Ok = false;
        Result.Stopped = true;
        const TRestoreCounts& c = Result.Counts;
        Result.Message = Format("Geri yukleme durduruldu, yarida kaldi: %d dosya yazildi. Ayni komut yeniden "
                                "calistirildiginda tamamlanan dosyalar yeniden indirilmez. Hedef: %s",
                                c.Written + c.Overwritten + c.KeptBoth, Result.Target.c_str());
        stage("Geri Yukleme Yarida Kaldi", Result.Message, false);
        LogWarnFmt("%s", Result.Message.c_str());
        return false;
    } catch (const std::exception& e) {
        // Any other error ends the run with its text. Partial counts are not copied on this path.
        Result.Ok = false;
        Result.Message = std::string("Geri yukleme basarisiz: ") + e.what();
        stage("Geri Yukleme Hata", Result.Message, false);
        LogException("Geri yukleme hatasi", &e);
        return false;
    }
    // RestoreFolderPlan can return normally with Ok false when files failed. The final stage name,
    // its done flag and the log level therefore follow Result.Ok.
    stage(Result.Ok ? "Geri Yukleme Tamamlandi" : "Geri Yukleme Hata", Result.Message, Result.Ok);
    (Result.Ok ? LogInfoFmt : LogWarnFmt)("%s", EscapeControlChars(Result.Message).c_str());
    return Result.Ok;
}

void TRestore::RestoreFolderPlan(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result) {
    // With --at, the default target name carries the chosen moment; otherwise it carries the
    // current time.
    const TDateTime stamp = Options.HasAt ? Options.At : FEngine.Context().CurrentTime();
    // An explicit --to is used as given after trimming. Otherwise DefaultTarget throws for a plan
    // without a usable source folder.
    Result.Target = Trim(Options.To).empty() ? DefaultTarget(Plan.SourceFolder, stamp) : Trim(Options.To);

    std::string folder = FindPlanDriveFolder(Plan);
    const std::vector<std::string> subPath = SplitDrivePath(Options.SubPath);
    std::string prefix;
    // Each --path part also names a local folder below the target. A part LocalName refuses, or
    // one that would need escaping, stops the restore before anything is written.
    for (const auto& part : subPath) {
        bool escaped = false;
        if (LocalName(part, escaped).empty() || escaped)
            throw Exception("Gecersiz alt klasor: " + EscapeControlChars(Options.SubPath));
        // A missing Drive subfolder is an error, not an empty restore.
        folder = FDrive.FindSubFolder(folder, part);
        if (folder.empty()) throw Exception("Drive'da boyle bir alt klasor yok: " + EscapeControlChars(Options.SubPath));
        // prefix becomes the relative path reported for every item below, as in "a/b/file.txt".
        prefix = prefix.empty() ? part : prefix + "/" + part;
    }

    // The destination: made (and held by descriptor) for a real restore; a preview only looks.
    TSafeFolder local;
    std::string localPath = Result.Target;
    struct stat st {};
    // A real restore creates the target and each subpath folder. A preview opens the target only
    // if lstat finds it, and SubIfExists may give an invalid folder; then every file is previewed
    // as new.
    if (!Options.DryRun) {
        local = TSafeFolder::Open(Result.Target, true);
        for (const auto& part : subPath) local = local.Sub(part, true);
    } else if (::lstat(Result.Target.c_str(), &st) == 0) {
        local = TSafeFolder::Open(Result.Target, false);
        for (const auto& part : subPath)
            if (local.Valid()) local = local.SubIfExists(part);
    }
    // localPath is only text for reports. Writes go through the descriptors held in local.
    for (const auto& part : subPath) localPath += "/" + part;

    TWalk walk;
    walk.Plan = &Plan;
    walk.Options = &Options;
    // Totals first, one folder at a time like the restore itself (current sizes).
    CountFolder(folder, walk.Progress);
    if (FOnProgress) FOnProgress(walk.Progress);
    walk.Visited.clear();
    // An fsync per file costs more than the transfer of a small one (2,000 files: seconds): the
    // tree is made durable once, at the end or at a stop. A kill loses nothing written (the page
    // cache holds it); only a power loss during the restore can leave a file of this restore
    // short under its name, which a second restore then keeps beside a whole copy.
    struct TSyncAtEnd {
        TGoogleDrive& Drive;
        const TSafeFolder& Folder;
        // Runs on a normal end and on any exception: downloads go back to per-file sync, and one
        // syncfs flushes the filesystem holding the target. A syncfs error is ignored.
        ~TSyncAtEnd() {
            Drive.SetSyncDownloads(true);
            if (Folder.Valid()) (void)::syncfs(Folder.Fd());
        }
    };
    // Declared after local, so it is destroyed before the folder it holds by reference, whose
    // descriptor syncfs needs.
    std::optional<TSyncAtEnd> syncAtEnd;
    if (!Options.DryRun) {
        // A preview writes nothing, so it neither turns per-download sync off nor syncs at the
        // end.
        FDrive.SetSyncDownloads(false);
        syncAtEnd.emplace(TSyncAtEnd{FDrive, local});
    }
    try {
        RestoreFolder(walk, folder, prefix, local.Valid() ? &local : nullptr, localPath);
    } catch (const EStopRequested&) {
        // The stopped result says how much was written before the stop.
        Result.Counts = walk.Counts;
        throw;
    }
    // Reset here so the flush happens before the result is built and reported as complete.
    syncAtEnd.reset();

    Result.Counts = walk.Counts;
    const TRestoreCounts& c = walk.Counts;
    // Only failed downloads make the restore unsuccessful. Refused, left-out and skipped items do
    // not.
    Result.Ok = c.Failed == 0;
    Result.Message =
        Format("%s: %d yeni, %d uzerine yazildi, %d ikisi de tutuldu, %d ayni (dokunulmadi), %d secilen zamandan "
               "sonra olusturuldugu icin alinmadi, %d reddedildi, %d hata; %d ad kacislandi. Hedef: %s",
               Options.DryRun ? "Onizleme (hicbir sey degismedi)"
                              : (Result.Ok ? "Geri yukleme tamamlandi" : "Geri yukleme hatalarla bitti"),
               c.Written, c.Overwritten, c.KeptBoth, c.Identical, c.LeftOut, c.Refused, c.Failed, c.Escaped,
               Result.Target.c_str());
}

std::string TRestore::FindPlanDriveFolder(const TBackupPlan& Plan) {
    // The token is ensured before any lookup. Each DriveSubFolder part is looked up from the
    // account root, and an empty sub folder returns the root itself.
    FEngine.EnsureAccessToken();
    // Found, never made: a restore changes nothing on Drive.
    std::string folder = FEngine.ResolveAccountRootFolder();
    for (const auto& part : SplitDrivePath(Plan.DriveSubFolder)) {
        folder = FDrive.FindSubFolder(folder, part);
        if (folder.empty()) throw Exception("Planin Drive klasoru bulunamadi: " + Trim(Plan.DriveSubFolder));
    }
    return folder;
}

void TRestore::RestoreSqlPlan(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result) {
    // --db wins. Otherwise the plan's name is used, and a plan naming several databases separated
    // by ',' or ';' requires --db, with the choices listed in the error.
    std::string database = Trim(Options.Database);
    if (database.empty()) {
        database = Trim(Plan.DatabaseName);
        if (database.find_first_of(",;") != std::string::npos)
            throw Exception("Bu plan birden cok veritabani yedekliyor; geri yuklenecek olani --db AD ile belirtin: " +
                            JoinStrings(GetPlanDatabaseNames(Plan), ", "));
    }
    if (database.empty()) throw Exception("Planin veritabani adi bos; --db AD ile belirtin.");
    // A copy naming the single database gives GetPlanFilePrefix the prefix that this database's
    // backup names carry.
    TBackupPlan single = Plan;
    single.DatabaseName = database;

    const std::vector<TDriveFileInfo> listing = FDrive.ListFiles(FindPlanDriveFolder(Plan));
    std::vector<std::string> storePrefixes;
    try {
        // Prefixes of the other stored plans help tell this plan's files apart. If they cannot be
        // read, the restore goes on with this plan's prefix only.
        storePrefixes = TRetention::LoadStoreBackupPrefixes(FEngine.Context().Config().GetConfigDir());
    } catch (const std::exception& e) {
        LogWarnFmt("Diger gorevler okunamadi, zincir yalniz bu gorevin on ekiyle secildi: %s", e.what());
    }
    const TRestoreChainResult chain =
        TRestoreChain::Select(database, GetPlanFilePrefix(single),
                              TRestoreChain::DatabaseFiles(Plan, database, listing, storePrefixes),
                              Options.HasAt ? std::optional<TDateTime>(Options.At) : std::nullopt);
    // Select chooses the backups to restore, at or before --at when given. A false result carries
    // the reason as its message.
    if (!chain) throw Exception(chain.Message);
    const std::string newName = Trim(Options.AsName).empty()
                                    ? TRestoreChain::DefaultDatabaseName(database, FEngine.Context().CurrentTime())
                                    : Trim(Options.AsName);
    Result.Target = newName;

    // The server reads the chain from the plan's backup folder.
    const std::string backupDir = FEngine.GetBackupDirectory(Plan);
    // The files go into the plan's backup folder, created if needed, because the server reads the
    // chain from there.
    TSafeFolder folder = TSafeFolder::Open(backupDir, true);
    std::vector<std::string> local;
    TRestoreProgress progress;
    // Totals are summed first, so each chunk callback can report bytes of the whole chain.
    for (const auto* m : chain.Members()) {
        progress.FilesTotal++;
        progress.BytesTotal += m->File.Size;
    }
    for (const auto* m : chain.Members()) {
        // An archived member or an unsafe name stops the restore before that member is downloaded.
        if (m->Archive)
            throw Exception("RAR arsivindeki yedeklerin geri yuklemesi bu surumde henuz yok: " + m->File.Name);
        if (!TDriveListing::IsSafeLocalFileName(m->File.Name))
            throw Exception("Drive dosya adi guvenli degil: " + EscapeControlChars(m->File.Name));
        ThrowIfStopRequested();
        FEngine.RecordStage(Plan, "Geri Yukleme Indirme", "Drive yedegi indiriliyor: " + m->File.Name, false, backupDir);
        const std::string md5 = m->File.MD5;
        const std::int64_t before = progress.BytesDone;
        const TDriveResult r = FDrive.DownloadToFolder(
            folder, m->File.Name, m->File.FileID, "", -1,
            [&](std::int64_t done, std::int64_t) {
                TRestoreProgress p = progress;
                p.BytesDone = before + done;
                if (FOnProgress) FOnProgress(p);
            },
            [&md5](int fd) {
                // The MD5 must exist and match. A member listed without an MD5 fails too, unlike
                // folder restores, where an empty MD5 skips the check.
                if (md5.empty() || ComputeFileMD5Fd(fd, "yedek") != md5)
                    throw Exception("indirilen yedegin MD5 degeri Drive'dakiyle ayni degil");
            });
        if (!r) throw Exception(WithFailure("Drive yedegi indirilemedi: " + m->File.Name, r.Failure));
        progress.FilesDone++;
        // After each file, progress is set to its listed size, whatever the last chunk callback
        // reported.
        progress.BytesDone = before + m->File.Size;
        if (FOnProgress) FOnProgress(progress);
        // Paths are kept in chain order. The first is sent as the full backup, and the last, when
        // there are two or more, as the differential.
        local.push_back(folder.PathOf(m->File.Name));
    }

    // The downloads above also happen in a preview; only the script receives the dryRun flag.
    FEngine.RecordStage(Plan, "Geri Yukleme Veritabani", "RESTORE DATABASE: " + newName, false, newName);
    auto payload = std::make_unique<TJson>(TJson::object());
    (*payload)["databaseName"] = database;
    (*payload)["restoreDatabaseName"] = newName;
    (*payload)["fullBackupFile"] = local.front();
    (*payload)["differentialBackupFile"] = local.size() > 1 ? local.back() : std::string();
    (*payload)["replace"] = Options.Replace ? "true" : "false";
    (*payload)["dryRun"] = Options.DryRun ? "true" : "false";
    std::string ignored, message;
    if (!FEngine.Scripts().RunSqlScript("restore", std::move(payload), ignored, message)) throw Exception(message);
    // A fresh TWalk used only to count one reported item per chain member, all pointing at the new
    // database name.
    TWalk walk;
    for (const auto* m : chain.Members()) {
        TRestoreItem item;
        item.RelativePath = m->File.Name;
        item.LocalPath = newName;
        item.Size = m->File.Size;
        item.Action = Options.Replace ? TRestoreItem::TAction::Overwrite : TRestoreItem::TAction::Write;
        item.Reason = m->Differential ? "fark yedegi (WITH RECOVERY)" : "tam yedek";
        Report(walk, item);
    }
    Result.Counts = walk.Counts;
    Result.Ok = true;
    // A preview's message adds the script's last SQL text, so the operator sees what would run.
    Result.Message = Options.DryRun ? "Onizleme (veritabanina dokunulmadi): " + chain.Message + "\n" +
                                          FEngine.Scripts().GetLastScriptString("sql")
                                    : "Geri yukleme tamamlandi: " + chain.Message + " -> " + newName;
}

void TRestore::RestoreFirebirdPlan(const TBackupPlan& Plan, const TRestoreOptions& Options, TRestoreResult& Result) {
    // The target is a database path on the server and must be given.
    Result.Target = Trim(Options.To);
    if (Result.Target.empty())
        throw Exception("Firebird geri yuklemesi icin hedef veritabani yolunu --to ile belirtin (sunucudaki yol).");
    if (!FEngine.Scripts().FirebirdConfig().Enabled) throw Exception("Firebird backup ayarlari etkin degil.");

    std::vector<TDriveFileInfo> files;
    std::string listMessage;
    if (!TDriveListing(FEngine).ListPlanDriveBackups(Plan, files, listMessage)) throw Exception(listMessage);
    // A plan of several databases (a folder of them) keeps one backup series per database,
    // "<stem>_<yyyymmdd_hhnnss>.fbk": one of them is chosen with --db.
    std::vector<std::string> databases;
    // For a folder plan, configured database files count even before any backup of them is on
    // Drive. Stems from Drive's .fbk names are added, compared case-insensitively, so each appears
    // once.
    if (IsFirebirdFolderPlan(Plan))
        for (const auto& file : GetFirebirdDatabaseFiles(Plan)) databases.push_back(FirebirdBackupStem(file));
    for (const auto& f : files) {
        const std::string stem = FirebirdBackupStem(f.Name);
        if (!EndsWith(LowerAscii(f.Name), ".fbk") || stem.empty()) continue;
        if (std::none_of(databases.begin(), databases.end(), [&](const std::string& d) { return SameText(d, stem); }))
            databases.push_back(stem);
    }
    // With one database found, or none, database stays empty and any .fbk of the plan qualifies
    // below.
    std::string database;
    if (!Trim(Options.Database).empty()) {
        // --db matches a known stem either through FirebirdBackupStem or by its name without
        // extension, ignoring case. When several stems match, the last one wins.
        const std::string wanted = FirebirdBackupStem(ExtractFileName(Trim(Options.Database)));
        for (const auto& d : databases)
            if (SameText(d, wanted) || SameText(d, ChangeFileExt(ExtractFileName(Trim(Options.Database)), "")))
                database = d;
        if (database.empty())
            throw Exception("Planda boyle bir Firebird veritabani yok: " + Trim(Options.Database) +
                            ". Planin veritabanlari: " + (databases.empty() ? "-" : JoinStrings(databases, ", ")));
    } else if (databases.size() > 1) {
        throw Exception("Bu plan birden cok Firebird veritabani yedekliyor; geri yuklenecek olani --db AD ile "
                        "belirtin: " + JoinStrings(databases, ", "));
    }

    const TDriveFileInfo* chosen = nullptr;
    // at is 0 without --at and is not read then.
    const std::time_t at = Options.HasAt ? LocalDateTimeToUnix(Options.At) : 0;
    for (const auto& f : files) {  // newest first
        if (!EndsWith(LowerAscii(f.Name), ".fbk")) continue;
        if (!database.empty() && !SameText(FirebirdBackupStem(f.Name), database)) continue;
        // Backups modified after --at are skipped, so the first one left in this order is the one
        // chosen.
        if (Options.HasAt && LocalDateTimeToUnix(f.ModifiedTime) > at) continue;
        chosen = &f;
        break;
    }
    if (!chosen)
        throw Exception(Options.HasAt ? "Secilen zamanda ya da oncesinde Drive'da bu planin Firebird yedegi (.fbk) yok."
                                      : "Drive'da bu planin Firebird yedegi (.fbk) yok.");
    TRestoreItem item;
    item.RelativePath = chosen->Name;
    item.LocalPath = Result.Target;
    item.Size = chosen->Size;
    item.Action = Options.Replace ? TRestoreItem::TAction::Overwrite : TRestoreItem::TAction::Write;
    item.Reason = Options.Replace ? "gbak -rep ile var olan veritabaninin yerine" : "gbak -c ile yeni veritabani";
    // A preview reports the chosen backup and downloads nothing.
    if (Options.DryRun) {
        TWalk walk;
        Report(walk, item);
        Result.Counts = walk.Counts;
        Result.Ok = true;
        Result.Message = "Onizleme (hicbir sey degismedi): " + chosen->Name + " -> " + Result.Target;
        return;
    }

    std::string temp, error;
    if (!GetPrivateTempDir(temp, error)) throw Exception(error);
    // The backup is downloaded to a private temp folder whose random token name keeps concurrent
    // restores apart.
    const std::string workPath = temp + "/geri-yukleme-" + TScriptHost::MakeToken();
    TSafeFolder work = TSafeFolder::Open(workPath, true);
    struct TRemove {
        std::string Path;
        // Removes the whole work folder on every exit, including a failed download or script.
        // Removal errors are ignored.
        ~TRemove() {
            std::error_code ec;
            std::filesystem::remove_all(Path, ec);
        }
    } removeWork{workPath};

    FEngine.RecordStage(Plan, "Geri Yukleme Indirme", "Drive yedegi indiriliyor: " + EscapeControlChars(chosen->Name),
                        false, workPath);
    const std::string md5 = chosen->MD5;
    const TDriveResult download = FDrive.DownloadToFolder(
        work, "yedek.fbk", chosen->FileID, "", -1,
        [this, chosen](std::int64_t done, std::int64_t) {
            if (FOnProgress) FOnProgress({0, 1, done, chosen->Size});
        },
        [&md5](int fd) {
            if (md5.empty() || ComputeFileMD5Fd(fd, "yedek.fbk") != md5)
                throw Exception("indirilen yedegin MD5 degeri Drive'dakiyle ayni degil");
        });
    if (!download) throw Exception(WithFailure("Drive yedegi indirilemedi: " + chosen->Name, download.Failure));
    if (FOnProgress) FOnProgress({1, 1, chosen->Size, chosen->Size});

    FEngine.RecordStage(Plan, "Geri Yukleme Veritabani", "gbak ile geri yukleniyor: " + Result.Target, false,
                        Result.Target);
    auto payload = std::make_unique<TJson>(TJson::object());
    (*payload)["backupFilePath"] = work.PathOf("yedek.fbk");
    (*payload)["restoreDatabasePath"] = Result.Target;
    (*payload)["replace"] = Options.Replace ? "true" : "false";
    std::string ignored, message;
    // The script receives the downloaded backup's path and the target. Its failure message becomes
    // the restore's error.
    if (!FEngine.Scripts().RunFirebirdScript("restore", std::move(payload), ignored, message)) throw Exception(message);
    TWalk walk;
    Report(walk, item);
    Result.Counts = walk.Counts;
    // Bytes is set here because Report counts items only.
    Result.Counts.Bytes = chosen->Size;
    Result.Ok = true;
    Result.Message = "Geri yukleme tamamlandi: " + chosen->Name + " (MD5 Drive ile ayni) -> " + Result.Target;
}

// Uses its own visited set, so a folder reachable through two parents is counted once. Subfolders
// are walked after the listing loop ends, so at most one listing per level is held.
void TRestore::CountFolder(const std::string& FolderID, TRestoreProgress& Totals) {
    std::set<std::string> visited;
    std::function<void(const std::string&)> walk = [&](const std::string& id) {
        if (!visited.insert(id).second) return;
        std::vector<std::string> folders;
        for (const auto& entry : FDrive.ListFiles(id)) {
            // Entries without an ID are skipped, as RestoreFolder skips them.
            if (entry.FileID.empty()) continue;
            if (entry.MimeType == TGoogleDrive::kFolderMimeType) {
                folders.push_back(entry.FileID);
            } else if (!IsGoogleDocument(entry)) {
                ++Totals.FilesTotal;
                Totals.BytesTotal += entry.Size;
            }
        }
        for (const auto& f : folders) walk(f);
    };
    walk(FolderID);
}

// Each item increments one action counter, plus Escaped for an escaped name. Refused, failed and
// escaped items are also logged with the path escaped, then handed to FOnItem.
void TRestore::Report(TWalk& Walk, const TRestoreItem& Item) {
    TRestoreCounts& c = Walk.Counts;
    switch (Item.Action) {
        case TRestoreItem::TAction::Write: ++c.Written; break;
        case TRestoreItem::TAction::Overwrite: ++c.Overwritten; break;
        case TRestoreItem::TAction::KeepBoth: ++c.KeptBoth; break;
        case TRestoreItem::TAction::SkipIdentical: ++c.Identical; break;
        case TRestoreItem::TAction::LeftOut: ++c.LeftOut; break;
        case TRestoreItem::TAction::Refused: ++c.Refused; break;
        case TRestoreItem::TAction::Failed: ++c.Failed; break;
    }
    if (Item.Escaped) ++c.Escaped;
    if (Item.Action == TRestoreItem::TAction::Refused || Item.Action == TRestoreItem::TAction::Failed ||
        Item.Escaped)
        LogWarnFmt("Geri yukleme: %s | %s | %s", EscapeControlChars(Item.RelativePath).c_str(),
                   ActionText(Item.Action), Item.Reason.c_str());
    if (FOnItem) FOnItem(Item);
}

void TRestore::RestoreFolder(TWalk& Walk, const std::string& FolderID, const std::string& Prefix, TSafeFolder* Local,
                             const std::string& LocalPath) {
    // A folder already reached through another parent is skipped, so each Drive folder is restored
    // once, under the first path that reached it.
    if (!Walk.Visited.insert(FolderID).second) return;
    std::vector<TDriveFileInfo> entries = FDrive.ListFiles(FolderID);
    // Same names in one Drive folder: the older first, so the newer gets the keep-both name.
    std::stable_sort(entries.begin(), entries.end(), [](const TDriveFileInfo& a, const TDriveFileInfo& b) {
        if (a.Name != b.Name) return a.Name < b.Name;
        return a.ModifiedTime < b.ModifiedTime;
    });
    std::vector<TDriveFileInfo> folders;
    for (const auto& entry : entries) {
        if (entry.FileID.empty()) continue;
        if (entry.MimeType == TGoogleDrive::kFolderMimeType) {
            folders.push_back(entry);
            continue;
        }
        const std::string rel = Prefix.empty() ? entry.Name : Prefix + "/" + entry.Name;
        RestoreFile(Walk, entry, rel, Local, LocalPath);
    }
    // Only the subfolders stay while the walk goes down: memory follows the depth, not the tree.
    std::vector<TDriveFileInfo>().swap(entries);
    for (const auto& entry : folders) {
        const std::string rel = Prefix.empty() ? entry.Name : Prefix + "/" + entry.Name;
        TRestoreItem item;
        item.RelativePath = rel;
        const std::string name = LocalName(entry.Name, item.Escaped);
        // A refused folder name skips its whole subtree, and nothing below it is reported.
        if (name.empty()) {
            item.Action = TRestoreItem::TAction::Refused;
            item.Reason = "klasor adi hedefin disina cikabilir (\"..\", \".\" ya da mutlak yol)";
            Report(Walk, item);
            continue;
        }
        TSafeFolder sub;
        try {
            // A preview opens only existing subfolders; a real restore creates them. With no local
            // folder, sub stays invalid and the walk continues with nullptr.
            if (Local) sub = Walk.Options->DryRun ? Local->SubIfExists(name) : Local->Sub(name, true);
        } catch (const EStopRequested&) {
            throw;
        } catch (const std::exception& e) {
            // A subfolder that cannot be opened or created refuses that folder and skips its
            // subtree, while the walk goes on. A stop was rethrown untouched just above.
            item.Action = TRestoreItem::TAction::Refused;
            item.LocalPath = LocalPath + "/" + name;
            item.Reason = e.what();
            Report(Walk, item);
            continue;
        }
        // An escaped folder is passed to FOnItem directly rather than through Report, so it adds
        // to Escaped without counting as a written file.
        if (item.Escaped) {
            item.Action = TRestoreItem::TAction::Write;
            item.LocalPath = LocalPath + "/" + name;
            item.Reason = "klasor adi yerel dosya sisteminde kacislandi";
            // Only reported; a folder is no file of the counts.
            if (FOnItem) FOnItem(item);
            ++Walk.Counts.Escaped;
        }
        RestoreFolder(Walk, entry.FileID, rel, sub.Valid() ? &sub : nullptr, LocalPath + "/" + name);
    }
}

void TRestore::RestoreFile(TWalk& Walk, const TDriveFileInfo& File, const std::string& RelativePath,
                           TSafeFolder* Local, const std::string& LocalPath) {
    // A stop takes effect between files.
    ThrowIfStopRequested();
    const TRestoreOptions& options = *Walk.Options;
    TRestoreItem item;
    item.RelativePath = RelativePath;
    item.Size = File.Size;
    const std::string name = LocalName(File.Name, item.Escaped);
    // Records the item and advances progress for every outcome, a failure or refusal included.
    // Google documents are the exception: the totals left them out.
    auto done = [&] {
        Report(Walk, item);
        if (!IsGoogleDocument(File)) {
            ++Walk.Progress.FilesDone;
            Walk.Progress.BytesDone += File.Size;
            if (FOnProgress) FOnProgress(Walk.Progress);
        }
    };
    if (name.empty()) {
        item.Action = TRestoreItem::TAction::Refused;
        item.Reason = "dosya adi hedefin disina cikabilir (\"..\", \".\" ya da mutlak yol)";
        return done();
    }
    if (IsGoogleDocument(File)) {
        item.Action = TRestoreItem::TAction::Refused;
        item.Reason = "Google dokumani; icerigi indirilebilir bir dosya degil";
        return done();
    }

    // The version: the current one, or the newest revision at or before --at.
    std::string revision, md5 = File.MD5;
    TDateTime modified = File.ModifiedTime;
    // With --at, the newest revision at or before it is used. For revisions at 10:00, 12:00 and
    // 15:00 and --at 14:00, that is 12:00, and on equal times the later one in the list wins. Its
    // MD5, time and size replace the current file's.
    if (options.HasAt) {
        const std::time_t at = LocalDateTimeToUnix(options.At);
        const TDriveRevisionInfo* chosen = nullptr;
        const std::vector<TDriveRevisionInfo> revisions = FDrive.ListFileRevisions(File.FileID);
        for (const auto& r : revisions)
            if (LocalDateTimeToUnix(r.ModifiedTime) <= at &&
                (!chosen || LocalDateTimeToUnix(r.ModifiedTime) >= LocalDateTimeToUnix(chosen->ModifiedTime)))
                chosen = &r;
        // A file with no revision at or before --at did not exist then, and is left out.
        if (!chosen) {
            item.Action = TRestoreItem::TAction::LeftOut;
            item.Reason = "secilen zamandan sonra olusturuldu";
            return done();
        }
        revision = chosen->RevisionID;
        md5 = chosen->MD5;
        modified = chosen->ModifiedTime;
        item.Size = chosen->Size;
    }
    // This Drive time is both set on the downloaded file and compared with the local mtime below.
    const std::int64_t mtime = static_cast<std::int64_t>(LocalDateTimeToUnix(modified));

    // Where it goes, by the conflict policy.
    std::string target = name;
    item.Action = TRestoreItem::TAction::Write;
    item.Reason = item.Escaped ? "yeni dosya (ad kacislandi)" : "yeni dosya";
    struct stat st {};
    // Conflict rules apply only when a local entry of that name exists. In a preview without a
    // target folder, Local is null and every file is new.
    if (Local && Local->Stat(name, st)) {
        const bool regular = S_ISREG(st.st_mode);
        // identical needs a regular file and a Drive MD5, so an empty MD5 never counts as
        // identical.
        const bool identical = regular && !md5.empty() && LocalMD5(*Local, name) == md5;
        const bool sameTime = regular && static_cast<std::int64_t>(st.st_mtime) == mtime;
        bool keepBoth = false;
        // Overwrite skips only when content and mtime both match, and a directory in the way takes
        // the keep-both branch. SkipIdentical skips identical content and keeps both otherwise.
        // KeepBoth always writes under a second name unless the loop below finds an identical
        // copy.
        if (options.Conflict == TRestoreConflict::Overwrite) {
            if (identical && sameTime) {
                item.Action = TRestoreItem::TAction::SkipIdentical;
                item.Reason = "ayni icerik ve tarih";
            } else if (S_ISDIR(st.st_mode)) {
                keepBoth = true;
            } else {
                item.Action = TRestoreItem::TAction::Overwrite;
                item.Reason = "var olan dosyanin uzerine yaziliyor";
            }
        } else if (options.Conflict == TRestoreConflict::SkipIdentical && identical) {
            item.Action = TRestoreItem::TAction::SkipIdentical;
            item.Reason = "ayni icerik (MD5)";
        } else {
            keepBoth = true;
        }
        if (keepBoth) {
            // The stamp is the version's own time, so a second run finds what the first wrote.
            const std::string base = KeepBothName(name, modified);
            item.Action = TRestoreItem::TAction::KeepBoth;
            item.Reason = regular ? "yerel dosya farkli; ikisi de tutuluyor" : "hedefte dosya olmayan bir oge var";
            // Tries the base name, then names built from "name_1", "name_2" and so on, and takes
            // the first free one. A regular file with the same MD5 under one of these names means
            // an earlier run wrote this version, so it is skipped.
            for (int n = 0;; ++n) {
                target = n == 0 ? base : KeepBothName(name + Format("_%d", n), modified);
                struct stat other {};
                if (!Local->Stat(target, other)) break;
                if (S_ISREG(other.st_mode) && !md5.empty() && LocalMD5(*Local, target) == md5) {
                    item.Action = TRestoreItem::TAction::SkipIdentical;
                    item.Reason = "ayni icerik daha once ikinci adla yazilmis";
                    break;
                }
            }
        }
    }
    item.LocalPath = LocalPath + "/" + target;
    // Previews and skips return without downloading; done() still reports them and advances
    // progress.
    if (options.DryRun || item.Action == TRestoreItem::TAction::SkipIdentical) return done();

    // Each written stage is a durable rewrite of the activity file (tens of milliseconds): the
    // file-by-file stages are written at most once a second, the first always.
    const auto now = std::chrono::steady_clock::now();
    // Limits activity-file writes during large restores, since each one costs tens of
    // milliseconds.
    if (!Walk.AnyStage || now - Walk.LastStage >= std::chrono::seconds(1)) {
        FEngine.RecordStage(*Walk.Plan, "Geri Yukleme", "Geri yukleniyor: " + EscapeControlChars(RelativePath), false,
                            item.LocalPath);
        Walk.LastStage = now;
        Walk.AnyStage = true;
    }
    const std::int64_t before = Walk.Progress.BytesDone;
    // Chunk progress is added to the bytes done before this file, so the bar covers the whole
    // tree.
    TUploadProgress progress = [&](std::int64_t got, std::int64_t) {
        TRestoreProgress p = Walk.Progress;
        p.BytesDone = before + got;
        if (FOnProgress) FOnProgress(p);
    };
    const std::string expected = md5;
    // An empty MD5 from Drive skips the check here.
    auto check = [&expected, &item](int fd) {
        if (!expected.empty() && ComputeFileMD5Fd(fd, item.LocalPath) != expected)
            throw Exception("indirilen icerigin MD5 degeri Drive'dakiyle ayni degil");
    };
    // An empty revision fetches the current version, and mtime is applied to the written file.
    const TDriveResult r = FDrive.DownloadToFolder(*Local, target, File.FileID, revision, mtime, progress, check);
    if (!r) {
        item.Action = TRestoreItem::TAction::Failed;
        item.Reason = WithFailure("indirilemedi", r.Failure);
    } else {
        // Bytes grow only for successful downloads; a failed file is counted under Failed.
        Walk.Counts.Bytes += item.Size;
    }
    // Runs whatever the download's outcome, so the item is reported and progress advances.
    done();
}
