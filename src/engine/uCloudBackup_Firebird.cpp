// Firebird plan run: one database file, or every database file of a folder, each taken through
// retention, the gbak script, the upload and the local clean-up, then folded into one verdict.
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "engine/uBackupJobs.h"
#include "engine/uBackupUploader.h"
#include "engine/uCloudBackup.h"
#include "engine/uRetention.h"
#include "plans/uPlanActivityStore.h"

namespace {

// Note added to the summary when a disk-space failure ends a multi-database run early; the
// databases after it are never attempted.
const char* const kStoppedForDiskSpace = "Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.";

} // namespace

// Spreads one plan over its Firebird files. With none, the run is an error recorded under "Hata".
// With one, it is run directly as a single job. With several, each gets a copy of the plan that
// differs only in DatabaseName.
bool TCloudBackupService::RunFirebirdPlan(const TBackupPlan& Plan, std::string& BackupFilePath,
                                          std::string& ResultMessage) {
    BackupFilePath.clear();
    ResultMessage.clear();

    const std::vector<std::string> files = GetFirebirdDatabaseFiles(Plan);
    if (files.empty()) {
        ResultMessage = IsFirebirdFolderPlan(Plan)
                            ? "Belirtilen klasorde Firebird veritabani (.fdb/.gdb/.ib) bulunamadi: " + Plan.DatabaseName
                            : std::string("Firebird veritabani yolu bos veya bulunamadi.");
        RecordStage(Plan, "Hata", ResultMessage, false, "");
        return false;
    }

    // With exactly one file, the verdict, path and message are the single job's own, and no
    // summary stage is recorded here.
    if (files.size() == 1) {
        TBackupPlan single = Plan;
        single.DatabaseName = files.front();
        return RunFirebirdDatabaseJob(single, BackupFilePath, ResultMessage);
    }

    RecordStage(Plan, "Firebird Backup",
                Format("%d veritabani yedeklenecek (kaynak: %s).", static_cast<int>(files.size()),
                       Trim(Plan.DatabaseName).c_str()),
                false, "");

    // producedFiles gathers only the non-empty backup paths of successful jobs; lines gathers one
    // status line per attempted database, plus any stop note.
    std::vector<std::string> producedFiles, lines;
    int successCount = 0, errorCount = 0;
    bool stopped = false;
    for (const std::string& file : files) {
        // A stopping service starts no further database; the run ends, unfinished, with what is done.
        if (StopRequested()) {
            lines.push_back(kServiceStoppedMessage);
            stopped = true;
            break;
        }
        TBackupPlan job = Plan;
        job.DatabaseName = file;
        RecordStage(Plan, "Firebird Backup", Format("Coklu DB yedekleniyor: %s", file.c_str()), false, "");
        std::string jobPath, jobMessage;
        if (RunFirebirdDatabaseJob(job, jobPath, jobMessage)) {
            ++successCount;
            if (!jobPath.empty()) producedFiles.push_back(jobPath);
            lines.push_back(ExtractFileName(file) + ": basarili");
        } else {
            ++errorCount;
            lines.push_back(ExtractFileName(file) + ": hatali - " + jobMessage);
            // A full disk would fail the following jobs the same way, so the loop ends here. The
            // files not yet reached count neither as successes nor as errors.
            if (TBackupUploader::IsDiskSpaceError(jobMessage)) {
                lines.push_back(kStoppedForDiskSpace);
                break;
            }
        }
    }

    // Example: two successes producing a.fbk and b.fbk and one failure give the path "a.fbk;
    // b.fbk". The message carries the counts 2 and 1, followed by the three status lines joined
    // with " | ".
    BackupFilePath = JoinStrings(producedFiles, "; ");
    ResultMessage = Format("%d veritabani yedeklendi, %d hata.", successCount, errorCount);
    if (!lines.empty()) ResultMessage += " " + JoinStrings(lines, " | ");

    // Success needs all three conditions: no failed job, at least one success, and no stop. A stop
    // after some successes still reports failure.
    const bool ok = errorCount == 0 && successCount > 0 && !stopped;
    if (ok)
        RecordStage(Plan, "Upload Tamamlandi", ResultMessage, true, BackupFilePath);
    else
        RecordStage(Plan, "Hata", ResultMessage, false, BackupFilePath);
    return ok;
}

// One database in a fixed order: retention first, so old files are cleared before the new one
// exists; then the backup script, then the upload, then the optional local delete.
bool TCloudBackupService::RunFirebirdDatabaseJob(const TBackupPlan& Plan, std::string& BackupFilePath,
                                                 std::string& ResultMessage) {
    BackupFilePath.clear();
    ResultMessage.clear();

    RecordStage(Plan, "Temizlik", "Eski yerel ve Drive yedekleri kontrol ediliyor: " + Plan.DatabaseName,
                false, "");
    TRetention(*this).CleanupAll(Plan);

    RecordStage(Plan, "Firebird Backup", "Veritabani yedegi aliniyor: " + Plan.DatabaseName, false, "");
    std::string scriptMessage;
    // The payload is built from this plan, so the DatabaseName set by the caller picks the
    // database. A script failure returns the script's message and skips the upload.
    if (!FScripts.RunFirebirdScript("backup", TBackupJobs(FScripts, FContext).BuildFirebirdBackupPayload(Plan),
                                   BackupFilePath, scriptMessage)) {
        ResultMessage = scriptMessage;
        RecordStage(Plan, "Hata", ResultMessage, false, "");
        return false;
    }
    // A script that reports success without a reachable file throws instead of returning false.
    // RunFirebirdPlan does not catch it, so it also ends a multi-database run.
    if (BackupFilePath.empty() || !FileExists(BackupFilePath))
        throw Exception("Firebird backup tamamlandi ancak .fbk dosyasina erisemedi: " + BackupFilePath);

    TBackupUploader uploader(*this);
    std::string uploadMessage;
    bool uploaded = false;
    try {
        uploaded = uploader.UploadWithRetries(Plan, BackupFilePath, uploadMessage, ResultMessage);
    } catch (...) {
        // As for an upload that failed: the clean-up and the report see the backup left behind.
        uploader.HandleFailedUpload(Plan, BackupFilePath);
        throw;
    }
    if (!uploaded) {
        uploader.HandleFailedUpload(Plan, BackupFilePath);
        // The script's message comes first, then the upload's message, joined by " | ".
        ResultMessage = scriptMessage + " | " + uploadMessage;
        RecordStage(Plan, "Hata", ResultMessage, false, BackupFilePath);
        return false;
    }

    ResultMessage = uploadMessage;
    // The local file is deleted only after a confirmed upload, and only when the plan asks for it.
    if (Plan.DeleteLocalAfterUpload) uploader.DeleteUploadedFile(Plan, BackupFilePath);
    return true;
}
