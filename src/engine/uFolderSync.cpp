// Folder synchronisation: a folder plan keeps a mirror of a local tree on Drive. Files are
// uploaded when Drive has none of that name, replaced when the MD5 differs (Drive keeps the old
// content as a revision) and left alone when it matches. Nothing is deleted or renamed on Drive.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "core/uErrors.h"
#include "core/uStopRequest.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uDriveQuotaManager.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "engine/uFileHasher.h"
#include "engine/uFolderSync.h"
#include "engine/uRansomGuard.h"
#include "engine/uRequestGate.h"
#include "engine/uScriptHost.h"
#include "engine/uSnapshotFallback.h"
#include "engine/uUploadCapacity.h"
#include "engine/uWorkerPool.h"
#include "plans/uFileHashCache.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"

namespace {

const char* const kStageTitle = "Klasor Upload";

// One file of the walk: the path it is known by (its Drive name and folder) and where its bytes
// are read, relative to the source root with no symbolic link on the way (the link's target for
// a followed link).
struct TSourceEntry {
    std::string ReadRel;
    bool Link = false;
    uid_t LinkOwner = 0;
    std::int64_t Size = 0;  // as the walk saw it: the run's byte total
};

struct TSourceWalk {
    std::vector<std::string> Files;
    std::vector<TSourceEntry> Entries;
    std::vector<std::pair<std::string, TSkipReason>> Skipped;  // relative path, why
};

bool IsPresent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

struct TFd {
    int Fd = -1;
    explicit TFd(int fd = -1) : Fd(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
};

// The source folder, opened once: every file below it is reached from this descriptor, one
// component at a time without following a link, so a folder another account swaps for a link
// while the run goes on never takes a read outside the tree.
class TSourceTree {
public:
    explicit TSourceTree(const std::string& Root) {
        FFd = ::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (FFd < 0) throw EInOutError("Kaynak klasor okunamadi: " + Root + " (" + std::strerror(errno) + ")");
        char* real = ::realpath(Root.c_str(), nullptr);
        FReal = real ? std::string(real) : Root;
        std::free(real);
    }
    ~TSourceTree() {
        if (FFd >= 0) ::close(FFd);
    }
    TSourceTree(const TSourceTree&) = delete;
    TSourceTree& operator=(const TSourceTree&) = delete;

    int Fd() const { return FFd; }
    const std::string& Real() const { return FReal; }

    // Rel below the root, no link followed on the way or at the end; -1 with errno otherwise
    // (ELOOP: a link). Flags are those of the last component.
    int OpenBeneath(const std::string& Rel, int Flags) const {
        const std::vector<std::string> parts = SplitString(Rel, '/');
        if (parts.empty()) {
            errno = ENOENT;
            return -1;
        }
        int dir = FFd;
        TFd held;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return -1;
            if (held.Fd >= 0) ::close(held.Fd);
            held.Fd = next;
            dir = next;
        }
        return ::openat(dir, parts.back().c_str(), Flags | O_NOFOLLOW | O_CLOEXEC);
    }

private:
    std::string FReal;
    int FFd = -1;
};

void SkipEntry(TSourceWalk& walk, const std::string& rel, TSkipReason reason, const std::string& detail) {
    walk.Skipped.emplace_back(rel, reason);
    LogWarnFmt("Atlandi (%s): %s%s%s", SkipReasonText(reason), rel.c_str(), detail.empty() ? "" : " | ",
               detail.c_str());
}

// A link in the tree. Followed only to a regular file inside the tree owned by the link's
// owner: its bytes go up under the link's name. Links out of the tree, to another account's
// file, and loops are skipped; links to folders are never followed (their files are backed up
// where they are, and a link back up would never end).
void TakeLink(const TSourceTree& tree, const std::string& full, const std::string& rel, uid_t owner,
              TSourceWalk& walk) {
    char* real = ::realpath(full.c_str(), nullptr);
    if (!real) {
        const int err = errno;
        if (err == ENOENT) {
            LogInfoFmt("Hedefi olmayan sembolik baglanti atlandi: %s", rel.c_str());
            return;
        }
        return SkipEntry(walk, rel, TSkipReason::OutsideLink, std::strerror(err));
    }
    const std::string target = real;
    std::free(real);
    const std::string prefix = IncludeTrailingPathDelimiter(tree.Real());
    if (!StartsWith(target, prefix)) return SkipEntry(walk, rel, TSkipReason::OutsideLink, "-> " + target);
    const std::string targetRel = target.substr(prefix.size());
    TFd fd(tree.OpenBeneath(targetRel, O_PATH));
    struct stat st {};
    if (fd.Fd < 0 || ::fstat(fd.Fd, &st) != 0) {
        const int err = errno;
        return SkipEntry(walk, rel, TSkipReason::OutsideLink, std::strerror(err));
    }
    if (S_ISDIR(st.st_mode)) {
        LogInfoFmt("Klasore giden sembolik baglanti izlenmedi: %s -> %s", rel.c_str(), targetRel.c_str());
        return;
    }
    if (!S_ISREG(st.st_mode)) return SkipEntry(walk, rel, TSkipReason::Special, "-> " + targetRel);
    if (st.st_uid != owner)
        return SkipEntry(walk, rel, TSkipReason::OutsideLink, "baska hesabin dosyasi: " + targetRel);
    walk.Files.push_back(full);
    walk.Entries.push_back({targetRel, true, owner, static_cast<std::int64_t>(st.st_size)});
}

// Every file below the folder, all levels, in the order the file system returns them (a
// subfolder's files where the subfolder comes). Only regular files are taken; FIFOs, devices
// and sockets are named as skipped, never opened. A subfolder that cannot be read is named and
// left out; the source folder itself must be readable. DirFd is taken over.
void WalkSourceFolder(const TSourceTree& tree, int dirFd, const std::string& folder, const std::string& rel,
                      TSourceWalk& walk) {
    auto unreadable = [&](int err) {
        if (rel.empty()) throw EInOutError("Kaynak klasor okunamadi: " + folder + " (" + std::strerror(err) + ")");
        SkipEntry(walk, rel, TSkipReason::UnreadableFolder, std::strerror(err));
        LogWarnFmt("Alt klasor okunamadi, atlandi: %s | %s", rel.c_str(), std::strerror(err));
    };
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        const int err = errno;
        ::close(dirFd);
        return unreadable(err);
    }
    struct TDirCloser {
        DIR* D;
        ~TDirCloser() { ::closedir(D); }
    } closer{dir};
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) unreadable(errno);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = PathJoin(folder, name);
        const std::string childRel = rel.empty() ? name : rel + "/" + name;
        struct stat lst {};
        if (::fstatat(::dirfd(dir), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since the listing
        if (S_ISDIR(lst.st_mode)) {
            const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                const int err = errno;
                if (err == ENOENT) continue;
                SkipEntry(walk, childRel, TSkipReason::UnreadableFolder, std::strerror(err));
                LogWarnFmt("Alt klasor okunamadi, atlandi: %s | %s", childRel.c_str(), std::strerror(err));
                continue;
            }
            WalkSourceFolder(tree, sub, full, childRel, walk);
        } else if (S_ISREG(lst.st_mode)) {
            walk.Files.push_back(full);
            walk.Entries.push_back({childRel, false, 0, static_cast<std::int64_t>(lst.st_size)});
        } else if (S_ISLNK(lst.st_mode)) {
            TakeLink(tree, full, childRel, lst.st_uid, walk);
        } else {
            SkipEntry(walk, childRel, TSkipReason::Special, "");
        }
    }
}

