// Encrypted RAR archives around a finished backup file.
#include <cstdlib>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uRarArchive.h"
#include "platform/uPlatform.h"

std::string TRarArchive::FindRarExecutable() {
    const std::string beside = PathJoin(GetExecutableDir(), "rar");
    if (FileExists(beside)) return beside;
    const std::string onPath = FindOnPath("rar");
    if (!onPath.empty()) return onPath;
    // Left to the process start, which fails with the system's reason.
    return "rar";
}

std::string TRarArchive::CheckedRarExecutable() {
    const std::string rar = FindRarExecutable();
    if (rar.find('/') == std::string::npos) return rar; // none found: the start says why
    // The archive password reaches rar in its environment: only a rar nobody else can change.
    std::string real, error;
    if (!CheckTrustedProgram(rar, real, error)) throw Exception("RAR calistirilmadi. " + error);
    return real;
}

std::string TRarArchive::GetRarArchivePath(const std::string& BackupPath) {
    return ChangeFileExt(BackupPath, ".rar");
}

std::string TRarArchive::QuoteArgument(const std::string& Text) {
    return "\"" + ReplaceAll(Text, "\"", "\\\"") + "\"";
}

std::string TRarArchive::BuildRarPasswordSwitch(const std::string& Password) {
    return "-hp\"" + ReplaceAll(Password, "\"", "\"\"") + "\"";
}

namespace {

// RAR turns its input into wide characters through the locale; a password with letters
// beyond ASCII is only read as the UTF-8 it is stored in under a UTF-8 character type.
bool InheritedLocaleIsUtf8() {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (v && *v) {
            const std::string value = LowerAscii(v);
            return value.find("utf-8") != std::string::npos || value.find("utf8") != std::string::npos;
        }
    }
    return false;
}

} // namespace

bool TRarArchive::CreateEncryptedRar(const TBackupPlan& Plan, const std::string& BackupPath,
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
    std::string rar;
    try {
        rar = CheckedRarExecutable();
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        return false;
    }
    ArchivePath = GetRarArchivePath(BackupPath);
    // RAR would add to an old archive of the same name; it has to go first.
    DeleteFileIfExists(ArchivePath);
    if (FileExists(ArchivePath)) {
        ErrorMessage = "Eski RAR arsivi silinemedi: " + ArchivePath;
        return false;
    }

    LogDebug("RAR komutu: " + QuoteArgument(rar) + " a -ep -m5 -idq " + QuoteArgument(ArchivePath) + " " +
             QuoteArgument(BackupPath) + " (parola RAR ortam degiskeninde)");
    // The password, exactly as stored (not trimmed), travels in the RAR variable: the command
    // line stays free of it for the whole compression.
    TProcessRequest request;
    request.Argv = {rar, "a", "-ep", "-m5", "-idq", ArchivePath, BackupPath};
    request.Env = {"RAR=" + BuildRarPasswordSwitch(Plan.RarPassword)};
    if (!InheritedLocaleIsUtf8()) request.Env.push_back("LC_ALL=C.UTF-8");
    const TProcessResult run = RunProcessCaptured(request);
    const int exitCode = run.ExitCode;
    if (!run.Started) {
        ErrorMessage = "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde bulunmali. " +
                       run.StartError;
        return false;
    }
    if (exitCode != 0 || !FileExists(ArchivePath)) {
        ErrorMessage = Format("RAR arsivi olusturulamadi. Cikis kodu: %d", exitCode);
        return false;
    }
    ApplyBackupFileMode(ArchivePath);
    return true;
}
