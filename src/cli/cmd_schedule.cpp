/*
 * Lists, for each stored backup plan, its next scheduled run as a service that has just started
 * would compute it. The output is either one text line per plan or, with --json, one JSON array
 * printed after the loop. Each plan gets its own fresh schedule memory, so no decision depends on
 * another plan's.
 */
#include <ctime>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanSchedule.h"

namespace {

// The next run of every plan as the service computes it now (a service that has just started).
int CmdSchedule(TCliContext& ctx) {
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    const TBackupPlanArray plans = store.LoadPlans();
    const std::time_t now = std::time(nullptr);
    TJson arr = TJson::array();
    for (const TBackupPlan& p : plans) {
        TScheduleMemory memory;
        // SeenSince set to now is what makes the decision match a service that started at this
        // moment.
        memory.SeenSince = now;
        const TScheduleDecision d = ComputeScheduleDecision(p, now, memory);
        if (ctx.HasFlag("--json")) {
            TJson o = TJson::object();
            o["ID"] = p.ID;
            o["Name"] = p.Name;
            o["Schedule"] = ScheduleDescription(p);
            o["Scheduled"] = d.Scheduled;
            o["Due"] = d.Due;
            // An unscheduled plan gets an empty string, so NextRunAt is always a string in the
            // JSON.
            o["NextRunAt"] = d.Scheduled ? DateTimeToText(d.NextRunAt) : std::string();
            // Run-on-start is only reported for plans the schedule would run at all.
            o["RunOnServiceStart"] = d.Scheduled && p.RunOnServiceStart;
            o["Reason"] = d.Reason;
            arr.push_back(o);
            // The JSON objects are gathered here and written together after the loop, so no text
            // line is mixed in.
            continue;
        }
        ctx.Out << p.ID << " | " << p.Name << " | " << ScheduleDescription(p) << " | ";
        // Three cases: not scheduled shows the reason, due shows it runs now with the reason,
        // otherwise the next run time.
        if (!d.Scheduled) ctx.Out << "calismaz: " << d.Reason;
        else if (d.Due) ctx.Out << "simdi (" << d.Reason << ")";
        else ctx.Out << DateTimeToText(d.NextRunAt);
        if (d.Scheduled && p.RunOnServiceStart) ctx.Out << " | servis acilisinda da";
        ctx.Out << "\n";
    }
    // With --json an empty plan list still writes an array; only the text mode prints the no-plans
    // line.
    if (ctx.HasFlag("--json")) ctx.Out << WriteJsonAscii(arr) << "\n";
    else if (plans.empty()) ctx.Out << "Kayitli gorev yok.\n";
    return kExitOk;
}

TCliRegistration reg({"schedule", {{"", {}, {{"--json"}}, "her planin sonraki zamanlanmis calismasi", CmdSchedule}}});

} // namespace