// A source file opened for this run: the descriptor all reading goes through. The Drive client
// reads by path, so it is handed a link in the private temporary folder to this descriptor
// (/proc/self/fd), carrying the file's name: whatever happens to the tree meanwhile, the bytes
// that go up are those of the file that was checked.
class TOpenedSource {
public:
    TOpenedSource(int Fd, const struct stat& St) : FFd(Fd), FStat(St) {}
    ~TOpenedSource() {
        if (!FLink.empty()) {
            ::unlink(FLink.c_str());
            ::rmdir(ExtractFileDir(FLink).c_str());
        }
        if (FFd >= 0) ::close(FFd);
    }
    TOpenedSource(const TOpenedSource&) = delete;
    TOpenedSource& operator=(const TOpenedSource&) = delete;

    int Fd() const { return FFd; }
    const struct stat& Stat() const { return FStat; }
    std::int64_t Size() const { return static_cast<std::int64_t>(FStat.st_size); }

    const std::string& ReadPath(const std::string& Name) {
        if (!FLink.empty()) return FLink;
        std::string temp, error;
        if (!GetPrivateTempDir(temp, error)) throw Exception(error);
        const std::string base = PathJoin(temp, TFolderSync::kReadLinkFolder);
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
            throw EInOutError("Klasor olusturulamadi: " + base + " (" + std::strerror(errno) + ")");
        // The PID in the name lets a later start remove the folder of a run that was killed.
        const std::string folder =
            PathJoin(base, "read_" + std::to_string(::getpid()) + "_" + TScriptHost::MakeToken());
        if (::mkdir(folder.c_str(), 0700) != 0)
            throw EInOutError("Klasor olusturulamadi: " + folder + " (" + std::strerror(errno) + ")");
        const std::string link = PathJoin(folder, Name);
        if (::symlink(("/proc/self/fd/" + std::to_string(FFd)).c_str(), link.c_str()) != 0) {
            const int err = errno;
            ::rmdir(folder.c_str());
            throw EInOutError("Baglanti olusturulamadi: " + link + " (" + std::strerror(err) + ")");
        }
        FLink = link;
        return FLink;
    }

    // Size, times or inode moved since the file was opened.
    bool ChangedSinceOpened() const {
        struct stat now {};
        if (::fstat(FFd, &now) != 0) return true;
        return FileStampFromStat(now) != FileStampFromStat(FStat);
    }

private:
    int FFd;
    struct stat FStat;
    std::string FLink;
};

// Drive's view of the folders touched in this run: each folder is listed once, and the question
// "is there a file of this name" is answered from that listing (first non-folder entry of that
// exact name). Uploads
// and updates made during the run are folded in, so a later lookup sees them as Drive would.
class TDriveFolderListings {
public:
    explicit TDriveFolderListings(TGoogleDrive& drive) : FDrive(drive) {}

    // Names are compared with regard to case: Report.txt and report.txt are two local files here,
    // and Drive holds both in one folder.
    TDriveFileInfo Find(const std::string& folderID, const std::string& fileName) {
        if (Trim(folderID).empty() || Trim(fileName).empty()) return TDriveFileInfo();
        for (const auto& f : Listing(folderID))
            if (f.Name == fileName && f.MimeType != TGoogleDrive::kFolderMimeType) return f;
        return TDriveFileInfo();
    }

    bool IsListed(const std::string& folderID) const { return FListings.count(folderID) > 0; }

    void Remember(const std::string& folderID, const TDriveFileInfo& stored) {
        if (Trim(folderID).empty() || stored.FileID.empty()) return;
        auto it = FListings.find(folderID);
        if (it == FListings.end()) return; // let go: no file of that folder is looked up again
        auto& files = it->second;
        for (auto& f : files)
            if (f.FileID == stored.FileID) {
                f.Size = stored.Size;
                f.MD5 = stored.MD5;
                return;
            }
        files.push_back(stored);
    }

    // The walk is past the last file of the folder: its listing is let go, so that memory
    // follows the folders in use, not the whole tree.
    void Release(const std::string& folderID) { FListings.erase(folderID); }

private:
    std::vector<TDriveFileInfo>& Listing(const std::string& folderID) {
        auto it = FListings.find(folderID);
        if (it == FListings.end()) it = FListings.emplace(folderID, FDrive.ListFiles(folderID)).first;
        return it->second;
    }

    TGoogleDrive& FDrive;
    std::unordered_map<std::string, std::vector<TDriveFileInfo>> FListings;
};

} // namespace

