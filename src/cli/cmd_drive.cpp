/*
 * The drive commands work on backups stored on Google Drive. They list a plan's backups, download
 * them, list a file's revisions, and fetch one revision. Plans are looked up by id in the plan
 * store, and each command builds its own CLI engine. Folder plans are downloaded through TRestore,
 * which keeps the tree, while other plans use the engine's download with DownloadProgress
 * reporting to the error stream.
 */
#include <cstdint>
#include <memory>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uText.h"
#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "drive/uGoogleDrive.h"
#include "cli/uCliEngine.h"
#include "engine/uCloudBackup.h"
#include "engine/uRestore.h"
#include "plans/uBackupPlans.h"

namespace {
// One line per whole percent of each file; only a later piece of the same file that does not
// move the percent is left out, so every file of a plan's download gets its own lines.
TUploadProgress DownloadProgress(std::ostream& err) {
    struct TLast {
        int Percent = -1;
        std::int64_t Done = -1, Total = -1;
    };
    // The state lives in a shared_ptr so that every copy of the returned callback sees and updates
    // the same record.
    auto last = std::make_shared<TLast>();
    // err is captured by reference, so the stream must outlive the callback.
    return [&err, last](std::int64_t done, std::int64_t total) {
        // A total of zero or less prints nothing and avoids dividing by zero.
        if (total <= 0) return;
        int percent = static_cast<int>(done * 100 / total);
        // Example: with total 1000, done 250 prints 25%. A later done 259 with the same total is
        // still 25% and is skipped. A new file with total 500 and done 0 prints, because the total
        // changed. A same-sized file starting again at a lower done also prints.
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
    TBackupPlanStore store(ctx.Config().GetConfigDir());
    // The whole plan file is loaded for each lookup, and the plan found is copied out.
    TBackupPlanArray plans = store.LoadPlans();
    const TBackupPlan* found = FindPlanByID(plans, id);
    if (!found) {
        ctx.Err << "Plan bulunamadı.\n";
        return false;
    }
    plan = *found;
    return true;
}

int DriveList(TCliContext& ctx) {
    const auto& args = ctx.Args;
    TBackupPlan plan;
    if (!FindPlan(ctx, args[0], plan)) return kExitNotFound;
    std::vector<TDriveFileInfo> files;
    std::string message;
    bool ok = MakeCliEngine(ctx)->ListPlanDriveBackups(plan, files, message);
    if (!ok) return ctx.Finish(false, message);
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
            // Size and MD5 keep their own types, while the time becomes text.
            o["ModifiedTime"] = DateTimeToText(f.ModifiedTime);
            arr.push_back(o);
        }
        ctx.Out << WriteJsonAscii(arr) << "\n";
    } else {
        for (const auto& f : files)
            ctx.Out << f.FileID << " | " << EscapeControlChars(f.RelativePath.empty() ? f.Name : f.RelativePath) << " | " << f.Size
                    << " bayt | " << DateTimeToText(f.ModifiedTime) << "\n";
        // A message that comes with a successful list goes to the error stream, so standard output
        // keeps only the rows.
        if (!message.empty()) ctx.Err << message << "\n";
    }
    return kExitOk;
}

int DriveDownload(TCliContext& ctx) {
    const auto& args = ctx.Args;
    TBackupPlan plan;
    if (!FindPlan(ctx, args[0], plan)) return kExitNotFound;
    auto engine = MakeCliEngine(ctx);
    if (IsFolderPlan(plan)) {
        // A folder plan's files only make sense in their tree: the restore's current state,
        // relative paths and Drive's times kept, into the folder given.
        TRestoreOptions options;
        options.To = args[1];
        TRestore restore(*engine);
        restore.SetOnItem([&ctx](const TRestoreItem& item) {
            // Plain writes are silent. Only other actions, or items flagged as Escaped, are listed
            // along with their reason.
            if (item.Action != TRestoreItem::TAction::Write || item.Escaped)
                ctx.Out << TRestore::ActionText(item.Action) << " | " << EscapeControlChars(item.RelativePath)
                        << " -> " << EscapeControlChars(item.LocalPath) << " | " << item.Reason << "\n";
        });
        // The counter starts at -1, so the first progress report always prints. After that, a line
        // appears only when FilesDone changes.
        auto lastFiles = std::make_shared<int>(-1);
        restore.SetOnProgress([&ctx, lastFiles](const TRestoreProgress& p) {
            if (p.FilesDone == *lastFiles) return;
            *lastFiles = p.FilesDone;
            ctx.Err << "Indirme: " << p.FilesDone << "/" << p.FilesTotal << " dosya (" << p.BytesDone << " / "
                    << p.BytesTotal << " bayt)\n";
            ctx.Err.flush();
        });
        TRestoreResult result;
        const bool ok = restore.Run(plan, options, result);
        return ctx.Finish(ok, result.Message);
    }
    engine->SetOnDownloadProgress(DownloadProgress(ctx.Err));
    std::string message;
    bool ok = engine->DownloadPlanBackups(plan, args[1], message);
    return ctx.Finish(ok, message);
}

int DriveRevisions(TCliContext& ctx) {
    const auto& args = ctx.Args;
    std::vector<TDriveRevisionInfo> revisions;
    std::string message;
    bool ok = MakeCliEngine(ctx)->ListDriveFileRevisions(args[0], revisions, message);
    if (!ok) return ctx.Finish(false, message);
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

int DriveGetRevision(TCliContext& ctx) {
    const auto& args = ctx.Args;
    auto engine = MakeCliEngine(ctx);
    engine->SetOnDownloadProgress(DownloadProgress(ctx.Err));
    std::string message;
    // The arguments are the Drive file id, the revision id, and the local target path, in the
    // order they are registered.
    bool ok = engine->DownloadDriveFileRevision(args[0], args[1], args[2], message);
    return ctx.Finish(ok, message);
}

TCliRegistration reg({"drive",
                      {{"list", {"<planId>"}, {{"--json"}}, "", DriveList},
                       {"download", {"<planId>", "<klasor>"}, {}, "", DriveDownload},
                       {"revisions", {"<dosyaId>"}, {{"--json"}}, "", DriveRevisions},
                       {"get-revision", {"<dosyaId>", "<surumId>", "<yol>"}, {}, "", DriveGetRevision}}});
} // namespace
