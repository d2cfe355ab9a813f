#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uDateTime.h"
#include "engine/uEngineContext.h"
#include "engine/uEngineScripts.h"
#include "engine/uRestoreDrill.h"
#include "engine/uRunProgress.h"
#include "engine/uRunServices.h"
#include "engine/uRunWarnings.h"
#include "plans/uBackupPlans.h"

struct TDriveFileInfo;
struct TDriveRevisionInfo;

// The backup engine. One instance runs one operation for one caller, on one thread.
// Public operations return false with a Turkish message; inner steps throw Exception.
// The operations are the facade: the steps live in collaborators of this folder (see the
// README's "Engine collaborators"), which reach the engine's shared parts through IRunServices.
class TCloudBackupService : public IRunServices {
public:
    // ---- Life cycle and the plan run driver (uCloudBackup.cpp, uCloudBackup_Driver.cpp) ----
    // Context: the data folder's configuration, account service, Google addresses, time, waits
    // and scripts folder (copied; it shares the configuration and the account service).
    TCloudBackupService(const TEngineContext& Context, const TMSSQLBackupConfig& Config);
    ~TCloudBackupService() override;
    TCloudBackupService(const TCloudBackupService&) = delete;
    TCloudBackupService& operator=(const TCloudBackupService&) = delete;

    static bool IsConfigured(const TMSSQLBackupConfig& Config);
    bool BackupPlan(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);
    // "Full" or "Diff": the kind of the plan's next SQL Server backup, by which the plan runner
    // stamps LastFullBackupAt.
    std::string GetBackupType(const TBackupPlan& Plan) const;

    // ---- Connection tests and database listing (uCloudBackup_Databases.cpp) ----
    bool TestConnection(std::string& ErrorMessage);
    bool TestFirebirdConnection(std::string& ErrorMessage);
    bool ListDatabases(std::vector<std::string>& Databases, std::string& ErrorMessage);

    // ---- Drive listing and downloads (TDriveListing) ----
    bool ListPlanDriveBackups(const TBackupPlan& Plan, std::vector<TDriveFileInfo>& Files, std::string& ResultMessage);
    bool DownloadPlanBackups(const TBackupPlan& Plan, const std::string& DestDir, std::string& ResultMessage);
    bool DownloadDriveBackupFile(const TDriveFileInfo& FileInfo, const std::string& DestPath,
                                 std::string& ResultMessage);
    bool ListDriveFileRevisions(const std::string& FileID, std::vector<TDriveRevisionInfo>& Revisions,
                                std::string& ResultMessage);
    bool DownloadDriveFileRevision(const std::string& FileID, const std::string& RevisionID,
                                   const std::string& DestPath, std::string& ResultMessage);

    // ---- Restore drill (TRestoreDrill) ----
    // Brings the plan's newest backup back from Drive and shows that it restores; every step is
    // an activity stage, the last one closes the record. ResultMessage = Result.Message.
    bool VerifyPlanBackup(const TBackupPlan& Plan, std::string& ResultMessage, TRestoreDrillResult& Result);

    // ---- Progress callbacks ----
    const TUploadProgress& OnUploadProgress() const override { return FOnUploadProgress; }
    void SetOnUploadProgress(TUploadProgress Value) { FOnUploadProgress = std::move(Value); }
    const TUploadProgress& OnDownloadProgress() const override { return FOnDownloadProgress; }
    void SetOnDownloadProgress(TUploadProgress Value) { FOnDownloadProgress = std::move(Value); }
    // Files and bytes of the whole run; folder plans report it (the others: their upload's bytes).
    const TRunProgressCallback& OnRunProgress() const override { return FOnRunProgress; }
    void SetOnRunProgress(TRunProgressCallback Value) { FOnRunProgress = std::move(Value); }

    // Regional settings for the byte sizes in capacity messages (default: the process locale).
    void SetRegionalSettings(const TFormatSettings& Settings);
    // A folder plan's run reads every file again instead of trusting the hash cache.
    void SetForceRehash(bool Value) { FForceRehash = Value; }
    bool ForceRehash() const { return FForceRehash; }
    // What the last plan run left out (folder plans); empty after a run that skipped nothing.
    TRunWarnings& RunWarnings() override { return FRunWarnings; }
    const TRunWarnings& RunWarnings() const { return FRunWarnings; }

    const TEngineContext& Context() const override { return FContext; }
    // The token manager and the Drive client (owned; valid for the engine's lifetime).
    TGoogleAuth& GoogleAuth() const override { return *FGoogleAuth; }
    TGoogleDrive& GoogleDrive() const override { return *FGoogleDrive; }

private:
    // ---- IRunServices: what the collaborators use (see uRunServices.h) ----
    void RecordStage(const TBackupPlan& Plan, const std::string& Stage, const std::string& Message,
                     bool UploadCompleted, const std::string& ActiveFile) override;
    TEngineScripts& Scripts() override { return FScripts; }
    const TMSSQLBackupConfig& SqlConfig() const override { return FConfig; }
    std::string GetBackupDirectory(const TBackupPlan& Plan) override;

    // Steps of BackupPlan (uCloudBackup_Driver.cpp).
    bool RunSqlDatabasePlan(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);
    bool RunMultiDatabasePlan(const TBackupPlan& Plan, const std::vector<std::string>& Names,
                              std::string& BackupFilePath, std::string& ResultMessage);
    // Firebird plan run (uCloudBackup_Firebird.cpp).
    bool RunFirebirdPlan(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);
    bool RunFirebirdDatabaseJob(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);

    // ---- Drive target folder and access (uCloudBackup_DriveTarget.cpp) ----
    void EnsureAccessToken() override;
    std::string ResolveAccountRootFolder() override;
    std::string GetDriveTargetFolder(const TBackupPlan& Plan) override;
    bool CheckUploadCapacity(std::int64_t RequiredBytes, std::string& Message) override;
    TFormatSettings RegionalSettings() const override;

    TMSSQLBackupConfig FConfig;
    TEngineContext FContext;
    TEngineScripts FScripts;
    std::unique_ptr<TGoogleAuth> FGoogleAuth;
    std::unique_ptr<TGoogleDrive> FGoogleDrive;
    TUploadProgress FOnUploadProgress;
    TUploadProgress FOnDownloadProgress;
    TRunProgressCallback FOnRunProgress;
    std::unique_ptr<TFormatSettings> FRegional; // null: the process locale
    bool FForceRehash = false;
    TRunWarnings FRunWarnings;
};
