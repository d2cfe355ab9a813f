// The restore drill: the newest backup on Drive is downloaded, its checksum compared with
// Drive's and restored where the plan's database tooling can prove it opens; a folder plan's
// mirror is checked by a random sample compared byte for byte with the local files.
#include "engine/uRestoreDrill.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "core/uErrors.h"
#include "core/uStopRequest.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uDriveOutcome.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "engine/uDriveListing.h"
#include "engine/uFileHasher.h"
#include "engine/uRarArchive.h"
#include "engine/uRetention.h"
#include "engine/uScriptHost.h"
#include "platform/uPlatform.h"

namespace {

// Fixed name of the shared work folder below the private temporary directory; every drill's
// download folder is made inside it, and RemoveLeftOverDownloads sweeps this same folder.
constexpr const char* kVerifyWorkFolder = "QuillmarkVerify";

// A folder of the drill's own, made by create; removed with everything in it when the drill
// ends, however it ends.
class TDrillFolder {
public:
    // The constructor throws when create fails, so a constructed TDrillFolder always has its
    // folder, and the destructor's removal runs on every way out of the owning scope, exceptions
    // from later drill steps included.
    TDrillFolder(std::string path, bool (*create)(const std::string&)) : FPath(std::move(path)) {
        if (!create(FPath)) throw EInOutError("Dogrulama klasoru olusturulamadi: " + FPath);
    }
    // Removal errors are logged, never thrown: the destructor can run while another exception
    // unwinds the stack, and a second throw there would end the program.
    ~TDrillFolder() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
        if (ec) LogWarn("Dogrulama klasoru silinemedi: " + FPath + " | " + ec.message());
    }
    // Copying is deleted so one object owns the path; two copies would both run remove_all on it.
    TDrillFolder(const TDrillFolder&) = delete;
    TDrillFolder& operator=(const TDrillFolder&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// Downloaded backups are whole databases: the drill's folders are 0700 whatever the umask, and
// the folder holding them is created the same way when missing.
bool MakePrivateFolder(const std::string& path) {
    // Only the immediate parent is made, not a chain of folders; EEXIST on the parent counts as
    // success, so every drill after the first reuses the shared work folder.
    const std::string parent = ExtractFileDir(path);
    if (!parent.empty() && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // The leaf must be new: an existing folder makes mkdir fail and the call return false. The
    // chmod afterwards sets exactly 0700, since the mode given to mkdir is narrowed by the umask.
    if (::mkdir(path.c_str(), 0700) != 0) return false;
    return ::chmod(path.c_str(), 0700) == 0;
}

// One drill's downloads, below the private temporary folder: "drill_<pid>_<token>", so that a
// later start removes the folder of a drill that was killed (RemoveLeftOverDownloads).
std::string DownloadFolderPath() {
    // The error text from GetPrivateTempDir becomes the exception message, so the drill fails
    // before anything is downloaded.
    std::string temp, error;
    if (!GetPrivateTempDir(temp, error)) throw Exception(error);
    // Result shape: "<temp>/<work folder>/drill_<pid>_<token>"; the token keeps two drills started
    // by one process apart.
    return PathJoin(PathJoin(temp, kVerifyWorkFolder),
                    "drill_" + std::to_string(::getpid()) + "_" + TScriptHost::MakeToken());
}

// Fourteen digits "yyyymmddhhnnss" with no separators; milliseconds are dropped, so two calls
// within one second give the same text.
std::string StampText(TDateTime at) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(at, y, mo, d, h, mi, s, ms);
    return Format("%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
}

// Moves a file into a folder (a copy when the folder is on another file system).
std::string PlaceInto(const std::string& file, const std::string& folder) {
    // The target keeps the file's own name. rename is tried first; any failure, a cross-device
    // move included, falls back to a copy that overwrites a file of the same name already in the
    // folder.
    const std::string target = PathJoin(folder, ExtractFileName(file));
    std::error_code ec;
    std::filesystem::rename(file, target, ec);
    if (ec) {
        ec.clear();
        std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) throw EInOutError("Yedek dosyasi dogrulama klasorune kopyalanamadi: " + target + " | " + ec.message());
        // The error of removing the original is ignored: the copy already exists, and the original
        // lies in the drill's download folder, which its TDrillFolder removes.
        std::filesystem::remove(file, ec);
    }
    // The placed file gets the backup-file mode before its path is handed back for the script
    // payload.
    ApplyBackupFileMode(target);
    return target;
}

// Splits at the last '/' or '\\', returning the folder with its separator and setting name:
// "C:\\db\\shop.fdb" gives "C:\\db\\" and "shop.fdb"; a path with no separator gives an empty
// folder and the whole text as name.
std::string LastSeparatorDir(const std::string& path, std::string& name) {
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) {
        name = path;
        return std::string();
    }
    name = path.substr(cut + 1);
    return path.substr(0, cut + 1); // keeps the separator the path uses
}

// The other plans' prefixes, so that a backup is claimed by the plan it belongs to; when they
// cannot be read the plan's own prefix alone decides.
std::vector<std::string> StoreBackupPrefixes(const std::string& configDir) {
    // Any std::exception from reading the other plans is logged and swallowed; the empty list then
    // lets only this plan's own prefix claim files.
    try {
        return TRetention::LoadStoreBackupPrefixes(configDir);
    } catch (const std::exception& e) {
        LogWarnFmt("Diger gorevler okunamadi, yedekler yalniz bu gorevin on ekiyle secildi: %s", e.what());
        return {};
    }
}

} // namespace

