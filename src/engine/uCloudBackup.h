#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uDateTime.h"
#include "core/uJson.h"
#include "engine/uEngineContext.h"
#include "engine/uScriptHost.h"
#include "plans/uBackupPlans.h"

class TGoogleAuth;
class TGoogleDrive;
struct TDriveFileInfo;
struct TDriveRevisionInfo;

// Progress of a transfer: (BytesSent, TotalBytes). The Drive client declares the same alias;
// an alias may be repeated as long as it names the same type.
using TUploadProgress = std::function<void(std::int64_t, std::int64_t)>;

// The backup engine. One instance runs one operation for one caller, on one thread.
// Public operations return false with a Turkish message; inner steps throw Exception.
class TCloudBackupService {
public:
    // ---- Life cycle and the plan run driver (uCloudBackup.cpp, uCloudBackup_Driver.cpp) ----
    // Context: the data folder's configuration, account service, Google addresses, time, waits
    // and scripts folder (copied; it shares the configuration and the account service).
    TCloudBackupService(const TEngineContext& Context, const TMSSQLBackupConfig& Config);
    ~TCloudBackupService();
    TCloudBackupService(const TCloudBackupService&) = delete;
    TCloudBackupService& operator=(const TCloudBackupService&) = delete;

    static bool IsConfigured(const TMSSQLBackupConfig& Config);
    // One stage of the plan's activity record (UpdatePlanActivity). The record follows the run,
    // it never decides it: a write that fails (a full disk) is logged and the run goes on.
    void RecordStage(const TBackupPlan& Plan, const std::string& Stage, const std::string& Message,
                            bool UploadCompleted, const std::string& ActiveFile);
    bool BackupPlan(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);

    // ---- Connection tests and database listing (uCloudBackup_Databases.cpp); Drive listing and
    // downloads (handed to TDriveListing, uCloudBackup_Listing.cpp) ----
    bool TestConnection(std::string& ErrorMessage);
    bool TestFirebirdConnection(std::string& ErrorMessage);
    bool ListDatabases(std::vector<std::string>& Databases, std::string& ErrorMessage);
    bool ListPlanDriveBackups(const TBackupPlan& Plan, std::vector<TDriveFileInfo>& Files, std::string& ResultMessage);
    bool DownloadPlanBackups(const TBackupPlan& Plan, const std::string& DestDir, std::string& ResultMessage);
    bool DownloadDriveBackupFile(const TDriveFileInfo& FileInfo, const std::string& DestPath,
                                 std::string& ResultMessage);
    bool ListDriveFileRevisions(const std::string& FileID, std::vector<TDriveRevisionInfo>& Revisions,
                                std::string& ResultMessage);
    bool DownloadDriveFileRevision(const std::string& FileID, const std::string& RevisionID,
                                   const std::string& DestPath, std::string& ResultMessage);

    // ---- Progress callbacks ----
    const TUploadProgress& OnUploadProgress() const { return FOnUploadProgress; }
    void SetOnUploadProgress(TUploadProgress value) { FOnUploadProgress = std::move(value); }
    const TUploadProgress& OnDownloadProgress() const { return FOnDownloadProgress; }
    void SetOnDownloadProgress(TUploadProgress value) { FOnDownloadProgress = std::move(value); }

    // The Drive client and its token manager (owned; valid for the engine's lifetime).
    TGoogleAuth& GoogleAuth() const { return *FGoogleAuth; }
    TGoogleDrive& GoogleDrive() const { return *FGoogleDrive; }

    const TEngineContext& Context() const { return FContext; }
    // The SQL Server settings given at construction.
    const TMSSQLBackupConfig& SqlConfig() const { return FConfig; }

