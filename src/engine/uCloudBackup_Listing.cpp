// What the windows ask of the engine besides runs: a plan's backups on Drive, downloads of
// them and of revisions, the connection tests and the SQL Server database list.
#include <algorithm>
#include <filesystem>
#include <set>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "engine/uRetention.h"
#include "plans/uPlanActivityStore.h"

namespace fs = std::filesystem;

namespace {

bool ResultFlag(const TJson& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && SameText(JsonValueText(*it), "true");
}

std::string ResultText(const TJson& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : JsonValueText(*it);
}

// Exists in any form, a dangling link included: writing through a link could leave the folder.
bool PathTaken(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

} // namespace

// ---- Connection tests and database listing ----

bool TCloudBackupService::TestConnection(std::string& ErrorMessage) {
    ErrorMessage.clear();
    try {
        if (!IsConfigured(FConfig)) throw Exception("MSSQL backup ayarlari eksik.");
        const std::string outDir = Trim(FConfig.BackupOutputDir);
        if (!outDir.empty() && !ForceDirectories(outDir)) throw EInOutError("Klasor olusturulamadi: " + outDir);
        std::string path;
        const bool ok = RunSqlScript("test", std::make_unique<TJson>(TJson::object()), path, ErrorMessage);
        if (ok)
            LogInfo("SQL backup baglanti testi basarili");
        else
            LogWarnFmt("SQL backup baglanti testi basarisiz: %s", ErrorMessage.c_str());
        return ok;
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        LogException("SQL backup baglanti testi hatasi", &e);
        return false;
    }
}

bool TCloudBackupService::TestFirebirdConnection(std::string& ErrorMessage) {
    ErrorMessage.clear();
    try {
        if (!FFirebirdConfig.Enabled) throw Exception("Firebird backup ayarlari etkin degil.");
        std::string path;
        const bool ok = RunFirebirdScript("test", std::make_unique<TJson>(TJson::object()), path, ErrorMessage);
        if (ok)
            LogInfo("Firebird backup baglanti testi basarili");
        else
            LogWarnFmt("Firebird backup baglanti testi basarisiz: %s", ErrorMessage.c_str());
        return ok;
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        LogException("Firebird backup baglanti testi hatasi", &e);
        return false;
    }
}

bool TCloudBackupService::ListDatabases(std::vector<std::string>& Databases, std::string& ErrorMessage) {
    Databases.clear();
    ErrorMessage.clear();
    if (!IsConfigured(FConfig)) {
        ErrorMessage = "MSSQL backup ayarlari eksik.";
        return false;
    }

    // Its own working folder; the exchange deletes the three files on every way out. Failures to
    // write the two input files reach the caller.
    TScriptExchange files(TScriptHost::kListingWorkFolder);
    files.WriteConfig(BuildSqlConfig());
    files.WritePayload(nullptr);

    try {
        const std::string script = GetSqlScriptPath();
        int exitCode = -1;
        std::string startError;
        if (!TScriptHost::StartScript(script, "listDatabases", files, exitCode, startError))
            throw Exception("PowerShell baslatilamadi: " + startError);
        if (!FileExists(files.ResultPath()))
            throw Exception("SQL veritabani listeleme sonucu uretmedi. Cikis kodu: " + IntToStr(exitCode));
        std::string text;
        TJson result;
        if (!ReadTextFile(files.ResultPath(), text) || !TryParseJson(text, result) || !result.is_object())
            throw Exception("SQL veritabani listeleme sonucu okunamadi.");

        ErrorMessage = ResultText(result, "message");
        const bool ok = ResultFlag(result, "success");
        if (ok) {
            auto it = result.find("databases");
            if (it != result.end() && it->is_array())
                for (const auto& item : *it) Databases.push_back(JsonValueText(item));
        }
        return ok;
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        LogException("SQL veritabani listeleme hatasi", &e);
        return false;
    }
}

// ---- Drive listings ----

void TCloudBackupService::ListDriveFilesRecursive(const std::string& FolderID, const std::string& RelativePrefix,
                                                  std::vector<TDriveFileInfo>& Files) {
    // Drive lets a folder have several parents; remembering what was walked keeps a cycle finite.
    std::set<std::string> visited;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& folder,
                                                                            const std::string& prefix) {
        if (!visited.insert(folder).second) return;
        for (auto& entry : FGoogleDrive->ListFiles(folder)) {
            if (entry.FileID.empty() || entry.Name.empty()) continue;
            entry.RelativePath = prefix.empty() ? entry.Name : prefix + "/" + entry.Name;
            if (entry.MimeType == TGoogleDrive::kFolderMimeType)
                walk(entry.FileID, entry.RelativePath);
            else
                Files.push_back(std::move(entry));
        }
    };
    walk(FolderID, RelativePrefix);
}