TRestoreDrill::TRestoreDrill(IRunServices& Engine) : FEngine(Engine) {}

// Returns whatever count RemoveOrphanedExchangeFiles reports for the shared work folder below the
// given private temporary directory.
int TRestoreDrill::RemoveLeftOverDownloads(const std::string& PrivateTempDir) {
    return RemoveOrphanedExchangeFiles(PathJoin(PrivateTempDir, kVerifyWorkFolder));
}

// Builds a sibling of the trimmed database path: the text after the last dot is dropped, a name
// starting with its only dot keeps the whole name as stem, and an empty stem becomes "db".
// "/data/shop.fdb" gives "/data/shop_QMVERIFY_<stamp>.fdb", always ending in ".fdb".
std::string TRestoreDrill::TemporaryFirebirdDatabasePath(const std::string& DatabasePath, TDateTime At) {
    std::string name;
    const std::string dir = LastSeparatorDir(Trim(DatabasePath), name);
    const size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (stem.empty()) stem = "db";
    return dir + stem + "_QMVERIFY_" + StampText(At) + ".fdb";
}

// Same marker and stamp as the Firebird path: "Sales" gives "Sales_QMVERIFY_<stamp>".
std::string TRestoreDrill::TemporarySqlDatabaseName(const std::string& Database, TDateTime At) {
    return Trim(Database) + "_QMVERIFY_" + StampText(At);
}

// Negative sizes print as 0. A dot goes in every three digits counted from the right; i stops
// above 0 so no leading dot appears: 1234567 gives "1.234.567 bayt", 999 gives "999 bayt".
std::string TRestoreDrill::SizeText(std::int64_t Bytes) {
    std::string digits = std::to_string(Bytes < 0 ? 0 : Bytes);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ".");
    return digits + " bayt";
}

// One percent rounded up, at least kFolderSample, never more than Count: 25000 files give
// onePercent 250, so the sample is 250 unless kFolderSample is larger; a Count below kFolderSample
// samples every file, and 0 gives 0.
int TRestoreDrill::FolderSampleSize(int Count) {
    const int onePercent = (Count + 99) / 100;
    return std::min(Count, std::max(kFolderSample, onePercent));
}

namespace {

// Compares in 64 KiB blocks, checking for a stop request before each pair of reads. Unequal read
// lengths mean unequal files; both reads empty means both ended together with every block equal. A
// file that cannot be opened throws, naming that file, instead of returning false.
bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) throw EFOpenError("Dosya acilamadi: " + (fa ? b : a), 0);
    std::string ba(65536, '\0'), bb(65536, '\0');
    for (;;) {
        ThrowIfStopRequested();
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (fa.gcount() == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    }
}

} // namespace

