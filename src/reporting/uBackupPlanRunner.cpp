#include "reporting/uBackupPlanRunner.h"

#include <mutex>
#include <unistd.h>
#include <vector>

#include "account/uAccountService.h"
#include "core/uAppConfig.h"
#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "engine/uFolderSync.h"
#include "engine/uRestoreDrill.h"
#include "engine/uScriptHost.h"
#include "plans/uPlanActivityStore.h"
#include "plans/uPlanRunLock.h"
#include "platform/uPlatform.h"
#include "reporting/uBackupReportMailer.h"

namespace {
// The last-execution report must never turn a finished run into an error.
void ReportLastExecution(IAccountService& accounts, TDateTime finishedAt) {
    std::string reason;
    bool reported = false;
    try {
        reported = accounts.ReportLastExecution(finishedAt, reason);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "bilinmeyen hata";
    }
    if (!reported) LogWarnFmt("Son plan gerceklestirme zamani Firebase'e yazilamadi: %s", reason.c_str());
}

// The activity record follows runs, it never decides them: a write that fails (a full disk)
// is logged, and a run's closing that could not be written is kept here and written as soon as
// it can be, at the end of the run or by the next run in this process.
struct TPendingClose {
    std::string ConfigDir; // the data folder whose activity record it closes
    TBackupPlan Plan;
    bool Success = false;
    bool Warning = false;
    std::string Message;
    std::string BackupFile;
    TDateTime BegunAt = 0;  // just after the run opened its record
};
std::mutex gPendingMutex;
std::vector<TPendingClose> gPendingCloses;

bool TryFinishActivity(const TPendingClose& close) {
    try {
        TPlanActivityStore(close.ConfigDir)
            .FinishPlanActivity(close.Plan, close.Success, close.Message, close.Success, close.BackupFile,
                                close.Warning);
        return true;
    } catch (const std::exception& e) {
        LogException("Plan aktivitesi kapatilamadi: " + close.Plan.Name, &e);
        return false;
    }
}

// A later run (here or in another process) has taken the record over: its closing is not ours.
bool IsSuperseded(const TPendingClose& close) {
    TPlanActivitySnapshot s;
    if (!TPlanActivityStore(close.ConfigDir).TryGetPlanActivity(close.Plan.ID, s)) return false;
    return (s.IsRunning && s.ProcessID != 0 && s.ProcessID != static_cast<int>(::getpid())) ||
           s.LastStartedAt > close.BegunAt;
}

void FlushPendingCloses() {
    std::lock_guard<std::mutex> lock(gPendingMutex);
    std::erase_if(gPendingCloses, [](const TPendingClose& close) {
        try {
            if (IsSuperseded(close)) return true;
        } catch (const std::exception& e) {
            LogException("Plan aktivitesi okunamadi: " + close.Plan.Name, &e);
            return false;
        }
        return TryFinishActivity(close);
    });
}

// A new run of the plan supersedes a closing still waiting from an earlier one.
void DropPendingCloses(const std::string& planID) {
    std::lock_guard<std::mutex> lock(gPendingMutex);
    std::erase_if(gPendingCloses, [&](const TPendingClose& close) { return SameText(close.Plan.ID, planID); });
}

void FinishActivity(const TPendingClose& close) {
    if (TryFinishActivity(close)) return;
    std::lock_guard<std::mutex> lock(gPendingMutex);
    gPendingCloses.push_back(close);
}

void BeginActivity(const std::string& configDir, const TBackupPlan& plan) {
    DropPendingCloses(plan.ID);
    FlushPendingCloses();
    try {
        TPlanActivityStore(configDir).BeginPlanActivity(plan);
    } catch (const std::exception& e) {
        LogException("Plan aktivitesi baslatilamadi: " + plan.Name, &e);
    }
}
} // namespace

