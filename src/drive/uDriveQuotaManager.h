#pragma once
#include <cstdint>
#include <string>

#include "core/uFormatSettings.h"
#include "drive/uDriveOutcome.h"

class IAccountService;
class TGoogleDrive;

// How much the account may store and how much it holds. The limit is the account's own quota
// (granted by the central account service) when it has one, else the Google Drive quota.
struct TDriveCapacityStatus {
    bool HasAccountQuota = false;
    std::int64_t LimitBytes = 0; // 0 or less: no known limit
    std::int64_t UsedBytes = 0;

    bool operator==(const TDriveCapacityStatus&) const = default;
};

// With an account quota: the size of everything below the account folder; otherwise the
// Drive quota of the signed-in Google account. false with a Turkish text when unknown; Failure,
// when given, says what kind of failure it was (a refused sign-in, no answer).
bool GetDriveCapacityStatus(TGoogleDrive& Drive, IAccountService& Accounts, const std::string& RootFolderID,
                            TDriveCapacityStatus& Status, std::string& ErrorText, TDriveFailure* Failure = nullptr);

// true when RequiredBytes more still fit (reaching the limit exactly is allowed). A status
// that cannot be read blocks the upload, except when nothing is added. The byte sizes in the
// refusal text use the given regional settings.
bool CheckDriveCapacity(TGoogleDrive& Drive, IAccountService& Accounts, const std::string& RootFolderID,
                        std::string& ErrorText, std::int64_t RequiredBytes, const TFormatSettings& Settings);

// The decision alone, for a known status.
bool EvaluateDriveCapacity(const TDriveCapacityStatus& Status, std::int64_t RequiredBytes,
                           const TFormatSettings& Settings, std::string& ErrorText);

// "1023 B", "1,50 KB", "9,00 GB" (two decimals, regional separator, binary units).
std::string FormatQuotaBytes(std::int64_t Bytes, const TFormatSettings& Settings);
std::string FormatQuotaBytes(std::int64_t Bytes); // process locale