// One run of the folder synchronisation. Everything is decided on the caller's thread in walk
// order (stages, counters, Drive folders and listings, the capacity question, the hash cache);
// only two kinds of work leave it: reading and hashing files ahead of the walk (a small pool,
// results taken back in walk order), and uploads, which go to clients of their own on up to
// MaxParallelUploads workers and are taken back in walk order too.
class TFolderSyncRun {
public:
    TFolderSyncRun(IRunServices& Engine, const TBackupPlan& Plan, const TFolderSync::TOptions& Options)
        : FEngine(Engine), FPlan(Plan), FOptions(Options), FDrive(Engine.GoogleDrive()), FListings(FDrive),
          FCache(Engine.Context().Config().GetConfigDir(), Plan.ID), FGuard(Engine, Plan),
          FBudget([this](TDriveCapacityStatus& s, std::string& e) {
              return GetDriveCapacityStatus(FDrive, FEngine.Context().AccountService(),
                                            Trim(FEngine.Context().Config().GetRootFolderID()), s, e);
          }, Engine.RegionalSettings()) {}

    ~TFolderSyncRun() {
        // Whatever stopped the walk, transfers still under way finish before their clients go.
        DrainQuietly();
        if (FGate) {
            FDrive.SetSleeper(FSavedSleeper);
            FDrive.SetRequestGate(nullptr);
        }
    }

    bool Run(std::string& BackupFilePath, std::string& ResultMessage);

private:
    // What is known of one file before its turn.
    struct TFileState {
        bool Prepared = false;
        std::string Rel, DriveFolder;
        TDriveFileInfo Existing;
        bool HaveStamp = false;
        TFileStamp Stamp;
        std::int64_t StatTimeNs = 0;
        std::string CachedMD5;  // from the hash cache; "" when it cannot be used
        bool Hashing = false;
        std::future<std::string> Hash;
        std::shared_ptr<TOpenedSource> Source;  // null when the file could not be opened
        int OpenError = 0;                      // errno of that failure; -1 not a regular file, -2 another owner
    };
    struct TPendingUpload {
        int Index = 0;
        bool Update = false;
        std::string Rel, DriveFolder, FullPath;
        bool HaveStamp = false;
        TFileStamp Stamp;
        std::int64_t StatTimeNs = 0;
        std::shared_ptr<TOpenedSource> Source;
        std::future<TDriveUploadResult> Result;
    };

    void Stage(const std::string& Message, const std::string& ActiveFile, bool Always);
    std::string RelativePath(int Index) const;
    std::string RelativeOf(const std::string& FullPath) const;
    std::vector<std::string> HashForGuard(const std::vector<std::string>& Paths);
    std::string DriveFolderOf(const std::string& Rel);
    void Prepare(int Index, TFileState& State);
    void PrepareAhead(int Current);
    void ProcessFile(int Index, TFileState& State, bool AllowParallel);
    void Transfer(int Index, TFileState& State, const std::string& ReadPath, bool FromSource, bool Update,
                  std::int64_t Size, bool AllowParallel);
    void OpenSource(int Index, TFileState& State);
    void SkipFile(int Index, TSkipReason Reason, const std::string& Detail);
    void Counted(int Index, bool Update, const std::shared_ptr<TOpenedSource>& Source);
    bool CheckCapacity(std::int64_t Bytes, std::string& Text);
    void StartUploadWorkers();
    void ApplyReady(bool WaitForRoom);
    void ApplyAll();
    void Apply(TPendingUpload& Upload);
    void DrainQuietly();
    void ReleaseListings();
    void ReportRunLocked();
    void Settle(int Index, int Lane);
    TUploadProgress LaneProgress(int Lane);
    void RememberUploaded(const std::string& Rel, const std::string& FullPath, bool HaveStamp, const TFileStamp& Stamp,
                          std::int64_t StatTimeNs, const TDriveFileInfo& Stored,
                          const std::shared_ptr<TOpenedSource>& Source);

    IRunServices& FEngine;
    const TBackupPlan& FPlan;
    TFolderSync::TOptions FOptions;
    TGoogleDrive& FDrive;
    TDriveFolderListings FListings;
    TFileHashCache FCache;
    TRansomGuard FGuard;
    std::unordered_set<std::string> FReadForGuard;  // relative paths the guard's pre-pass read in this run
    TUploadCapacityBudget FBudget;
    TDriveSleeper FSavedSleeper;

    std::vector<std::string> FFiles;
    std::vector<TSourceEntry> FEntries;
    std::unique_ptr<TSourceTree> FTree;
    std::unordered_map<std::string, int> FIndexOfPath;
    std::string FRoot, FTarget;
    int FTotal = 0;
    bool FFullRead = false;
    int FNew = 0, FUpdated = 0, FUnchanged = 0, FSkipped = 0, FVanished = 0, FHeld = 0;
    std::unordered_map<std::string, std::string> FFolderIDs;  // relative folder -> Drive folder, once resolved
    std::unordered_map<std::string, int> FLastIndexOfDir;     // relative folder -> its last file in the walk
    std::deque<std::pair<int, std::string>> FReleasable;      // (last file, Drive folder) of folders walked past
    std::map<int, TFileState> FAhead;

    std::chrono::steady_clock::time_point FLastStage;
    bool FAnyStage = false;

    // Upload workers: each has its own token manager and Drive client (own connection); the
    // gate makes their waits (and the main client's) one wait for all.
    std::unique_ptr<TRequestGate> FGate;
    std::vector<std::unique_ptr<TGoogleAuth>> FLaneAuths;
    std::vector<std::unique_ptr<TGoogleDrive>> FLanes;
    std::mutex FProgressMutex;
    // The whole run's files and bytes (FProgressMutex): finished files count whole, uploads
    // under way with what each lane (0: this thread) has sent of its file so far.
    TRunProgress FRunProgress;
    std::int64_t FBytesSettled = 0;
    std::vector<std::int64_t> FLaneSent;
    std::vector<char> FSettled;
    std::unique_ptr<TWorkerPool> FUploaders;  // after the lanes: goes first
    std::deque<TPendingUpload> FInFlight;
    std::unique_ptr<TWorkerPool> FHashers;
};

static constexpr int kHashAhead = 16;  // files read ahead of the walk at most

