// A plan's backups on Drive (a folder plan's whole tree), downloads of them and of revisions,
// for the Drive windows and the command line.
#include "engine/uDriveListing.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uRetention.h"
#include "platform/uPlatform.h"
#include "platform/uSafeFolder.h"

namespace fs = std::filesystem;

namespace {

// Exists in any form, a dangling link included: writing through a link could leave the folder.
bool PathTaken(const std::string& path) {
    // symlink_status looks at the link itself, not at its target, so a dangling link still reports
    // a type other than not_found.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

} // namespace

// The progress callback is a member of its own, not a reference, so DownloadPlanBackups can swap
// in a batch-wide wrapper and put the engine's callback back after each file.
TDriveListing::TDriveListing(IRunServices& Engine)
    : FEngine(Engine), FDrive(Engine.GoogleDrive()), FOnDownloadProgress(Engine.OnDownloadProgress()) {}

// ---- Drive listings ----

void TDriveListing::ListDriveFilesRecursive(const std::string& FolderID, const std::string& RelativePrefix,
                                            std::vector<TDriveFileInfo>& Files) {
    // Drive lets a folder have several parents; remembering what was walked keeps a cycle finite.
    std::set<std::string> visited;
    // walk is a std::function so the lambda can call itself; the prefix grows one level per call,
    // so a file "db.bak" inside folder "2024" then "01" gets "2024/01/db.bak".
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& folder,
                                                                            const std::string& prefix) {
        // A folder already visited returns at once, so a folder reachable by two parents is listed
        // only under the path that reached it first.
        if (!visited.insert(folder).second) return;
        for (auto& entry : FDrive.ListFiles(folder)) {
            // Entries without an ID or a name are skipped: no path can be built without a name,
            // and nothing can be downloaded without an ID.
            if (entry.FileID.empty() || entry.Name.empty()) continue;
            // With the empty top-level prefix, files in the starting folder get their bare name.
            entry.RelativePath = prefix.empty() ? entry.Name : prefix + "/" + entry.Name;
            // Folders are descended into but never added themselves, so only files land in Files
            // and an empty folder leaves no trace.
            if (entry.MimeType == TGoogleDrive::kFolderMimeType)
                walk(entry.FileID, entry.RelativePath);
            else
                Files.push_back(std::move(entry));
        }
    };
    walk(FolderID, RelativePrefix);
}

void TDriveListing::CollectPlanBackups(const TBackupPlan& Plan, const std::string& FolderID,
                                       std::vector<TDriveFileInfo>& Files) {
    // One listing serves both passes below, so the fallback does not ask Drive a second time.
    const std::vector<TDriveFileInfo> entries = FDrive.ListFiles(FolderID);
    std::vector<std::string> storePrefixes;
    try {
        storePrefixes = TRetention::LoadStoreBackupPrefixes(FEngine.Context().Config().GetConfigDir());
    } catch (const std::exception& e) {
        // Listing deletes nothing: without the other plans, the plan's own prefixes decide.
        LogWarnFmt("Diger gorevler okunamadi, liste yalniz bu gorevin on ekiyle suzuldu: %s", e.what());
    }
    // Counts only this call's additions, since Files may already hold entries when this is called.
    size_t added = 0;
    for (const auto& entry : entries)
        if (TRetention::IsPlanBackupFile(Plan, entry, storePrefixes)) {
            Files.push_back(entry);
            // The listing is flat, so RelativePath is the bare name, the same form the recursive
            // walk gives top-level files.
            Files.back().RelativePath = entry.Name;
            ++added;
        }
    // The fallback runs only when the plan filter matched nothing in this folder; a single match
    // hides every other backup file there.
    if (added > 0) return;
    // A folder shared with other plans (or renamed databases): show every backup in it.
    for (const auto& entry : entries)
        if (TRetention::IsBackupFileName(entry)) {
            Files.push_back(entry);
            Files.back().RelativePath = entry.Name;
        }
}

// A stable sort with the name as tie-break means two files with equal times and names differing
// only in case keep their listed order.
void TDriveListing::SortDriveBackups(std::vector<TDriveFileInfo>& Files) {
    std::stable_sort(Files.begin(), Files.end(), [](const TDriveFileInfo& a, const TDriveFileInfo& b) {
        // A greater ModifiedTime comes first, so the newest backup heads the list.
        if (a.ModifiedTime != b.ModifiedTime) return a.ModifiedTime > b.ModifiedTime;
        return LowerAscii(a.Name) < LowerAscii(b.Name);
    });
}

