#pragma once
#include <string>
#include <vector>

#include "core/uDateTime.h"

struct TBackupPlan {
    std::string ID;
    std::string Name;
    std::string Description;
    bool Enabled = false;
    std::string BackupType;
    std::string DatabaseName;
    std::string SourceFolder;
    std::string TempDirectory;
    std::string DriveSubFolder;
    bool AutoRun = false;
    std::string ScheduleType;
    std::string ScheduleTime;
    std::string WeeklyDays;
    int IntervalMinutes = 0;
    bool RunOnServiceStart = false;
    bool UseCompression = false;
    bool UseRarEncryption = false;
    std::string RarPassword;
    std::string ReportEmailAddresses;
    bool DeleteLocalAfterUpload = false;
    int LocalBackupRetentionDays = 0;
    int UploadRetryCount = 0;
    bool CleanupFailedFiles = false;
    int FailedFileRetentionHours = 0;
    bool EnableDifferential = false;
    int FullBackupIntervalMinutes = 0;
    TDateTime LastFullBackupAt = 0;
    TDateTime LastRunAt = 0;
    std::string LastStatus;
    std::string LastMessage;
    std::string LastBackupFile;

    bool operator==(const TBackupPlan&) const = default;
};

using TBackupPlanArray = std::vector<TBackupPlan>;

class TBackupPlanStore {
public:
    explicit TBackupPlanStore(const std::string& configDir);
    TBackupPlanArray LoadPlans();
    void SavePlans(const TBackupPlanArray& plans);
    static std::string GeneratePlanID();
    const std::string& FilePath() const { return FFilePath; }

private:
    std::string FFilePath;
};

std::string NormalizeBackupType(const std::string& value);
bool IsFolderPlan(const TBackupPlan& plan);
bool IsFirebirdPlan(const TBackupPlan& plan);
std::string GetPlanTypeDisplayName(const TBackupPlan& plan);
std::string GetPlanSourceText(const TBackupPlan& plan);
std::string GetPlanDisplayName(const TBackupPlan& plan);
bool IsFirebirdFolderPlan(const TBackupPlan& plan);
std::vector<std::string> GetFirebirdDatabaseFiles(const TBackupPlan& plan);
std::vector<std::string> GetPlanDatabaseNames(const TBackupPlan& plan);
std::string GetPlanFilePrefix(const TBackupPlan& plan);
