#pragma once
#include <memory>
#include <string>

#include "engine/uCloudBackup.h"
#include "plans/uBackupPlans.h"

// Runs one plan on demand with everything around the backup: activity record, result written
// back into the stored plan, full-backup clock, last-execution report and the report mail.
// On return plan holds the stored plan with the run's results (or the run's copy when the
// plan was deleted while it ran).
// A plan that is running already (in this or another process) is not started again: false,
// nothing written, plan.LastRun.Message = kPlanAlreadyRunningMessage.
// Every run gets an engine of its own, made with Context.
struct TPlanRunOptions {
    bool Rehash = false; // folder plans: read every file again instead of trusting the hash cache
    TRunProgressCallback OnRunProgress; // files and bytes of the whole run (folder plans)
};
bool RunBackupPlan(const TEngineContext& Context, TBackupPlan& Plan, const TUploadProgress& OnUploadProgress = {},
                   const TPlanRunOptions& Options = {});
inline constexpr const char* kPlanAlreadyRunningMessage = "Plan zaten baska bir islemde calisiyor.";
bool RunBackupPlanByID(const TEngineContext& Context, const std::string& PlanID, std::string& Message,
                       const TUploadProgress& OnUploadProgress = {}, const TPlanRunOptions& Options = {});

// Run at every start of a program: deletes what a process killed before its clean-up left
// behind: the exchange files (script inputs, mail settings, results; they hold passwords) and
// restore drill downloads in the private temporary folder, and the temporary files of atomic
// writes in the data folder dataDir ("" when there is none yet). Never raises; logs how many it
// deleted.
void RemoveOrphanedTempFiles(const std::string& dataDir);
