// The real QuillmarkService process on a copied installation (executables and sql/ side by
// side, config/ beside them) against the fake Google in this process. A schedule minute is
// shortened to two seconds with the service's test option --minute-seconds.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/uDateTime.h"
#include "core/uJson.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "plans/uBackupPlanJson.h"
#include "support/FakeGoogle.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"


namespace fs = std::filesystem;

namespace {

class ServiceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        CopyInstallation(Install, {"QuillmarkService", "quillmark-cli"});
        fs::create_directories(Install + "/config");
        fs::create_directories(Root + "/tmp");
        fs::create_directories(Root + "/src");
        TEngineTestEnv::WriteFile(Install + "/config/config.ini",
                                  "[Google]\nClientID=" + std::string(TFakeGoogle::kTestClientID) +
                                      "\nClientSecret=" + TFakeGoogle::kTestClientSecret +
                                      "\n[MSSQLBackup]\nEnabled=false\n");
        SaveFakeGoogleTokens(Google, Install + "/config/syc.dat");
    }
    void WritePlans(const TBackupPlanArray& plans) {
        TJson arr = TJson::array();
        for (const auto& p : plans) arr.push_back(BackupPlanToStoredJson(p));
        TEngineTestEnv::WriteFile(Install + "/config/backupplans.json", std::string(kUtf8Bom) + WriteJsonAscii(arr));
    }
    TBackupPlan FolderPlan(const std::string& id) const {
        TBackupPlan p;
        p.ID = id;
        p.Name = "Klasor " + id;
        p.BackupType = "folder";
        p.SourceFolder = Root + "/src";
        p.DriveSubFolder = "Dosyalar";
        p.Enabled = p.AutoRun = true;
        p.ScheduleType = "periodic";
        p.IntervalMinutes = 1;
        p.UploadRetryCount = 0;
        return p;
    }

    // Temporary and per-user folders of the test's own, for the service and the command line.
    std::vector<std::string> Overrides() const {
        return {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"};
    }
    void StartService() {
        Service = std::make_unique<TStartedProgram>(
            std::vector<std::string>{Install + "/QuillmarkService", "--google-endpoint", Google.BaseUrl(),
                                     "--minute-seconds", "2"},
            Overrides(), Root + "/service.out", Root + "/service.out");
        ASSERT_TRUE(Service->Started());
    }
    // Exit code of the service, or -1 when it is still there after the limit.
    int WaitForExit(std::chrono::seconds limit) { return Service->WaitFor(limit).value_or(-1); }
    TJson CliJson(const std::vector<std::string>& args) {
        TCliCall call;
        call.Env = Overrides();
        const TCliRun r = RunCli(Install + "/quillmark-cli", args, call);
        TJson j;
        EXPECT_TRUE(TryParseJson(r.Out, j)) << ShowRun(r);
        return j;
    }
    std::string Log() const { return TEngineTestEnv::ReadFile(Install + "/config/log.txt"); }
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    template <typename F>
    static bool WaitUntil(std::chrono::seconds limit, F done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }

    TFakeGoogle Google;
    TTempDir FTemp{"qm-service"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
    std::unique_ptr<TStartedProgram> Service; // killed at the end when still running
};

TEST_F(ServiceE2E, PeriodicPlanRunsAgainAfterItsIntervalAndStopsOnSigterm) {
    TEngineTestEnv::WriteFile(Root + "/src/a.txt", "ilk");
    WritePlans({FolderPlan("klasor")});
    StartService();

    const std::string finished = "Zamanlanmis calisma bitti: Klasor klasor (klasor): Basarili";
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return Count(Log(), finished) >= 2; })) << Log();
    const std::string log = Log();
    EXPECT_GE(Count(log, "Zamanlanmis calisma basladi: Klasor klasor (klasor)"), 2) << log;
    EXPECT_NE(log.find("Plan daha once hic calismamis."), std::string::npos) << log;
    EXPECT_NE(log.find("Calisma araligi doldu."), std::string::npos) << log;
    EXPECT_EQ(Google.TreeText(Google.FindPath("Hesap/Dosyalar")).substr(0, 6), "a.txt ");

    Service->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(std::chrono::seconds(20)), 0);
    EXPECT_NE(Log().find("QuillmarkService durduruldu."), std::string::npos);
}

