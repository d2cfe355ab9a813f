#include <cstdint>
#include <memory>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uText.h"
#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "plans/uBackupPlans.h"

namespace {
std::unique_ptr<TCloudBackupService> MakeEngine() {
    return std::make_unique<TCloudBackupService>(TAppConfig::Instance().GetMSSQLBackupConfig());
}

// One line per whole percent of each file; only a later piece of the same file that does not
// move the percent is left out, so every file of a plan's download gets its own lines.
TUploadProgress DownloadProgress(std::ostream& err) {
    struct TLast {
        int Percent = -1;
        std::int64_t Done = -1, Total = -1;
    };
    auto last = std::make_shared<TLast>();
    return [&err, last](std::int64_t done, std::int64_t total) {
        if (total <= 0) return;
        int percent = static_cast<int>(done * 100 / total);
        const bool sameFileOnward = total == last->Total && done > last->Done;
        last->Done = done;
        last->Total = total;
        if (sameFileOnward && percent == last->Percent) return;
        last->Percent = percent;
        err << "Indirme: %" << percent << " (" << done << " / " << total << " bayt)\n";
        err.flush();
    };
}

bool FindPlan(TCliContext& ctx, const std::string& id, TBackupPlan& plan) {
    TBackupPlanStore store(TAppConfig::Instance().GetConfigDir());
    TBackupPlanArray plans = store.LoadPlans();
    const TBackupPlan* found = FindPlanByID(plans, id);
    if (!found) {
        ctx.Err << "Plan bulunamadı.\n";
        return false;
    }
    plan = *found;
    return true;
}

int Finish(TCliContext& ctx, bool ok, const std::string& message) {
    (ok ? ctx.Out : ctx.Err) << message << "\n";
    return ok ? kExitOk : kExitFailed;
}

int DriveList(TCliContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1) return -1;
    TBackupPlan plan;
    if (!FindPlan(ctx, args[0], plan)) return kExitNotFound;
    std::vector<TDriveFileInfo> files;
    std::string message;
    bool ok = MakeEngine()->ListPlanDriveBackups(plan, files, message);
    if (!ok) return Finish(ctx, false, message);
    if (ctx.HasFlag("--json")) {
        TJson arr = TJson::array();
        for (const auto& f : files) {
            TJson o = TJson::object();
            o["FileID"] = f.FileID;
            o["Name"] = f.Name;
            o["RelativePath"] = f.RelativePath;
            o["MimeType"] = f.MimeType;
            o["Size"] = f.Size;
            o["MD5"] = f.MD5;
            o["ModifiedTime"] = DateTimeToText(f.ModifiedTime);
            arr.push_back(o);
        }
        ctx.Out << WriteJsonAscii(arr) << "\n";
    } else {
        for (const auto& f : files)
            ctx.Out << f.FileID << " | " << EscapeControlChars(f.RelativePath.empty() ? f.Name : f.RelativePath) << " | " << f.Size
                    << " bayt | " << DateTimeToText(f.ModifiedTime) << "\n";
        if (!message.empty()) ctx.Err << message << "\n";
    }
    return kExitOk;
}

int DriveDownload(TCliContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 2) return -1;
    TBackupPlan plan;
    if (!FindPlan(ctx, args[0], plan)) return kExitNotFound;
    auto engine = MakeEngine();
    engine->SetOnDownloadProgress(DownloadProgress(ctx.Err));
    std::string message;
    bool ok = engine->DownloadPlanBackups(plan, args[1], message);
    return Finish(ctx, ok, message);
}

int DriveRevisions(TCliContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1) return -1;
    std::vector<TDriveRevisionInfo> revisions;
    std::string message;
    bool ok = MakeEngine()->ListDriveFileRevisions(args[0], revisions, message);
    if (!ok) return Finish(ctx, false, message);
    if (ctx.HasFlag("--json")) {
        TJson arr = TJson::array();
        for (const auto& r : revisions) {
            TJson o = TJson::object();
            o["RevisionID"] = r.RevisionID;
            o["ModifiedTime"] = DateTimeToText(r.ModifiedTime);
            o["Size"] = r.Size;
            o["MD5"] = r.MD5;
            o["KeepForever"] = r.KeepForever;
            o["OriginalFilename"] = r.OriginalFilename;
            arr.push_back(o);
        }
        ctx.Out << WriteJsonAscii(arr) << "\n";
    } else {
        for (const auto& r : revisions)
            ctx.Out << r.RevisionID << " | " << DateTimeToText(r.ModifiedTime) << " | " << r.Size << " bayt"
                    << (r.KeepForever ? " | kalici" : "") << "\n";
        // Drive answers an unknown file with no revisions; say so rather than print nothing.
        if (!message.empty()) ctx.Err << message << "\n";
    }
    return kExitOk;
}

int DriveGetRevision(TCliContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 3) return -1;
    auto engine = MakeEngine();
    engine->SetOnDownloadProgress(DownloadProgress(ctx.Err));
    std::string message;
    bool ok = engine->DownloadDriveFileRevision(args[0], args[1], args[2], message);
    return Finish(ctx, ok, message);
}

int CmdDrive(TCliContext& ctx) {
    auto args = ctx.Positional();
    int rc = -1;
    if (!args.empty()) {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] == "list") rc = DriveList(ctx, rest);
        else if (args[0] == "download") rc = DriveDownload(ctx, rest);
        else if (args[0] == "revisions") rc = DriveRevisions(ctx, rest);
        else if (args[0] == "get-revision") rc = DriveGetRevision(ctx, rest);
    }
    if (rc < 0) {
        ctx.Err << "Kullanim: quillmark-cli drive list <planId> [--json] | drive download <planId> <klasor> |\n"
                   "          drive revisions <dosyaId> [--json] | drive get-revision <dosyaId> <surumId> <yol>\n";
        return kExitUsage;
    }
    return rc;
}

int CmdTest(TCliContext& ctx) {
    auto args = ctx.Positional();
    if (args.size() != 1 || (args[0] != "sql" && args[0] != "firebird")) {
        ctx.Err << "Kullanim: quillmark-cli test sql|firebird\n";
        return kExitUsage;
    }
    std::string message;
    auto engine = MakeEngine();
    bool ok = args[0] == "sql" ? engine->TestConnection(message) : engine->TestFirebirdConnection(message);
    if (ok && message.empty()) message = "Baglanti basarili.";
    return Finish(ctx, ok, message);
}

int CmdDatabases(TCliContext& ctx) {
    if (!ctx.Positional().empty()) {
        ctx.Err << "Kullanim: quillmark-cli databases\n";
        return kExitUsage;
    }
    std::vector<std::string> databases;
    std::string message;
    if (!MakeEngine()->ListDatabases(databases, message)) return Finish(ctx, false, message);
    for (const auto& d : databases) ctx.Out << d << "\n";
    return kExitOk;
}

TCliRegistration regDrive("drive",
                          "drive list <planId> [--json] | download <planId> <klasor> | revisions <dosyaId> [--json] | "
                          "get-revision <dosyaId> <surumId> <yol>",
                          CmdDrive);
TCliRegistration regTest("test", "test sql|firebird                      baglanti testleri", CmdTest);
TCliRegistration regDatabases("databases", "databases                              SQL Server veritabanlari", CmdDatabases);
} // namespace
