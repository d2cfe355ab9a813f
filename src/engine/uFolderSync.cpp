// Folder synchronisation: a folder plan keeps a mirror of a local tree on Drive. Files are
// uploaded when Drive has none of that name, replaced when the MD5 differs (Drive keeps the old
// content as a revision) and left alone when it matches. Nothing is deleted or renamed on Drive.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <unistd.h>
#include <unordered_map>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "engine/uFileHasher.h"
#include "engine/uRansomGuard.h"
#include "engine/uFolderSync.h"
#include "engine/uSnapshotFallback.h"
#include "plans/uPlanActivityStore.h"

namespace fs = std::filesystem;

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

    void Remember(const std::string& folderID, const TDriveFileInfo& stored) {
        if (Trim(folderID).empty() || stored.FileID.empty()) return;
        auto& files = Listing(folderID);
        for (auto& f : files)
            if (f.FileID == stored.FileID) {
                f.Size = stored.Size;
                f.MD5 = stored.MD5;
                return;
            }
        files.push_back(stored);
    }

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

bool TFolderSync::Sync(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage) {
    BackupFilePath.clear();
    ResultMessage.clear();

    // Throws EFOpenError with the system's error number when the file cannot be opened.
    auto ProbeReadable = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            throw EFOpenError("Dosya acilamadi: " + path + " (" + std::strerror(err) + ")", err);
        }
        ::close(fd);
    };

    if (Trim(Plan.SourceFolder).empty()) throw Exception("Klasor yedegi icin kaynak klasor girilmemis.");
    if (!DirectoryExists(Plan.SourceFolder)) throw Exception("Kaynak klasor bulunamadi: " + Plan.SourceFolder);

    FEngine.EnsureAccessToken();
    const std::string target = FEngine.GetDriveTargetFolder(Plan);
    if (target.empty()) throw Exception("Drive root folder ayari eksik.");

    TSourceWalk walk;
    WalkSourceFolder(ExcludeTrailingPathDelimiter(Plan.SourceFolder), "", walk);
    const std::vector<std::string>& files = walk.Files;
    // Subfolders that could not be read are named in the message, never silently left out.
    const std::string skippedFolders =
        walk.SkippedFolders.empty()
            ? std::string()
            : Format(" %d alt klasor okunamadigi icin atlandi: %s.", static_cast<int>(walk.SkippedFolders.size()),
                     JoinStrings(walk.SkippedFolders, "; ").c_str());
    if (files.empty()) {
        BackupFilePath = Plan.SourceFolder;
        ResultMessage = "Klasor bos. Drive tarafinda degisiklik yapilmadi." + skippedFolders;
        return true;
    }

    const std::string root = IncludeTrailingPathDelimiter(Plan.SourceFolder);
    const int total = static_cast<int>(files.size());
    int newCount = 0, updatedCount = 0, unchangedCount = 0, skippedCount = 0, vanishedCount = 0;
    TGoogleDrive& drive = FEngine.GoogleDrive();
    TDriveFolderListings listings(drive);
    // The ransomware guard counts what would change before anything goes up.
    TRansomGuard guard(FEngine, Plan);
    guard.Evaluate(files, root, target,
                   [&](const std::string& folder, const std::string& name) { return listings.Find(folder, name); });
    int heldCount = 0;

    // Routine stages are throttled (see SetStageInterval); a stage that is not written
    // costs nothing, one that is written rewrites the activity file durably.
    auto lastStage = std::chrono::steady_clock::time_point();
    bool anyStage = false;
    auto stage = [&](const std::string& message, const std::string& activeFile, bool always) {
        const auto now = std::chrono::steady_clock::now();
        if (!always && anyStage && FStageIntervalMs > 0 &&
            now - lastStage < std::chrono::milliseconds(FStageIntervalMs))
            return;
        FEngine.RecordStage(Plan, kStageTitle, message, false, activeFile);
        lastStage = now;
        anyStage = true;
    };

    for (int i = 1; i <= total; ++i) {
        const std::string& fullPath = files[i - 1];
        const std::string rel = StartsWith(fullPath, root) ? fullPath.substr(root.size()) : ExtractFileName(fullPath);
        const std::string relDir = ExtractFileDir(rel);
        const std::string fileName = ExtractFileName(rel);

        std::string driveFolder = target;
        if (!relDir.empty() && relDir != ".") {
            driveFolder = drive.EnsureFolderPath(target, relDir);
            // Without its folder the file would land at the top of the Drive, outside the mirror.
            if (driveFolder.empty()) throw Exception("Drive alt klasoru olusturulamadi: " + relDir);
        }
        stage(Format("%d/%d dosya esleniyor: %s", i, total, rel.c_str()), fullPath, i == total);
        const TDriveFileInfo existing = listings.Find(driveFolder, fileName);

        // One attempt from readPath; a file held by another program is tried once more from a copy.
        TSnapshotFallback snapshot(FEngine, fullPath, false);
        auto attempt = [&](const std::string& readPath) {
            std::int64_t size = 0;
            if (!GetFileSize64(readPath, size)) throw EInOutError("Dosya bilgisi okunamadi: " + readPath);

            if (!existing.FileID.empty()) {
                std::string localMD5 = readPath == fullPath ? guard.KnownMD5(fullPath) : std::string();
                if (localMD5.empty()) localMD5 = ComputeFileMD5(readPath);
                if (!existing.MD5.empty() && SameText(existing.MD5, localMD5)) {
                    ++unchangedCount;
                    stage(Format("%d/%d dosya degismemis, atlandi: %s", i, total, rel.c_str()), fullPath, i == total);
                    return;
                }
                if (guard.HoldsOverwrites()) {
                    ++heldCount;
                    stage(Format("%d/%d dosya fidye korumasi nedeniyle guncellenmedi: %s", i, total, rel.c_str()),
                          fullPath, i == total);
                    return;
                }
                const std::int64_t grow = std::max<std::int64_t>(0, size - existing.Size);
                std::string capacityText;
                if (!FEngine.CheckUploadCapacity(grow, capacityText))
                    throw Exception("Kota yetersiz: " + rel + " | " + capacityText);
                const TDriveUploadResult stored =
                    drive.UpdateFileContent(existing.FileID, readPath, FEngine.OnUploadProgress());
                if (stored.FileID.empty())
                    throw Exception(WithFailure("Drive dosya guncelleme basarisiz: " + rel, stored.Failure));
                listings.Remember(driveFolder, stored);
                ++updatedCount;
                return;
            }

            // A new file is read first by the Drive client, whose read failure does not say why;
            // opening it here tells a file held by another program from any other failure.
            ProbeReadable(readPath);
            std::string capacityText;
            if (!FEngine.CheckUploadCapacity(size, capacityText))
                throw Exception("Kota yetersiz: " + rel + " | " + capacityText);
            const TDriveUploadResult stored = drive.UploadFile(readPath, driveFolder, FEngine.OnUploadProgress());
            if (stored.FileID.empty()) throw Exception(WithFailure("Drive upload basarisiz: " + rel, stored.Failure));
            listings.Remember(driveFolder, stored);
            ++newCount;
        };

        try {
            snapshot.Run(attempt, [&] {
                LogWarnFmt("Snapshot kopyasi kullaniliyor: %s", rel.c_str());
                stage(Format("%d/%d dosya snapshot ile okunuyor: %s", i, total, rel.c_str()), snapshot.CopyPath(),
                      true);
            });
        } catch (const std::exception& e) {
            if (!IsPresent(fullPath)) {
                // Deleted after the walk: nothing left to back up; the rest of the folder goes on.
                ++vanishedCount;
                LogWarnFmt("Dosya tarama sonrasinda silinmis, atlandi: %s", rel.c_str());
                stage(Format("%d/%d dosya bulunamadi, atlandi: %s", i, total, rel.c_str()), fullPath, true);
                continue;
            }
            if (!TSnapshotFallback::IsFileLockError(e)) throw;
            ++skippedCount;
            if (snapshot.Tried()) {
                // Either the copy could not be made, or the copy itself could not be read.
                const std::string why = snapshot.CopyError().empty() ? std::string(e.what()) : snapshot.CopyError();
                LogWarnFmt("Dosya okunamadi, snapshot da basarisiz: %s | %s", rel.c_str(), why.c_str());
            } else {
                LogWarnFmt("Dosya baska bir uygulama tarafindan acik, atildi: %s", rel.c_str());
            }
            stage(Format("%d/%d dosya acik oldugu icin atildi: %s", i, total, rel.c_str()), fullPath, true);
        }
    }

    BackupFilePath = Plan.SourceFolder;
    const int checkedCount = newCount + updatedCount + unchangedCount + skippedCount + vanishedCount;
    if (skippedCount == 0) {
        ResultMessage = Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis.", checkedCount,
                               newCount, updatedCount, unchangedCount);
    } else {
        ResultMessage = Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis. %d dosya baska "
                               "uygulama tarafindan acik oldugu icin atildi.",
                               checkedCount, newCount, updatedCount, unchangedCount, skippedCount);
    }
    if (vanishedCount > 0)
        ResultMessage += Format(" %d dosya tarama sonrasinda silindigi icin atlandi.", vanishedCount);
    ResultMessage += skippedFolders;
    if (guard.HoldsOverwrites()) {
        ResultMessage = guard.FailureMessage(newCount, heldCount) + " | " + ResultMessage;
        return false;
    }
    guard.Completed();
    return true;
}