// Takes a random sample of everything below the plan's Drive target, downloads each sampled file
// into its own private folder under Folder (MD5-checked against Drive by DownloadChecked) and
// compares it with the file in SourceFolder. Only a byte difference where the MD5 values agree
// throws; files edited, missing or special locally are reported in Checks.
void TRestoreDrill::DrillFolder(const TBackupPlan& Plan, const std::string& Folder, TRestoreDrillResult& Result,
                                std::vector<std::string>& Checks) {
    if (Trim(Plan.SourceFolder).empty()) throw Exception("Klasor yedegi icin kaynak klasor girilmemis.");
    FEngine.EnsureAccessToken();
    // An empty target from GetDriveTargetFolder is treated as not found, after the access token
    // has been ensured.
    const std::string target = FEngine.GetDriveTargetFolder(Plan);
    if (target.empty()) throw Exception("Drive hedef klasoru bulunamadi.");
    std::vector<TDriveFileInfo> files;
    TDriveListing(FEngine).ListDriveFilesRecursive(target, "", files);
    if (files.empty()) throw Exception("Bu plan icin Drive tarafinda dogrulanacak dosya bulunamadi.");

    // Seeded from random_device, so each drill draws a new sample; shuffling and keeping the first
    // FolderSampleSize entries picks files uniformly without repeats.
    std::mt19937_64 random{std::random_device{}()};
    std::shuffle(files.begin(), files.end(), random);
    files.resize(static_cast<size_t>(FolderSampleSize(static_cast<int>(files.size()))));
    // Sorting by relative path fixes the download order and the order of names in the report,
    // independent of the shuffle.
    std::sort(files.begin(), files.end(),
              [](const TDriveFileInfo& a, const TDriveFileInfo& b) { return a.RelativePath < b.RelativePath; });

    int same = 0;
    std::vector<std::string> changedLocally, missingLocally, notRegular, names;
    for (const auto& file : files) {
        // A stopping service ends the drill between files (downloads and reads stop on their own).
        ThrowIfStopRequested();
        const std::string rel = file.RelativePath;
        // A Drive name with ".." or a control character is no path of the source folder.
        bool safe = true;
        // Every path component is checked; one rejected component throws and ends the whole drill,
        // not only this file.
        for (const std::string& part : SplitString(rel, '/'))
            safe = safe && TDriveListing::IsSafeLocalFileName(part);
        if (!safe) throw Exception("Drive dosya adi guvenli degil: \"" + EscapeControlChars(rel) + "\"");
        names.push_back(rel);
        // Updated per file so the final stage recorded by Run shows how far a failed drill got.
        Result.File = std::to_string(names.size()) + " dosya";
        // A fresh private folder for each file, removed after its comparison, keeps one downloaded
        // sample on disk at a time; when a step throws, the folder is left to Run's TDrillFolder.
        const std::string drillDir = PathJoin(Folder, TScriptHost::MakeToken());
        if (!MakePrivateFolder(drillDir)) throw EInOutError("Dogrulama klasoru olusturulamadi: " + drillDir);
        // DownloadChecked throws when Drive reports no MD5 or a different one, so a damaged Drive
        // copy ends the drill here.
        const std::string local = DownloadChecked(Plan, file, drillDir);
        Result.Size += file.Size;
        const std::string source = PathJoin(ExcludeTrailingPathDelimiter(Plan.SourceFolder), rel);
        // A FIFO or a device in the file's place is never opened for a blocking read.
        struct stat st {};
        // stat follows symbolic links; a failed stat or a directory in the file's place both count
        // as missing.
        const bool present = ::stat(source.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        std::string localMD5;
        if (present && S_ISREG(st.st_mode)) {
            // ComputeFileMD5 may still reject the file as not regular; the mode is then forced to
            // FIFO so the file is listed under notRegular instead of compared.
            try {
                localMD5 = ComputeFileMD5(source);
            } catch (const ENotRegularFile&) {
                st.st_mode = S_IFIFO;
            }
        }
        if (!present) {
            missingLocally.push_back(rel);
        } else if (!S_ISREG(st.st_mode)) {
            notRegular.push_back(rel);
        } else if (!SameText(localMD5, Trim(file.MD5))) {
            // Edited since the last upload: the next run takes it up; nothing to hold against Drive.
            changedLocally.push_back(rel);
        } else if (!SameBytes(local, source)) {
            throw Exception("Drive'dan inen dosya yerel dosyayla ayni degil: " + EscapeControlChars(rel));
        } else {
            ++same;
        }
        std::error_code ec;
        std::filesystem::remove_all(drillDir, ec);
    }
    // Every sampled file was either processed or ended the drill by throwing, so files.size() is
    // the sample count.
    Result.File = Format("%d dosya (ornek)", static_cast<int>(files.size()));
    // same counts only byte-identical files; the three lists are appended only when non-empty, so
    // a fully matching sample gives just this first clause.
    std::string checked = Format("%d dosya indirildi, MD5 Drive ile ayni; %d dosya yerel dosyayla bayt bayt ayni",
                                 static_cast<int>(files.size()), same);
    if (!changedLocally.empty())
        checked += Format("; %d dosya yuklendikten sonra yerelde degismis: %s", static_cast<int>(changedLocally.size()),
                          JoinStrings(changedLocally, ", ").c_str());
    if (!missingLocally.empty())
        checked += Format("; %d dosya yerelde yok: %s", static_cast<int>(missingLocally.size()),
                          JoinStrings(missingLocally, ", ").c_str());
    if (!notRegular.empty())
        checked += Format("; %d dosya yerelde normal dosya degil (ozel dosya): %s", static_cast<int>(notRegular.size()),
                          JoinStrings(notRegular, ", ").c_str());
    Checks.push_back(checked);
}

std::vector<TDriveFileInfo> TRestoreDrill::PlanBackups(const TBackupPlan& Plan) {
    std::vector<TDriveFileInfo> files;
    std::string message;
    // A false from ListPlanDriveBackups becomes an exception carrying its message; the
    // newest-first order is what NewestOf depends on.
    if (!TDriveListing(FEngine).ListPlanDriveBackups(Plan, files, message)) throw Exception(message);
    return files; // newest first
}

// Returns the first entry TRetention counts as this plan's backup whose claiming prefix equals
// Prefix, ignoring case; with Files newest first, that is the newest. The pointer points into
// Files and lives as long as that vector; nullptr when nothing matches.
const TDriveFileInfo* TRestoreDrill::NewestOf(const TBackupPlan& Plan, const std::vector<TDriveFileInfo>& Files,
                                              const std::string& Prefix,
                                              const std::vector<std::string>& StorePrefixes) {
    for (const auto& file : Files) {
        if (!TRetention::IsPlanBackupFile(Plan, file, StorePrefixes)) continue;
        if (SameText(TRetention::ClaimingBackupPrefix(Plan, file.Name, StorePrefixes), Prefix)) return &file;
    }
    return nullptr;
}

std::string TRestoreDrill::DownloadChecked(const TBackupPlan& Plan, const TDriveFileInfo& File,
                                           const std::string& Folder) {
    const std::string local = TDriveListing::GetUniqueLocalPath(Folder, File.Name);
    // The stage is recorded before the download starts, with the local path it will be written to.
    FEngine.RecordStage(Plan, "Dogrulama Indirme", "Drive yedegi indiriliyor: " + EscapeControlChars(File.Name), false,
                        local);
    const TDriveResult download = FEngine.GoogleDrive().DownloadFile(File.FileID, local, FEngine.OnDownloadProgress());
    // A failed download throws with Drive's failure text added by WithFailure.
    if (!download)
        throw Exception(WithFailure("Drive yedegi indirilemedi: " + EscapeControlChars(File.Name), download.Failure));

    FEngine.RecordStage(Plan, "Dogrulama MD5", "Indirilen dosyanin MD5 degeri Drive ile karsilastiriliyor: " +
                                                   EscapeControlChars(File.Name),
                        false, local);
    const std::string md5 = ComputeFileMD5(local);
    // A file for which Drive gave no MD5 is refused, since its integrity cannot be shown. Both
    // values are trimmed and compared ignoring case, so upper- and lower-case hex match.
    if (Trim(File.MD5).empty())
        throw Exception("Drive bu dosya icin MD5 bildirmedi; butunluk dogrulanamadi: " + EscapeControlChars(File.Name));
    if (!SameText(md5, Trim(File.MD5)))
        throw Exception("MD5 uyusmuyor: " + EscapeControlChars(File.Name) + " (Drive: " + LowerAscii(Trim(File.MD5)) +
                        ", indirilen: " + md5 + "). Drive'daki yedek bozulmus olabilir.");
    std::int64_t size = 0;
    // The size check runs only when the local size can be read and Drive gave a positive size; a
    // Drive size of 0 skips it.
    if (GetFileSize64(local, size) && File.Size > 0 && size != File.Size)
        throw Exception(Format("Indirilen dosyanin boyutu Drive ile uyusmuyor: %s (Drive: %lld, indirilen: %lld)",
                               EscapeControlChars(File.Name).c_str(), static_cast<long long>(File.Size),
                               static_cast<long long>(size)));
    return local;
}

void TRestoreDrill::DrillFirebird(const TBackupPlan& Plan, const std::string& Folder, TRestoreDrillResult& Result,
                                  std::vector<std::string>& Checks) {
    if (!FEngine.Scripts().FirebirdConfig().Enabled)
        throw Exception("Firebird backup ayarlari etkin degil.");
    // Each database file is drilled on its own, with a copy of the plan whose DatabaseName is that
    // file, which gives it its own file prefix.
    const std::vector<std::string> databases = GetFirebirdDatabaseFiles(Plan);
    if (databases.empty())
        throw Exception(IsFirebirdFolderPlan(Plan)
                            ? "Belirtilen klasorde Firebird veritabani (.fdb/.gdb/.ib) bulunamadi: " + Plan.DatabaseName
                            : std::string("Firebird veritabani yolu bos veya bulunamadi."));

    const std::vector<TDriveFileInfo> files = PlanBackups(Plan);
    // The other plans' prefixes are read once and used for every database of the plan.
    const std::vector<std::string> storePrefixes = StoreBackupPrefixes(FEngine.Context().Config().GetConfigDir());

    std::vector<std::string> names;
    for (const std::string& database : databases) {
        TBackupPlan single = Plan;
        single.DatabaseName = database;
        const TDriveFileInfo* newest = NewestOf(Plan, files, GetPlanFilePrefix(single), storePrefixes);
        if (!newest) {
            // A folder of databases may hold one that was never backed up; a single one must have a backup.
            if (databases.size() > 1) {
                Checks.push_back(ExtractFileName(database) + ": Drive'da yedegi yok, atlandi");
                continue;
            }
            throw Exception("Bu plan icin Drive tarafinda dogrulanacak yedek bulunamadi (.fbk).");
        }
        names.push_back(newest->Name);
        Result.File = JoinStrings(names, "; ");
        // Downloaded under the single-database plan so the recorded stages belong to that
        // database.
        const std::string local = DownloadChecked(single, *newest, Folder);

        // The temporary database sits beside the original, its name stamped with the current time.
        const std::string restoreDb = TemporaryFirebirdDatabasePath(database, FEngine.Context().CurrentTime());
        FEngine.RecordStage(single, "Dogrulama Geri Yukleme",
                            "Yedek gecici veritabanina geri yukleniyor: " + restoreDb, false, local);
        // The script's "verify" mode restores the downloaded .fbk into restoreDb; tableCount and
        // dropError are read right after the call as values of the last script run.
        auto payload = std::make_unique<TJson>(TJson::object());
        (*payload)["backupFilePath"] = local;
        (*payload)["restoreDatabasePath"] = restoreDb;
        std::string ignored, scriptMessage;
        if (!FEngine.Scripts().RunFirebirdScript("verify", std::move(payload), ignored, scriptMessage))
            throw Exception(EscapeControlChars(newest->Name) + ": " + scriptMessage);
        const std::string tables = FEngine.Scripts().GetLastScriptString("tableCount");
        const std::string dropError = FEngine.Scripts().GetLastScriptString("dropError");
        // A temporary database that could not be dropped is only a warning and a note in the
        // check; the drill still counts as passed.
        if (!Trim(dropError).empty()) LogWarn(dropError);

        Result.Size += newest->Size;
        std::string checked = "MD5 Drive ile ayni, gbak ile geri yuklendi, " + tables + " tablo okundu";
        if (!Trim(dropError).empty()) checked += " (gecici veritabani silinemedi)";
        Checks.push_back(databases.size() > 1 ? ExtractFileName(database) + ": " + checked : checked);
        std::error_code ec;
        // The .fbk is removed after each database so the download folder holds one backup at a
        // time; a removal error is ignored.
        std::filesystem::remove(local, ec);
    }
    // Reached when every database of a multi-database plan was skipped: a plan with no backup at
    // all fails instead of passing with nothing checked.
    if (names.empty()) throw Exception("Bu plan icin Drive tarafinda dogrulanacak yedek bulunamadi (.fbk).");
}

std::string TRestoreDrill::TestAndExtractRar(const TBackupPlan& Plan, const std::string& Archive,
                                             const std::string& Dest) {
    // An empty password ends the drill before rar runs. Flow: rar t tests the archive, rar e
    // extracts it into Dest, and exactly one regular file must come out.
    if (Trim(Plan.RarPassword).empty()) throw Exception("RAR parolasi bos; sifreli arsiv dogrulanamadi: " + Archive);
    const std::string rar = TRarArchive::CheckedRarExecutable();
    // runRar throws only when the process cannot start; the exit code is returned for the caller
    // to judge.
    auto runRar = [&](std::vector<std::string> argv) {
        TProcessRequest request;
        request.Argv = std::move(argv);
        // The password travels in the RAR variable, never on the command line.
        request.Env = {"RAR=" + TRarArchive::BuildRarPasswordSwitch(Plan.RarPassword), "LC_ALL=C.UTF-8"};
        const TProcessResult run = RunProcessCaptured(request);
        if (!run.Started)
            throw Exception("RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde bulunmali. " +
                            run.StartError);
        return run.ExitCode;
    };
    FEngine.RecordStage(Plan, "Dogrulama RAR", "Sifreli RAR arsivi test ediliyor (rar t): " + ExtractFileName(Archive),
                        false, Archive);
    if (const int code = runRar({rar, "t", "-idq", Archive}); code != 0)
        throw Exception(Format("RAR arsivi testi basarisiz (rar t, cikis kodu %d): %s", code,
                               ExtractFileName(Archive).c_str()));
    if (!ForceBackupDirectories(Dest)) throw EInOutError("Dogrulama klasoru olusturulamadi: " + Dest);
    // "e" extracts without stored folder paths into Dest, given with a trailing separator; "-o+"
    // overwrites files already there and "-idq" keeps rar quiet.
    if (const int code = runRar({rar, "e", "-o+", "-idq", Archive, IncludeTrailingPathDelimiter(Dest)}); code != 0)
        throw Exception(Format("RAR arsivi acilamadi (rar e, cikis kodu %d): %s", code,
                               ExtractFileName(Archive).c_str()));
    std::vector<std::string> extracted;
    // Only regular files in Dest count; DrillSql gives each archive its own numbered subfolder, so
    // output of another archive is never counted here.
    for (const auto& e : std::filesystem::directory_iterator(Dest))
        if (e.is_regular_file()) extracted.push_back(e.path().string());
    if (extracted.size() != 1)
        throw Exception(Format("RAR arsivinde tek bir yedek dosyasi bekleniyordu, %d dosya cikti: %s",
                               static_cast<int>(extracted.size()), ExtractFileName(Archive).c_str()));
    ApplyBackupFileMode(extracted.front());
    return extracted.front();
}

void TRestoreDrill::DrillSql(const TBackupPlan& Plan, const std::string& Folder, TRestoreDrillResult& Result,
                             std::vector<std::string>& Checks) {
    // For each database of the plan: the newest backup on Drive, plus the full it rests on when
    // that is a differential, downloaded, unpacked from RAR when needed, placed in the plan's
    // backup folder and passed to the SQL script's "verify" mode.
    if (!TCloudBackupService::IsConfigured(FEngine.Scripts().SqlConfig())) throw Exception("MSSQL backup ayarlari eksik.");
    const std::vector<std::string> databases = GetPlanDatabaseNames(Plan);
    if (databases.empty()) throw Exception("Plan icin veritabani adi/yolu girilmemis.");
    // Downloads go to the private folder first; the files the server reads are placed below this
    // backup folder instead.
    const std::string backupDir = FEngine.GetBackupDirectory(Plan);
    if (backupDir.empty())
        throw Exception("SQL yedek klasoru belirtilmedi; dogrulanacak dosyalar SQL Server'in okuyabilecegi yedek "
                        "klasorune konur.");

    const std::vector<TDriveFileInfo> files = PlanBackups(Plan);
    const std::vector<std::string> storePrefixes = StoreBackupPrefixes(FEngine.Context().Config().GetConfigDir());

    std::vector<std::string> names;
    for (const std::string& database : databases) {
        TBackupPlan single = Plan;
        single.DatabaseName = database;
        const std::string prefix = GetPlanFilePrefix(single);
        const TDriveFileInfo* newest = NewestOf(Plan, files, prefix, storePrefixes);
        if (!newest) {
            if (databases.size() > 1) {
                Checks.push_back(database + ": Drive'da yedegi yok, atlandi");
                continue;
            }
            throw Exception("Bu plan icin Drive tarafinda dogrulanacak yedek bulunamadi (.bak/.rar).");
        }
        // A differential backup restores only on top of the full backup before it.
        std::vector<const TDriveFileInfo*> chain{newest};
        if (TRetention::IsDifferentialBackupName(prefix, newest->Name)) {
            const TDriveFileInfo* full = nullptr;
            for (const auto& f : files) {
                // With files newest first, the first full backup of this prefix whose Drive
                // modification time is not after the differential's is taken as its base; this
                // compares Drive's time, not the stamp in the name.
                if (&f == newest || f.ModifiedTime > newest->ModifiedTime) continue;
                if (!TRetention::IsPlanBackupFile(Plan, f, storePrefixes)) continue;
                if (!SameText(TRetention::ClaimingBackupPrefix(Plan, f.Name, storePrefixes), prefix)) continue;
                if (TRetention::IsDifferentialBackupName(prefix, f.Name)) continue;
                full = &f;
                break;
            }
            if (!full)
                throw Exception("Fark yedeginin dayandigi tam yedek Drive'da bulunamadi: " +
                                EscapeControlChars(newest->Name));
            // The full goes first, so chain is in restore order and chain.back() is the newest
            // member.
            chain.insert(chain.begin(), full);
        }
        for (const auto* f : chain) names.push_back(f->Name);
        Result.File = JoinStrings(names, "; ");

        // Below the plan's backup folder, where the database server can read the drill's files.
        TDrillFolder placement(PathJoin(backupDir, "QuillmarkVerify_" + TScriptHost::MakeToken()),
                               ForceBackupDirectories);
        // Server-readable paths in chain order, sent as the payload's backupFiles.
        TJson placed = TJson::array();
        bool archive = false;
        int n = 0;
        for (const auto* f : chain) {
            const std::string local = DownloadChecked(single, *f, Folder);
            if (SameText(ExtractFileExt(f->Name), ".rar")) {
                archive = true;
                placed.push_back(TestAndExtractRar(single, local, PathJoin(placement.Path(), IntToStr(++n))));
                std::error_code ec;
                std::filesystem::remove(local, ec);
            } else {
                // Plain backups are moved out of the private folder; placement's destructor
                // removes them when this database's iteration ends, whether it passed or threw.
                placed.push_back(PlaceInto(local, placement.Path()));
            }
            Result.Size += f->Size;
        }

        const std::string tempDb = TemporarySqlDatabaseName(database, FEngine.Context().CurrentTime());
        FEngine.RecordStage(single, "Dogrulama Geri Yukleme",
                            Plan.VerifyFullRestore
                                ? "RESTORE VERIFYONLY, gecici veritabanina geri yukleme ve DBCC CHECKDB: " + tempDb
                                : std::string("RESTORE VERIFYONLY ve RESTORE HEADERONLY calisiyor."),
                            false, placement.Path());
        // fullRestore chooses between checks only and a full restore into tempDb below placement's
        // folder.
        auto payload = std::make_unique<TJson>(TJson::object());
        (*payload)["databaseName"] = database;
        (*payload)["backupFiles"] = placed;
        (*payload)["fullRestore"] = Plan.VerifyFullRestore;
        (*payload)["restoreDatabaseName"] = tempDb;
        (*payload)["restoreDirectory"] = placement.Path();
        std::string ignored, scriptMessage;
        if (!FEngine.Scripts().RunSqlScript("verify", std::move(payload), ignored, scriptMessage))
            throw Exception(database + ": " + scriptMessage);
        const std::string headerDb = Trim(FEngine.Scripts().GetLastScriptString("headerDatabaseName"));
        const std::string finished = Trim(FEngine.Scripts().GetLastScriptString("backupFinishDate"));
        // The header's database name must equal the plan's database, ignoring case; the message
        // names chain.back(), the differential when the chain has one.
        if (!SameText(headerDb, database))
            throw Exception("Yedek basligindaki veritabani adi (" + headerDb + ") planin veritabani (" + database +
                            ") ile uyusmuyor: " + EscapeControlChars(chain.back()->Name));
        // With a full restore requested, a script success without the fullRestoreDone flag still
        // fails the drill.
        if (Plan.VerifyFullRestore && !FEngine.Scripts().GetLastScriptFlag("fullRestoreDone"))
            throw Exception(database + ": gecici veritabanina geri yukleme yapilmadi.");

        std::string checked = "MD5 Drive ile ayni";
        if (archive) checked += ", rar t basarili";
        checked += Format(", RESTORE VERIFYONLY (%d dosya), baslik: %s, bitis %s", static_cast<int>(chain.size()),
                          headerDb.c_str(), finished.empty() ? "-" : finished.c_str());
        if (Plan.VerifyFullRestore) checked += ", WITH MOVE ile geri yuklendi, DBCC CHECKDB temiz";
        Checks.push_back(databases.size() > 1 ? database + ": " + checked : checked);
    }
    if (names.empty()) throw Exception("Bu plan icin Drive tarafinda dogrulanacak yedek bulunamadi (.bak/.rar).");
}

bool TRestoreDrill::Run(const TBackupPlan& Plan, TRestoreDrillResult& Result) {
    // Result is reset first so nothing from an earlier run remains. Any exception becomes a failed
    // result, and the checks gathered before it are kept in Checked.
    Result = TRestoreDrillResult{};
    Result.StartedAt = FEngine.Context().CurrentTime();
    std::vector<std::string> checks;
    try {
        // A plan that failed to load fails before the first stage is recorded.
        if (!Plan.LoadError.empty()) throw Exception(Plan.LoadError);
        FEngine.RecordStage(Plan, "Dogrulama", "Geri yukleme dogrulamasi basladi; Drive'daki en yeni yedek araniyor.",
                            false, "");
        // The work folder lives inside the try, so it is removed during unwinding before the catch
        // runs and before the final stage is recorded.
        TDrillFolder folder(DownloadFolderPath(), MakePrivateFolder);
        // Folder plans are tested first, then Firebird; every other plan is drilled as SQL Server.
        if (IsFolderPlan(Plan)) {
            DrillFolder(Plan, folder.Path(), Result, checks);
        } else if (IsFirebirdPlan(Plan)) {
            DrillFirebird(Plan, folder.Path(), Result, checks);
        } else {
            DrillSql(Plan, folder.Path(), Result, checks);
        }
        Result.Checked = JoinStrings(checks, "; ");
        Result.Success = true;
        Result.Message = "Dogrulandi: " + Result.File + ", " + SizeText(Result.Size) + ", " + Result.Checked;
    } catch (const std::exception& e) {
        Result.Success = false;
        Result.Checked = JoinStrings(checks, "; ");
        Result.Message = std::string("Dogrulama basarisiz: ") + e.what();
        LogException("Geri yukleme dogrulamasi istisnasi: " + Plan.Name, &e);
    }
    Result.FinishedAt = FEngine.Context().CurrentTime();
    if (Result.Success) LogInfo("Geri yukleme dogrulamasi basarili: " + Plan.Name + " | " + Result.Message);
    // The closing stage is recorded whether the drill passed or failed, with the files reached so
    // far.
    FEngine.RecordStage(Plan, Result.Success ? "Dogrulama Tamamlandi" : "Dogrulama Hata", Result.Message, false,
                        Result.File);
    return Result.Success;
}

bool TCloudBackupService::VerifyPlanBackup(const TBackupPlan& Plan, std::string& ResultMessage,
                                           TRestoreDrillResult& Result) {
    // The service passes itself as the drill's IRunServices; the drill's message is copied out for
    // the caller.
    const bool ok = TRestoreDrill(*this).Run(Plan, Result);
    ResultMessage = Result.Message;
    return ok;
}