void TFolderSyncRun::Stage(const std::string& Message, const std::string& ActiveFile, bool Always) {
    // Routine stages are throttled (see SetStageInterval); a stage that is not written costs
    // nothing, one that is written rewrites the activity file durably.
    const auto now = std::chrono::steady_clock::now();
    if (!Always && FAnyStage && FOptions.StageIntervalMs > 0 &&
        now - FLastStage < std::chrono::milliseconds(FOptions.StageIntervalMs))
        return;
    FEngine.RecordStage(FPlan, kStageTitle, Message, false, ActiveFile);
    FLastStage = now;
    FAnyStage = true;
}

std::string TFolderSyncRun::RelativePath(int Index) const { return RelativeOf(FFiles[Index]); }

std::string TFolderSyncRun::RelativeOf(const std::string& FullPath) const {
    return StartsWith(FullPath, FRoot) ? FullPath.substr(FRoot.size()) : ExtractFileName(FullPath);
}

// The guard's pre-pass reads like the walk: through the hash cache and on the pool. What it
// reads is recorded in the cache, so the walk takes it from there instead of reading again.
std::vector<std::string> TFolderSyncRun::HashForGuard(const std::vector<std::string>& Paths) {
    struct TReading {
        size_t Slot;
        std::string Rel;
        TFileStamp Stamp;
        std::int64_t StatTimeNs;
        std::future<std::string> Hash;
    };
    std::vector<std::string> result(Paths.size());
    std::deque<TReading> readings;
    auto take = [&](TReading& r) {
        try {
            result[r.Slot] = r.Hash.get();
            FCache.Record(r.Rel, r.Stamp, r.StatTimeNs, result[r.Slot]);
            FReadForGuard.insert(r.Rel);
        } catch (const EStopRequested&) {
            throw;
        } catch (const std::exception& e) {
            FCache.Forget(r.Rel);
            LogWarnFmt("Dosya okunamadi: %s | %s", r.Rel.c_str(), e.what());
        }
    };
    for (size_t k = 0; k < Paths.size(); ++k) {
        const std::string rel = RelativeOf(Paths[k]);
        const auto index = FIndexOfPath.find(Paths[k]);
        if (index == FIndexOfPath.end()) continue;
        const std::int64_t statTime = WallClockNs();
        TFileState opened;
        OpenSource(index->second, opened);
        if (!opened.Source) continue;  // the walk's turn names it
        const TFileStamp stamp = FileStampFromStat(opened.Source->Stat());
        if (!FFullRead) {
            result[k] = FCache.Lookup(rel, stamp);
            if (!result[k].empty()) continue;
        }
        const std::string path = Paths[k];
        std::shared_ptr<TOpenedSource> source = opened.Source;
        readings.push_back({k, rel, stamp, statTime,
                            FHashers->Submit([source, path](int) { return ComputeFileMD5Fd(source->Fd(), path); })});
        // A bounded queue: memory follows the pool, not the tree.
        if (readings.size() >= static_cast<size_t>(kHashAhead)) {
            take(readings.front());
            readings.pop_front();
        }
    }
    for (auto& r : readings) take(r);
    return result;
}

std::string TFolderSyncRun::DriveFolderOf(const std::string& Rel) {
    const std::string relDir = ExtractFileDir(Rel);
    if (relDir.empty() || relDir == ".") return FTarget;
    auto known = FFolderIDs.find(relDir);
    if (known != FFolderIDs.end()) return known->second;
    const std::string id = FDrive.EnsureFolderPath(FTarget, relDir);
    // Without its folder the file would land at the top of the Drive, outside the mirror.
    if (id.empty())
        throw Exception(WithFailure("Drive alt klasoru olusturulamadi: " + relDir, FDrive.LastFolderFailure()));
    FFolderIDs.emplace(relDir, id);
    return id;
}

// The file's stat, its hash cache entry and, when Drive holds a file of its name and the cache
// cannot answer, its reading on a worker.
void TFolderSyncRun::Prepare(int Index, TFileState& State) {
    State.Prepared = true;
    State.StatTimeNs = WallClockNs();
    OpenSource(Index, State);
    if (!State.Source) return;
    State.HaveStamp = true;
    State.Stamp = FileStampFromStat(State.Source->Stat());
    const std::string cached = FCache.Lookup(State.Rel, State.Stamp);
    if (!FFullRead || FReadForGuard.count(State.Rel)) State.CachedMD5 = cached;
    if (!State.Existing.FileID.empty() && State.CachedMD5.empty()) {
        const std::string path = FFiles[Index];
        std::shared_ptr<TOpenedSource> source = State.Source;
        State.Hash = FHashers->Submit([source, path](int) { return ComputeFileMD5Fd(source->Fd(), path); });
        State.Hashing = true;
    }
}

// Opened from the tree's descriptor without following a link; non-blocking, so a FIFO put in
// the file's place since the walk is refused, not waited on.
void TFolderSyncRun::OpenSource(int Index, TFileState& State) {
    const TSourceEntry& entry = FEntries[static_cast<size_t>(Index)];
    const int fd = FTree->OpenBeneath(entry.ReadRel, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        State.OpenError = errno;
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (entry.Link && st.st_uid != entry.LinkOwner)) {
        State.OpenError = !S_ISREG(st.st_mode) ? -1 : -2;
        ::close(fd);
        return;
    }
    State.Source = std::make_shared<TOpenedSource>(fd, st);
}

void TFolderSyncRun::SkipFile(int Index, TSkipReason Reason, const std::string& Detail) {
    const std::string rel = RelativePath(Index);
    ++FSkipped;
    FCache.Forget(rel);
    FEngine.RunWarnings().Add(Reason, rel);
    LogWarnFmt("Dosya atlandi (%s): %s%s%s", SkipReasonText(Reason), rel.c_str(), Detail.empty() ? "" : " | ",
               Detail.c_str());
    Stage(Format("%d/%d dosya atlandi (%s): %s", Index + 1, FTotal, SkipReasonText(Reason), rel.c_str()),
          FFiles[static_cast<size_t>(Index)], true);
}

