// Encrypted RAR archives around a finished backup file.
#include <unistd.h>

#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "platform/uPlatform.h"

std::string TCloudBackupService::FindRarExecutable() const {
    const std::string beside = PathJoin(GetExecutableDir(), "rar");
    if (FileExists(beside)) return beside;
    const std::string onPath = FindOnPath("rar");
    if (!onPath.empty()) return onPath;
    // Left to the process start, which fails with the system's reason.
    return "rar";
}

std::string TCloudBackupService::GetRarArchivePath(const std::string& BackupPath) {
    return ChangeFileExt(BackupPath, ".rar");
}

std::string TCloudBackupService::QuoteArgument(const std::string& Text) {
    return "\"" + ReplaceAll(Text, "\"", "\\\"") + "\"";
}

bool TCloudBackupService::CreateEncryptedRar(const TBackupPlan& Plan, const std::string& BackupPath,
                                             std::string& ArchivePath, std::string& ErrorMessage) {
    ArchivePath.clear();
    ErrorMessage.clear();
    if (Trim(Plan.RarPassword).empty()) {
        ErrorMessage = "RAR sifreleme acik ancak parola bos.";
        return false;
    }
    if (!FileExists(BackupPath)) {
        ErrorMessage = "RAR arsivi icin backup dosyasi bulunamadi: " + BackupPath;
        return false;
    }
    const std::string rar = FindRarExecutable();
    ArchivePath = GetRarArchivePath(BackupPath);
    // RAR would add to an old archive of the same name; it has to go first.
    DeleteFileIfExists(ArchivePath);
    if (FileExists(ArchivePath)) {
        ErrorMessage = "Eski RAR arsivi silinemedi: " + ArchivePath;
        return false;
    }

    LogDebug("RAR komutu: " + QuoteArgument(rar) + " a -ep -m5 -idq -hp" + QuoteArgument("***") + " " +
             QuoteArgument(ArchivePath) + " " + QuoteArgument(BackupPath));
    // The password goes in as its own argument, exactly as stored (not trimmed).
    const std::vector<std::string> argv{rar, "a", "-ep", "-m5", "-idq", "-hp" + Plan.RarPassword, ArchivePath,
                                        BackupPath};
    int exitCode = -1;
    std::string startError;
    if (!RunProcessChecked(argv, exitCode, startError)) {
        ErrorMessage = "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde bulunmali. " +
                       startError;
        return false;
    }
    if (exitCode != 0 || !FileExists(ArchivePath)) {
        ErrorMessage = Format("RAR arsivi olusturulamadi. Cikis kodu: %d", exitCode);
        return false;
    }
    return true;
}