bool TDriveListing::ListPlanDriveBackups(const TBackupPlan& Plan, std::vector<TDriveFileInfo>& Files,
                                         std::string& ResultMessage) {
    // Both outputs are cleared first, so neither a failure nor an empty result ever leaves entries
    // from an earlier call.
    Files.clear();
    ResultMessage.clear();
    try {
        FEngine.EnsureAccessToken();
        const std::string root = FEngine.ResolveAccountRootFolder();
        const std::string target = FEngine.GetDriveTargetFolder(Plan);
        // An empty target ends here as an error through the catch below, before any folder is
        // listed.
        if (target.empty()) throw Exception("Drive hedef klasoru bulunamadi.");

        // Folder plans get the whole tree with relative paths; other plans get only their backup
        // files from this one folder.
        auto listFolder = [&](const std::string& folder) {
            if (IsFolderPlan(Plan))
                ListDriveFilesRecursive(folder, "", Files);
            else
                CollectPlanBackups(Plan, folder, Files);
        };
        listFolder(target);

        bool rootUsed = false;
        // The root is tried only when nothing was found, the plan names a non-blank subfolder, the
        // root is known and differs from the target ignoring case; for example an empty subfolder
        // "SQL" leads to listing the root, and the message below says so.
        if (Files.empty() && !Trim(Plan.DriveSubFolder).empty() && !root.empty() && !SameText(root, target)) {
            listFolder(root);
            rootUsed = true;
        }

        SortDriveBackups(Files);
        // An empty list still returns true; only the message tells the caller why there is
        // nothing.
        if (Files.empty())
            ResultMessage = "Bu plan icin Drive tarafinda yedek dosyasi bulunamadi (.bak/.rar/.fbk).";
        else if (rootUsed)
            ResultMessage = "Alt klasorde dosya bulunamadi; root klasordeki yedekler listelendi.";
        return true;
    } catch (const std::exception& e) {
        // Drops whatever a walk that failed partway had already gathered, so false never comes
        // with a half list.
        Files.clear();
        ResultMessage = e.what();
        LogException("Drive plan dosya listeleme hatasi", &e);
        return false;
    }
}

// ---- Downloads ----

