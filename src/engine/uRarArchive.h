#pragma once
#include <string>

#include "plans/uBackupPlans.h"

// Encrypted RAR archives around a finished backup file, made by the outside rar program.
class TRarArchive {
public:
    // rar beside the executable, else on PATH, else "rar" (the start then fails with the reason).
    static std::string FindRarExecutable();
    // FindRarExecutable's real path once it passed the check of every program we start; throws
    // "RAR calistirilmadi. ..." when another account could change it.
    static std::string CheckedRarExecutable();
    static std::string GetRarArchivePath(const std::string& BackupPath);
    // Command-line form of one argument (used in diagnostic text; the program itself gets
    // an argument vector).
    static std::string QuoteArgument(const std::string& Text);
    // The value of RAR's "RAR" environment variable that carries the -hp switch: the program
    // splits it at blanks outside double quotes and reads two adjoining quotes as one, so any
    // password survives. Every local user can read a command line, only this user the
    // environment.
    static std::string BuildRarPasswordSwitch(const std::string& Password);
    // The archive beside the backup (an old one of that name is replaced), protected with the
    // plan's RAR password.
    static bool CreateEncryptedRar(const TBackupPlan& Plan, const std::string& BackupPath, std::string& ArchivePath,
                                   std::string& ErrorMessage);
};
