/*
 * Decides whether an upload of a given size fits. GetDriveCapacityStatus reads a limit and the
 * usage, EvaluateDriveCapacity compares them, and CheckDriveCapacity chains the two. With an
 * account quota from the profile, usage is the summed size of the account folder on Drive. Without
 * one, the signed-in account's own Drive storage quota is used. A status that cannot be read gives
 * false and a text, so an upload is refused rather than allowed on unknown usage.
 */
#include "drive/uDriveQuotaManager.h"

#include "account/uAccountService.h"
#include "core/uText.h"
#include "drive/uAccountDriveContext.h"
#include "drive/uGoogleDrive.h"

namespace {
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;
constexpr std::int64_t kTiB = kGiB * 1024;
} // namespace

// The unit is the largest power of 1024 not above the value. 1536 gives "1.50 KB" with the
// separator from Settings, 1023 stays "1023 B", and negative values also take the byte branch.
std::string FormatQuotaBytes(std::int64_t Bytes, const TFormatSettings& Settings) {
    auto scaled = [&](std::int64_t unit, const char* name) {
        return FormatFixed(static_cast<double>(Bytes) / static_cast<double>(unit), 2, Settings) + " " + name;
    };
    if (Bytes >= kTiB) return scaled(kTiB, "TB");
    if (Bytes >= kGiB) return scaled(kGiB, "GB");
    if (Bytes >= kMiB) return scaled(kMiB, "MB");
    if (Bytes < kKiB) return IntToStr(Bytes) + " B";
    return scaled(kKiB, "KB");
}

std::string FormatQuotaBytes(std::int64_t Bytes) { return FormatQuotaBytes(Bytes, TFormatSettings::FromLocale()); }

bool GetDriveCapacityStatus(TGoogleDrive& Drive, IAccountService& Accounts, const std::string& RootFolderID,
                            TDriveCapacityStatus& Status, std::string& ErrorText, TDriveFailure* Failure) {
    Status = TDriveCapacityStatus();
    if (Failure) *Failure = {};
    ErrorText.clear();
    TAccountProfile profile;
    std::string error;
    if (!Accounts.GetActiveProfile(profile, error)) {
        ErrorText = error;
        return false;
    }
    Status.HasAccountQuota = profile.StorageQuotaMB > 0;
    if (Status.HasAccountQuota) {
        // Quotas beyond what 64 bits of bytes can hold are as good as unlimited.
        Status.LimitBytes = profile.StorageQuotaMB > INT64_MAX / kMiB ? INT64_MAX : profile.StorageQuotaMB * kMiB;
        std::string folderID;
        // The account folder is created if it is missing, so reading the status can write to
        // Drive.
        if (!EnsureAccountRootFolder(Drive, Accounts, RootFolderID, folderID, ErrorText)) return false;
        try {
            Status.UsedBytes = Drive.GetFolderSize(folderID);
        } catch (const std::exception& e) {
            // An under-count would let uploads past the quota: no answer is better.
            ErrorText = std::string("Hesap klasoru boyutu okunamadi: ") + e.what();
            if (Failure) Failure->Kind = DriveFailureKindOf(e);
            return false;
        }
        return true;
    }
    TDriveStorageQuota quota;
    // On failure the result's failure is both formatted into the text and handed to the caller
    // whole.
    const TDriveResult read = Drive.GetStorageQuota(quota);
    if (!read) {
        ErrorText = WithFailure("Drive kota bilgisi okunamadi.", read.Failure);
        if (Failure) *Failure = read.Failure;
        return false;
    }
    Status.LimitBytes = quota.LimitBytes;
    Status.UsedBytes = quota.UsedBytes;
    return true;
}

bool EvaluateDriveCapacity(const TDriveCapacityStatus& Status, std::int64_t RequiredBytes,
                           const TFormatSettings& Settings, std::string& ErrorText) {
    ErrorText.clear();
    // Nothing added, or no known limit (0 or less), always passes.
    if (RequiredBytes <= 0 || Status.LimitBytes <= 0) return true;
    // Summed in 128 bits: a huge used count must not wrap around into "fits".
    const __int128 total = static_cast<__int128>(Status.UsedBytes) + RequiredBytes;
    // Reaching the limit exactly passes. Used 900 plus required 100 against limit 1000 fits, while
    // required 101 does not.
    if (total <= Status.LimitBytes) return true;
    const char* format =
        Status.HasAccountQuota
            ? "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: %s, Limit: %s, Gerekli ek alan: %s."
            : "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: %s, Limit: %s, Gerekli ek alan: %s.";
    ErrorText = Format(format, FormatQuotaBytes(Status.UsedBytes, Settings).c_str(),
                       FormatQuotaBytes(Status.LimitBytes, Settings).c_str(),
                       FormatQuotaBytes(RequiredBytes, Settings).c_str());
    return false;
}

bool CheckDriveCapacity(TGoogleDrive& Drive, IAccountService& Accounts, const std::string& RootFolderID,
                        std::string& ErrorText, std::int64_t RequiredBytes, const TFormatSettings& Settings) {
    ErrorText.clear();
    // Returns before any account or Drive call when nothing is added, so a zero-byte upload is
    // never blocked by an unreadable status.
    if (RequiredBytes <= 0) return true;
    TDriveCapacityStatus status;
    if (!GetDriveCapacityStatus(Drive, Accounts, RootFolderID, status, ErrorText)) return false;
    return EvaluateDriveCapacity(status, RequiredBytes, Settings, ErrorText);
}
