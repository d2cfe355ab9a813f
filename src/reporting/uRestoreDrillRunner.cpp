/*
 * Runs one plan's restore drill under the plan's run lock, then records the outcome in three
 * places: the in-memory plan's LastVerify, a drill-history entry and the stored plan file. It then
 * mails the report. The by-ID entry loads all plans, copies the matching one and passes it to
 * RunRestoreDrill. Each recording step catches and logs its own exception, so a failed write never
 * stops the later steps or the mail.
 */
#include "reporting/uRestoreDrillRunner.h"

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "plans/uPlanRunLock.h"
#include "plans/uVerifyHistoryStore.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uBackupReportMailer.h"

bool RunRestoreDrill(const TEngineContext& context, TBackupPlan& plan, TRestoreDrillResult& result) {
    result = TRestoreDrillResult{};
    TAppConfig& config = context.Config();
    TPlanRunLock runLock(config.GetConfigDir(), plan.ID);
    try {
        // An exception from TryAcquire ends the call just as a busy plan does: false, with the
        // exception text in Message.
        if (!runLock.TryAcquire()) {
            LogWarnFmt("Plan baska bir islemde calisiyor, geri yukleme dogrulamasi baslatilmadi: %s (%s)",
                       plan.Name.c_str(), plan.ID.c_str());
            result.Message = kPlanAlreadyRunningMessage;
            return false;
        }
    } catch (const std::exception& e) {
        result.Message = e.what();
        LogError("Geri yukleme dogrulamasi baslatilmadi: " + result.Message);
        return false;
    }
    LogInfoFmt("Geri yukleme dogrulamasi calistiriliyor: %s (%s)", plan.Name.c_str(), plan.ID.c_str());
    bool success = false;
    {
        TCloudBackupService engine(context, config.GetMSSQLBackupConfig());
        std::string message;
        success = engine.VerifyPlanBackup(plan, message, result);
    }

    plan.LastVerify.At = result.FinishedAt;
    plan.LastVerify.Status = success ? kVerifyStatusOk : kVerifyStatusFailed;
    plan.LastVerify.Message = result.Message;

    // The evidence first: an audit asks for the drills that ran, also when the plan file could
    // not take the result.
    try {
        TVerifyHistoryEntry entry;
        entry.VerifiedAt = result.FinishedAt;
        entry.File = result.File;
        entry.Checked = result.Checked;
        entry.Success = success;
        entry.Message = result.Message;
        entry.DurationSeconds = static_cast<double>(SecondsBetween(result.StartedAt, result.FinishedAt));
        TVerifyHistoryStore(config.GetConfigDir()).AddEntry(plan.ID, entry);
    } catch (const std::exception& e) {
        LogException("Dogrulama gecmisi yazilamadi: " + plan.Name, &e);
    }

    try {
        TBackupPlan stored;
        // plan is replaced by the stored copy only when RecordVerifyResult returns true; otherwise
        // it keeps the LastVerify set above.
        if (TBackupPlanStore(config.GetConfigDir()).RecordVerifyResult(plan.ID, plan.LastVerify, stored)) plan = stored;
    } catch (const std::exception& e) {
        LogException("Dogrulama sonucu gorev dosyasina yazilamadi: " + plan.Name, &e);
    }

    // The mail is sent whether or not the two writes succeeded; success picks both the subject and
    // the report's result.
    SendPlanReport(config, plan, success, BuildRestoreDrillSubject(plan, success), result.Message, result.FinishedAt,
                   result.StartedAt, result.File);
    return success;
}

bool RunRestoreDrillByID(const TEngineContext& context, const std::string& planID, TRestoreDrillResult& result) {
    result = TRestoreDrillResult{};
    TBackupPlanArray plans = TBackupPlanStore(context.Config().GetConfigDir()).LoadPlans();
    const int index = IndexOfPlanID(plans, planID);
    if (index < 0) {
        result.Message = "Plan bulunamadı.";
        return false;
    }
    // The drill works on a copy, so this caller sees only result, not the updated plan.
    TBackupPlan plan = plans[static_cast<size_t>(index)];
    return RunRestoreDrill(context, plan, result);
}