// An upload that went through; a file that changed while it was read went up as some mix of
// before and after, so it is named like a skipped one (the next run compares it again).
void TFolderSyncRun::Counted(int Index, bool Update, const std::shared_ptr<TOpenedSource>& Source) {
    if (Source && Source->ChangedSinceOpened()) {
        SkipFile(Index, TSkipReason::Changed, "dosya yuklenirken degisti");
        return;
    }
    ++(Update ? FUpdated : FNew);
}

// Files after the current one whose Drive folder is already known and listed are prepared
// now, so their reading overlaps the walk; the others wait for their turn (their folder may
// still have to be made, and no Drive request is made out of order).
void TFolderSyncRun::PrepareAhead(int Current) {
    for (int j = Current + 1; j < FTotal && j <= Current + kHashAhead; ++j) {
        if (FAhead.count(j)) continue;
        const std::string rel = RelativePath(j);
        const std::string relDir = ExtractFileDir(rel);
        std::string folder = FTarget;
        if (!relDir.empty() && relDir != ".") {
            auto known = FFolderIDs.find(relDir);
            if (known == FFolderIDs.end()) continue;
            folder = known->second;
        }
        if (!FListings.IsListed(folder)) continue;
        TFileState& state = FAhead[j];
        state.Rel = rel;
        state.DriveFolder = folder;
        state.Existing = FListings.Find(folder, ExtractFileName(rel));
        Prepare(j, state);
    }
}

bool TFolderSyncRun::CheckCapacity(std::int64_t Bytes, std::string& Text) {
    if (FOptions.CapacityCheckEachFile) return FEngine.CheckUploadCapacity(Bytes, Text);
    // A refusal of the kept figure is asked again only once the uploads before it are done.
    return FBudget.Check(Bytes, Text, [this] { ApplyAll(); });
}

void TFolderSyncRun::StartUploadWorkers() {
    const int lanes = FOptions.MaxParallelUploads;
    if (lanes <= 1 || FUploaders) return;
    FSavedSleeper = FDrive.Sleeper();
    FGate = std::make_unique<TRequestGate>(FSavedSleeper);
    FDrive.SetSleeper(FGate->Sleeper());
    FDrive.SetRequestGate(FGate->Gate());

    std::string clientID, clientSecret;
    FEngine.Context().ResolveOAuthClient(clientID, clientSecret);
    TTokenData tokens;
    FEngine.GoogleAuth().TryGetTokenData(tokens);
    for (int i = 0; i < lanes; ++i) {
        // Not tied to the token cache file: the engine's own manager keeps that up to date.
        auto auth = std::make_unique<TGoogleAuth>(clientID, clientSecret, FEngine.Context().Config().GetAuthPort(),
                                                  false, FEngine.Context().Endpoints());
        auth->SetTokenData(tokens);
        auto drive = std::make_unique<TGoogleDrive>(*auth, FEngine.Context().Endpoints());
        drive->SetRetryPolicy(FDrive.RetryPolicy());
        drive->SetSleeper(FGate->Sleeper());
        drive->SetRequestGate(FGate->Gate());
        FLaneAuths.push_back(std::move(auth));
        FLanes.push_back(std::move(drive));
    }
    FUploaders = std::make_unique<TWorkerPool>(lanes);
}

void TFolderSyncRun::ReportRunLocked() {
    const TRunProgressCallback& callback = FEngine.OnRunProgress();
    if (!callback) return;
    std::int64_t bytes = FBytesSettled;
    for (const std::int64_t sent : FLaneSent) bytes += sent;
    // A file that grew since the walk must not carry the run past its end.
    FRunProgress.BytesDone = std::min(bytes, FRunProgress.BytesTotal);
    callback(FRunProgress);
}

// A file is done with, whatever came of it (uploaded, unchanged, skipped, failed): its walk
// size counts, once.
void TFolderSyncRun::Settle(int Index, int Lane) {
    std::lock_guard lock(FProgressMutex);
    FLaneSent[static_cast<size_t>(Lane)] = 0;
    char& settled = FSettled[static_cast<size_t>(Index)];
    if (!settled) {
        settled = 1;
        ++FRunProgress.FilesDone;
        FBytesSettled += FEntries[static_cast<size_t>(Index)].Size;
    }
    ReportRunLocked();
}

// The Drive client's per-file progress for one lane (0: this thread): the caller's callback as
// before, then the whole run's. Lanes report one at a time.
TUploadProgress TFolderSyncRun::LaneProgress(int Lane) {
    TUploadProgress user = FEngine.OnUploadProgress();
    if (!user && !FEngine.OnRunProgress()) return {};
    return [this, Lane, user = std::move(user)](std::int64_t sent, std::int64_t total) {
        std::lock_guard lock(FProgressMutex);
        if (user) user(sent, total);
        FLaneSent[static_cast<size_t>(Lane)] = sent;
        ReportRunLocked();
    };
}

void TFolderSyncRun::RememberUploaded(const std::string& Rel, const std::string& FullPath, bool HaveStamp,
                                const TFileStamp& Stamp, std::int64_t StatTimeNs, const TDriveFileInfo& Stored,
                                const std::shared_ptr<TOpenedSource>& Source) {
    // Drive's checksum is of the bytes it received; it stands for the file only when the file
    // did not change while it was read.
    if (!HaveStamp || Stored.MD5.empty()) return;
    (void)FullPath;
    struct stat st {};
    if (Source && ::fstat(Source->Fd(), &st) == 0 && FileStampFromStat(st) == Stamp)
        FCache.Record(Rel, Stamp, StatTimeNs, Stored.MD5);
    else
        FCache.Forget(Rel);
}