void TCloudBackupService::CollectPlanBackups(const TBackupPlan& Plan, const std::string& FolderID,
                                             std::vector<TDriveFileInfo>& Files) {
    const std::vector<TDriveFileInfo> entries = FGoogleDrive->ListFiles(FolderID);
    std::vector<std::string> storePrefixes;
    try {
        storePrefixes = TRetention::LoadStoreBackupPrefixes(FContext.Config().GetConfigDir());
    } catch (const std::exception& e) {
        // Listing deletes nothing: without the other plans, the plan's own prefixes decide.
        LogWarnFmt("Diger gorevler okunamadi, liste yalniz bu gorevin on ekiyle suzuldu: %s", e.what());
    }
    size_t added = 0;
    for (const auto& entry : entries)
        if (TRetention::IsPlanBackupFile(Plan, entry, storePrefixes)) {
            Files.push_back(entry);
            Files.back().RelativePath = entry.Name;
            ++added;
        }
    if (added > 0) return;
    // A folder shared with other plans (or renamed databases): show every backup in it.
    for (const auto& entry : entries)
        if (TRetention::IsBackupFileName(entry)) {
            Files.push_back(entry);
            Files.back().RelativePath = entry.Name;
        }
}

void TCloudBackupService::SortDriveBackups(std::vector<TDriveFileInfo>& Files) {
    std::stable_sort(Files.begin(), Files.end(), [](const TDriveFileInfo& a, const TDriveFileInfo& b) {
        if (a.ModifiedTime != b.ModifiedTime) return a.ModifiedTime > b.ModifiedTime;
        return LowerAscii(a.Name) < LowerAscii(b.Name);
    });
}

bool TCloudBackupService::ListPlanDriveBackups(const TBackupPlan& Plan, std::vector<TDriveFileInfo>& Files,
                                               std::string& ResultMessage) {
    Files.clear();
    ResultMessage.clear();
    try {
        EnsureAccessToken();
        const std::string root = ResolveAccountRootFolder();
        const std::string target = GetDriveTargetFolder(Plan);
        if (target.empty()) throw Exception("Drive hedef klasoru bulunamadi.");

        auto listFolder = [&](const std::string& folder) {
            if (IsFolderPlan(Plan))
                ListDriveFilesRecursive(folder, "", Files);
            else
                CollectPlanBackups(Plan, folder, Files);
        };
        listFolder(target);

        bool rootUsed = false;
        if (Files.empty() && !Trim(Plan.DriveSubFolder).empty() && !root.empty() && !SameText(root, target)) {
            listFolder(root);
            rootUsed = true;
        }

        SortDriveBackups(Files);
        if (Files.empty())
            ResultMessage = "Bu plan icin Drive tarafinda yedek dosyasi bulunamadi (.bak/.rar/.fbk).";
        else if (rootUsed)
            ResultMessage = "Alt klasorde dosya bulunamadi; root klasordeki yedekler listelendi.";
        return true;
    } catch (const std::exception& e) {
        Files.clear();
        ResultMessage = e.what();
        LogException("Drive plan dosya listeleme hatasi", &e);
        return false;
    }
}

// ---- Downloads ----

bool TCloudBackupService::IsSafeLocalFileName(const std::string& FileName) {
    if (FileName.empty() || FileName == "." || FileName == "..") return false;
    for (unsigned char c : FileName)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string TCloudBackupService::GetUniqueLocalPath(const std::string& Folder, const std::string& FileName) {
    if (!IsSafeLocalFileName(FileName))
        throw Exception("Drive dosya adi guvenli degil, indirme reddedildi: \"" + EscapeControlChars(FileName) +
                        "\" (ad bos, \".\" ya da \"..\" olamaz; \"/\" ve kontrol karakteri iceremez)");
    std::string path = PathJoin(Folder, FileName);
    if (!PathTaken(path)) return path;

    // "a.tar.bak" keeps its last extension only; a name starting with a dot has none.
    std::string stem = FileName, ext;
    const size_t dot = FileName.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = FileName.substr(0, dot);
        ext = FileName.substr(dot);
    }
    for (int n = 1;; ++n) {
        path = PathJoin(Folder, Format("%s_%d%s", stem.c_str(), n, ext.c_str()));
        if (!PathTaken(path)) return path;
    }
}

bool TCloudBackupService::DownloadDriveBackupFile(const TDriveFileInfo& FileInfo, const std::string& DestPath,
                                                  std::string& ResultMessage) {
    ResultMessage.clear();
    try {
        if (Trim(FileInfo.FileID).empty()) throw Exception("Indirilecek Drive dosya ID bos.");
        if (Trim(DestPath).empty()) throw Exception("Indirme hedef yolu bos.");
        const TDriveResult download = FGoogleDrive->DownloadFile(FileInfo.FileID, DestPath, FOnDownloadProgress);
        if (download) {
            ResultMessage = "Dosya indirildi: " + DestPath;
            return true;
        }
        ResultMessage = WithFailure("Drive dosyasi indirilemedi: " + FileInfo.Name, download.Failure);
        return false;
    } catch (const std::exception& e) {
        ResultMessage = e.what();
        LogException("Drive secili dosya indirme hatasi", &e);
        return false;
    }
}

