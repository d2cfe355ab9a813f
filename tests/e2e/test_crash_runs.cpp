// Runs killed at random moments: quillmark-cli runs a SQL Server plan (the shipped script with a
// sqlcmd stand-in) and a folder plan against the fake Google in this process, and is killed with
// SIGKILL, with everything it started, at a random moment of the run. After every kill the plan,
// activity and configuration files must still load as they are (no ".corrupt" file); after a
// last run that is left alone, Drive must hold each backup and each source file exactly once,
// with the right MD5, and no folder twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "core/uAppConfig.h"
#include "core/uDateTime.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "plans/uBackupPlanJson.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKillsWanted = 60;
constexpr int kMaxRounds = 200;
constexpr std::int64_t kBackupBytes = 9 * 1024 * 1024;  // a resumable upload of two chunks

class CrashRuns : public ::testing::Test {
protected:
    CrashRuns() : Google(TFakeGoogle::TStorage::HashOnly) {}

    void SetUp() override {
        CopyInstallation(Install);
        fs::create_directories(Config);
        fs::create_directories(Root + "/tmp");
        TEngineTestEnv::InstallFixture("fake_sqlcmd.sh", Root + "/stub/sqlcmd");

        TEngineTestEnv::WriteFile(Config + "/config.ini",
                                  "[Google]\nClientID=" + std::string(TFakeGoogle::kTestClientID) +
                                      "\nClientSecret=" + TFakeGoogle::kTestClientSecret + "\n"
                                  "[MSSQLBackup]\nEnabled=true\nServer=SQL01\nUserName=sa\nPassword=pw\n"
                                  "BackupOutputDir=" + Root + "/sqlout\n");
        TGoogleAuth auth("client", "secret", 0, false, Google.Endpoints());
        TTokenData token;
        token.AccessToken = Google.IssueAccessToken();
        token.RefreshToken = Google.IssueRefreshToken();
        token.ExpiresAt = IncHour(Now(), 6);
        auth.SetTokenData(token);
        auth.SaveTokens(Config + "/syc.dat");

        TBackupPlan sql;
        sql.ID = "satis";
        sql.Name = "Satis";
        sql.BackupType = "sql";
        sql.DatabaseName = "Sales";
        sql.DriveSubFolder = "SQL/Gunluk";
        sql.LocalBackupRetentionDays = 7;
        sql.UploadRetryCount = 0;
        TBackupPlan folder;
        folder.ID = "belgeler";
        folder.Name = "Belgeler";
        folder.BackupType = "folder";
        folder.SourceFolder = Root + "/kaynak";
        folder.DriveSubFolder = "Klasor/Belgeler";
        TJson arr = TJson::array();
        for (const auto& p : {sql, folder}) arr.push_back(BackupPlanToStoredJson(p));
        TEngineTestEnv::WriteFile(Config + "/backupplans.json", std::string(kUtf8Bom) + WriteJsonAscii(arr));

        // The source tree: small files in nested folders and two that take a resumable upload.
        for (int i = 0; i < 24; ++i)
            PutSource(Format("d%d/e%d/f%02d.txt", i % 3, i % 2, i), RandomBytes(1000 + i * 300));
        PutSource("buyuk/a.bin", RandomBytes(6 * 1024 * 1024));
        PutSource("b.bin", RandomBytes(7 * 1024 * 1024));

        // Windows to land in: transfers and folder creation take a little while.
        Google.SetDelayMs("upload.chunk", 120);
        Google.SetDelayMs("upload.multipart", 15);
        Google.SetDelayMs("files.create", 20);
        Google.SetDelayMs("upload.media", 30);

        // Scripts whose command line was killed become children of this process, not of init.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
    }

    std::string RandomBytes(size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(Rng() & 0xFF);
        return s;
    }
    void PutSource(const std::string& rel, const std::string& content) {
        TEngineTestEnv::WriteFile(Root + "/kaynak/" + rel, content);
        Source[rel] = content;
    }

    // "quillmark-cli run <id>" in a process group of its own.
    std::unique_ptr<TStartedProgram> Start(const std::string& planID) {
        return std::make_unique<TStartedProgram>(
            std::vector<std::string>{Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl(), "run", planID},
            std::vector<std::string>{"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg",
                                     "PATH=" + Root + "/stub:/usr/bin:/bin",
                                     "FAKE_SQLCMD_BACKUP_BYTES=" + std::to_string(kBackupBytes)},
            Root + "/.out", Root + "/.err", true);
    }
    // Exit code of a run left alone.
    int RunToEnd(const std::string& planID) { return Start(planID)->Wait(); }
    // Starts a run and kills its whole process group after `delay`; true when it was still running.
    bool RunAndKill(const std::string& planID, std::chrono::milliseconds delay) {
        const auto run = Start(planID);
        if (!run->Started() || run->WaitFor(delay)) return false;
        return run->KillGroup();
    }

    // What every kill must leave: the stores and settings load as they are.
    void ExpectFilesLoad(const std::string& when) {
        SCOPED_TRACE(when);
        for (const auto& e : fs::directory_iterator(Config))
            EXPECT_EQ(e.path().filename().string().find(".corrupt"), std::string::npos) << e.path();
        TBackupPlanArray plans;
        EXPECT_NO_THROW(plans = TBackupPlanStore(Config).LoadPlans());
        EXPECT_EQ(plans.size(), 2u);
        TPlanActivitySnapshotArray activity;
        EXPECT_NO_THROW(activity = TPlanActivityStore(Config).LoadPlanActivities());
        for (const auto& s : activity) EXPECT_FALSE(s.IsRunning) << s.PlanID << " still reads as running";
        // Read as the command line reads it: the data folder beside its executable.
        EXPECT_EQ(TAppConfig(TAppConfigRoots{Install, "", ""}).GetMSSQLBackupConfig().Server, "SQL01");
        TGoogleAuth auth("client", "secret", 0, false, Google.Endpoints());
        EXPECT_NO_THROW(auth.LoadTokens(Config + "/syc.dat"));
        EXPECT_FALSE(auth.TokenData().AccessToken.empty());
    }

