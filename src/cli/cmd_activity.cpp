/*
 * The activity command reads the plan activity store in the config folder. With an id it prints
 * one plan's snapshot, and without one it prints all snapshots. Output is either readable text
 * blocks or, with --json, ASCII JSON. Any std::exception from the store becomes a failure exit
 * that carries the exception's text.
 */
#include <exception>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uJson.h"
#include "core/uAppConfig.h"
#include "plans/uPlanActivityStore.h"

namespace {

// A time of zero means the value was never set, and it prints as "-".
std::string DateOrDash(TDateTime dt) { return dt == 0 ? "-" : DateTimeToText(dt); }

void PrintBlock(std::ostream& out, const TPlanActivitySnapshot& s) {
    out << "Plan: " << s.PlanName << " (" << s.PlanID << ")\n";
    out << "  Kaynak: " << s.DatabaseName << "\n";
    out << "  Durum: " << s.CurrentState << (s.IsRunning ? " (calisiyor)" : "") << "\n";
    out << "  Asama: " << s.CurrentStage << "\n";
    out << "  Baslangic: " << DateOrDash(s.LastStartedAt) << "\n";
    out << "  Son guncelleme: " << DateOrDash(s.LastUpdatedAt) << "\n";
    out << "  Son tamamlanma: " << DateOrDash(s.LastCompletedAt) << "\n";
    out << "  Son basari: " << DateOrDash(s.LastSuccessAt) << "\n";
    out << "  Mesaj: " << s.LastMessage << "\n";
    out << "  Aktif dosya: " << s.ActiveFile << "\n";
    out << "  Son yedek dosyasi: " << s.LastBackupFile << "\n";
    out << "  Upload tamamlandi: " << (s.UploadCompleted ? "evet" : "hayir") << "\n";
    out << "  Son olaylar:\n";
    for (const auto& e : s.RecentEvents)
        out << "    " << DateOrDash(e.Timestamp) << "  " << e.Title << ": " << e.Details << "\n";
}

int CmdActivity(TCliContext& ctx) {
    const auto& pos = ctx.Args;
    const bool json = ctx.HasFlag("--json");
    try {
        const TPlanActivityStore store(ctx.Config().GetConfigDir());
        // The id is optional, so exactly one positional argument selects a single plan and none
        // lists them all.
        if (pos.size() == 1) {
            TPlanActivitySnapshot s;
            if (!store.TryGetPlanActivity(pos[0], s)) {
                ctx.Err << "Plan aktivitesi bulunamadi: " << pos[0] << "\n";
                // An unknown id gets its own exit code. A store that cannot be read falls to the
                // catch and gets kExitFailed instead.
                return kExitNotFound;
            }
            if (json)
                ctx.Out << WriteJsonAscii(PlanActivitySnapshotToJson(s)) << "\n";
            else
                PrintBlock(ctx.Out, s);
            return kExitOk;
        }
        const auto all = store.LoadPlanActivities();
        if (json) {
            // JSON output is always an array, even when it is empty, so a reader never has to tell
            // the no-activity case apart.
            TJson arr = TJson::array();
            for (const auto& s : all) arr.push_back(PlanActivitySnapshotToJson(s));
            ctx.Out << WriteJsonAscii(arr) << "\n";
            return kExitOk;
        }
        if (all.empty()) ctx.Out << "Kayitli plan aktivitesi yok.\n";
        for (size_t i = 0; i < all.size(); ++i) {
            // A blank line separates consecutive blocks. Nothing is written before the first
            // block.
            if (i) ctx.Out << "\n";
            PrintBlock(ctx.Out, all[i]);
        }
        return kExitOk;
    } catch (const std::exception& e) {
        ctx.Err << "Plan aktiviteleri okunamadi: " << e.what() << "\n";
        return kExitFailed;
    }
}

TCliRegistration reg({"activity", {{"", {"[<id>]"}, {{"--json"}}, "plan aktivite kayitlari", CmdActivity}}});
} // namespace
