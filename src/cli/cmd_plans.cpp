/*
 * Registers the "plans" command. List and show only read the stored plans, while add, set, delete
 * and export run through Guarded, which turns a thrown exception into an error line and an exit
 * code. Each edit changes the plan file through TBackupPlanStore::UpdatePlans and throws its
 * refusals from inside the callback. Its success line is printed only after UpdatePlans returns.
 * List, show and export all use BackupPlanToDisplayJson, so they share one set of keys.
 */
#include <cstdint>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uBackupPlanJson.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanEdit.h"

namespace {

// Edits report a missing plan as not found, every other refusal as a failure.
int Guarded(TCliContext& ctx, int (*edit)(TCliContext&)) {
    // The exception text decides the exit code. Only the prefix that Set and Delete throw for an
    // unknown ID maps to kExitNotFound: "Plan bulunamadi: p7" gives kExitNotFound, while "Bu ID
    // ile bir plan zaten var: p7" gives kExitFailed.
    try {
        return edit(ctx);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        ctx.Err << "Hata: " << what << "\n";
        return StartsWith(what, "Plan bulunamadi: ") ? kExitNotFound : kExitFailed;
    }
}

// Every plan of the file (one object or an array) is checked before anything is written.
int Add(TCliContext& ctx) {
    const std::string file = ctx.OptionValue("--json");
    std::string text;
    std::int64_t size = 0;
    // Nothing larger can be stored: the plan file itself is read up to this size.
    if (GetFileSize64(file, size) && size > kMaxStateFileSize) {
        ctx.Err << "Hata: Dosya cok buyuk (" << size << " bayt; en fazla 16 MiB): " << file
                << "\nHicbir plan eklenmedi.\n";
        return kExitFailed;
    }
    if (!ReadTextFile(file, text)) {
        ctx.Err << "Hata: Dosya okunamadi: " << file << "\n";
        return kExitFailed;
    }
    TJson doc;
    if (!TryParseJson(text, doc) || !(doc.is_object() || doc.is_array())) {
        ctx.Err << "Hata: Dosya bir plan nesnesi ya da plan dizisi iceren gecerli JSON degil: " << file << "\n";
        return kExitFailed;
    }
    // A lone object is wrapped into a one-element array so that one loop handles both shapes. many
    // only decides whether an error names the plan's 1-based position.
    const bool many = doc.is_array();
    if (!many) doc = TJson::array({doc});
    TBackupPlanArray added;
    for (size_t i = 0; i < doc.size(); ++i) {
        try {
            TBackupPlan plan = PlanFromEditJson(doc[i]);
            // Duplicates inside the file are caught here, and clashes with stored plans are caught
            // inside UpdatePlans. For a file holding plans a, b, a, the third entry fails with
            // "Plan 3: ..." and no plan is added.
            if (FindPlanByID(added, plan.ID)) throw Exception("Dosyada ayni ID iki kez var: " + plan.ID);
            added.push_back(plan);
        } catch (const std::exception& e) {
            ctx.Err << "Hata: " << (many ? "Plan " + IntToStr(static_cast<long long>(i) + 1) + ": " : "")
                    << e.what() << "\nHicbir plan eklenmedi.\n";
            return kExitFailed;
        }
    }
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    // Every new ID is checked against the plans that UpdatePlans supplies. Any clash throws before
    // anything is appended; otherwise the new plans go to the end of the list in file order.
    store.UpdatePlans([&](TBackupPlanArray& plans) {
        for (const auto& p : added)
            if (FindPlanByID(plans, p.ID)) throw Exception("Bu ID ile bir plan zaten var: " + p.ID);
        plans.insert(plans.end(), added.begin(), added.end());
    });
    for (const auto& p : added) ctx.Out << "Plan eklendi: " << p.ID << " (" << p.Name << ")\n";
    return kExitOk;
}

// Args[0] is the plan ID, and each later argument is split at its first '='. So "Name=a=b" sets
// Name to "a=b", "Note=" sets an empty value, and "Name" or "=x" is a usage error.
int Set(TCliContext& ctx) {
    const auto& args = ctx.Args;
    std::vector<std::pair<std::string, std::string>> fields;
    for (size_t i = 1; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) return ctx.UsageError("Alan=Deger bekleniyor: " + args[i]);
        fields.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    TBackupPlan changed;
    store.UpdatePlans([&](TBackupPlanArray& plans) {
        const int index = IndexOfPlanID(plans, args[0]);
        if (index < 0) throw Exception("Plan bulunamadi: " + args[0]);
        // The stored entry is replaced at the same index, so the plan keeps its place in the list.
        // The copy in changed feeds the confirmation line printed after UpdatePlans returns.
        changed = PlanWithFieldsSet(plans[static_cast<size_t>(index)], fields);
        plans[static_cast<size_t>(index)] = changed;
    });
    ctx.Out << "Plan guncellendi: " << changed.ID << " (" << changed.Name << ")\n";
    return kExitOk;
}

int Delete(TCliContext& ctx) {
    const std::string& id = ctx.Args[0];
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    TBackupPlan removed;
    store.UpdatePlans([&](TBackupPlanArray& plans) {
        const int index = IndexOfPlanID(plans, id);
        if (index < 0) throw Exception("Plan bulunamadi: " + id);
        // The plan is copied out before erase, because the confirmation is printed after the
        // callback and the entry is gone by then.
        removed = plans[static_cast<size_t>(index)];
        plans.erase(plans.begin() + index);
    });
    ctx.Out << "Plan silindi: " << removed.ID << " (" << removed.Name << ")\n";
    return kExitOk;
}

// The plans as "plans add" reads them back; passwords never leave ("RarPasswordSet" only).
int Export(TCliContext& ctx) {
    // --json selects compact output through WriteJsonAscii. Without it the array is dumped with a
    // two-space indent, and the last dump argument asks the JSON library to escape non-ASCII
    // characters.
    const bool compact = ctx.HasFlag("--json");
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    TJson arr = TJson::array();
    for (const auto& p : store.LoadPlans()) arr.push_back(BackupPlanToDisplayJson(p));
    ctx.Out << (compact ? WriteJsonAscii(arr) : arr.dump(2, ' ', true)) << "\n";
    return kExitOk;
}


// Schedule types are compared with SameText, and an unknown type is printed as stored. For a
// weekly plan with empty WeeklyDays, Trim drops the trailing space, giving "weekly 09:00".
std::string ScheduleText(const TBackupPlan& p) {
    if (SameText(p.ScheduleType, "periodic")) return "periodic " + IntToStr(p.IntervalMinutes) + " dk";
    if (SameText(p.ScheduleType, "daily")) return "daily " + p.ScheduleTime;
    if (SameText(p.ScheduleType, "weekly")) return Trim("weekly " + p.ScheduleTime + " " + p.WeeklyDays);
    return p.ScheduleType;
}

void PrintLine(std::ostream& out, const TBackupPlan& p) {
    // A plan with a load error shows its ID, name and that error in place of its type, source and
    // schedule.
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
        // Booleans become evet or hayir. CRLF is reduced to LF first, so "a\r\nb" becomes "a\nb"
        // with a literal backslash-n and no stray carriage return, which keeps every field on one
        // line.
        std::string value = JsonValueText(it.value());
        if (it.value().is_boolean()) value = it.value().get<bool>() ? "evet" : "hayir";
        out << it.key() << ": " << ReplaceAll(ReplaceAll(value, "\r\n", "\n"), "\n", "\\n") << "\n";
    }
    out << "Tur: " << GetPlanTypeDisplayName(p) << "\n";
    out << "Kaynak: " << GetPlanSourceText(p) << "\n";
    out << "Zamanlama: " << ScheduleText(p) << "\n";
}

