#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/uAppConfig.h"
#include "core/uFormatSettings.h"
#include "engine/uEngineContext.h"
#include "engine/uRunProgress.h"
#include "engine/uRunWarnings.h"
#include "plans/uBackupPlans.h"

class TEngineScripts;
class TGoogleAuth;
class TGoogleDrive;

// Progress of a transfer: (BytesSent, TotalBytes). The Drive client declares the same alias;
// an alias may be repeated as long as it names the same type.
using TUploadProgress = std::function<void(std::int64_t, std::int64_t)>;

// What the engine's collaborators (retention, uploads, folder sync, listing, drill, restore, ...)
// take from the operation they serve. TCloudBackupService implements it; a collaborator holds
// one for the length of that operation and reaches nothing else of the facade.
class IRunServices {
public:
    virtual ~IRunServices() = default;

    // Configuration, account service, Google addresses, clock, waits, scripts folder.
    virtual const TEngineContext& Context() const = 0;
    // The SQL Server connection settings the operation was made with.
    virtual const TMSSQLBackupConfig& SqlConfig() const = 0;
    virtual TEngineScripts& Scripts() = 0;
    // Regional settings for byte sizes and times in messages.
    virtual TFormatSettings RegionalSettings() const = 0;

    // One stage of the plan's activity record; a write that fails is logged, never thrown.
    virtual void RecordStage(const TBackupPlan& Plan, const std::string& Stage, const std::string& Message,
                             bool UploadCompleted, const std::string& ActiveFile) = 0;
    // What the run left out (folder plans), for the run's warning status.
    virtual TRunWarnings& RunWarnings() = 0;

    // The token manager and the Drive client of the operation.
    virtual TGoogleAuth& GoogleAuth() const = 0;
    virtual TGoogleDrive& GoogleDrive() const = 0;
    // Throws when no access token is held or it cannot be refreshed.
    virtual void EnsureAccessToken() = 0;
    // The account folder under the configured root; throws with the account-folder error.
    virtual std::string ResolveAccountRootFolder() = 0;
    // The plan's subfolder below the account folder ("" when it cannot be made), or the account
    // folder itself for an empty DriveSubFolder.
    virtual std::string GetDriveTargetFolder(const TBackupPlan& Plan) = 0;
    // The plan's backup folder: its TempDirectory, else the SQL Server output folder.
    virtual std::string GetBackupDirectory(const TBackupPlan& Plan) = 0;
    // Whether Drive has room for RequiredBytes more; Message says why not.
    virtual bool CheckUploadCapacity(std::int64_t RequiredBytes, std::string& Message) = 0;

    virtual const TUploadProgress& OnUploadProgress() const = 0;
    virtual const TUploadProgress& OnDownloadProgress() const = 0;
    // Files and bytes of the whole run (folder plans).
    virtual const TRunProgressCallback& OnRunProgress() const = 0;
};
