// Folder synchronisation: a folder plan keeps a mirror of a local tree on Drive. Files are
// uploaded when Drive has none of that name, replaced when the MD5 differs (Drive keeps the old
// content as a revision) and left alone when it matches. Nothing is deleted or renamed on Drive.
#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "engine/uSnapshotFallback.h"
#include "engine/uUploadCapacity.h"
#include "engine/uWorkerPool.h"
#include "plans/uFileHashCache.h"
#include "plans/uPlanActivityStore.h"

namespace {

const char* const kStageTitle = "Klasor Upload";

struct TSourceWalk {
    std::vector<std::string> Files;
    std::vector<std::string> SkippedFolders;  // relative paths of subfolders that could not be read
};

bool IsPresent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Throws EFOpenError with the system's error number when the file cannot be opened.
void ProbeReadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        throw EFOpenError("Dosya acilamadi: " + path + " (" + std::strerror(err) + ")", err);
    }
    ::close(fd);
}

// Every file below the folder, all levels, in the order the file system returns them (a
// subfolder's files where the subfolder comes). Links to folders are not followed (a link back up
// would never end); links to files count as files. A subfolder that cannot be read is noted and
// left out; the source folder itself must be readable.
void WalkSourceFolder(const std::string& folder, const std::string& rel, TSourceWalk& walk) {
    auto unreadable = [&](int err) {
        if (rel.empty())
            throw EInOutError("Kaynak klasor okunamadi: " + folder + " (" + std::strerror(err) + ")");
        walk.SkippedFolders.push_back(rel);
        LogWarnFmt("Alt klasor okunamadi, atlandi: %s | %s", rel.c_str(), std::strerror(err));
    };
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return unreadable(errno);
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
        if (::lstat(full.c_str(), &lst) != 0) continue;  // gone since the listing
        if (S_ISDIR(lst.st_mode)) {
            try {
                WalkSourceFolder(full, childRel, walk);
            } catch (...) {
                ::closedir(dir);
                throw;
            }
            continue;
        }
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) walk.Files.push_back(full);
    }
    ::closedir(dir);
}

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
    TFolderSyncRun(TCloudBackupService& Engine, const TBackupPlan& Plan, const TFolderSync::TOptions& Options)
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
    };
    struct TPendingUpload {
        int Index = 0;
        bool Update = false;
        std::string Rel, DriveFolder, FullPath;
        bool HaveStamp = false;
        TFileStamp Stamp;
        std::int64_t StatTimeNs = 0;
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
    void Transfer(int Index, TFileState& State, const std::string& ReadPath, bool Update, std::int64_t Size,
                  bool AllowParallel);
    bool CheckCapacity(std::int64_t Bytes, std::string& Text);
    void StartUploadWorkers();
    void ApplyReady(bool WaitForRoom);
    void ApplyAll();
    void Apply(TPendingUpload& Upload);
    void DrainQuietly();
    void ReleaseListings();
    void RememberUploaded(const std::string& Rel, const std::string& FullPath, bool HaveStamp, const TFileStamp& Stamp,
                          std::int64_t StatTimeNs, const TDriveFileInfo& Stored);

    TCloudBackupService& FEngine;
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
    TUploadProgress FProgress;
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
        } catch (const std::exception& e) {
            FCache.Forget(r.Rel);
            LogWarnFmt("Dosya okunamadi: %s | %s", r.Rel.c_str(), e.what());
        }
    };
    for (size_t k = 0; k < Paths.size(); ++k) {
        const std::string rel = RelativeOf(Paths[k]);
        const std::int64_t statTime = WallClockNs();
        struct stat st {};
        if (::stat(Paths[k].c_str(), &st) != 0) continue;  // gone: the walk reports it
        const TFileStamp stamp = FileStampFromStat(st);
        if (!FFullRead) {
            result[k] = FCache.Lookup(rel, stamp);
            if (!result[k].empty()) continue;
        }
        const std::string path = Paths[k];
        readings.push_back({k, rel, stamp, statTime, FHashers->Submit([path](int) { return ComputeFileMD5(path); })});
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
    struct stat st {};
    if (::stat(FFiles[Index].c_str(), &st) == 0) {
        State.HaveStamp = true;
        State.Stamp = FileStampFromStat(st);
        const std::string cached = FCache.Lookup(State.Rel, State.Stamp);
        if (!FFullRead || FReadForGuard.count(State.Rel)) State.CachedMD5 = cached;
    }
    if (!State.Existing.FileID.empty() && State.CachedMD5.empty()) {
        const std::string path = FFiles[Index];
        State.Hash = FHashers->Submit([path](int) { return ComputeFileMD5(path); });
        State.Hashing = true;
    }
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
    // Progress arrives from every worker: one at a time to the caller's callback.
    if (const TUploadProgress& callback = FEngine.OnUploadProgress())
        FProgress = [this, callback](std::int64_t sent, std::int64_t total) {
            std::lock_guard lock(FProgressMutex);
            callback(sent, total);
        };
    FUploaders = std::make_unique<TWorkerPool>(lanes);
}

