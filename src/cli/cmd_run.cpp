#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <ostream>
#include <unistd.h>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uFormatSettings.h"
#include "engine/uEngineContext.h"
#include "engine/uRunProgress.h"
#include "plans/uBackupPlans.h"
#include "reporting/uBackupPlanRunner.h"

namespace {

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A folder plan's whole-run progress: files and bytes done, throughput and time left. On a
// terminal one line rewritten in place; otherwise (a log, a pipe) plain lines, the first, at
// most one a second, and the last.
class TRunProgressPrinter {
public:
    TRunProgressPrinter(std::ostream& err, bool terminal) : FErr(err), FTerminal(terminal) {}

    void Report(const TRunProgress& p) {
        const double now = SteadySeconds();
        FMeter.Add(p, now);
        const bool last = p.FilesTotal > 0 && p.FilesDone >= p.FilesTotal;
        const double gap = FTerminal ? 0.1 : 1.0;
        if (FShown && !last && now - FShownAt < gap) return;
        if (last && FLastShown) return;
        FShown = true;
        FLastShown = last;
        FShownAt = now;
        const std::string line = "Ilerleme: " + RunProgressLine(RunProgressTexts(FMeter, FFormat));
        if (FTerminal) {
            // Padding wipes what a longer earlier line left behind.
            FErr << '\r' << line << std::string(FWidth > line.size() ? FWidth - line.size() : 0, ' ');
            FWidth = line.size();
            FOpenLine = true;
        } else {
            FErr << line << '\n';
        }
        FErr.flush();
    }

    // The rewritten line ends before anything else is written.
    void Close() {
        if (FOpenLine) FErr << '\n';
        FOpenLine = false;
    }

    bool Any() const { return FShown; }

private:
    std::ostream& FErr;
    bool FTerminal;
    TFormatSettings FFormat = TFormatSettings::FromLocale();
    TRunProgressMeter FMeter;
    bool FShown = false, FLastShown = false, FOpenLine = false;
    double FShownAt = 0;
    size_t FWidth = 0;
};

int CmdRun(TCliContext& ctx) {
    const auto& args = ctx.Args;
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    if (IndexOfPlanID(store.LoadPlans(), args[0]) < 0) {
        ctx.Err << "Plan bulunamadı.\n";
        return kExitNotFound;
    }
    const bool terminal = &ctx.Err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
    auto runPrinter = std::make_shared<TRunProgressPrinter>(ctx.Err, terminal);
    // A single backup file: one line per whole percent. Only a later chunk of the same file
    // that does not move the percent is left out, and each new attempt gets its own lines.
    // Folder plans report the whole run instead.
    int lastPercent = -1;
    std::int64_t lastSent = -1, lastTotal = -1;
    TUploadProgress progress = [&](std::int64_t sent, std::int64_t total) {
        if (total <= 0 || runPrinter->Any()) return;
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
    options.OnRunProgress = [runPrinter](const TRunProgress& p) { runPrinter->Report(p); };
    bool ok = RunBackupPlanByID(ctx.EngineContext(), args[0], message, progress, options);
    runPrinter->Close();
    (ok ? ctx.Out : ctx.Err) << message << "\n";
    return ok ? kExitOk : kExitFailed;
}
TCliRegistration reg({"run", {{"", {"<planId>"}, {{"--rehash"}},
                               "plani calistirir; ilerleme stderr'e yazilir (klasor planlari: dosya ve bayt, hiz, "
                               "kalan sure; --rehash: klasor dosyalarinin tamami yeniden okunur)",
                               CmdRun}}});
} // namespace
