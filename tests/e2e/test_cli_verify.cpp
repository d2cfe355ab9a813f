// quillmark-cli verify on a copied installation: a Firebird plan is run, drilled against the
// local Firebird server and the fake Google, and its drill history is printed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uBackupPlanJson.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uFirebirdTestServer.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a copied installation under its own temp root, a config.ini pointing at the fake
// Google client and the local Firebird server on port 3050, and saved tokens in syc.dat.
class CliVerify : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_FIREBIRD_SERVER();
        ::chmod(Root.c_str(), 0755);
        fs::create_directories(Install + "/config");
        fs::create_directories(Root + "/tmp");
        CopyInstallation(Install);
        TEngineTestEnv::WriteFile(Install + "/config/config.ini",
                                  "[Google]\nClientID=" + std::string(TFakeGoogle::kTestClientID) +
                                      "\nClientSecret=" + TFakeGoogle::kTestClientSecret + "\n"
                                      "[FirebirdBackup]\nEnabled=true\nServer=127.0.0.1\nPort=3050\nUserName=SYSDBA\n"
                                      "Password=" + std::string(kFirebirdTestPassword) + "\n");
        SaveFakeGoogleTokens(Google, Install + "/config/syc.dat");
    }
    // Writes backupplans.json as a UTF-8 BOM followed by ASCII-escaped JSON, one stored object per
    // plan.
    void WritePlans(const TBackupPlanArray& plans) {
        TJson arr = TJson::array();
        for (const auto& p : plans) arr.push_back(BackupPlanToStoredJson(p));
        TEngineTestEnv::WriteFile(Install + "/config/backupplans.json", std::string(kUtf8Bom) + WriteJsonAscii(arr));
    }
    // Every call is aimed at the fake Google, and TMPDIR and XDG_CONFIG_HOME point inside the temp
    // root.
    TCliRun Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--google-endpoint", Google.BaseUrl()});
        TCliCall call;
        call.Env = {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"};
        return RunCli(Install + "/quillmark-cli", args, call);
    }

    // FTemp must stay declared before Root and Install, because both are initialised from its path
    // in declaration order.
    TTempDir FTemp{"qm-cli-verify"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/opt";
    TFakeGoogle Google;
};

TEST_F(CliVerify, DrillThenHistory) {
    const std::string db = Root + "/data/stok.fdb";
    ASSERT_TRUE(CreateFirebirdTestDatabase(db));
    TBackupPlan plan;
    plan.ID = "{C1}";
    plan.Name = "Stok";
    plan.BackupType = "firebird";
    plan.DatabaseName = db;
    plan.TempDirectory = Root + "/fbout";
    plan.DriveSubFolder = "Stok";
    WritePlans({plan});

    // Before any drill has been recorded, --history prints a message naming the plan rather than
    // an empty list.
    EXPECT_EQ(Cli({"verify", "{C1}", "--history"}).Out, "Bu plan icin kayitli geri yukleme dogrulamasi yok: Stok\n");
    // Nothing on Drive yet: the drill fails and says why.
    TCliRun first = Cli({"verify", "{C1}"});
    EXPECT_EQ(first.ExitCode, 1) << ShowRun(first);
    EXPECT_NE(first.Err.find("Dogrulama basarisiz: "), std::string::npos) << ShowRun(first);

    ASSERT_EQ(Cli({"run", "{C1}"}).ExitCode, 0);
    // The lower-case "{c1}" still finds the plan stored as "{C1}", and the drill must succeed now
    // that the run has uploaded a backup.
    TCliRun drill = Cli({"verify", "{c1}"});
    ASSERT_EQ(drill.ExitCode, 0) << ShowRun(drill);
    EXPECT_TRUE(StartsWith(drill.Out, "Dogrulandi: stok_")) << drill.Out;
    EXPECT_NE(drill.Out.find(", 1 tablo okundu\n"), std::string::npos) << drill.Out;

    const TCliRun history = Cli({"verify", "--history", "{C1}"});
    ASSERT_EQ(history.ExitCode, 0) << ShowRun(history);
    // Two drills were recorded, the failure first and the success second; the success line ends
    // with exactly what the drill printed.
    const std::vector<std::string> lines = SplitString(Trim(history.Out), '\n');
    ASSERT_EQ(lines.size(), 2u) << history.Out;
    EXPECT_NE(lines[0].find(" | Hatali | "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" | Dogrulandi | stok_"), std::string::npos) << lines[1];
    EXPECT_TRUE(EndsWith(lines[1], " | " + Trim(drill.Out))) << lines[1];

    TJson j;
    // The JSON history keeps that order, so index 1 is the successful drill.
    ASSERT_TRUE(TryParseJson(Cli({"verify", "{C1}", "--history", "--json"}).Out, j));
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1]["Success"], true);
    EXPECT_EQ(j[1]["Message"], Trim(drill.Out));

    // The plan's stored drill result, as plans show prints it.
    TJson shown;
    // The last drill's status and message are also stored on the plan itself.
    ASSERT_TRUE(TryParseJson(Cli({"plans", "show", "{C1}", "--json"}).Out, shown));
    EXPECT_EQ(shown["LastVerifyStatus"], "Dogrulandi");
    EXPECT_EQ(shown["LastVerifyMessage"], Trim(drill.Out));
}

TEST_F(CliVerify, UnknownPlanAndUsage) {
    WritePlans({});
    // An unknown plan gives exit code 3 whichever side of the ID --history is on; a missing ID or
    // an unknown option gives 2.
    EXPECT_EQ(Cli({"verify", "{YOK}"}).ExitCode, 3);
    EXPECT_EQ(Cli({"verify", "--history", "{YOK}"}).ExitCode, 3);
    const TCliRun missing = Cli({"verify"});
    EXPECT_EQ(missing.ExitCode, 2);
    EXPECT_NE(missing.Err.find("Kullanim: quillmark-cli verify <planId> [--history] [--json]"), std::string::npos)
        << missing.Err;
    EXPECT_EQ(Cli({"verify", "{YOK}", "--bogus"}).ExitCode, 2);
}

} // namespace
