// The plan run driver: checks a plan, dispatches it by kind and, for SQL Server databases,
// drives TDE check, retention, backup, archive, upload, local clean-up and the verdict.
// Every step is written to the plan's activity record so the windows can follow the run.
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "engine/uBackupJobs.h"
#include "engine/uBackupUploader.h"
#include "engine/uCloudBackup.h"
#include "engine/uRetention.h"
#include "engine/uTdeCheck.h"
#include "engine/uFolderSync.h"
#include "engine/uRarArchive.h"
#include "plans/uPlanActivityStore.h"

namespace {

const char* const kStoppedForDiskSpace = "Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.";
const char* const kTdeWarningPrefix = "[TDE UYARISI] ";
const char* const kTdeFailedAfterUpload =
    " | Yedek alindi ve Drive'a yuklendi ancak TDE anomalisi nedeniyle plan hatali isaretlendi. | ";

// The backup folder is made up front; when that fails the script names the problem itself.
void PrepareBackupFolder(const std::string& dir) {
    if (dir.empty() || ForceBackupDirectories(dir)) return;
    LogWarn("Yedek klasoru olusturulamadi: " + dir);
}

} // namespace

bool TCloudBackupService::BackupPlan(const TBackupPlan& Plan, std::string& BackupFilePath,
                                     std::string& ResultMessage) {
    BackupFilePath.clear();
    ResultMessage.clear();
    const bool folderPlan = IsFolderPlan(Plan);
    const bool firebirdPlan = !folderPlan && IsFirebirdPlan(Plan);
    const bool sqlPlan = !folderPlan && !firebirdPlan;

    try {
        // A plan the store could not read, or whose archive password it could not decrypt,
        // is refused before anything runs.
        if (!Plan.LoadError.empty()) throw Exception(Plan.LoadError);
        if (Plan.UseRarEncryption && Plan.RarPassword.empty() && !Plan.UnreadableRarPassword.empty())
            throw Exception("RAR sifresi cozulemedi; sifre yeniden girilene kadar gorev RAR sifrelemesiyle "
                            "calistirilmaz.");
        if (sqlPlan && !IsConfigured(FConfig)) throw Exception("MSSQL backup ayarlari eksik.");
        if (firebirdPlan && !FScripts.FirebirdConfig().Enabled) throw Exception("Firebird backup ayarlari etkin degil.");
        // A SQL Server list of nothing but separators names no database either.
        if (!folderPlan && (Trim(Plan.DatabaseName).empty() || (sqlPlan && GetPlanDatabaseNames(Plan).empty())))
            throw Exception("Plan icin veritabani adi/yolu girilmemis.");

        if (firebirdPlan) {
            PrepareBackupFolder(GetBackupDirectory(Plan));
            return RunFirebirdPlan(Plan, BackupFilePath, ResultMessage);
        }

        if (sqlPlan) {
            PrepareBackupFolder(GetBackupDirectory(Plan));
            const std::vector<std::string> names = GetPlanDatabaseNames(Plan);
            if (names.size() > 1) return RunMultiDatabasePlan(Plan, names, BackupFilePath, ResultMessage);
            // "A;" or "A" plus a line break names one database: the server, the file name and the
            // TDE baseline get the clean name, never the separator.
            if (names.front() != Plan.DatabaseName) {
                TBackupPlan single = Plan;
                single.DatabaseName = names.front();
                return RunSqlDatabasePlan(single, BackupFilePath, ResultMessage);
            }
            return RunSqlDatabasePlan(Plan, BackupFilePath, ResultMessage);
        }

        RecordStage(Plan, "Klasor Hazirlik", "Klasor dosyalari Drive hedefiyle esleniyor.", false, "");
        TFolderSync sync(*this);
        sync.SetRehash(FForceRehash);
        if (sync.Sync(Plan, BackupFilePath, ResultMessage)) {
            RecordStage(Plan, "Upload Tamamlandi", ResultMessage, true, BackupFilePath);
            return true;
        }
        RecordStage(Plan, "Hata", ResultMessage, false, BackupFilePath);
        return false;
    } catch (const std::exception& e) {
        ResultMessage = e.what();
        LogException(IsFolderPlan(Plan) ? "Klasor yedegi hatasi" : "DB backup istisnasi", &e);
    } catch (...) {
        ResultMessage = "Beklenmeyen hata.";
        LogError(std::string(IsFolderPlan(Plan) ? "Klasor yedegi hatasi" : "DB backup istisnasi") + " | " + ResultMessage);
    }
    RecordStage(Plan, "Hata", ResultMessage, false, BackupFilePath);
    return false;
}

