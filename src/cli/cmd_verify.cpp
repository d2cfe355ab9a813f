/*
 * Handles "verify <planId>" for one stored plan. With --history it prints the plan's stored
 * restore-verification entries. Otherwise it runs a restore drill on a copy of the plan and
 * reports the result as text or JSON. The plan is looked up first, and an unknown ID ends with
 * kExitNotFound before either branch runs.
 */
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"
#include "plans/uVerifyHistoryStore.h"
#include "reporting/uRestoreDrillRunner.h"

namespace {

// One history entry as a JSON object; the time is written as text through DateTimeToText.
TJson EntryJson(const TVerifyHistoryEntry& e) {
    TJson o = TJson::object();
    o["VerifiedAt"] = DateTimeToText(e.VerifiedAt);
    o["File"] = e.File;
    o["Checked"] = e.Checked;
    o["Success"] = e.Success;
    o["Message"] = e.Message;
    o["DurationSeconds"] = e.DurationSeconds;
    return o;
}

// The restore evidence of one plan, oldest first.
int PrintHistory(TCliContext& ctx, const TBackupPlan& plan) {
    // Entries are read from the data folder of the configuration, keyed by the plan's ID.
    const auto entries = TVerifyHistoryStore(ctx.Config().GetConfigDir()).LoadEntries(plan.ID);
    if (ctx.HasFlag("--json")) {
        TJson arr = TJson::array();
        // An empty history still prints an empty JSON array and exits with kExitOk.
        for (const auto& e : entries) arr.push_back(EntryJson(e));
        ctx.Out << WriteJsonAscii(arr) << "\n";
        return kExitOk;
    }
    if (entries.empty()) {
        ctx.Out << "Bu plan icin kayitli geri yukleme dogrulamasi yok: " << plan.Name << "\n";
        return kExitOk;
    }
    // Empty File and Checked values print as "-" so the columns keep their place; the duration is
    // cast to long long so it prints as a whole number.
    for (const auto& e : entries)
        ctx.Out << DateTimeToText(e.VerifiedAt) << " | " << (e.Success ? kVerifyStatusOk : kVerifyStatusFailed) << " | "
                << (e.File.empty() ? std::string("-") : e.File) << " | "
                << (e.Checked.empty() ? std::string("-") : e.Checked) << " | "
                << static_cast<long long>(e.DurationSeconds) << " sn | " << e.Message << "\n";
    return kExitOk;
}

int CmdVerify(TCliContext& ctx) {
    const TBackupPlanArray plans = TBackupPlanStore(ctx.Config().GetConfigDir()).LoadPlans();
    const TBackupPlan* plan = FindPlanByID(plans, ctx.Args[0]);
    if (!plan) {
        ctx.Err << "Plan bulunamadı.\n";
        return kExitNotFound;
    }
    // --history is checked before --json, and PrintHistory honours --json itself.
    if (ctx.HasFlag("--history")) return PrintHistory(ctx, *plan);

    // The drill takes a non-const plan, while the loaded array is const, so it works on a copy.
    TBackupPlan copy = *plan;
    TRestoreDrillResult result;
    const bool ok = RunRestoreDrill(ctx.EngineContext(), copy, result);
    if (ctx.HasFlag("--json")) {
        TJson o = TJson::object();
        o["ID"] = copy.ID;
        o["Success"] = ok;
        o["File"] = result.File;
        o["Size"] = result.Size;
        o["Checked"] = result.Checked;
        o["Message"] = result.Message;
        (ok ? ctx.Out : ctx.Err) << WriteJsonAscii(o) << "\n";
        return ok ? kExitOk : kExitFailed;
    }
    return ctx.Finish(ok, result.Message);
}

TCliRegistration reg({"verify",
                      {{"", {"<planId>"}, {{"--history"}, {"--json"}},
                        "geri yukleme dogrulamasi; --history son 20 dogrulamayi listeler", CmdVerify}}});

} // namespace
