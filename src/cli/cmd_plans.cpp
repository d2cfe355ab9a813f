#include <ostream>

#include "cli/uCliCommand.h"
#include "cli/uCliPlansEdit.h"
#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uBackupPlanJson.h"
#include "plans/uBackupPlans.h"

namespace {

std::string ScheduleText(const TBackupPlan& p) {
    if (SameText(p.ScheduleType, "periodic")) return "periodic " + IntToStr(p.IntervalMinutes) + " dk";
    if (SameText(p.ScheduleType, "daily")) return "daily " + p.ScheduleTime;
    if (SameText(p.ScheduleType, "weekly")) return Trim("weekly " + p.ScheduleTime + " " + p.WeeklyDays);
    return p.ScheduleType;
}

void PrintLine(std::ostream& out, const TBackupPlan& p) {
    if (!p.LoadError.empty()) {
        out << p.ID << " | " << p.Name << " | " << p.LoadError << "\n";
        return;
    }
    out << p.ID << " | " << p.Name << " | " << GetPlanTypeDisplayName(p) << " | " << GetPlanSourceText(p) << " | "
        << ScheduleText(p) << "\n";
}

// Every field on its own line, the display JSON's keys and order; no password.
void PrintDetails(std::ostream& out, const TBackupPlan& p) {
    const TJson obj = BackupPlanToDisplayJson(p);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        std::string value = JsonValueText(it.value());
        if (it.value().is_boolean()) value = it.value().get<bool>() ? "evet" : "hayir";
        out << it.key() << ": " << ReplaceAll(ReplaceAll(value, "\r\n", "\n"), "\n", "\\n") << "\n";
    }
    out << "Tur: " << GetPlanTypeDisplayName(p) << "\n";
    out << "Kaynak: " << GetPlanSourceText(p) << "\n";
    out << "Zamanlama: " << ScheduleText(p) << "\n";
}

int CmdPlans(TCliContext& ctx) {
    if (!ctx.Args.empty() && IsPlansEditVerb(ctx.Args[0])) return CmdPlansEdit(ctx);
    const std::vector<std::string> pos = ctx.Positional();
    const bool json = ctx.HasFlag("--json");
    for (const auto& a : ctx.Args) {
        if (a.rfind("--", 0) == 0 && a != "--json") {
            ctx.Err << "Bilinmeyen secenek: " << a
                    << "\nKullanim: plans list|show <id> [--json] | add|set|delete|export\n";
            return kExitUsage;
        }
    }
    const bool list = pos.size() == 1 && pos[0] == "list";
    const bool show = pos.size() == 2 && pos[0] == "show";
    if (!list && !show) {
        ctx.Err << "Kullanim: plans list|show <id> [--json] | add|set|delete|export\n";
        return kExitUsage;
    }

    // Loading also upgrades a plain file of an older version in place.
    TBackupPlanStore store(TAppConfig::Instance().GetConfigDir());
    const TBackupPlanArray plans = store.LoadPlans();

    if (list) {
        if (json) {
            TJson arr = TJson::array();
            for (const auto& p : plans) arr.push_back(BackupPlanToDisplayJson(p));
            ctx.Out << WriteJsonAscii(arr) << "\n";
        } else if (plans.empty()) {
            ctx.Out << "Kayitli gorev yok.\n";
        } else {
            for (const auto& p : plans) PrintLine(ctx.Out, p);
        }
        return kExitOk;
    }

    const TBackupPlan* plan = FindPlanByID(plans, pos[1]);
    if (!plan) {
        ctx.Err << "Gorev bulunamadi: " << pos[1] << "\n";
        return kExitNotFound;
    }
    if (json) ctx.Out << WriteJsonAscii(BackupPlanToDisplayJson(*plan)) << "\n";
    else PrintDetails(ctx.Out, *plan);
    return kExitOk;
}

TCliRegistration reg("plans",
                     "plans list|show <id> [--json]          gorevler (sifreler gosterilmez)\n"
                     "  plans add --json DOSYA | set <id> Alan=Deger... | delete <id> | export [--json]",
                     CmdPlans);

} // namespace
