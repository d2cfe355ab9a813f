// Two quillmark-cli processes started at the same moment on one installation, each running a
// folder plan whose Drive folders the other needs too (the account folder and a shared
// subfolder), against one fake Google over loopback. Whatever the interleaving, Drive ends with
// one folder of each name, and the next run uploads nothing again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "plans/uBackupPlanJson.h"
#include "support/FakeGoogle.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

class CliSharedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        CopyInstallation(Install);
        fs::create_directories(Install + "/config");
        fs::create_directories(Root + "/tmp");
        SaveFakeGoogleTokens(Google, Install + "/config/syc.dat");
    }

    // Runs the copied executable against the fake Google.
    TCliRun Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--google-endpoint", Google.BaseUrl()});
        TCliCall call;
        call.Env = {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"};
        return RunCli(Install + "/quillmark-cli", args, call);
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
    TTempDir FTemp{"qm-clishared"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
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

        TCliRun a, b;
        std::thread runA([&] { a = Cli({"run", "planA"}); });
        std::thread runB([&] { b = Cli({"run", "planB"}); });
        runA.join();
        runB.join();
        EXPECT_EQ(a.ExitCode, 0) << ShowRun(a);
        EXPECT_EQ(b.ExitCode, 0) << ShowRun(b);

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
    const TCliRun again = Cli({"run", "planA"});
    EXPECT_EQ(again.ExitCode, 0) << ShowRun(again);
    EXPECT_EQ(Google.RequestCount("upload.multipart") + Google.RequestCount("upload.init") +
                  Google.RequestCount("upload.media") + Google.RequestCount("files.create"),
              0);
    struct stat st {};
    ASSERT_EQ(::stat((Install + "/config/drivefolders.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

}  // namespace