// Loading also upgrades a plain file of an older version in place.
TBackupPlanArray LoadPlans(const TCliContext& ctx) {
    return TBackupPlanStore(ctx.Config().GetConfigDir()).LoadPlans();
}

int List(TCliContext& ctx) {
    const TBackupPlanArray plans = LoadPlans(ctx);
    // With --json even an empty list goes through the JSON branch. The empty-list message appears
    // only in text output.
    if (ctx.HasFlag("--json")) {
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

int Show(TCliContext& ctx) {
    const TBackupPlanArray plans = LoadPlans(ctx);
    // Show is not wrapped in Guarded, so it reports a missing ID itself and exits with
    // kExitNotFound.
    const TBackupPlan* plan = FindPlanByID(plans, ctx.Args[0]);
    if (!plan) {
        ctx.Err << "Gorev bulunamadi: " << ctx.Args[0] << "\n";
        return kExitNotFound;
    }
    if (ctx.HasFlag("--json")) ctx.Out << WriteJsonAscii(BackupPlanToDisplayJson(*plan)) << "\n";
    else PrintDetails(ctx.Out, *plan);
    return kExitOk;
}

// List and show run directly. The four editing subcommands are wrapped in lambdas that call
// Guarded, and each of them carries its own usage text as the last field.
TCliRegistration reg({"plans",
                      {{"list", {}, {{"--json"}}, "gorevler (sifreler gosterilmez)", List},
                       {"show", {"<id>"}, {{"--json"}}, "", Show},
                       {"add", {}, {{"--json", "DOSYA", "bir JSON dosyasi", true}}, "",
                        [](TCliContext& ctx) { return Guarded(ctx, Add); }, "plans add bir JSON dosyasi bekliyor."},
                       {"set", {"<id>", "Alan=Deger..."}, {}, "", [](TCliContext& ctx) { return Guarded(ctx, Set); },
                        "plans set bir plan ID'si ve en az bir Alan=Deger bekliyor."},
                       {"delete", {"<id>"}, {}, "", [](TCliContext& ctx) { return Guarded(ctx, Delete); },
                        "plans delete bir plan ID'si bekliyor."},
                       {"export", {}, {{"--json"}}, "", [](TCliContext& ctx) { return Guarded(ctx, Export); },
                        "plans export yalnizca --json alir."}}});

} // namespace
