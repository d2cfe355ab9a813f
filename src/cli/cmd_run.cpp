#include <cstdint>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"
#include "reporting/uBackupPlanRunner.h"

namespace {
int CmdRun(TCliContext& ctx) {
    const auto& args = ctx.Args;
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    if (IndexOfPlanID(store.LoadPlans(), args[0]) < 0) {
        ctx.Err << "Plan bulunamadı.\n";
        return kExitNotFound;
    }
    // One line per whole percent, so the progress reads well in a terminal and in a log. Only a
    // later chunk of the same file that does not move the percent is left out: a folder plan
    // uploads one file after another, and each new file (or new attempt) gets its own lines.
    int lastPercent = -1;
    std::int64_t lastSent = -1, lastTotal = -1;
    TUploadProgress progress = [&](std::int64_t sent, std::int64_t total) {
        if (total <= 0) return;
        int percent = static_cast<int>(sent * 100 / total);
        const bool sameFileOnward = total == lastTotal && sent > lastSent;
        lastSent = sent;
        lastTotal = total;
        if (sameFileOnward && percent == lastPercent) return;
        lastPercent = percent;
        ctx.Err << "Yukleme: %" << percent << " (" << sent << " / " << total << " bayt)\n";
        ctx.Err.flush();
    };
    std::string message;
    TPlanRunOptions options;
    options.Rehash = ctx.HasFlag("--rehash");
    bool ok = RunBackupPlanByID(ctx.EngineContext(), args[0], message, progress, options);
    (ok ? ctx.Out : ctx.Err) << message << "\n";
    return ok ? kExitOk : kExitFailed;
}
TCliRegistration reg({"run", {{"", {"<planId>"}, {{"--rehash"}},
                               "plani calistirir; ilerleme stderr'e yazilir (--rehash: klasor dosyalarinin tamami "
                               "yeniden okunur)",
                               CmdRun}}});
} // namespace
