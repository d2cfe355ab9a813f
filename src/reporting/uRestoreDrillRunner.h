#pragma once
#include <string>

#include "engine/uCloudBackup.h"
#include "plans/uBackupPlans.h"

// Runs the restore drill of one plan with everything around it, as a run is: the plan's run
// lock (a drill and a backup of one plan never overlap), the drill's activity stages, its
// result written into the stored plan (LastVerifiedAt, LastVerifyStatus, LastVerifyMessage),
// an entry in the drill history and the report mail. On return Plan holds the stored plan with
// the drill's result. A plan running already: false, nothing written, Result.Message says so.
bool RunRestoreDrill(const TEngineContext& Context, TBackupPlan& Plan, TRestoreDrillResult& Result);
// The same by plan ID; false with "Plan bulunamadı." when there is no such plan.
bool RunRestoreDrillByID(const TEngineContext& Context, const std::string& PlanID, TRestoreDrillResult& Result);

inline constexpr const char* kVerifyStatusOk = "Dogrulandi";
inline constexpr const char* kVerifyStatusFailed = "Hatali";
