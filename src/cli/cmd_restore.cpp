/*
 * Registers the "restore" command, which restores a plan's backup from Drive through TRestore.
 * CmdRestore turns the options into TRestoreOptions, finds the plan and installs SIGINT and
 * SIGTERM handlers that call RequestStop. It then runs the restore with two callbacks: one per
 * item, which prints or collects it, and one for progress, written to stderr by ProgressPrinter. A
 * restore that started and was not a preview is mailed as a report. The outcome is then printed as
 * one JSON object or handed to ctx.Finish.
 */
#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>

#include "cli/uCliCommand.h"
#include "cli/uCliEngine.h"
#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uRestore.h"
#include "plans/uBackupPlans.h"
#include "reporting/uBackupReportMailer.h"

namespace {

// C linkage lets std::signal take this function, and it does nothing but call RequestStop.
extern "C" void OnRestoreStopSignal(int) { RequestStop(); }

// The divisor is 1048576, so "MB" here counts mebibytes: 5242880 bytes prints "5.0 MB".
std::string MiB(std::int64_t bytes) { return Format("%.1f MB", static_cast<double>(bytes) / 1048576.0); }

// One line per finished file and per whole percent of the bytes: files and bytes of the
// totals, throughput and the time left at that pace.
std::function<void(const TRestoreProgress&)> ProgressPrinter(std::ostream& err) {
    // Start is taken when ProgressPrinter is called. Files and Percent start at -1, so the first
    // report always prints.
    struct TState {
        std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
        int Files = -1;
        int Percent = -1;
    };
    // The state sits behind a shared_ptr, so every copy of the returned function shares one start
    // time and one last-printed pair.
    auto state = std::make_shared<TState>();
    // err is captured by reference, so the stream must outlive the callback.
    return [&err, state](const TRestoreProgress& p) {
        // With no byte total the percent is taken as 100, which avoids dividing by zero. For
        // example, 300 of 1200 bytes gives 25.
        const int percent = p.BytesTotal > 0 ? static_cast<int>(p.BytesDone * 100 / p.BytesTotal) : 100;
        // A line is printed only when the count of finished files or the whole percent changes.
        if (p.FilesDone == state->Files && percent == state->Percent) return;
        state->Files = p.FilesDone;
        state->Percent = percent;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - state->Start).count();
        // Within the first 0.05 s the rate counts as 0, so no huge early speed is shown and no
        // time left is computed.
        const double rate = seconds > 0.05 ? static_cast<double>(p.BytesDone) / seconds : 0;
        std::string left = "-";
        if (rate > 0 && p.BytesTotal > p.BytesDone) {
            // Time left is the remaining bytes over the average rate since the start. For example,
            // 90 MiB left at 3 MiB/s gives 30 s, printed as 00:00:30.
            const long long s = static_cast<long long>(static_cast<double>(p.BytesTotal - p.BytesDone) / rate);
            left = Format("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
        }
        err << "Geri yukleme: " << p.FilesDone << "/" << p.FilesTotal << " dosya, " << MiB(p.BytesDone) << " / "
            << MiB(p.BytesTotal) << " (%" << percent << "), " << MiB(static_cast<std::int64_t>(rate))
            << "/sn, kalan " << left << "\n";
        err.flush();
    };
}

TJson ItemJson(const TRestoreItem& item) {
    TJson o = TJson::object();
    o["Action"] = TRestore::ActionText(item.Action);
    o["RelativePath"] = item.RelativePath;
    o["LocalPath"] = item.LocalPath;
    o["Reason"] = item.Reason;
    o["Size"] = item.Size;
    o["Escaped"] = item.Escaped;
    return o;
}

int CmdRestore(TCliContext& ctx) {
    TRestoreOptions options;
    // ParseAt fills options.At, and a value it cannot read is a usage error. HasAt records whether
    // --at was given at all.
    if (ctx.HasFlag("--at") && !TRestore::ParseAt(ctx.OptionValue("--at"), options.At))
        return ctx.UsageError("--at okunamadi: \"" + ctx.OptionValue("--at") + "\" (yyyy-mm-dd hh:nn bekleniyor).");
    options.HasAt = ctx.HasFlag("--at");
    if (ctx.HasFlag("--conflict") && !TRestore::ParseConflict(ctx.OptionValue("--conflict"), options.Conflict))
        return ctx.UsageError("--conflict skip-identical, overwrite ya da keep-both olabilir.");
    if (ctx.HasFlag("--to") && ctx.HasFlag("--as")) return ctx.UsageError("--to ve --as birlikte verilemez.");
    options.SubPath = ctx.OptionValue("--path");
    options.To = ctx.OptionValue("--to");
    options.AsName = ctx.OptionValue("--as");
    options.Database = ctx.OptionValue("--db");
    options.Replace = ctx.HasFlag("--replace");
    options.DryRun = ctx.HasFlag("--dry-run");
    const bool json = ctx.HasFlag("--json");

    TBackupPlanStore store(ctx.Config().GetConfigDir());
    const TBackupPlanArray plans = store.LoadPlans();
    const TBackupPlan* plan = FindPlanByID(plans, ctx.Args[0]);
    if (!plan) {
        ctx.Err << "Plan bulunamadı.\n";
        return kExitNotFound;
    }

    // Ctrl+C and SIGTERM end the restore between two files or two pieces of one.
    std::signal(SIGINT, OnRestoreStopSignal);
    std::signal(SIGTERM, OnRestoreStopSignal);

    // TRestore is built on *engine. Because engine is declared before restore, it is destroyed
    // after it.
    auto engine = MakeCliEngine(ctx);
    TRestore restore(*engine);
    TJson items = TJson::array();
    restore.SetOnItem([&](const TRestoreItem& item) {
        // In JSON mode every item is collected for the final object, and nothing is printed per
        // item.
        if (json) {
            items.push_back(ItemJson(item));
            return;
        }
        // A restore lists what it did not simply write; a preview lists everything.
        const bool plain = item.Action == TRestoreItem::TAction::Write && !item.Escaped;
        if (options.DryRun || !plain)
            ctx.Out << TRestore::ActionText(item.Action) << " | " << EscapeControlChars(item.RelativePath) << " -> "
                    << EscapeControlChars(item.LocalPath) << " | " << item.Reason << "\n";
    });
    // A preview prints no progress lines; only a real restore reports progress to stderr.
    if (!options.DryRun) restore.SetOnProgress(ProgressPrinter(ctx.Err));

    TRestoreResult result;
    const TDateTime startedAt = Now();
    // The JSON output below reads result whether ok is true or false.
    const bool ok = restore.Run(*plan, options, result);
    // Reported like a run; a preview, or a restore refused before it began, is no restore.
    if (!options.DryRun && result.Started) SendRestoreReport(ctx.Config(), *plan, result, startedAt, Now());
    if (json) {
        TJson o = TJson::object();
        o["Ok"] = ok;
        o["Stopped"] = result.Stopped;
        o["DryRun"] = options.DryRun;
        o["Target"] = result.Target;
        o["Message"] = result.Message;
        TJson c = TJson::object();
        c["Written"] = result.Counts.Written;
        c["Overwritten"] = result.Counts.Overwritten;
        c["KeptBoth"] = result.Counts.KeptBoth;
        c["Identical"] = result.Counts.Identical;
        c["LeftOut"] = result.Counts.LeftOut;
        c["Refused"] = result.Counts.Refused;
        c["Failed"] = result.Counts.Failed;
        c["Escaped"] = result.Counts.Escaped;
        c["Bytes"] = result.Counts.Bytes;
        o["Counts"] = c;
        o["Items"] = items;
        ctx.Out << WriteJsonAscii(o) << "\n";
        // In JSON mode a failure message is repeated on stderr and the exit code is kExitOk or
        // kExitFailed. Text output ends through ctx.Finish.
        if (!ok) ctx.Err << result.Message << "\n";
        return ok ? kExitOk : kExitFailed;
    }
    return ctx.Finish(ok, result.Message);
}

// --replace, --dry-run and --json are read with HasFlag. The other options are read with
// OptionValue.
TCliRegistration reg({"restore",
                      {{"",
                        {"<planId>"},
                        {{"--at", "ZAMAN", "--at bir zaman bekliyor (yyyy-mm-dd hh:nn)."},
                         {"--path", "ALTKLASOR", "--path bir alt klasor bekliyor."},
                         {"--to", "KLASOR", "--to bir hedef bekliyor."},
                         {"--as", "VERITABANI", "--as bir veritabani adi bekliyor."},
                         {"--conflict", "KURAL", "--conflict skip-identical, overwrite ya da keep-both bekliyor."},
                         {"--db", "AD", "--db bir veritabani adi bekliyor."},
                         {"--replace"},
                         {"--dry-run"},
                         {"--json"}},
                        "plani Drive'dan geri yukler (--at zaman, --path alt klasor, --to hedef klasor; "
                        "--conflict skip-identical|overwrite|keep-both; --dry-run yalniz listeler)",
                        CmdRestore}}});
} // namespace