void TFolderSyncRun::RememberUploaded(const std::string& Rel, const std::string& FullPath, bool HaveStamp,
                                const TFileStamp& Stamp, std::int64_t StatTimeNs, const TDriveFileInfo& Stored) {
    // Drive's checksum is of the bytes it received; it stands for the file only when the file
    // did not change while it was read.
    if (!HaveStamp || Stored.MD5.empty()) return;
    struct stat st {};
    if (::stat(FullPath.c_str(), &st) == 0 && FileStampFromStat(st) == Stamp)
        FCache.Record(Rel, Stamp, StatTimeNs, Stored.MD5);
    else
        FCache.Forget(Rel);
}

void TFolderSyncRun::Transfer(int Index, TFileState& State, const std::string& ReadPath, bool Update, std::int64_t Size,
                        bool AllowParallel) {
    const std::string& rel = State.Rel;
    const bool fromSource = ReadPath == FFiles[Index];
    if (!AllowParallel || !fromSource || FOptions.MaxParallelUploads <= 1) {
        // On this thread: one upload at a time, or a snapshot copy that must outlive the upload.
        const TDriveUploadResult stored =
            Update ? FDrive.UpdateFileContent(State.Existing.FileID, ReadPath, FEngine.OnUploadProgress())
                   : FDrive.UploadFile(ReadPath, State.DriveFolder, FEngine.OnUploadProgress());
        if (stored.FileID.empty())
            throw Exception(WithFailure((Update ? "Drive dosya guncelleme basarisiz: " : "Drive upload basarisiz: ") + rel,
                                        stored.Failure));
        FBudget.Added(Size);
        FListings.Remember(State.DriveFolder, stored);
        ++(Update ? FUpdated : FNew);
        if (fromSource) RememberUploaded(rel, FFiles[Index], State.HaveStamp, State.Stamp, State.StatTimeNs, stored);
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
    const std::string fileID = State.Existing.FileID, parent = State.DriveFolder, path = ReadPath;
    upload.Result = FUploaders->Submit([this, Update, fileID, parent, path](int lane) {
        TGoogleDrive& drive = *FLanes[static_cast<size_t>(lane)];
        return Update ? drive.UpdateFileContent(fileID, path, FProgress) : drive.UploadFile(path, parent, FProgress);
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
    } catch (const std::exception& e) {
        if (IsPresent(Upload.FullPath) && TSnapshotFallback::IsFileLockError(e)) {
            // Held by another program after all: the file goes the one-at-a-time way, snapshot
            // copy included, as if it had never left the walk.
            TFileState state;
            state.Rel = Upload.Rel;
            state.DriveFolder = Upload.DriveFolder;
            state.Existing = FListings.Find(Upload.DriveFolder, ExtractFileName(Upload.Rel));
            state.Prepared = true;
            state.HaveStamp = false;
            ProcessFile(Upload.Index, state, false);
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
    ++(Upload.Update ? FUpdated : FNew);
    RememberUploaded(Upload.Rel, Upload.FullPath, Upload.HaveStamp, Upload.Stamp, Upload.StatTimeNs, stored);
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

    // One attempt from readPath; a file held by another program is tried once more from a copy.
    TSnapshotFallback snapshot(FEngine, fullPath, false);
    auto attempt = [&](const std::string& readPath) {
        const bool fromSource = readPath == fullPath;
        auto currentSize = [&] {
            std::int64_t size = 0;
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
                    localMD5 = ComputeFileMD5(readPath);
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
            Transfer(Index, State, readPath, true, size, AllowParallel);
            return;
        }

        // A new file is read first by the Drive client, whose read failure does not say why;
        // opening it here tells a file held by another program from any other failure.
        const std::int64_t size = currentSize();
        ProbeReadable(readPath);
        std::string capacityText;
        if (!CheckCapacity(size, capacityText)) throw Exception("Kota yetersiz: " + rel + " | " + capacityText);
        Transfer(Index, State, readPath, false, size, AllowParallel);
    };

    try {
        snapshot.Run(attempt, [&] {
            LogWarnFmt("Snapshot kopyasi kullaniliyor: %s", rel.c_str());
            Stage(Format("%d/%d dosya snapshot ile okunuyor: %s", i, FTotal, rel.c_str()), snapshot.CopyPath(), true);
        });
    } catch (const std::exception& e) {
        FCache.Forget(rel);
        if (!IsPresent(fullPath)) {
            // Deleted after the walk: nothing left to back up; the rest of the folder goes on.
            ++FVanished;
            LogWarnFmt("Dosya tarama sonrasinda silinmis, atlandi: %s", rel.c_str());
            Stage(Format("%d/%d dosya bulunamadi, atlandi: %s", i, FTotal, rel.c_str()), fullPath, true);
            return;
        }
        if (!TSnapshotFallback::IsFileLockError(e)) throw;
        ++FSkipped;
        if (snapshot.Tried()) {
            // Either the copy could not be made, or the copy itself could not be read.
            const std::string why = snapshot.CopyError().empty() ? std::string(e.what()) : snapshot.CopyError();
            LogWarnFmt("Dosya okunamadi, snapshot da basarisiz: %s | %s", rel.c_str(), why.c_str());
        } else {
            LogWarnFmt("Dosya baska bir uygulama tarafindan acik, atildi: %s", rel.c_str());
        }
        Stage(Format("%d/%d dosya acik oldugu icin atildi: %s", i, FTotal, rel.c_str()), fullPath, true);
    }
}

bool TFolderSyncRun::Run(std::string& BackupFilePath, std::string& ResultMessage) {
    if (Trim(FPlan.SourceFolder).empty()) throw Exception("Klasor yedegi icin kaynak klasor girilmemis.");
    if (!DirectoryExists(FPlan.SourceFolder)) throw Exception("Kaynak klasor bulunamadi: " + FPlan.SourceFolder);

    FEngine.EnsureAccessToken();
    FTarget = FEngine.GetDriveTargetFolder(FPlan);
    if (FTarget.empty()) throw Exception("Drive root folder ayari eksik.");

    TSourceWalk walk;
    WalkSourceFolder(ExcludeTrailingPathDelimiter(FPlan.SourceFolder), "", walk);
    FFiles = std::move(walk.Files);
    // Subfolders that could not be read are named in the message, never silently left out.
    const std::string skippedFolders =
        walk.SkippedFolders.empty()
            ? std::string()
            : Format(" %d alt klasor okunamadigi icin atlandi: %s.", static_cast<int>(walk.SkippedFolders.size()),
                     JoinStrings(walk.SkippedFolders, "; ").c_str());
    if (FFiles.empty()) {
        BackupFilePath = FPlan.SourceFolder;
        ResultMessage = "Klasor bos. Drive tarafinda degisiklik yapilmadi." + skippedFolders;
        return true;
    }

    FRoot = IncludeTrailingPathDelimiter(FPlan.SourceFolder);
    FTotal = static_cast<int>(FFiles.size());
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
    if (FSkipped == 0) {
        ResultMessage = Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis.", checkedCount, FNew,
                               FUpdated, FUnchanged);
    } else {
        ResultMessage = Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis. %d dosya baska "
                               "uygulama tarafindan acik oldugu icin atildi.",
                               checkedCount, FNew, FUpdated, FUnchanged, FSkipped);
    }
    if (FVanished > 0) ResultMessage += Format(" %d dosya tarama sonrasinda silindigi icin atlandi.", FVanished);
    ResultMessage += skippedFolders;
    if (FGuard.HoldsOverwrites()) {
        ResultMessage = FGuard.FailureMessage(FNew, FHeld) + " | " + ResultMessage;
        return false;
    }
    FGuard.Completed();
    return true;
}

bool TFolderSync::Sync(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage) {
    BackupFilePath.clear();
    ResultMessage.clear();
    TFolderSync::TOptions options = FOptions;
    if (options.MaxParallelUploads < 1) options.MaxParallelUploads = FEngine.Context().Config().GetMaxParallelUploads();
    if (options.HashThreads < 1)
        options.HashThreads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
    TFolderSyncRun run(FEngine, Plan, options);
    return run.Run(BackupFilePath, ResultMessage);
}