bool TCloudBackupService::RunSqlDatabasePlan(const TBackupPlan& Plan, std::string& BackupFilePath,
                                             std::string& ResultMessage) {
    RecordStage(Plan, "TDE Kontrol", "Veritabani sifreleme (TDE) durumu dogrulaniyor.", false, "");
    std::string thumbprint, information, anomalyText;
    bool anomaly = false;
    TTdeCheck tde(*this);
    const bool verified = tde.CheckTdeStatus(Plan, thumbprint, information, anomalyText, anomaly);

    if (anomaly) {
        // Older backups may be the only readable ones left: no retention in this run.
        RecordStage(Plan, "TDE Uyari",
                    "TDE anomalisi tespit edildi; eski yedeklerin temizligi (retention) donduruldu.", false,
                    "");
    } else {
        RecordStage(Plan, "Temizlik", "Eski yerel ve Drive yedekleri kontrol ediliyor.", false, "");
        TRetention(*this).CleanupAll(Plan);
    }

    RecordStage(Plan, "SQL Backup", "Veritabani yedegi aliniyor.", false, "");
    const auto tdePrefix = [&] { return kTdeWarningPrefix + anomalyText + " | "; };
    if (!TBackupJobs(FScripts, FContext).RunSqlBackup(Plan, BackupFilePath, ResultMessage)) {
        if (anomaly) ResultMessage = tdePrefix() + ResultMessage;
        RecordStage(Plan, "Hata", ResultMessage, false, "");
        return false;
    }

    tde.CheckBackupHeaderTde(Plan, verified, thumbprint, anomaly, anomalyText, information);
    const std::string plainBackupPath = BackupFilePath;

    if (Plan.UseRarEncryption) {
        RecordStage(Plan, "RAR Sifreleme", "Backup dosyasi sifreli RAR arsivine cevriliyor.", false,
                    BackupFilePath);
        std::string archivePath, archiveError;
        if (!TRarArchive::CreateEncryptedRar(Plan, plainBackupPath, archivePath, archiveError)) {
            // The unencrypted backup stays under its own name; BackupFilePath keeps naming it.
            ResultMessage = archiveError;
            RecordStage(Plan, "Hata", ResultMessage, false, plainBackupPath);
            return false;
        }
        BackupFilePath = archivePath;
        LogInfoFmt("Sifreli RAR arsivi olusturuldu: %s", BackupFilePath.c_str());
    }

    TBackupUploader uploader(*this);
    std::string uploadMessage;
    bool uploaded = false;
    try {
        uploaded = uploader.UploadWithRetries(Plan, BackupFilePath, uploadMessage, ResultMessage);
    } catch (...) {
        // A run that ends here (token refused, daily limit, stop) leaves a backup that never went
        // up: it takes the failed name, so the clean-up and the report see it.
        uploader.HandleFailedUpload(Plan, BackupFilePath);
        throw;
    }
    if (uploaded) {
        if (Plan.DeleteLocalAfterUpload) {
            uploader.DeleteUploadedFile(Plan, BackupFilePath);
            if (Plan.UseRarEncryption && !plainBackupPath.empty() && !SameText(plainBackupPath, BackupFilePath) &&
                FileExists(plainBackupPath) && !DeleteFileIfExists(plainBackupPath))
                // Only the archive was wanted; an unencrypted copy left behind must not go unnoticed.
                LogWarn("Sifrelenmemis yedek dosyasi silinemedi: " + plainBackupPath);
        }
        if (anomaly) {
            ResultMessage = kTdeWarningPrefix + anomalyText + kTdeFailedAfterUpload + ResultMessage;
            RecordStage(Plan, "TDE Uyari", ResultMessage, false, BackupFilePath);
            return false;
        }
        if (!information.empty()) ResultMessage = information + " | " + ResultMessage;
        return true;
    }

    uploader.HandleFailedUpload(Plan, BackupFilePath);
    ResultMessage = ResultMessage + " | " + uploadMessage;
    if (anomaly) ResultMessage = tdePrefix() + ResultMessage;
    RecordStage(Plan, "Hata", ResultMessage, false, BackupFilePath);
    return false;
}

bool TCloudBackupService::RunMultiDatabasePlan(const TBackupPlan& Plan, const std::vector<std::string>& Names,
                                               std::string& BackupFilePath, std::string& ResultMessage) {
    std::vector<std::string> producedFiles, lines;
    int successCount = 0, errorCount = 0;
    bool stopped = false;
    for (const std::string& name : Names) {
        // A stopping service starts no further database; the run ends, unfinished, with what is done.
        if (StopRequested()) {
            lines.push_back(kServiceStoppedMessage);
            stopped = true;
            break;
        }
        TBackupPlan single = Plan;
        single.DatabaseName = name;
        RecordStage(Plan, "SQL Backup", "Coklu DB yedekleniyor: " + name, false, "");
        std::string path, message;
        if (BackupPlan(single, path, message)) {
            ++successCount;
            if (!path.empty()) producedFiles.push_back(path);
            lines.push_back(name + ": basarili");
        } else {
            ++errorCount;
            lines.push_back(name + ": hatali - " + message);
            if (TBackupUploader::IsDiskSpaceError(message)) {
                lines.push_back(kStoppedForDiskSpace);
                break;
            }
        }
    }

    BackupFilePath = JoinStrings(producedFiles, "; ");
    ResultMessage = Format("%d veritabani yedeklendi, %d hata.", successCount, errorCount);
    if (!lines.empty()) ResultMessage += " " + JoinStrings(lines, " | ");
    if (errorCount == 0 && !stopped) {
        RecordStage(Plan, "Upload Tamamlandi", ResultMessage, true, BackupFilePath);
        return true;
    }
    RecordStage(Plan, "Hata", ResultMessage, false, BackupFilePath);
    return false;
}