    // ---- The engine's scripts (uCloudBackup_Scripts.cpp; the host in uScriptHost) ----
    std::string GetSqlScriptPath() const;       // throws when the script is missing
    std::string GetFirebirdScriptPath() const;  // throws when the script is missing
    std::string GetCopyScriptPath() const;      // throws when the script is missing
    TJson BuildSqlConfig() const;
    TJson BuildFirebirdConfig() const;
    // One call of the SQL Server or Firebird script; Payload may be null ("{}" is written).
    bool RunSqlScript(const std::string& Mode, std::unique_ptr<TJson> Payload, std::string& BackupFilePath,
                      std::string& Message);
    bool RunFirebirdScript(const std::string& Mode, std::unique_ptr<TJson> Payload, std::string& BackupFilePath,
                           std::string& Message);
    // One call of CopyLockedFile.sh (the snapshot copies); CopyPath from the result.
    bool RunCopyScript(const TJson& Payload, std::string& CopyPath, std::string& Message);
    // Members of the last script result.
    std::string GetLastScriptString(const std::string& Key) const;
    bool GetLastScriptFlag(const std::string& Key) const;

    // ---- Database backup jobs (uCloudBackup_BackupJobs.cpp) ----
    std::string GetBackupDirectory(const TBackupPlan& Plan) const;
    std::string GetBackupType(const TBackupPlan& Plan) const;
    std::string BuildBackupFileName(const TBackupPlan& Plan) const;
    std::unique_ptr<TJson> BuildSqlBackupPayload(const TBackupPlan& Plan) const;
    std::unique_ptr<TJson> BuildFirebirdBackupPayload(const TBackupPlan& Plan) const;
    bool RunSqlBackup(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& Message);

    // ---- Encrypted RAR archives (uCloudBackup_Archive.cpp) ----
    std::string FindRarExecutable() const;
    static std::string GetRarArchivePath(const std::string& BackupPath);
    // Command-line form of one argument (used in diagnostic text; the program itself gets
    // an argument vector).
    static std::string QuoteArgument(const std::string& Text);
    // The value of RAR's "RAR" environment variable that carries the -hp switch: the program
    // splits it at blanks outside double quotes and reads two adjoining quotes as one, so any
    // password survives. Every local user can read a command line, only this user the
    // environment.
    static std::string BuildRarPasswordSwitch(const std::string& Password);
    bool CreateEncryptedRar(const TBackupPlan& Plan, const std::string& BackupPath, std::string& ArchivePath,
                            std::string& ErrorMessage);

    // ---- Firebird plan run (uCloudBackup_Firebird.cpp) ----
    bool RunFirebirdPlan(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);
    bool RunFirebirdDatabaseJob(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);

    // ---- Drive target folder and access (uCloudBackup_DriveTarget.cpp) ----
    // Throws when no access token is held or it cannot be refreshed.
    void EnsureAccessToken();
    // The account folder under the configured root; throws with the account-folder error.
    std::string ResolveAccountRootFolder();
    // The plan's subfolder below the account folder ("" when it cannot be made), or the account
    // folder itself for an empty DriveSubFolder.
    std::string GetDriveTargetFolder(const TBackupPlan& Plan);
    bool CheckUploadCapacity(std::int64_t RequiredBytes, std::string& Message);
    static bool IsDiskSpaceError(const std::string& Message);
    // Regional settings for the byte sizes in capacity messages (default: the process locale).
    void SetRegionalSettings(const TFormatSettings& Settings);
    TFormatSettings RegionalSettings() const;

private:
    // Steps of BackupPlan (uCloudBackup_Driver.cpp).
    bool RunSqlDatabasePlan(const TBackupPlan& Plan, std::string& BackupFilePath, std::string& ResultMessage);
    bool RunMultiDatabasePlan(const TBackupPlan& Plan, const std::vector<std::string>& Names,
                              std::string& BackupFilePath, std::string& ResultMessage);

    TMSSQLBackupConfig FConfig;
    TFirebirdBackupConfig FFirebirdConfig;
    TEngineContext FContext;
    std::unique_ptr<TGoogleAuth> FGoogleAuth;
    std::unique_ptr<TGoogleDrive> FGoogleDrive;
    TUploadProgress FOnUploadProgress;
    TUploadProgress FOnDownloadProgress;
    TScriptHost FScriptHost;

    std::unique_ptr<TFormatSettings> FRegional; // null: the process locale
};