bool TCloudBackupService::DownloadPlanBackups(const TBackupPlan& Plan, const std::string& DestDir,
                                              std::string& ResultMessage) {
    ResultMessage.clear();
    if (Trim(DestDir).empty()) {
        ResultMessage = "Indirme klasoru secilmedi.";
        return false;
    }
    try {
        if (!ForceBackupDirectories(DestDir)) throw EInOutError("Indirme klasoru olusturulamadi: " + DestDir);

        std::vector<TDriveFileInfo> files;
        std::string listMessage;
        if (!ListPlanDriveBackups(Plan, files, listMessage)) {
            ResultMessage = listMessage;
            return false;
        }
        if (files.empty()) {
            ResultMessage = "Bu plan icin Drive tarafinda indirilecek .bak/.rar yedek bulunamadi.";
            return false;
        }

        std::int64_t total = 0;
        for (const auto& f : files) total += f.Size;
        const TUploadProgress overall = FOnDownloadProgress;
        if (overall) overall(0, total);

        int downloaded = 0, errors = 0;
        std::int64_t done = 0;
        std::vector<std::string> refusals;
        for (const auto& file : files) {
            std::string localPath;
            try {
                localPath = GetUniqueLocalPath(DestDir, file.Name);
            } catch (const std::exception& e) {
                ++errors;
                refusals.push_back(e.what());
                LogWarnFmt("Drive yedegi indirilemedi: %s", EscapeControlChars(file.Name).c_str());
                continue;
            }
            RecordStage(Plan, "Download", "Drive yedegi indiriliyor: " + EscapeControlChars(file.Name), false,
                        localPath);

            // The client reports one file's bytes; the caller follows the whole batch.
            if (overall) FOnDownloadProgress = [&](std::int64_t sent, std::int64_t) { overall(done + sent, total); };
            std::string fileMessage;
            const bool ok = DownloadDriveBackupFile(file, localPath, fileMessage);
            FOnDownloadProgress = overall;
            if (ok) {
                ++downloaded;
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

        ResultMessage = Format("%d yedek indirildi, %d hata. Klasor: %s", downloaded, errors, DestDir.c_str());
        for (const auto& r : refusals) ResultMessage += " | " + r;
        if (errors == 0)
            RecordStage(Plan, "Download Tamamlandi", ResultMessage, true, DestDir);
        else
            RecordStage(Plan, "Download Hata", ResultMessage, false, DestDir);
        return errors == 0;
    } catch (const std::exception& e) {
        ResultMessage = e.what();
        try {
            RecordStage(Plan, "Download Hata", ResultMessage, false, DestDir);
        } catch (const std::exception& inner) {
            LogException("Drive yedek download hatasi", &inner);
        }
        LogException("Drive yedek download hatasi", &e);
        return false;
    }
}

// ---- Revisions ----

bool TCloudBackupService::ListDriveFileRevisions(const std::string& FileID, std::vector<TDriveRevisionInfo>& Revisions,
                                                 std::string& ResultMessage) {
    Revisions.clear();
    ResultMessage.clear();
    if (Trim(FileID).empty()) {
        ResultMessage = "Drive dosya kimligi bos.";
        return false;
    }
    try {
        EnsureAccessToken();
        Revisions = FGoogleDrive->ListFileRevisions(FileID);
        if (Revisions.empty()) ResultMessage = "Bu dosya icin Drive tarafinda surum kaydi bulunamadi.";
        return true;
    } catch (const std::exception& e) {
        Revisions.clear();
        ResultMessage = e.what();
        LogException("Drive surum listeleme hatasi", &e);
        return false;
    }
}

bool TCloudBackupService::DownloadDriveFileRevision(const std::string& FileID, const std::string& RevisionID,
                                                    const std::string& DestPath, std::string& ResultMessage) {
    ResultMessage.clear();
    try {
        if (Trim(FileID).empty()) throw Exception("Indirilecek Drive dosya kimligi bos.");
        if (Trim(RevisionID).empty()) throw Exception("Indirilecek surum kimligi bos.");
        if (Trim(DestPath).empty()) throw Exception("Indirme hedef yolu bos.");
        EnsureAccessToken();
        const TDriveResult download =
            FGoogleDrive->DownloadFileRevision(FileID, RevisionID, DestPath, FOnDownloadProgress);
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
