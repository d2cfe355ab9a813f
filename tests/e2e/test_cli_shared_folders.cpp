// Two quillmark-cli processes started at the same moment on one installation, each running a
// folder plan whose Drive folders the other needs too (the account folder and a shared
// subfolder), against one fake Google over loopback. Whatever the interleaving, Drive ends with
// one folder of each name, and the next run uploads nothing again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "plans/uBackupPlanJson.h"
#include "support/FakeGoogle.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uEngineTestEnv.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

class CliSharedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-clishared-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        Root = tmpl;
        Install = Root + "/install";
        fs::create_directories(Install + "/config");
        fs::create_directories(Root + "/tmp");
        fs::copy_file(std::string(QM_BIN_DIR) + "/quillmark-cli", Install + "/quillmark-cli");
        fs::copy(std::string(QM_BIN_DIR) + "/sql", Install + "/sql", fs::copy_options::recursive);
        SaveFakeGoogleTokens(Google, Install + "/config/syc.dat");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }

    // Starts the copied executable; its output goes to files named after `tag`.
    pid_t Start(std::vector<std::string> args, const std::string& tag) {
        args.insert(args.begin(), {Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl()});
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("TMPDIR=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(v);
        }
        env.push_back("TMPDIR=" + Root + "/tmp");
        env.push_back("XDG_CONFIG_HOME=" + Root + "/xdg");
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = Root + "/" + tag + ".out", err = Root + "/" + tag + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }
    int Wait(pid_t pid) {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Output(const std::string& tag) {
        return TEngineTestEnv::ReadFile(Root + "/" + tag + ".out") +
               TEngineTestEnv::ReadFile(Root + "/" + tag + ".err");
    }

    static TBackupPlan FolderPlan(const std::string& id, const std::string& source, const std::string& sub) {
        TBackupPlan p;
        p.ID = id;
        p.Name = id;
        p.BackupType = "folder";
        p.Enabled = true;
        p.UploadRetryCount = 0;
        p.SourceFolder = source;
        p.DriveSubFolder = sub;
        return p;
    }

    int FoldersNamed(const std::string& parent, const std::string& name) const {
        int n = 0;
        for (const auto& f : Google.Children(parent))
            if (f.IsFolder() && f.Name == name) ++n;
        return n;
    }

    TFakeGoogle Google;
    std::string Root, Install;
};

TEST_F(CliSharedFolders, TwoRunsStartedTogetherMakeEachFolderOnce) {
    // Plan A mirrors into "ortak", plan B into "ortak/gelen": both need "Hesap" and "ortak".
    TEngineTestEnv::WriteFile(Root + "/a/rapor.txt", "rapor a\n");
    TEngineTestEnv::WriteFile(Root + "/a/alt/not.txt", "not a\n");
    TEngineTestEnv::WriteFile(Root + "/b/fatura.txt", "fatura b\n");
    TJson arr = TJson::array();
    arr.push_back(BackupPlanToStoredJson(FolderPlan("planA", Root + "/a", "ortak")));
    arr.push_back(BackupPlanToStoredJson(FolderPlan("planB", Root + "/b", "ortak/gelen")));
    TEngineTestEnv::WriteFile(Install + "/config/backupplans.json", std::string(kUtf8Bom) + WriteJsonAscii(arr));
    // Slow look-ups widen the window in which both runs would miss each other's folder.
    Google.SetDelayMs("files.list", 40);

    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A fresh, empty root folder per round: both runs race for every folder again.
        const std::string rootID = Google.SeedFolder("kok" + std::to_string(round));
        TEngineTestEnv::WriteFile(Install + "/config/config.ini", "[Google]\nRootFolderID=" + rootID +
                                                                      "\nClientID=" + TFakeGoogle::kTestClientID + "\n");

        const pid_t a = Start({"run", "planA"}, "a");
        const pid_t b = Start({"run", "planB"}, "b");
        const int exitA = Wait(a), exitB = Wait(b);
        EXPECT_EQ(exitA, 0) << Output("a");
        EXPECT_EQ(exitB, 0) << Output("b");

        ASSERT_EQ(FoldersNamed(rootID, "Hesap"), 1) << Google.TreeText(rootID);
        const std::string account = Google.FindPath("Hesap", rootID);
        ASSERT_EQ(FoldersNamed(account, "ortak"), 1) << Google.TreeText(rootID);
        EXPECT_EQ(Google.TreeText(rootID),
                  "Hesap/\n"
                  "Hesap/ortak/\n"
                  "Hesap/ortak/alt/\n"
                  "Hesap/ortak/alt/not.txt 6 " + FakeGoogleMd5Hex("not a\n") + "\n"
                  "Hesap/ortak/gelen/\n"
                  "Hesap/ortak/gelen/fatura.txt 9 " + FakeGoogleMd5Hex("fatura b\n") + "\n"
                  "Hesap/ortak/rapor.txt 8 " + FakeGoogleMd5Hex("rapor a\n") + "\n");
    }

    // The next run finds everything in place and uploads nothing.
    Google.ClearRequests();
    const pid_t again = Start({"run", "planA"}, "again");
    EXPECT_EQ(Wait(again), 0) << Output("again");
    EXPECT_EQ(Google.RequestCount("upload.multipart") + Google.RequestCount("upload.init") +
                  Google.RequestCount("upload.media") + Google.RequestCount("files.create"),
              0);
    struct stat st {};
    ASSERT_EQ(::stat((Install + "/config/drivefolders.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

}  // namespace