bool TDriveListing::IsSafeLocalFileName(const std::string& FileName) {
    // "." and ".." would name the folder itself or its parent, and '/' would add a folder level;
    // bytes above 0x7F pass, so UTF-8 names with non-ASCII letters are accepted.
    if (FileName.empty() || FileName == "." || FileName == "..") return false;
    for (unsigned char c : FileName)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

namespace {
// Marked noreturn so callers can use it after an if without an else; EscapeControlChars keeps a
// refused name's control bytes out of the message in raw form.
[[noreturn]] void RefuseDriveName(const std::string& Name) {
    throw Exception("Drive dosya adi guvenli degil, indirme reddedildi: \"" + EscapeControlChars(Name) +
                    "\" (ad bos, \".\" ya da \"..\" olamaz; \"/\" ve kontrol karakteri iceremez)");
}
} // namespace

std::string TDriveListing::GetUniqueLocalTargetPath(const std::string& Folder, const std::string& RelativePath) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = RelativePath.find('/', start);
        // Splits on every '/': "2024/01/db.bak" gives "2024", "01", "db.bak"; "a//b" and a
        // trailing "/" each produce an empty part, which the check below refuses.
        parts.push_back(RelativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // An absolute path starts with an empty part; "a/../../x" holds "..".
    for (const auto& part : parts)
        if (!IsSafeLocalFileName(part)) RefuseDriveName(RelativePath);
    std::string dir = Folder;
    // All parts but the last are folders, joined one level at a time below Folder.
    for (size_t i = 0; i + 1 < parts.size(); ++i) dir = PathJoin(dir, parts[i]);
    // Folders are made only when there is at least one folder part; a bare file name goes straight
    // into Folder.
    if (parts.size() > 1 && !ForceBackupDirectories(dir)) throw EInOutError("Klasor olusturulamadi: " + dir);
    // Only the file name gets a _n suffix; an existing folder with the same name is reused as it
    // is.
    return GetUniqueLocalPath(dir, parts.back());
}

std::string TDriveListing::GetUniqueLocalPath(const std::string& Folder, const std::string& FileName) {
    // Checked here as well because DownloadPlanBackups calls this directly with a raw Drive name.
    if (!IsSafeLocalFileName(FileName)) RefuseDriveName(FileName);
    std::string path = PathJoin(Folder, FileName);
    // A file, a folder or a link with this name all count as taken.
    if (!PathTaken(path)) return path;

    // "a.tar.bak" keeps its last extension only; a name starting with a dot has none.
    std::string stem = FileName, ext;
    const size_t dot = FileName.rfind('.');
    // dot > 0 keeps ".hidden" whole, so it becomes ".hidden_1"; "db.tar.bak" splits into stem
    // "db.tar" and ext ".bak", then "db.tar_1.bak", "db.tar_2.bak" and so on are tried.
    if (dot != std::string::npos && dot > 0) {
        stem = FileName.substr(0, dot);
        ext = FileName.substr(dot);
    }
    // There is no upper bound; the loop ends at the first n whose name is free.
    for (int n = 1;; ++n) {
        path = PathJoin(Folder, Format("%s_%d%s", stem.c_str(), n, ext.c_str()));
        if (!PathTaken(path)) return path;
    }
}

bool TDriveListing::DownloadDriveBackupFile(const TDriveFileInfo& FileInfo, const std::string& DestPath,
                                            std::string& ResultMessage) {
    ResultMessage.clear();
    try {
        // Trim also rejects an ID or path of only spaces; anything thrown here becomes
        // ResultMessage and false in the catch.
        if (Trim(FileInfo.FileID).empty()) throw Exception("Indirilecek Drive dosya ID bos.");
        if (Trim(DestPath).empty()) throw Exception("Indirme hedef yolu bos.");
        // During DownloadPlanBackups, FOnDownloadProgress is the batch wrapper, so this file's
        // bytes are added to the earlier files' total.
        const TDriveResult download = FDrive.DownloadFile(FileInfo.FileID, DestPath, FOnDownloadProgress);
        if (download) {
            ResultMessage = "Dosya indirildi: " + DestPath;
            return true;
        }
        // On failure, the result's Failure detail is added to the message by WithFailure.
        ResultMessage = WithFailure("Drive dosyasi indirilemedi: " + FileInfo.Name, download.Failure);
        return false;
    } catch (const std::exception& e) {
        ResultMessage = e.what();
        LogException("Drive secili dosya indirme hatasi", &e);
        return false;
    }
}

bool TDriveListing::DownloadPlanBackups(const TBackupPlan& Plan, const std::string& DestDir,
                                        std::string& ResultMessage) {
    ResultMessage.clear();
    // A blank folder is reported without throwing and without recording a stage.
    if (Trim(DestDir).empty()) {
        ResultMessage = "Indirme klasoru secilmedi.";
        return false;
    }
    try {
        // Made when missing and refused when it is a link (each file's download opens it the same way).
        (void)TSafeFolder::Open(DestDir, true);

        std::vector<TDriveFileInfo> files;
        std::string listMessage;
        // Only a failure message from the listing is passed on; on success its note, such as the
        // root fallback, is dropped.
        if (!ListPlanDriveBackups(Plan, files, listMessage)) {
            ResultMessage = listMessage;
            return false;
        }
        // Unlike ListPlanDriveBackups, an empty list counts as a failure here.
        if (files.empty()) {
            ResultMessage = "Bu plan icin Drive tarafinda indirilecek .bak/.rar yedek bulunamadi.";
            return false;
        }

        std::int64_t total = 0;
        // total is the sum of the listed sizes: files of 100, 200 and 300 bytes give 600, and
        // overall(0, 600) is reported before the first byte.
        for (const auto& f : files) total += f.Size;
        // A copy of the caller's callback that stays fixed while FOnDownloadProgress is swapped
        // for each file.
        const TUploadProgress overall = FOnDownloadProgress;
        if (overall) overall(0, total);

        int downloaded = 0, errors = 0;
        std::int64_t done = 0;
        std::vector<std::string> refusals;
        for (const auto& file : files) {
            std::string localPath;
            try {
                // A refused Drive name counts as an error and its message is kept for the summary;
                // the remaining files still download.
                localPath = GetUniqueLocalPath(DestDir, file.Name);
            } catch (const std::exception& e) {
                ++errors;
                refusals.push_back(e.what());
                LogWarnFmt("Drive yedegi indirilemedi: %s", EscapeControlChars(file.Name).c_str());
                continue;
            }
            FEngine.RecordStage(Plan, "Download", "Drive yedegi indiriliyor: " + EscapeControlChars(file.Name), false,
                        localPath);

            // The client reports one file's bytes; the caller follows the whole batch.
            if (overall) FOnDownloadProgress = [&](std::int64_t sent, std::int64_t) { overall(done + sent, total); };
            std::string fileMessage;
            const bool ok = DownloadDriveBackupFile(file, localPath, fileMessage);
            // Put back straight after the call; DownloadDriveBackupFile catches std::exception
            // itself, so for such failures this line is reached for every file.
            FOnDownloadProgress = overall;
            if (ok) {
                ++downloaded;
                // done grows only for finished files, so a failed file's partial bytes are not
                // counted and the next file counts on from the last success.
                done += file.Size;
                if (overall) overall(done, total);
                LogInfoFmt("Drive yedegi indirildi: %s -> %s", EscapeControlChars(file.Name).c_str(),
                           EscapeControlChars(localPath).c_str());
            } else {
                ++errors;
                LogWarnFmt("Drive yedegi indirilemedi: %s | %s", EscapeControlChars(file.Name).c_str(),
                           fileMessage.c_str());
            }
        }

        // Refused names and failed downloads both count as errors; each refusal message is
        // appended after " | ".
        ResultMessage = Format("%d yedek indirildi, %d hata. Klasor: %s", downloaded, errors, DestDir.c_str());
        for (const auto& r : refusals) ResultMessage += " | " + r;
        if (errors == 0)
            FEngine.RecordStage(Plan, "Download Tamamlandi", ResultMessage, true, DestDir);
        else
            FEngine.RecordStage(Plan, "Download Hata", ResultMessage, false, DestDir);
        // True only when every listed file was downloaded.
        return errors == 0;
    } catch (const std::exception& e) {
        ResultMessage = e.what();
        // RecordStage may throw too; that failure is only logged, and the original error stays as
        // the message.
        try {
            FEngine.RecordStage(Plan, "Download Hata", ResultMessage, false, DestDir);
        } catch (const std::exception& inner) {
            LogException("Drive yedek download hatasi", &inner);
        }
        LogException("Drive yedek download hatasi", &e);
        return false;
    }
}

// ---- Revisions ----

bool TDriveListing::ListDriveFileRevisions(const std::string& FileID, std::vector<TDriveRevisionInfo>& Revisions,
                                           std::string& ResultMessage) {
    Revisions.clear();
    ResultMessage.clear();
    // A blank ID is reported without contacting Drive or logging.
    if (Trim(FileID).empty()) {
        ResultMessage = "Drive dosya kimligi bos.";
        return false;
    }
    try {
        FEngine.EnsureAccessToken();
        Revisions = FDrive.ListFileRevisions(FileID);
        // No revisions still counts as success, with a message explaining the empty list.
        if (Revisions.empty()) ResultMessage = "Bu dosya icin Drive tarafinda surum kaydi bulunamadi.";
        return true;
    } catch (const std::exception& e) {
        Revisions.clear();
        ResultMessage = e.what();
        LogException("Drive surum listeleme hatasi", &e);
        return false;
    }
}

bool TDriveListing::DownloadDriveFileRevision(const std::string& FileID, const std::string& RevisionID,
                                              const std::string& DestPath, std::string& ResultMessage) {
    ResultMessage.clear();
    try {
        if (Trim(FileID).empty()) throw Exception("Indirilecek Drive dosya kimligi bos.");
        if (Trim(RevisionID).empty()) throw Exception("Indirilecek surum kimligi bos.");
        if (Trim(DestPath).empty()) throw Exception("Indirme hedef yolu bos.");
        // The token is checked only after the arguments, so blank input fails without any Drive
        // contact.
        FEngine.EnsureAccessToken();
        const TDriveResult download = FDrive.DownloadFileRevision(FileID, RevisionID, DestPath, FOnDownloadProgress);
        if (download) {
            ResultMessage = "Surum indirildi: " + DestPath;
            return true;
        }
        ResultMessage = WithFailure("Drive surumu indirilemedi.", download.Failure);
        return false;
    } catch (const std::exception& e) {
        ResultMessage = e.what();
        LogException("Drive surum indirme hatasi", &e);
        return false;
    }
}
