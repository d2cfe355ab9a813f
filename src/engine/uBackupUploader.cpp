// Upload of a finished backup: one attempt creates a Drive file or stores a new revision of an
// existing one; attempts are retried with growing pauses; a file another program holds is read
// from a snapshot copy; a file that never got up is renamed to its failed name.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uBackupUploader.h"
#include "engine/uCloudBackup.h"
#include "engine/uRetention.h"
#include "engine/uSnapshotFallback.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"

namespace {

// Size from the directory entry, without opening the file; -1 when it cannot be read.
std::int64_t FileSizeFromEntry(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int OpenForRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

} // namespace

bool TBackupUploader::UploadBackupFile(const TBackupPlan& Plan, const std::string& LocalPath, std::string& Message) {
    Message.clear();
    TSnapshotFallback snapshot(FEngine, LocalPath, true);
    FEngine.EnsureAccessToken();

    // POSIX has no sharing locks on open; a file another program holds or denies shows up
    // when it is opened, so it is opened once here before anything goes to Drive.
    std::int64_t size = FileSizeFromEntry(LocalPath);
    try {
        const int fd = OpenForRead(LocalPath);
        if (fd < 0) {
            const int err = errno;
            if (err != ENOENT)
                throw EFOpenError("Dosya acilamadi: " + LocalPath + " (" + std::strerror(err) + ")", err);
        } else {
            ::close(fd);
        }
    } catch (const std::exception& e) {
        if (!TSnapshotFallback::IsFileLockError(e) || !snapshot.SwitchToCopy()) throw;
        size = FileSizeFromEntry(snapshot.ReadPath());
        LogWarnFmt("Upload icin snapshot kopyasi kullaniliyor: %s", LocalPath.c_str());
    }

    // A Drive step that failed after its own retries fails this attempt (the next attempt may
    // succeed); the daily upload limit and local file errors go up and end the run.
    try {
        const std::string target = FEngine.GetDriveTargetFolder(Plan);
        const TDriveFileInfo existing = FEngine.GoogleDrive().FindFileInFolder(target, ExtractFileName(LocalPath));
        const bool update = !existing.FileID.empty();

        // An existing file only grows by the difference; a smaller file needs no room.
        std::int64_t required = size;
        if (update) required = size - existing.Size < 0 ? 0 : size - existing.Size;
        std::string capacityMessage;
        if (!FEngine.CheckUploadCapacity(required, capacityMessage)) {
            Message = capacityMessage;
            return false;
        }

        // One Drive call; a file taken by another program meanwhile is read from a snapshot copy.
        auto withSnapshotFallback = [&](const char* logFormat, auto call) {
            return snapshot.Run(call, [&] { LogWarnFmt(logFormat, LocalPath.c_str()); });
        };

        if (update) {
            const TDriveUploadResult info = withSnapshotFallback(
                "Drive guncelleme icin snapshot kopyasi kullaniliyor: %s", [&](const std::string& p) {
                    return FEngine.GoogleDrive().UpdateFileContent(existing.FileID, p, FEngine.OnUploadProgress());
                });
            if (!info.FileID.empty()) {
                Message = Format("Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: %s", info.Name.c_str());
                return true;
            }
            Message = WithFailure("Drive surum guncelleme basarisiz.", info.Failure);
            return false;
        }

        const TDriveUploadResult info =
            withSnapshotFallback("Drive upload icin snapshot kopyasi kullaniliyor: %s", [&](const std::string& p) {
                return FEngine.GoogleDrive().UploadFile(p, target, FEngine.OnUploadProgress());
            });
        if (!info.FileID.empty()) {
            Message = Format("Yedek alindi ve Drive'a yuklendi: %s", info.Name.c_str());
            return true;
        }
        Message = WithFailure("Drive yukleme basarisiz.", info.Failure);
        return false;
    } catch (const EDriveDailyLimitError&) {
        throw;
    } catch (const EDriveError& e) {
        Message = e.what();
        return false;
    }
}

bool TBackupUploader::IsDiskSpaceError(const std::string& Message) {
    const std::string text = LowerAscii(Trim(Message));
    for (const char* t : {"disk alani yetersiz", "kota yetersiz", "hesap kotasi asiliyor",
                          "google drive kapasitesi yetersiz"})
        if (text.find(t) != std::string::npos) return true;
    return false;
}

bool TBackupUploader::UploadWithRetries(const TBackupPlan& Plan, const std::string& LocalPath,
                                        std::string& UploadMessage, std::string& ResultMessage) {
    UploadMessage.clear();
    FEngine.RecordStage(Plan, "Upload Hazir", "Drive yukleme hazirlaniyor.", false, LocalPath);
    const long long attempts = static_cast<long long>(Plan.UploadRetryCount) + 1;
    if (attempts <= 0) return false;
    for (long long i = 1; i <= attempts; ++i) {
        LogInfoFmt("Drive upload denemesi %lld/%lld: %s", i, attempts, LocalPath.c_str());
        FEngine.RecordStage(Plan, "Upload", Format("Drive upload denemesi %lld/%lld basladi.", i, attempts), false,
                    LocalPath);
        if (UploadBackupFile(Plan, LocalPath, UploadMessage)) {
            ResultMessage = UploadMessage;
            FEngine.RecordStage(Plan, "Upload Tamamlandi", UploadMessage, true, LocalPath);
            return true;
        }
        LogWarnFmt("Drive upload denemesi basarisiz (%lld/%lld): %s", i, attempts, UploadMessage.c_str());
        if (IsDiskSpaceError(UploadMessage)) {
            LogWarn("Drive upload tekrar denenmeyecek; disk alani yetersiz.");
            break;
        }
        if (i < attempts) FEngine.Context().Sleep(static_cast<int>(i * 5000));
    }
    return false;
}

std::string TBackupUploader::GetFailedFileName(const std::string& Path) {
    const std::string ext = ExtractFileExt(Path);
    if (SameText(ext, ".rar")) return ChangeFileExt(Path, ".failed.rar");
    if (SameText(ext, ".fbk")) return ChangeFileExt(Path, ".failed.fbk");
    return ChangeFileExt(Path, ".failed.bak");
}

void TBackupUploader::HandleFailedUpload(const TBackupPlan& Plan, std::string& Path) {
    const std::string failedName = GetFailedFileName(Path);
    if (FileExists(Path)) {
        try {
            // rename() replaces an older failed file of that name in one step, so there is no
            // moment in which neither file exists.
            if (::rename(Path.c_str(), failedName.c_str()) != 0)
                throw EInOutError("Dosya yeniden adlandirilamadi: " + Path + " -> " + failedName + " (" +
                                  std::strerror(errno) + ")");
            Path = failedName;
        } catch (const std::exception& e) {
            LogException("Basarisiz backup dosyasi yeniden adlandirma hatasi", &e);
        }
    }
    TRetention(FEngine).CleanupFailedBackups(Plan, Path);
}

void TBackupUploader::DeleteUploadedFile(const TBackupPlan& Plan, const std::string& Path) {
    if (!FileExists(Path)) return;
    FEngine.RecordStage(Plan, "Son Temizlik", "Yukleme tamamlandi, yerel dosya siliniyor.", true, Path);
    if (::unlink(Path.c_str()) != 0)
        throw EInOutError("Dosya silinemedi: " + Path + " (" + std::strerror(errno) + ")");
}
