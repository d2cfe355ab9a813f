/*
 * Registers the "guard" command with two subcommands, release and status, each acting on one
 * backup plan given by its ID. Both load the plan list from the config directory and look the plan
 * up through FindPlan. They then ask a TRansomGuardStore on the same directory to release the
 * plan's guard or report its state. A missing plan prints an error and ends with kExitNotFound
 * before the guard store is used.
 */
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "plans/uBackupPlans.h"
#include "plans/uRansomGuardStore.h"

namespace {

// Args[0] is the plan ID. The returned pointer points into plans, so it is valid only while that
// array lives.
const TBackupPlan* FindPlan(TCliContext& ctx, const TBackupPlanArray& plans) {
    const TBackupPlan* plan = FindPlanByID(plans, ctx.Args[0]);
    if (!plan) ctx.Err << "Plan bulunamadı.\n";
    return plan;
}

// The operator has looked at the changes: the next run of the plan may overwrite them.
int CmdGuardRelease(TCliContext& ctx) {
    const TBackupPlanArray plans = TBackupPlanStore(ctx.Config().GetConfigDir()).LoadPlans();
    const TBackupPlan* plan = FindPlan(ctx, plans);
    if (!plan) return kExitNotFound;
    // A false return means the guard was not tripped. That case still exits with kExitOk, so
    // calling release when there is nothing to release is not an error.
    if (!TRansomGuardStore(ctx.Config().GetConfigDir()).Release(plan->ID)) {
        ctx.Out << "Fidye yazilimi korumasi bu plan icin tetiklenmemis; yapilacak bir sey yok: " << plan->Name << "\n";
        return kExitOk;
    }
    LogWarn("Fidye yazilimi korumasi operator tarafindan kaldirildi: " + plan->Name + " (" + plan->ID + ")");
    ctx.Out << "Fidye yazilimi korumasi kaldirildi; planin sonraki calismasi degisen dosyalari yukleyecek: "
            << plan->Name << "\n";
    return kExitOk;
}

int CmdGuardStatus(TCliContext& ctx) {
    const TBackupPlanArray plans = TBackupPlanStore(ctx.Config().GetConfigDir()).LoadPlans();
    const TBackupPlan* plan = FindPlan(ctx, plans);
    if (!plan) return kExitNotFound;
    const TRansomGuardState s = TRansomGuardStore(ctx.Config().GetConfigDir()).GetState(plan->ID);
    // The plan's own percent is checked first: at 0 or below the guard is reported off, whatever
    // state the store holds. Any stored state other than tripped or released is reported as
    // active, with the plan's limit.
    if (plan->RansomGuardPercent <= 0) ctx.Out << "kapali (RansomGuardPercent 0)\n";
    else if (s.State == "tripped") ctx.Out << "tetiklendi (" << DateTimeToText(s.ChangedAt) << "): " << s.Message << "\n";
    else if (s.State == "released") ctx.Out << "kaldirildi (" << DateTimeToText(s.ChangedAt) << "), sonraki calismada yeniden kurulur\n";
    else ctx.Out << "etkin, sinir %" << plan->RansomGuardPercent << "\n";
    return kExitOk;
}

TCliRegistration reg({"guard",
                      {{"release", {"<planId>"}, {}, "fidye yazilimi korumasini kaldirir; sonraki calisma yukler",
                        CmdGuardRelease},
                       {"status", {"<planId>"}, {}, "fidye yazilimi korumasinin durumu", CmdGuardStatus}}});

} // namespace