TEST_F(ServiceE2E, SigtermDuringSlowUploadClosesTheRunAsFailedAndExits) {
    // 24 MiB: three resumable chunks of 8 MiB, each answered after three seconds.
    {
        std::string big(24 << 20, 'x');
        for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
        TEngineTestEnv::WriteFile(Root + "/src/buyuk.bin", big);
    }
    Google.SetDelayMs("upload.chunk", 3000);
    TBackupPlan plan = FolderPlan("yavas");
    plan.IntervalMinutes = 600;
    WritePlans({plan});
    StartService();

    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return Google.RequestCount("upload.init") >= 1; })) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first chunk is on its way
    const auto stopAt = std::chrono::steady_clock::now();
    Service->Signal(SIGTERM);
    const int rc = WaitForExit(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - stopAt;
    ASSERT_EQ(rc, 0) << TEngineTestEnv::ReadFile(Root + "/service.out") << Log();
    // The chunk on its way is finished, no further one is started.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_LT(Google.RequestCount("upload.chunk"), 3);

    TJson activity = CliJson({"activity", "yavas", "--json"});
    EXPECT_EQ(activity.value("CurrentState", ""), "failed") << activity.dump();
    EXPECT_EQ(activity.value("IsRunning", true), false);
    EXPECT_TRUE(StartsWith(activity.value("LastMessage", ""), kServiceStoppedMessage)) << activity.dump();
    TJson stored = CliJson({"plans", "show", "yavas", "--json"});
    EXPECT_EQ(stored.value("LastStatus", ""), "Hatalı");
    EXPECT_TRUE(StartsWith(stored.value("LastMessage", ""), kServiceStoppedMessage)) << stored.dump();
    EXPECT_FALSE(stored.value("LastRunAt", "").empty());
    const std::string log = Log();
    EXPECT_NE(log.find("Zamanlanmis calisma bitti: Klasor yavas (yavas): Hatali: Servis durduruldu"),
              std::string::npos) << log;
    EXPECT_NE(log.find("QuillmarkService durduruldu."), std::string::npos) << log;
}

// The same for new content of a file already on Drive: the update goes in chunks too, and the
// stop ends it at the next chunk boundary instead of waiting for the whole file; Drive keeps
// the old content.
TEST_F(ServiceE2E, SigtermDuringAnUpdateOfAFileOnDriveStopsAtAChunkBoundary) {
    {
        std::string big(24 << 20, 'y');
        for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
        TEngineTestEnv::WriteFile(Root + "/src/buyuk.bin", big);
    }
    const std::string onDrive =
        Google.SeedFile("buyuk.bin", Google.SeedFolder("Dosyalar", Google.SeedFolder("Hesap")), "eski surum");
    Google.SetDelayMs("upload.chunk", 3000);
    TBackupPlan plan = FolderPlan("guncelle");
    plan.IntervalMinutes = 600;
    WritePlans({plan});
    StartService();

    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return Google.RequestCount("upload.update") >= 1; }))
        << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first chunk is on its way
    Service->Signal(SIGTERM);
    ASSERT_EQ(WaitForExit(std::chrono::seconds(30)), 0) << TEngineTestEnv::ReadFile(Root + "/service.out") << Log();
    EXPECT_LT(Google.RequestCount("upload.chunk"), 3);
    EXPECT_EQ(Google.RequestCount("upload.media"), 0) << "never the whole file in one request";
    EXPECT_EQ(Google.FileContent(onDrive), "eski surum");
    TJson stored = CliJson({"plans", "show", "guncelle", "--json"});
    EXPECT_TRUE(StartsWith(stored.value("LastMessage", ""), kServiceStoppedMessage)) << stored.dump();
}

// SIGHUP (systemctl reload) in the middle of an upload: the run goes on to its end, then the
// settings and plans are read again and the service keeps running.
TEST_F(ServiceE2E, SighupDuringAnUploadRereadsSettingsAndPlansWithoutInterruptingTheRun) {
    std::string big(24 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    TEngineTestEnv::WriteFile(Root + "/src/buyuk.bin", big);
    Google.SetDelayMs("upload.chunk", 1500);
    TBackupPlan plan = FolderPlan("hup");
    plan.IntervalMinutes = 600;
    WritePlans({plan});
    StartService();

    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return Google.RequestCount("upload.init") >= 1; })) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the first chunk is on its way
    Service->Signal(SIGHUP);
    const std::string finished = "Zamanlanmis calisma bitti: Klasor hup (hup): Basarili";
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] {
        return Log().find("Ayarlar ve planlar yeniden okundu: 1 plan.") != std::string::npos;
    })) << TEngineTestEnv::ReadFile(Root + "/service.out") << Log();
    EXPECT_FALSE(Service->WaitFor(std::chrono::milliseconds(0)).has_value()) << "the service ended";
    const std::string log = Log();
    const size_t done = log.find(finished), hup = log.find("SIGHUP alindi: ayarlar ve planlar yeniden okunuyor.");
    ASSERT_NE(done, std::string::npos) << log;
    ASSERT_NE(hup, std::string::npos) << log;
    EXPECT_LT(done, hup) << "the run was interrupted: " << log;
    EXPECT_NE(log.find("Ayarlar yeniden okundu: " + Install + "/config/config.ini"), std::string::npos) << log;
    EXPECT_EQ(Google.FileContent(Google.FindPath("Hesap/Dosyalar/buyuk.bin")), big);
    EXPECT_EQ(CliJson({"plans", "show", "hup", "--json"}).value("LastStatus", ""), "Başarılı");

    Service->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(std::chrono::seconds(20)), 0) << Log();
}