bool RunBackupPlan(const TEngineContext& context, TBackupPlan& plan, const TUploadProgress& onUploadProgress,
                   const TPlanRunOptions& options) {
    TAppConfig& config = context.Config();
    // Two runs of one plan at once would write the same backup files and activity record.
    TPlanRunLock runLock(config.GetConfigDir(), plan.ID);
    try {
        if (!runLock.TryAcquire()) {
            LogWarnFmt("Plan zaten baska bir islemde calisiyor, yeni calisma baslatilmadi: %s (%s)",
                       plan.Name.c_str(), plan.ID.c_str());
            plan.LastRun.Message = kPlanAlreadyRunningMessage;
            return false;
        }
    } catch (const std::exception& e) {
        plan.LastRun.Message = e.what();
        LogError("Plan calistirilmadi: " + plan.LastRun.Message);
        return false;
    }
    TBackupPlanStore store(config.GetConfigDir());
    auto engine = std::make_unique<TCloudBackupService>(context, config.GetMSSQLBackupConfig());
    engine->SetOnUploadProgress(onUploadProgress);
    engine->SetOnRunProgress(options.OnRunProgress);
    engine->SetForceRehash(options.Rehash);

    const TDateTime startedAt = Now();
    // The full-backup clock follows the engine's own choice between a full and a differential
    // backup, made as the run starts. Deciding again at the end would take a long differential
    // run that crossed the interval for a full one and move the clock without a full backup.
    const bool dueForFullBackup = engine->GetBackupType(plan) == "Full";
    BeginActivity(config.GetConfigDir(), plan);
    // Any run of this plan that opens the record later is a newer one (runs of a plan never overlap).
    const TDateTime begunAt = Now();
    LogInfoFmt("Backup plani calistiriliyor: %s (%s)", plan.Name.c_str(), plan.ID.c_str());

    std::string backupFilePath;
    std::string resultMessage;
    const bool success = engine->BackupPlan(plan, backupFilePath, resultMessage);
    const TRunWarnings warnings = engine->RunWarnings();
    const bool warning = success && warnings.Any();
    engine.reset();
    // A run cut short by the stopping service says so first, whatever step noticed it.
    if (!success && StopRequested() && !StartsWith(resultMessage, kServiceStoppedMessage))
        resultMessage = resultMessage.empty() ? std::string(kServiceStoppedMessage)
                                              : std::string(kServiceStoppedMessage) + " | " + resultMessage;

    const TDateTime finishedAt = Now();
    plan.LastRun.At = finishedAt;
    plan.LastRun.BackupFile = backupFilePath;
    if (success && !IsFolderPlan(plan) && dueForFullBackup) plan.LastRun.FullBackupAt = finishedAt;
    plan.LastRun.Status = !success ? kPlanStatusFailed : warning ? kPlanStatusWarning : kPlanStatusSuccess;
    plan.LastRun.Message = resultMessage;

    FinishActivity({config.GetConfigDir(), plan, success, warning, resultMessage, backupFilePath, begunAt});

    ReportLastExecution(context.AccountService(), finishedAt);

    // The run's results go into the plan as it is stored now: edits made while the run went on
    // survive, and a plan deleted meanwhile stays deleted. A plan file that cannot be read back
    // is left as it is (never replaced by an empty list); the verdict still goes out by mail.
    try {
        TBackupPlan stored;
        if (store.RecordRunResult(plan.ID, plan.LastRun, stored)) plan = stored;
    } catch (const std::exception& e) {
        LogException("Plan sonucu gorev dosyasina yazilamadi: " + plan.Name, &e);
    }

    SendBackupReport(config, plan, success, resultMessage, finishedAt, startedAt, backupFilePath,
                     warning ? &warnings : nullptr);
    FlushPendingCloses();
    return success;
}

bool RunBackupPlanByID(const TEngineContext& context, const std::string& planID, std::string& message,
                       const TUploadProgress& onUploadProgress, const TPlanRunOptions& options) {
    message = "Plan bulunamadı.";
    TBackupPlanStore store(context.Config().GetConfigDir());
    TBackupPlanArray plans = store.LoadPlans();
    int index = IndexOfPlanID(plans, planID);
    if (index < 0) return false;
    TBackupPlan plan = plans[static_cast<size_t>(index)];
    bool result = RunBackupPlan(context, plan, onUploadProgress, options);
    message = plan.LastRun.Message;
    return result;
}

void RemoveOrphanedTempFiles(const std::string& dataDir) {
    try {
        int removed = dataDir.empty() ? 0 : RemoveOrphanedAtomicWriteFiles(dataDir);
        std::string tempDir, error;
        if (GetPrivateTempDir(tempDir, error)) {
            std::vector<std::string> folders = {TScriptHost::kScriptWorkFolder, TScriptHost::kListingWorkFolder};
            folders.push_back(GetMailTempFolderName());
            for (const auto& name : folders) removed += RemoveOrphanedExchangeFiles(PathJoin(tempDir, name));
            removed += TRestoreDrill::RemoveLeftOverDownloads(tempDir);
            removed += TFolderSync::RemoveLeftOverReadLinks(tempDir);
        }
        if (removed > 0)
            LogInfoFmt("Sonlanmis islemlerden kalan %d gecici dosya silindi.", removed);
    } catch (const std::exception& e) {
        LogException("Gecici dosya temizligi hatasi", &e);
    }
}