void TFolderSyncRun::Transfer(int Index, TFileState& State, const std::string& ReadPath, bool FromSource, bool Update,
                              std::int64_t Size, bool AllowParallel) {
    const std::string& rel = State.Rel;
    const bool fromSource = FromSource;
    if (!AllowParallel || !fromSource || FOptions.MaxParallelUploads <= 1) {
        // On this thread: one upload at a time, or a snapshot copy that must outlive the upload.
        const TDriveUploadResult stored =
            Update ? FDrive.UpdateFileContent(State.Existing.FileID, ReadPath, LaneProgress(0))
                   : FDrive.UploadFile(ReadPath, State.DriveFolder, LaneProgress(0));
        if (stored.FileID.empty())
            throw Exception(WithFailure((Update ? "Drive dosya guncelleme basarisiz: " : "Drive upload basarisiz: ") + rel,
                                        stored.Failure));
        FBudget.Added(Size);
        FListings.Remember(State.DriveFolder, stored);
        Counted(Index, Update, fromSource ? State.Source : nullptr);
        if (fromSource)
            RememberUploaded(rel, FFiles[Index], State.HaveStamp, State.Stamp, State.StatTimeNs, stored, State.Source);
        return;
    }
    StartUploadWorkers();
    FBudget.Added(Size);
    TPendingUpload upload;
    upload.Index = Index;
    upload.Update = Update;
    upload.Rel = rel;
    upload.DriveFolder = State.DriveFolder;
    upload.FullPath = FFiles[Index];
    upload.HaveStamp = State.HaveStamp;
    upload.Stamp = State.Stamp;
    upload.StatTimeNs = State.StatTimeNs;
    upload.Source = State.Source;
    const std::string fileID = State.Existing.FileID, parent = State.DriveFolder, path = ReadPath;
    upload.Result = FUploaders->Submit([this, Index, Update, fileID, parent, path](int lane) {
        TGoogleDrive& drive = *FLanes[static_cast<size_t>(lane)];
        const TUploadProgress progress = LaneProgress(lane + 1);
        // Counted done here, as the bytes stop moving, not when the walk takes the result back.
        struct TSettleAtEnd {
            TFolderSyncRun& Run;
            int Index, Lane;
            ~TSettleAtEnd() { Run.Settle(Index, Lane); }
        } settle{*this, Index, lane + 1};
        return Update ? drive.UpdateFileContent(fileID, path, progress) : drive.UploadFile(path, parent, progress);
    });
    FInFlight.push_back(std::move(upload));
    ApplyReady(true);
}