    // Every folder below the Drive root: no two children of one folder share a name.
    void ExpectNoDuplicateNames(const std::string& folderID, const std::string& path) {
        std::set<std::string> names;
        for (const auto& f : Google.Children(folderID)) {
            EXPECT_TRUE(names.insert(f.Name).second) << "twice in " << path << ": " << f.Name;
            if (f.IsFolder()) ExpectNoDuplicateNames(f.ID, path + f.Name + "/");
        }
    }

    TFakeGoogle Google;
    std::mt19937_64 Rng{std::random_device{}()};
    TTempDir FTemp{"qm-crash"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
    const std::string Config = Install + "/config";
    std::map<std::string, std::string> Source;
};

TEST_F(CrashRuns, KilledRunsLeaveLoadableFilesAndOneCopyOfEachFileOnDrive) {
    // One run of each plan left alone gives the length of a run, within which the kills land.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RunToEnd("satis"), 0) << TEngineTestEnv::ReadFile(Root + "/.err");
    const auto sqlRun = std::chrono::steady_clock::now() - t0;
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RunToEnd("belgeler"), 0) << TEngineTestEnv::ReadFile(Root + "/.err");
    const auto folderRun = std::chrono::steady_clock::now() - t0;
    ExpectFilesLoad("after the first runs");

    const std::uint64_t seed = Rng();
    Rng.seed(seed);
    int kills = 0, rounds = 0;
    std::map<std::string, int> cutAt;
    for (; kills < kKillsWanted && rounds < kMaxRounds; ++rounds) {
        const bool sql = rounds % 2 == 0;
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(sql ? sqlRun : folderRun);
        const auto delay = std::chrono::milliseconds(Rng() % static_cast<std::uint64_t>(length.count() + 1));
        if (!sql && rounds % 6 == 1) {
            // Now and then a changed and a new source file, so that updates are cut off too.
            PutSource(Format("d%d/e%d/f%02d.txt", rounds % 3, rounds % 2, rounds % 24), RandomBytes(2000));
            PutSource(Format("yeni/r%03d.txt", rounds), RandomBytes(500));
        }
        const std::string planID = sql ? "satis" : "belgeler";
        if (RunAndKill(planID, delay)) {
            ++kills;
            // Where the run was cut off: the stage before the record's "broken off" event.
            TPlanActivitySnapshot s;
            if (TPlanActivityStore(Config).TryGetPlanActivity(planID, s) && s.RecentEvents.size() >= 2 &&
                s.LastMessage == kAbandonedRunMessage)
                ++cutAt[planID + " " + s.RecentEvents[s.RecentEvents.size() - 2].Title];
            else
                ++cutAt[planID + " (before the first stage or after the last)"];
        }
        ExpectFilesLoad("round " + std::to_string(rounds) + " (seed " + std::to_string(seed) + ")");
        if (HasFailure()) break;
    }
    EXPECT_GE(kills, kKillsWanted) << "runs ended before the kill " << rounds - kills << " times";
    std::string where;
    for (const auto& [stage, n] : cutAt) where += "  " + stage + ": " + std::to_string(n) + "\n";
    std::cout << kills << " kills in " << rounds << " runs (seed " << seed << "), cut off at:\n" << where;

    ASSERT_EQ(RunToEnd("satis"), 0) << TEngineTestEnv::ReadFile(Root + "/.err");
    ASSERT_EQ(RunToEnd("belgeler"), 0) << TEngineTestEnv::ReadFile(Root + "/.err");
    ExpectFilesLoad("after the last runs");
    for (const auto& s : TPlanActivityStore(Config).LoadPlanActivities()) EXPECT_EQ(s.CurrentState, "success") << s.PlanID;

    ExpectNoDuplicateNames(TFakeGoogle::kRootID, "/");
    // Folder plan: every source file once, in its folder, with its content's MD5.
    const std::string target = Google.FindPath("Hesap/Klasor/Belgeler");
    ASSERT_NE(target, "");
    for (const auto& [rel, content] : Source) {
        SCOPED_TRACE(rel);
        const std::string id = Google.FindPath(rel, target);
        ASSERT_NE(id, "");
        EXPECT_EQ(Google.GetFile(id).MD5, FakeGoogleMd5Hex(content));
    }
    // SQL Server plan: each backup on Drive at most once (names are unique per folder, checked
    // above) and with the MD5 of the local backup it came from; the last run's backup is there.
    const std::string sqlFolder = Google.FindPath("Hesap/SQL/Gunluk");
    ASSERT_NE(sqlFolder, "");
    for (const auto& f : Google.Children(sqlFolder)) {
        const std::string local = Root + "/sqlout/" + f.Name;
        ASSERT_TRUE(TEngineTestEnv::Exists(local)) << f.Name;
        EXPECT_EQ(f.MD5, FakeGoogleMd5Hex(TEngineTestEnv::ReadFile(local))) << f.Name;
        EXPECT_EQ(f.Size, kBackupBytes) << f.Name;
    }
    const TBackupPlanArray plans = TBackupPlanStore(Config).LoadPlans();
    const TBackupPlan* sql = FindPlanByID(plans, "satis");
    ASSERT_NE(sql, nullptr);
    EXPECT_EQ(sql->LastRun.Status, "Başarılı");
    EXPECT_NE(Google.FindPath(ExtractFileName(sql->LastRun.BackupFile), sqlFolder), "");
}

} // namespace
