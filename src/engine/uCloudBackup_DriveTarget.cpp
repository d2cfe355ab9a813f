// Shared Drive steps of the engine: a usable token, the account and plan folders and the
// capacity question before an upload.
#include "core/uErrors.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "drive/uAccountDriveContext.h"
#include "drive/uDriveQuotaManager.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"

void TCloudBackupService::EnsureAccessToken() {
    // Without an OAuth client nothing could be signed: stop before the first request.
    if (FGoogleAuth && !FGoogleAuth->HasClientID()) throw Exception(TGoogleAuth::MissingClientMessage());
    // A cache holding only a refresh token is usable: the request below refreshes it.
    TTokenData tokens;
    if (!FGoogleAuth || !FGoogleAuth->TryGetTokenData(tokens))
        throw Exception("Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme yapin.");
    if (FGoogleAuth->GetValidToken().empty()) {
        if (FGoogleAuth->SignInRefused())
            throw EGoogleAuthInvalid(kGoogleAuthInvalidMessage, FGoogleAuth->LastRefreshFailure());
        throw Exception("Google erisim tokeni yenilenemedi.");
    }
}

std::string TCloudBackupService::ResolveAccountRootFolder() {
    std::string folderID, error;
    if (!EnsureAccountRootFolder(*FGoogleDrive, FContext.AccountService(), Trim(FContext.Config().GetRootFolderID()),
                                 folderID, error))
        throw Exception(error);
    return folderID;
}

std::string TCloudBackupService::GetDriveTargetFolder(const TBackupPlan& Plan) {
    const std::string root = ResolveAccountRootFolder();
    if (Trim(Plan.DriveSubFolder).empty()) return root;
    // Without its subfolder a backup would land at the top of the Drive, where neither listing
    // nor retention of the plan looks: the step fails instead.
    std::string folderID;
    try {
        folderID = FGoogleDrive->EnsureFolderPath(root, Plan.DriveSubFolder);
    } catch (const EDriveDailyLimitError&) {
        throw;
    } catch (const EGoogleAuthInvalid&) {
        throw; // one text for every step: sign in again
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        throw EDriveError("Drive alt klasoru olusturulamadi: " + Trim(Plan.DriveSubFolder) + " | " + e.what());
    }
    if (folderID.empty()) {
        const TDriveFailure& why = FGoogleDrive->LastFolderFailure();
        throw EDriveError(WithFailure("Drive alt klasoru olusturulamadi: " + Trim(Plan.DriveSubFolder), why), why);
    }
    return folderID;
}

bool TCloudBackupService::CheckUploadCapacity(std::int64_t RequiredBytes, std::string& Message) {
    return CheckDriveCapacity(*FGoogleDrive, FContext.AccountService(), Trim(FContext.Config().GetRootFolderID()),
                              Message, RequiredBytes, RegionalSettings());
}

void TCloudBackupService::SetRegionalSettings(const TFormatSettings& Settings) {
    FRegional = std::make_unique<TFormatSettings>(Settings);
}

TFormatSettings TCloudBackupService::RegionalSettings() const {
    return FRegional ? *FRegional : TFormatSettings::FromLocale();
}