// SQL Server through the script double: a backup that would take a minute is ended by the stop.
TEST_F(ServiceE2E, SigtermDuringALongBackupScriptEndsItAndExits) {
    TEngineTestEnv::InstallFixture("engine_db_script.sh", Install + "/sql/BackupDatabase.sh");
    TEngineTestEnv::WriteFile(Install + "/sql/control/Muhasebe/sleep", "60");
    TEngineTestEnv::WriteFile(Install + "/config/config.ini",
                              "[Google]\nClientID=" + std::string(TFakeGoogle::kTestClientID) + "\n"
                              "[MSSQLBackup]\nEnabled=true\nServer=SQL01\nUserName=sa\nPassword=pw\n"
                              "BackupOutputDir=" + Root + "/sqlout\n");
    TBackupPlan plan = FolderPlan("sql");
    plan.BackupType = "sql";
    plan.SourceFolder.clear();
    plan.DatabaseName = "Muhasebe";
    plan.Name = "Muhasebe";
    WritePlans({plan});
    StartService();

    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] {
        return TEngineTestEnv::ReadFile(Install + "/sql/calls.txt").find("backup Muhasebe") != std::string::npos;
    })) << Log();
    const auto stopAt = std::chrono::steady_clock::now();
    Service->Signal(SIGTERM);
    ASSERT_EQ(WaitForExit(std::chrono::seconds(30)), 0) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
    TJson activity = CliJson({"activity", "sql", "--json"});
    EXPECT_EQ(activity.value("CurrentState", ""), "failed") << activity.dump();
    EXPECT_TRUE(StartsWith(activity.value("LastMessage", ""), kServiceStoppedMessage)) << activity.dump();
    EXPECT_EQ(Google.RequestCount("upload.multipart"), 0);
}

} // namespace

// The service's scheduled restore drill over a folder plan whose mirrored file has since become
// a FIFO (another account's doing): the drill never opens it for a blocking read, so it ends
// on its own, and a SIGTERM in the middle of it ends the service within seconds.
class ServiceDrillE2E : public ServiceE2E {
protected:
    // A plan backed up once by the command line, then its file swapped for a FIFO; the service
    // has nothing to run, so its first quiet round drills the plan.
    void PrepareDrill() {
        TEngineTestEnv::WriteFile(Root + "/src/boru.txt", "once normal bir dosya");
        TEngineTestEnv::WriteFile(Root + "/src/duz.txt", "duz");
        TBackupPlan plan = FolderPlan("dogrula");
        plan.AutoRun = false;
        plan.VerifyIntervalDays = 1;
        WritePlans({plan});
        TCliCall call;
        call.Env = Overrides();
        const TCliRun run = RunCli(Install + "/quillmark-cli", {"--google-endpoint", Google.BaseUrl(), "run", "dogrula"}, call);
        ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
        ASSERT_EQ(::unlink((Root + "/src/boru.txt").c_str()), 0);
        ASSERT_EQ(::mkfifo((Root + "/src/boru.txt").c_str(), 0666), 0);
    }
    static constexpr const char* kDrillStarted = "Zamanlanmis geri yukleme dogrulamasi basladi: Klasor dogrula";
    static constexpr const char* kDrillEnded = "Zamanlanmis geri yukleme dogrulamasi bitti: Klasor dogrula (dogrula): ";
};

TEST_F(ServiceDrillE2E, DrillOverAFifoEndsAndTheServiceStops) {
    PrepareDrill();
    StartService();
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return Log().find(kDrillEnded) != std::string::npos; }))
        << Log();
    const std::string log = Log();
    const std::string ended = log.substr(log.find(kDrillEnded));
    EXPECT_TRUE(StartsWith(ended, std::string(kDrillEnded) + "Dogrulandi")) << ended;
    EXPECT_NE(ended.find("yerelde normal dosya degil (ozel dosya): boru.txt"), std::string::npos) << ended;
    Service->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(std::chrono::seconds(5)), 0) << Log();
}

TEST_F(ServiceDrillE2E, SigtermDuringTheDrillEndsTheServiceWithinSeconds) {
    PrepareDrill();
    // Each download answered after a while: the signal comes while the drill is under way.
    Google.SetDelayMs("files.download", 1500);
    StartService();
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return Log().find(kDrillStarted) != std::string::npos; }))
        << Log();
    // Past the first sampled file (the FIFO's name, in name order), while the second downloads.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Service->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(std::chrono::seconds(5)), 0) << Log();
    EXPECT_NE(Log().find("QuillmarkService durduruldu."), std::string::npos) << Log();
}
