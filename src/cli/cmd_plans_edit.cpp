/*
 * Handles the plan-editing verbs add, set, delete and export, with the verb itself in Args[0].
 * CmdPlansEdit first refuses every option except --json. It then dispatches on the verb, sending
 * anything that is not add, set or delete to export, and turns exceptions into an error line and
 * an exit code. Each verb checks its own argument count and shape and prints the usage line on a
 * mistake. Edits go through TBackupPlanStore::UpdatePlans on the TAppConfig::Instance() config
 * directory.
 */
#include <ostream>

#include "cli/uCliPlansEdit.h"
#include "core/uAppConfig.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uBackupPlanJson.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanEdit.h"

namespace {

const char* const kUsage =
    "Kullanim: plans add --json DOSYA | plans set <id> Alan=Deger... | plans delete <id> | plans export [--json]\n";

// Prints the reason, then the shared usage line, and returns kExitUsage, so each caller can return
// its result directly.
int Usage(TCliContext& ctx, const std::string& why) {
    ctx.Err << why << "\n" << kUsage;
    return kExitUsage;
}

// Every plan of the file (one object or an array) is checked before anything is written.
int Add(TCliContext& ctx, const std::vector<std::string>& args) {
    // Exactly three arguments are accepted: the verb, --json and the file path, as in "add --json
    // plans.json".
    if (args.size() != 3 || args[1] != "--json") return Usage(ctx, "plans add bir JSON dosyasi bekliyor.");
    std::string text;
    if (!ReadTextFile(args[2], text)) {
        ctx.Err << "Hata: Dosya okunamadi: " << args[2] << "\n";
        return kExitFailed;
    }
    TJson doc;
    if (!TryParseJson(text, doc) || !(doc.is_object() || doc.is_array())) {
        ctx.Err << "Hata: Dosya bir plan nesnesi ya da plan dizisi iceren gecerli JSON degil: " << args[2] << "\n";
        return kExitFailed;
    }
    const bool many = doc.is_array();
    // A lone object becomes a one-element array, so one loop checks both shapes. many only adds
    // the 1-based "Plan N: " prefix to errors.
    if (!many) doc = TJson::array({doc});
    TBackupPlanArray added;
    for (size_t i = 0; i < doc.size(); ++i) {
        try {
            TBackupPlan plan = PlanFromEditJson(doc[i]);
            // A file that lists the same ID twice fails here, before the store is used.
            if (FindPlanByID(added, plan.ID)) throw Exception("Dosyada ayni ID iki kez var: " + plan.ID);
            added.push_back(plan);
        } catch (const std::exception& e) {
            ctx.Err << "Hata: " << (many ? "Plan " + IntToStr(static_cast<long long>(i) + 1) + ": " : "")
                    << e.what() << "\nHicbir plan eklenmedi.\n";
            return kExitFailed;
        }
    }
    TBackupPlanStore store(TAppConfig::Instance().GetConfigDir());
    store.UpdatePlans([&](TBackupPlanArray& plans) {
        for (const auto& p : added)
            if (FindPlanByID(plans, p.ID)) throw Exception("Bu ID ile bir plan zaten var: " + p.ID);
        plans.insert(plans.end(), added.begin(), added.end());
    });
    for (const auto& p : added) ctx.Out << "Plan eklendi: " << p.ID << " (" << p.Name << ")\n";
    return kExitOk;
}

int Set(TCliContext& ctx, const std::vector<std::string>& args) {
    // args[1] is the plan ID, and every argument from index 2 on is split at its first '='. "Name"
    // or "=x" is a usage error, while "Note=" sets an empty value.
    if (args.size() < 3) return Usage(ctx, "plans set bir plan ID'si ve en az bir Alan=Deger bekliyor.");
    std::vector<std::pair<std::string, std::string>> fields;
    for (size_t i = 2; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) return Usage(ctx, "Alan=Deger bekleniyor: " + args[i]);
        fields.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    TBackupPlanStore store(TAppConfig::Instance().GetConfigDir());
    TBackupPlan changed;
    store.UpdatePlans([&](TBackupPlanArray& plans) {
        const int index = IndexOfPlanID(plans, args[1]);
        if (index < 0) throw Exception("Plan bulunamadi: " + args[1]);
        changed = PlanWithFieldsSet(plans[static_cast<size_t>(index)], fields);
        plans[static_cast<size_t>(index)] = changed;
    });
    ctx.Out << "Plan guncellendi: " << changed.ID << " (" << changed.Name << ")\n";
    return kExitOk;
}

int Delete(TCliContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage(ctx, "plans delete bir plan ID'si bekliyor.");
    TBackupPlanStore store(TAppConfig::Instance().GetConfigDir());
    TBackupPlan removed;
    store.UpdatePlans([&](TBackupPlanArray& plans) {
        const int index = IndexOfPlanID(plans, args[1]);
        if (index < 0) throw Exception("Plan bulunamadi: " + args[1]);
        // The plan is copied before erase, because the confirmation line is printed after
        // UpdatePlans returns.
        removed = plans[static_cast<size_t>(index)];
        plans.erase(plans.begin() + index);
    });
    ctx.Out << "Plan silindi: " << removed.ID << " (" << removed.Name << ")\n";
    return kExitOk;
}

// The plans as "plans add" reads them back; passwords never leave ("RarPasswordSet" only).
int Export(TCliContext& ctx, const std::vector<std::string>& args) {
    // Either nothing follows the verb or exactly --json, which selects compact ASCII output.
    // Anything else is a usage error.
    const bool compact = args.size() == 2 && args[1] == "--json";
    if (args.size() > 2 || (args.size() == 2 && !compact)) return Usage(ctx, "plans export yalnizca --json alir.");
    TBackupPlanStore store(TAppConfig::Instance().GetConfigDir());
    TJson arr = TJson::array();
    for (const auto& p : store.LoadPlans()) arr.push_back(BackupPlanToDisplayJson(p));
    ctx.Out << (compact ? WriteJsonAscii(arr) : arr.dump(2, ' ', true)) << "\n";
    return kExitOk;
}

} // namespace

// These are the four verbs CmdPlansEdit handles. Any Args[0] that reaches it and is not add, set
// or delete runs as export.
bool IsPlansEditVerb(const std::string& verb) {
    return verb == "add" || verb == "set" || verb == "delete" || verb == "export";
}

int CmdPlansEdit(TCliContext& ctx) {
    const std::vector<std::string>& args = ctx.Args;
    // Every argument starting with "--" other than --json is refused before dispatch. This
    // includes a plan ID that happens to begin with "--".
    for (const auto& a : args)
        if (a.rfind("--", 0) == 0 && a != "--json") return Usage(ctx, "Bilinmeyen secenek: " + a);
    try {
        if (args[0] == "add") return Add(ctx, args);
        if (args[0] == "set") return Set(ctx, args);
        if (args[0] == "delete") return Delete(ctx, args);
        return Export(ctx, args);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        ctx.Err << "Hata: " << what << "\n";
        // Only the "Plan bulunamadi: " text thrown for an unknown ID gives kExitNotFound. Every
        // other exception, such as a duplicate ID on add, gives kExitFailed.
        return StartsWith(what, "Plan bulunamadi: ") ? kExitNotFound : kExitFailed;
    }
}
