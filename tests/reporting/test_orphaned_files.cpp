// Exchange files of a process killed before its clean-up (they hold the SQL and mailbox
// passwords) are deleted at the next start; those of living processes stay.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "reporting/uBackupPlanRunner.h"
#include "support/uEngineTestEnv.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// The PID of a process that has ended (started, killed with SIGKILL, reaped).
pid_t DeadPid() {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return -1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

void Touch(const std::string& path, time_t ageSeconds) {
    TEngineTestEnv::WriteFile(path, "{\"password\":\"gizli\"}");
    const time_t t = ::time(nullptr) - ageSeconds;
    struct utimbuf times {t, t};
    ::utime(path.c_str(), &times);
}

class OrphanedFiles : public ::testing::Test {
protected:
    std::string Private() const { return Env.Tmp() + "/quillmark-" + std::to_string(::getuid()); }
    std::string Folder(const char* name) const { return Private() + "/" + name; }
    TEngineTestEnv Env;
};

TEST_F(OrphanedFiles, FilesOfEndedProcessesGoOthersStay) {
    const std::string dead = std::to_string(DeadPid());
    const std::string self = std::to_string(::getpid());
    ASSERT_NE(dead, "-1");
    // A living process that started after its PID's files were written: the PID was reused.
    pid_t laterPid = -1;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&laterPid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    const std::string later = std::to_string(laterPid);

    struct TCase {
        const char* Folder;
        std::string Name;
        time_t Age;
        bool Deleted;
    };
    const TCase cases[] = {
        {"QuillmarkBackup", "config_" + dead + "_Ab3dE5gH7jK.json", 0, true},
        {"QuillmarkBackup", "payload_" + dead + "_Ab3dE5gH7jK.json", 0, true},
        {"QuillmarkBackup", "result_" + dead + "_Ab3dE5gH7jK.json.tmp.4711", 0, true},
        {"QuillmarkSqlBackup", "config_" + dead + "_Zz9yY8xX7wW.json", 0, true},
        {"NorluneCloudBackupMail", "smtp_" + dead + "_abcdefghijk.json", 0, true},
        {"QuillmarkBackup", "config_" + later + "_Ab3dE5gH7jK.json", 3600, true},
        {"QuillmarkBackup", "config_" + self + "_Ab3dE5gH7jK.json", 0, false},
        {"QuillmarkBackup", "config_1_Ab3dE5gH7jK.json", 0, false},
        {"QuillmarkBackup", "config_Ab3dE5gH7jK.json", 2 * 24 * 3600, true}, // older form, two days old
        {"QuillmarkBackup", "config_Qb3dE5gH7jK.json", 60, false},           // older form, a minute old
        {"NorluneCloudBackupMail", "SendBackupReport.runtime.sh", 3 * 24 * 3600, false},
        {"QuillmarkBackup", "notes.txt", 3 * 24 * 3600, false},
        // A restore drill's download folder goes whole with its process.
        {"QuillmarkVerify", "drill_" + dead + "_abcdefghijk/Sales.fbk", 0, true},
        {"QuillmarkVerify", "drill_" + self + "_abcdefghijk/Sales.fbk", 0, false},
        // A folder sync's read links (to /proc/<pid>/fd/N) go with their process.
        {"QuillmarkSyncRead", "read_" + dead + "_abcdefghijk/rapor.txt", 0, true},
        {"QuillmarkSyncRead", "read_" + self + "_abcdefghijk/rapor.txt", 0, false},
        // Half-written files of atomic writes in the data folder.
        {"data", "config.ini.tmp" + dead + "_123", 0, true},
        {"data", "config.ini.tmp" + self + "_123", 0, false},
        {"data", "config.ini", 3 * 24 * 3600, false},
    };
    // "data" is the data folder; every other folder lies in the private temporary folder.
    auto where = [&](const std::string& folder) {
        return folder == "data" ? Env.Path("data") : Folder(folder.c_str());
    };
    for (const auto& c : cases) Touch(where(c.Folder) + "/" + c.Name, c.Age);
    // The mail script's working folder beside the settings file, with curl's settings.
    const std::string workDir = Folder("NorluneCloudBackupMail") + "/smtp_" + dead + "_abcdefghijk.work.X1y2Z3";
    Touch(workDir + "/curl.cfg", 0);
    // A killed sync's folder holding a link to a file that stays: the link goes, never its target.
    const std::string deadRead = Folder("QuillmarkSyncRead") + "/read_" + dead + "_Zz9yY8xX7wW";
    fs::create_directories(deadRead);
    ASSERT_EQ(::symlink((Env.Path("data") + "/config.ini").c_str(), (deadRead + "/config.ini").c_str()), 0);

    InitLogger(Env.Path("log"));
    RemoveOrphanedTempFiles(Env.Path("data"));
    ShutdownLogger();
    ::kill(laterPid, SIGKILL);
    int status = 0;
    ::waitpid(laterPid, &status, 0);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TEngineTestEnv::Exists(where(c.Folder) + "/" + c.Name), !c.Deleted);
    }
    EXPECT_FALSE(TEngineTestEnv::Exists(workDir));
    EXPECT_FALSE(TEngineTestEnv::Exists(deadRead));
    std::string log;
    ReadTextFile(Env.Path("log/log.txt"), log);
    EXPECT_NE(log.find("[INFO ] Sonlanmis islemlerden kalan 12 gecici dosya silindi."), std::string::npos) << log;
}

TEST_F(OrphanedFiles, EveryStartOfTheCommandLineCleansUp) {
    const std::string dead = std::to_string(DeadPid());
    const std::string stale = Folder("QuillmarkBackup") + "/config_" + dead + "_Ab3dE5gH7jK.json";
    Touch(stale, 0);
    const std::string cmd = "TMPDIR='" + Env.Tmp() + "' XDG_CONFIG_HOME='" + Env.Path("xdg") + "' '" +
                            std::string(QM_BIN_DIR) + "/quillmark-cli' paths >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_FALSE(TEngineTestEnv::Exists(stale));
}

} // namespace