// Finished uploads are taken back in walk order; with every worker busy, the oldest is waited for.
void TFolderSyncRun::ApplyReady(bool WaitForRoom) {
    while (!FInFlight.empty()) {
        TPendingUpload& front = FInFlight.front();
        const bool full = WaitForRoom && static_cast<int>(FInFlight.size()) >= FOptions.MaxParallelUploads;
        if (!full && front.Result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        TPendingUpload upload = std::move(front);
        FInFlight.pop_front();
        Apply(upload);
    }
}

void TFolderSyncRun::ApplyAll() {
    while (!FInFlight.empty()) {
        TPendingUpload upload = std::move(FInFlight.front());
        FInFlight.pop_front();
        Apply(upload);
    }
}

void TFolderSyncRun::Apply(TPendingUpload& Upload) {
    TDriveUploadResult stored;
    try {
        stored = Upload.Result.get();
        if (stored.FileID.empty())
            throw Exception(WithFailure(
                (Upload.Update ? "Drive dosya guncelleme basarisiz: " : "Drive upload basarisiz: ") + Upload.Rel,
                stored.Failure));
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        if (IsPresent(Upload.FullPath) && Upload.Source && dynamic_cast<const EInOutError*>(&e)) {
            // This one file could not be read to the end: named, and the run goes on.
            FCache.Forget(Upload.Rel);
            SkipFile(Upload.Index, Upload.Source->ChangedSinceOpened() ? TSkipReason::Changed : TSkipReason::ReadError,
                     e.what());
            return;
        }
        if (IsPresent(Upload.FullPath) && TSnapshotFallback::IsFileLockError(e)) {
            // Held by another program after all: the file goes the one-at-a-time way, snapshot
            // copy included, as if it had never left the walk.
            TFileState state;
            state.Rel = Upload.Rel;
            state.DriveFolder = Upload.DriveFolder;
            state.Existing = FListings.Find(Upload.DriveFolder, ExtractFileName(Upload.Rel));
            state.Prepared = true;
            state.HaveStamp = false;
            state.Source = Upload.Source;
            ProcessFile(Upload.Index, state, false);
            Settle(Upload.Index, 0);
            return;
        }
        if (!IsPresent(Upload.FullPath)) {
            ++FVanished;
            LogWarnFmt("Dosya tarama sonrasinda silinmis, atlandi: %s", Upload.Rel.c_str());
            Stage(Format("%d/%d dosya bulunamadi, atlandi: %s", Upload.Index + 1, FTotal, Upload.Rel.c_str()),
                  Upload.FullPath, true);
            return;
        }
        throw;
    }
    FListings.Remember(Upload.DriveFolder, stored);
    Counted(Upload.Index, Upload.Update, Upload.Source);
    RememberUploaded(Upload.Rel, Upload.FullPath, Upload.HaveStamp, Upload.Stamp, Upload.StatTimeNs, stored,
                     Upload.Source);
}

// A folder's listing goes once its last file is done, uploads in flight included.
void TFolderSyncRun::ReleaseListings() {
    const int pending = FInFlight.empty() ? FTotal : FInFlight.front().Index;
    while (!FReleasable.empty() && FReleasable.front().first < pending) {
        FListings.Release(FReleasable.front().second);
        FReleasable.pop_front();
    }
}

void TFolderSyncRun::DrainQuietly() {
    for (auto& upload : FInFlight) {
        try {
            if (upload.Result.valid()) upload.Result.wait();
        } catch (...) {
        }
    }
    FInFlight.clear();
}

void TFolderSyncRun::ProcessFile(int Index, TFileState& State, bool AllowParallel) {
    const int i = Index + 1;
    const std::string& fullPath = FFiles[Index];
    const std::string& rel = State.Rel;

    if (!State.Source) {
        const int err = State.OpenError;
        if (err == ENOENT || err == ENOTDIR) {
            // Deleted after the walk: nothing left to back up; the rest of the folder goes on.
            FCache.Forget(rel);
            ++FVanished;
            LogWarnFmt("Dosya tarama sonrasinda silinmis, atlandi: %s", rel.c_str());
            Stage(Format("%d/%d dosya bulunamadi, atlandi: %s", i, FTotal, rel.c_str()), fullPath, true);
            return;
        }
        const bool held = err == EBUSY || err == ETXTBSY || err == EAGAIN;
        // A followed link is never copied by name: the copy would follow wherever it points by then.
        if (!held || FEntries[static_cast<size_t>(Index)].Link) {
            const TSkipReason reason = err == EACCES || err == EPERM ? TSkipReason::Permission
                                       : err == -1                  ? TSkipReason::Special
                                       : err == -2 || err == ELOOP  ? TSkipReason::OutsideLink
                                       : held                       ? TSkipReason::Locked
                                                                    : TSkipReason::ReadError;
            SkipFile(Index, reason, err > 0 ? std::strerror(err) : "");
            return;
        }
    }

    // One attempt from readPath; a file held by another program is tried once more from a copy.
    TSnapshotFallback snapshot(FEngine, fullPath, false);
    auto attempt = [&](const std::string& readPath) {
        const bool fromSource = readPath == fullPath;
        if (fromSource && !State.Source)
            throw EFOpenError("Dosya acilamadi: " + fullPath + " (" + std::strerror(State.OpenError) + ")",
                              State.OpenError);
        // The source is read through its descriptor only; a copy is the engine's own file.
        const std::string sendPath = fromSource ? State.Source->ReadPath(ExtractFileName(fullPath)) : readPath;
        auto currentSize = [&] {
            std::int64_t size = 0;
            struct stat st {};
            if (fromSource) {
                if (::fstat(State.Source->Fd(), &st) != 0) throw EInOutError("Dosya bilgisi okunamadi: " + rel);
                return static_cast<std::int64_t>(st.st_size);
            }
            if (!GetFileSize64(readPath, size)) throw EInOutError("Dosya bilgisi okunamadi: " + readPath);
            return size;
        };

        if (!State.Existing.FileID.empty()) {
            std::string localMD5;
            if (fromSource && !State.CachedMD5.empty()) {
                localMD5 = State.CachedMD5;
            } else {
                if (fromSource && State.Hashing) {
                    State.Hashing = false;
                    localMD5 = State.Hash.get();
                } else {
                    localMD5 = fromSource ? ComputeFileMD5Fd(State.Source->Fd(), fullPath) : ComputeFileMD5(readPath);
                }
                if (fromSource && State.HaveStamp) FCache.Record(rel, State.Stamp, State.StatTimeNs, localMD5);
            }
            if (!State.Existing.MD5.empty() && SameText(State.Existing.MD5, localMD5)) {
                ++FUnchanged;
                Stage(Format("%d/%d dosya degismemis, atlandi: %s", i, FTotal, rel.c_str()), fullPath, i == FTotal);
                return;
            }
            if (FGuard.HoldsOverwrites()) {
                ++FHeld;
                Stage(Format("%d/%d dosya fidye korumasi nedeniyle guncellenmedi: %s", i, FTotal, rel.c_str()),
                      fullPath, i == FTotal);
                return;
            }
            // Asked only now: an unchanged file, the common case, costs no further stat.
            const std::int64_t size = currentSize();
            const std::int64_t grow = std::max<std::int64_t>(0, size - State.Existing.Size);
            std::string capacityText;
            if (!CheckCapacity(grow, capacityText)) throw Exception("Kota yetersiz: " + rel + " | " + capacityText);
            Transfer(Index, State, sendPath, fromSource, true, size, AllowParallel);
            return;
        }

        const std::int64_t size = currentSize();
        std::string capacityText;
        if (!CheckCapacity(size, capacityText)) throw Exception("Kota yetersiz: " + rel + " | " + capacityText);
        Transfer(Index, State, sendPath, fromSource, false, size, AllowParallel);
    };

    try {
        snapshot.Run(attempt, [&] {
            LogWarnFmt("Snapshot kopyasi kullaniliyor: %s", rel.c_str());
            Stage(Format("%d/%d dosya snapshot ile okunuyor: %s", i, FTotal, rel.c_str()), snapshot.CopyPath(), true);
        });
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        FCache.Forget(rel);
        if (!IsPresent(fullPath)) {
            // Deleted after the walk: nothing left to back up; the rest of the folder goes on.
            ++FVanished;
            LogWarnFmt("Dosya tarama sonrasinda silinmis, atlandi: %s", rel.c_str());
            Stage(Format("%d/%d dosya bulunamadi, atlandi: %s", i, FTotal, rel.c_str()), fullPath, true);
            return;
        }
        if (!TSnapshotFallback::IsFileLockError(e)) {
            // The file itself failed while read (EIO, shrank, grew, became a FIFO): this one is
            // named and the rest goes on. Drive's and the engine's own failures end the run.
            if (State.Source && dynamic_cast<const EInOutError*>(&e)) {
                const bool special = dynamic_cast<const ENotRegularFile*>(&e) != nullptr;
                SkipFile(Index,
                         special                               ? TSkipReason::Special
                         : State.Source->ChangedSinceOpened() ? TSkipReason::Changed
                                                              : TSkipReason::ReadError,
                         e.what());
                return;
            }
            throw;
        }
        if (snapshot.Tried()) {
            // Either the copy could not be made, or the copy itself could not be read.
            const std::string why = snapshot.CopyError().empty() ? std::string(e.what()) : snapshot.CopyError();
            LogWarnFmt("Dosya okunamadi, snapshot da basarisiz: %s | %s", rel.c_str(), why.c_str());
        } else {
            LogWarnFmt("Dosya baska bir uygulama tarafindan acik, atildi: %s", rel.c_str());
        }
        SkipFile(Index, TSkipReason::Locked, e.what());
    }
}

bool TFolderSyncRun::Run(std::string& BackupFilePath, std::string& ResultMessage) {
    if (Trim(FPlan.SourceFolder).empty()) throw Exception("Klasor yedegi icin kaynak klasor girilmemis.");
    if (!DirectoryExists(FPlan.SourceFolder)) throw Exception("Kaynak klasor bulunamadi: " + FPlan.SourceFolder);

    FEngine.EnsureAccessToken();
    FTarget = FEngine.GetDriveTargetFolder(FPlan);
    if (FTarget.empty()) throw Exception("Drive root folder ayari eksik.");

    TSourceWalk walk;
    const std::string root = ExcludeTrailingPathDelimiter(FPlan.SourceFolder);
    FTree = std::make_unique<TSourceTree>(root);
    const int rootFd = ::dup(FTree->Fd());
    if (rootFd < 0) throw EInOutError("Kaynak klasor okunamadi: " + root + " (" + std::strerror(errno) + ")");
    ::lseek(rootFd, 0, SEEK_SET);
    WalkSourceFolder(*FTree, rootFd, root, "", walk);
    FFiles = std::move(walk.Files);
    FEntries = std::move(walk.Entries);
    // What the walk left out is named in the warnings, never silently dropped.
    for (const auto& [rel, reason] : walk.Skipped) FEngine.RunWarnings().Add(reason, rel);
    const auto skippedText = [this] {
        const TRunWarnings& w = FEngine.RunWarnings();
        if (!w.Any()) return std::string();
        const size_t shown = std::min<size_t>(w.Names.size(), 5);
        std::vector<std::string> names(w.Names.begin(), w.Names.begin() + static_cast<std::ptrdiff_t>(shown));
        return " " + w.Summary() + " Ilk atlananlar: " + JoinStrings(names, ", ") + (w.Total > 5 ? ", ..." : "") + ".";
    };
    if (FFiles.empty()) {
        BackupFilePath = FPlan.SourceFolder;
        ResultMessage = "Klasor bos. Drive tarafinda degisiklik yapilmadi." + skippedText();
        return true;
    }
    for (int index = 0; index < static_cast<int>(FFiles.size()); ++index) FIndexOfPath.emplace(FFiles[index], index);

    FRoot = IncludeTrailingPathDelimiter(FPlan.SourceFolder);
    FTotal = static_cast<int>(FFiles.size());
    {
        std::lock_guard lock(FProgressMutex);
        FRunProgress = TRunProgress{0, FTotal, 0, 0};
        for (const TSourceEntry& entry : FEntries) FRunProgress.BytesTotal += entry.Size;
        FSettled.assign(static_cast<size_t>(FTotal), 0);
        FLaneSent.assign(static_cast<size_t>(std::max(1, FOptions.MaxParallelUploads)) + 1, 0);
        ReportRunLocked();
    }
    for (int index = 0; index < FTotal; ++index) FLastIndexOfDir[ExtractFileDir(RelativePath(index))] = index;
    FCache.Load(ExcludeTrailingPathDelimiter(FPlan.SourceFolder));
    const TDateTime startedAt = FEngine.Context().CurrentTime();
    FFullRead = FCache.RehashDue(FOptions.Rehash, FPlan.RehashIntervalDays, startedAt);
    if (FFullRead) LogInfoFmt("Klasor dosyalarinin tamami yeniden okunuyor: %s", FPlan.SourceFolder.c_str());
    FHashers = std::make_unique<TWorkerPool>(FOptions.HashThreads);
    // The ransomware guard counts what would change before anything goes up.
    FGuard.Evaluate(
        FFiles, FRoot, FTarget,
        [this](const std::string& folder, const std::string& name) { return FListings.Find(folder, name); },
        [this](const std::vector<std::string>& paths) { return HashForGuard(paths); });

    bool complete = false;
    try {
        for (int index = 0; index < FTotal; ++index) {
            const int i = index + 1;
            TFileState state;
            if (auto ahead = FAhead.find(index); ahead != FAhead.end()) {
                state = std::move(ahead->second);
                FAhead.erase(ahead);
            }
            if (!state.Prepared) {
                state.Rel = RelativePath(index);
                state.DriveFolder = DriveFolderOf(state.Rel);
            }
            Stage(Format("%d/%d dosya esleniyor: %s", i, FTotal, state.Rel.c_str()), FFiles[index], i == FTotal);
            if (!state.Prepared) {
                state.Existing = FListings.Find(state.DriveFolder, ExtractFileName(state.Rel));
                Prepare(index, state);
            }
            PrepareAhead(index);
            ProcessFile(index, state, true);
            if (FInFlight.empty() || FInFlight.back().Index != index) Settle(index, 0);
            ApplyReady(false);
            if (FLastIndexOfDir[ExtractFileDir(state.Rel)] == index) FReleasable.emplace_back(index, state.DriveFolder);
            ReleaseListings();
        }
        ApplyAll();
        complete = true;
    } catch (...) {
        try {
            FCache.Save(false);
        } catch (const std::exception& e) {
            LogException("Dosya ozeti onbellegi yazilamadi", &e);
        }
        throw;
    }
    if (complete && FFullRead) FCache.SetLastFullRehash(startedAt);
    try {
        FCache.Save(true);
    } catch (const std::exception& e) {
        LogException("Dosya ozeti onbellegi yazilamadi", &e);
    }

    BackupFilePath = FPlan.SourceFolder;
    // Files the ransomware guard held back were checked too; the guard's message counts them.
    const int checkedCount = FNew + FUpdated + FUnchanged + FSkipped + FVanished + FHeld;
    ResultMessage = Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis.", checkedCount, FNew,
                           FUpdated, FUnchanged);
    if (FVanished > 0) ResultMessage += Format(" %d dosya tarama sonrasinda silindigi icin atlandi.", FVanished);
    ResultMessage += skippedText();
    if (FGuard.HoldsOverwrites()) {
        ResultMessage = FGuard.FailureMessage(FNew, FHeld) + " | " + ResultMessage;
        return false;
    }
    FGuard.Completed();
    return true;
}

int TFolderSync::RemoveLeftOverReadLinks(const std::string& PrivateTempDir) {
    return RemoveOrphanedExchangeFiles(PathJoin(PrivateTempDir, kReadLinkFolder));
}

bool TFolderSync::Sync(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage) {
    BackupFilePath.clear();
    ResultMessage.clear();
    FEngine.RunWarnings() = TRunWarnings();
    TFolderSync::TOptions options = FOptions;
    if (options.MaxParallelUploads < 1) options.MaxParallelUploads = FEngine.Context().Config().GetMaxParallelUploads();
    if (options.HashThreads < 1)
        options.HashThreads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
    TFolderSyncRun run(FEngine, Plan, options);
    return run.Run(BackupFilePath, ResultMessage);
}
