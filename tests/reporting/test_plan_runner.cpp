// The plan runner around whole runs: the script double as the database server, the fake Google
// over loopback, the real plan and activity files, a real SMTP server for the report mail.
// Edits made while a run goes on come from hook.sh, which the backup call runs as another
// program would write the plan file in the middle of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "account/uAccountService.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "plans/uBackupPlanJson.h"
#include "plans/uPlanSchedule.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uBackupReportMailer.h"
#include "support/uMailTestServers.h"
#include "support/uPlanRunTestEnv.h"

namespace {

// An account service whose last-execution report fails, by answer or by exception.
class TFailingReportService : public IAccountService {
public:
    explicit TFailingReportService(bool throws) : FThrows(throws) {}
    bool GetActiveProfile(TAccountProfile& profile, std::string&) override {
        profile = TAccountProfile{};
        return true;
    }
    bool ManagesTokens() const override { return false; }
    bool GetAccountTokens(TAccountTokens& tokens, std::string&) override {
        tokens = TAccountTokens{};
        return true;
    }
    bool ReportLastExecution(TDateTime finishedAt, std::string& error) override {
        *FReported = finishedAt;
        if (FThrows) throw Exception("Hesap servisine ulasilamadi");
        error = "baglanti reddedildi";
        return false;
    }
    std::shared_ptr<TDateTime> FReported = std::make_shared<TDateTime>(0);

private:
    bool FThrows;
};

// An account service that does something when the run reports its finish: the moment between
// the closing of the activity record and the merge-save and mail.
class TActionOnReportService : public IAccountService {
public:
    explicit TActionOnReportService(std::function<void()> action) : FAction(std::move(action)) {}
    bool GetActiveProfile(TAccountProfile& profile, std::string&) override {
        profile = TAccountProfile{};
        return true;
    }
    bool ManagesTokens() const override { return false; }
    bool GetAccountTokens(TAccountTokens& tokens, std::string&) override {
        tokens = TAccountTokens{};
        return true;
    }
    bool ReportLastExecution(TDateTime, std::string&) override {
        FAction();
        return true;
    }

private:
    std::function<void()> FAction;
};

class PlanRunner : public TPlanRunTest {
protected:
    void SetUp() override {
        TPlanRunTest::SetUp();
        // The runner reads the SQL Server settings from the configuration, as the windows do.
        Env.Config().SetMSSQLBackupConfig(SqlConfig);
        TEngineTestEnv::InstallFixture("hook_db_script.sh", Env.Path("sql/BackupDatabase.sh"));
        TEngineTestEnv::InstallFixture("engine_db_script.sh", Env.Path("sql/engine_db_script.sh"));
        // The test's own settings file has no mail server; tests that look at the mail set their own.
    }

    std::string PlansPath() const { return Env.Config().GetConfigDir() + "/backupplans.json"; }
    void Save(const TBackupPlanArray& plans) { TBackupPlanStore(Env.Config().GetConfigDir()).SavePlans(plans); }
    TBackupPlanArray Load() { return TBackupPlanStore(Env.Config().GetConfigDir()).LoadPlans(); }
    TBackupPlan Stored(const std::string& id) {
        TBackupPlanArray plans = Load();
        const TBackupPlan* p = FindPlanByID(plans, id);
        return p ? *p : TBackupPlan{};
    }

    // The next backup call first replaces the plan file with these plans, in the plain form an
    // older version leaves behind (the store takes both).
    void EditPlansDuringRun(const TBackupPlanArray& plans) {
        TJson arr = TJson::array();
        for (const auto& p : plans) arr.push_back(BackupPlanToStoredJson(p));
        TEngineTestEnv::WriteFile(Env.Path("edited.json"), std::string(kUtf8Bom) + WriteJsonAscii(arr));
        TEngineTestEnv::WriteFile(Env.Path("sql/hook.sh"),
                                  "cp '" + Env.Path("edited.json") + "' '" + PlansPath() + "'\nrm -f \"$0\"\n");
    }

    static TBackupPlan FolderPlan(const std::string& source) {
        TBackupPlan p;
        p.ID = "plan-folder";
        p.Name = "Belgeler";
        p.BackupType = "folder";
        p.SourceFolder = source;
        p.DriveSubFolder = "Belgeler";
        return p;
    }
};

// Dates are stored to the second; compare them as the file holds them.
std::string Text(TDateTime t) { return DateTimeToText(t); }

TEST_F(PlanRunner, UnknownPlanIdentifierWritesNothing) {
    Save({SqlPlan("Muhasebe")});
    const std::string before = TEngineTestEnv::ReadFile(PlansPath());

    std::string message = "eski";
    EXPECT_FALSE(RunBackupPlanByID(Env.Context, "yok-boyle-plan", message));
    EXPECT_EQ(message, "Plan bulunamadı.");

    EXPECT_EQ(TEngineTestEnv::ReadFile(PlansPath()), before);
    EXPECT_FALSE(TEngineTestEnv::Exists(Activities().FilePath()));
    EXPECT_TRUE(ScriptCalls().empty());
    EXPECT_TRUE(Google.Requests().empty());
}

// The full-backup clock after one run, across the plan kinds and outcomes.
TEST_F(PlanRunner, FullBackupClock) {
    struct TCase {
        const char* Name;
        const char* Type;      // "sql" or "folder"
        bool Differential;
        int LastFullAgeMinutes; // < 0: never
        int Interval;
        bool Fails;
        bool Moves;             // LastFullBackupAt becomes the run's end
        const char* FileMark;   // part of the backup file name
    };
    const TCase cases[] = {
        {"differential off", "sql", false, 10, 43200, false, true, "Muhasebe_"},
        {"differential on, never a full backup", "sql", true, -1, 43200, false, true, "_FULL"},
        {"differential on, full backup 10 minutes old", "sql", true, 10, 43200, false, false, "_DIFF"},
        {"differential on, interval passed", "sql", true, 43201, 43200, false, true, "_FULL"},
        {"failed run", "sql", false, 10, 43200, true, false, ""},
        {"failed run that was due for a full backup", "sql", true, -1, 43200, true, false, ""},
        {"folder plan", "folder", false, 10, 43200, false, false, "/src"},
    };
    TEngineTestEnv::WriteFile(Env.Path("src/notlar.txt"), "notlar");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TBackupPlan plan = std::string(c.Type) == "folder" ? FolderPlan(Env.Path("src")) : SqlPlan("Muhasebe");
        plan.EnableDifferential = c.Differential;
        plan.FullBackupIntervalMinutes = c.Interval;
        const TDateTime lastFull = c.LastFullAgeMinutes < 0 ? 0 : IncMinute(Now(), -c.LastFullAgeMinutes);
        plan.LastRun.FullBackupAt = lastFull;
        Save({plan});
        std::filesystem::remove_all(Env.Path("sql/control"));
        if (c.Fails) Control("Muhasebe", "backup.json", R"({"success":false,"message":"Yedek alinamadi: disk dolu"})");

        const TDateTime before = Now();
        std::string message;
        const bool ok = RunBackupPlanByID(Env.Context, plan.ID, message);
        const TDateTime after = Now();
        ASSERT_EQ(ok, !c.Fails) << message;

        const TBackupPlan stored = Stored(plan.ID);
        EXPECT_EQ(message, stored.LastRun.Message);
        EXPECT_GE(Text(stored.LastRun.At), Text(before));
        EXPECT_LE(Text(stored.LastRun.At), Text(after));
        EXPECT_EQ(Text(stored.LastRun.FullBackupAt), c.Moves ? Text(stored.LastRun.At) : Text(lastFull));
        EXPECT_NE(stored.LastRun.BackupFile.find(c.FileMark), std::string::npos) << stored.LastRun.BackupFile;
        if (c.Fails) {
            EXPECT_EQ(stored.LastRun.Status, "Hatalı");
            EXPECT_NE(message.find("Yedek alinamadi: disk dolu"), std::string::npos) << message;
        } else {
            EXPECT_EQ(stored.LastRun.Status, "Başarılı");
        }
        const TPlanActivitySnapshot activity = Activity(plan.ID);
        EXPECT_FALSE(activity.IsRunning);
        EXPECT_EQ(activity.CurrentState, c.Fails ? "failed" : "success");
        EXPECT_EQ(activity.CurrentStage, c.Fails ? "Hata" : "Tamamlandi");
        EXPECT_EQ(activity.UploadCompleted, !c.Fails);
        EXPECT_EQ(activity.LastMessage, message);
    }
}

// A differential run that outlasts the interval did not make a full backup: the clock follows
// the engine's choice at the start, not the time the run ends.
TEST_F(PlanRunner, DifferentialRunCrossingTheIntervalKeepsTheClock) {
    TBackupPlan plan = SqlPlan("Muhasebe");
    plan.EnableDifferential = true;
    plan.FullBackupIntervalMinutes = 1;
    plan.LastRun.FullBackupAt = IncSecond(Now(), -52);
    Save({plan});
    TEngineTestEnv::WriteFile(Env.Path("sql/hook.sh"), "sleep 10\n");

    std::string message;
    ASSERT_TRUE(RunBackupPlanByID(Env.Context, plan.ID, message)) << message;
    const TBackupPlan stored = Stored(plan.ID);
    ASSERT_NE(stored.LastRun.BackupFile.find("_DIFF"), std::string::npos) << stored.LastRun.BackupFile;
    EXPECT_GE(SecondsBetween(stored.LastRun.At, plan.LastRun.FullBackupAt), 60);
    EXPECT_EQ(Text(stored.LastRun.FullBackupAt), Text(plan.LastRun.FullBackupAt));
}

TEST_F(PlanRunner, WhyDriveRefusedTheUploadReachesTheRunMessageAndTheActivity) {
    TEngineTestEnv::WriteFile(Env.Path("src/notlar.txt"), "notlar");
    struct TCase {
        const char* Trace;
        TBackupPlan Plan;
        std::string Text;
    };
    const TCase cases[] = {
        {"database backup", SqlPlan("Muhasebe"), "Drive yukleme basarisiz. (HTTP 403, storageQuotaExceeded)"},
        {"folder", FolderPlan(Env.Path("src")), "Drive upload basarisiz: notlar.txt (HTTP 403, storageQuotaExceeded)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        Save({c.Plan});
        Google.ClearFaults();
        Google.QueueAnswers("upload.multipart",
                            std::vector<TFakeGoogle::TFaultAnswer>(5, {403, "storageQuotaExceeded", "", ""}));
        std::string message;
        EXPECT_FALSE(RunBackupPlanByID(Env.Context, c.Plan.ID, message));
        EXPECT_NE(message.find(c.Text), std::string::npos) << message;
        EXPECT_EQ(Stored(c.Plan.ID).LastRun.Message, message);
        const TPlanActivitySnapshot activity = Activity(c.Plan.ID);
        EXPECT_EQ(activity.CurrentStage, "Hata");
        EXPECT_EQ(activity.LastMessage, message);
    }
}

TEST_F(PlanRunner, DriveRetryWaitsPassThroughTheContext) {
    // The engine's Drive client waits with the context's sleeper, not a clock of its own.
    Save({SqlPlan("Muhasebe")});
    Google.QueueStatuses("files.list", {503});
    std::string message;
    ASSERT_TRUE(RunBackupPlanByID(Env.Context, "plan-sql", message)) << message;
    ASSERT_EQ(Waits.size(), 1u);
    EXPECT_GE(Waits[0], 500);
    EXPECT_LE(Waits[0], 1000);
}

TEST_F(PlanRunner, PlanEditedDuringTheRunKeepsTheEditsAndGetsTheResults) {
    TBackupPlan plan = SqlPlan("Muhasebe");
    plan.LastRun.Status = "Hatalı";
    plan.LastRun.Message = "onceki calisma";
    Save({plan, FolderPlan(Env.Path("src"))});
    // As the store gives them back (defaults and repairs applied), so whole plans compare.
    plan = Stored("plan-sql");
    const TBackupPlan other = Stored("plan-folder");

    TBackupPlan edited = plan;
    edited.Name = "Muhasebe (yeni ad)";
    edited.Description = "editorde degisti";
    edited.UploadRetryCount = 4;
    edited.ReportEmailAddresses = "muhasebe@example.com";
    EditPlansDuringRun({edited, other});

    TBackupPlan run = plan;
    const TDateTime before = Now();
    ASSERT_TRUE(RunBackupPlan(Env.Context, run)) << run.LastRun.Message;

    TBackupPlan expected = edited;
    const TBackupPlan stored = Stored(plan.ID);
    expected.LastRun.At = stored.LastRun.At;
    expected.LastRun.FullBackupAt = stored.LastRun.FullBackupAt;
    expected.LastRun.Status = "Başarılı";
    expected.LastRun.Message = Activity(plan.ID).LastMessage;
    expected.LastRun.BackupFile = Env.Path("out/") + ExtractFileName(stored.LastRun.BackupFile);
    EXPECT_EQ(stored, expected);
    EXPECT_GE(Text(stored.LastRun.At), Text(before));
    EXPECT_EQ(Text(stored.LastRun.FullBackupAt), Text(stored.LastRun.At));
    EXPECT_TRUE(TEngineTestEnv::Exists(stored.LastRun.BackupFile)) << stored.LastRun.BackupFile;
    // The caller gets the stored plan with the run's results; its times are not yet cut to
    // the file's whole seconds.
    EXPECT_EQ(Text(run.LastRun.At), Text(stored.LastRun.At));
    EXPECT_EQ(Text(run.LastRun.FullBackupAt), Text(stored.LastRun.FullBackupAt));
    run.LastRun.At = stored.LastRun.At;
    run.LastRun.FullBackupAt = stored.LastRun.FullBackupAt;
    EXPECT_EQ(run, stored);
    EXPECT_EQ(Stored(other.ID), other);
}

TEST_F(PlanRunner, PlanDeletedDuringTheRunStaysDeletedAndTheMailGoesOut) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    if (!sink.Available()) GTEST_SKIP() << sink.Problem();
    TSMTPReportConfig smtp;
    smtp.Enabled = true;
    smtp.Host = "127.0.0.1";
    smtp.Port = sink.Port();
    smtp.Security = "none";
    smtp.FromAddress = "rapor@ornek.test";
    smtp.FromName = "Norlune Cloud Backup";
    smtp.SupportAddress = "destek@ornek.test";
    Env.Config().SetReportMailSettings(ReportMailSettingsOf(smtp));

    TBackupPlan plan = SqlPlan("Muhasebe");
    plan.ReportEmailAddresses = "ops@example.com";
    Save({plan, FolderPlan(Env.Path("src"))});
    plan = Stored("plan-sql");
    const TBackupPlan other = Stored("plan-folder");
    EditPlansDuringRun({other});

    TBackupPlan run = plan;
    ASSERT_TRUE(RunBackupPlan(Env.Context, run)) << run.LastRun.Message;

    const TBackupPlanArray stored = Load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], other);
    EXPECT_EQ(run.Name, plan.Name);
    EXPECT_EQ(run.LastRun.Status, "Başarılı");
    EXPECT_NE(run.LastRun.BackupFile, "");

    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u) << LogText();
    EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"ops@example.com"});
    EXPECT_EQ(messages[0].Subject, "[BAŞARILI] Norlune Cloud Backup - Gunluk SQL");
    EXPECT_NE(messages[0].Body.find(HtmlEscape(run.LastRun.Message)), std::string::npos);
}

TEST_F(PlanRunner, FailedLastExecutionReportOnlyWarns) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "report throws" : "report answers false");
        auto service = std::make_unique<TFailingReportService>(throws);
        auto reported = service->FReported;
        Env.Context.SetAccountService(std::move(service));
        const TBackupPlan plan = SqlPlan("Muhasebe");
        Save({plan});

        std::string message;
        EXPECT_TRUE(RunBackupPlanByID(Env.Context, plan.ID, message)) << message;
        const TBackupPlan stored = Stored(plan.ID);
        EXPECT_EQ(stored.LastRun.Status, "Başarılı");
        EXPECT_EQ(Text(*reported), Text(stored.LastRun.At)) << "the run's finish time is reported";
        EXPECT_EQ(Activity(plan.ID).CurrentState, "success");
        const std::string warn = std::string("Son plan gerceklestirme zamani Firebase'e yazilamadi: ") +
                                 (throws ? "Hesap servisine ulasilamadi" : "baglanti reddedildi");
        EXPECT_NE(LogText().find(warn), std::string::npos) << LogText();
    }
}

// The activity file cannot be written (here: a folder stands where the file goes, so every write
// fails as on a full disk). The run is not stopped by it: the backup is taken, its result merged
// into the stored plan and mailed; the record is closed as soon as it can be written again.
TEST_F(PlanRunner, ActivityFileThatCannotBeWrittenDoesNotLoseTheVerdict) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    if (!SendReportMailTo(Env.Config(), sink)) GTEST_SKIP() << sink.Problem();
    for (const bool writableBeforeTheEnd : {true, false}) {
        SCOPED_TRACE(writableBeforeTheEnd ? "writable again before the run ends" : "not writable during the run");
        std::filesystem::remove_all(Activities().FilePath());
        std::filesystem::create_directories(Activities().FilePath());
        // By value: the service stays installed for the run after the loop.
        Env.Context.SetAccountService(std::make_shared<TActionOnReportService>([this, writableBeforeTheEnd] {
            if (writableBeforeTheEnd) std::filesystem::remove_all(Activities().FilePath());
        }));
        TBackupPlan plan = SqlPlan("Muhasebe");
        plan.ReportEmailAddresses = "ops@example.com";
        Save({plan});
        const size_t mailsBefore = sink.Messages().size();

        std::string message;
        EXPECT_TRUE(RunBackupPlanByID(Env.Context, plan.ID, message)) << message;
        const TBackupPlan stored = Stored(plan.ID);
        EXPECT_EQ(stored.LastRun.Status, "Başarılı");
        EXPECT_EQ(stored.LastRun.Message, message);
        EXPECT_NE(Google.FindPath("Hesap/Gunluk/Muhasebe_.bak"), "");
        const auto mails = sink.Messages();
        ASSERT_EQ(mails.size(), mailsBefore + 1);
        EXPECT_EQ(mails.back().Subject, "[BAŞARILI] Norlune Cloud Backup - Gunluk SQL");
        EXPECT_NE(LogText().find("Aktivite kaydi yazilamadi: SQL Backup"), std::string::npos);
        if (writableBeforeTheEnd) {
            const TPlanActivitySnapshot snap = Activity(plan.ID);
            EXPECT_FALSE(snap.IsRunning);
            EXPECT_EQ(snap.CurrentState, "success");
            EXPECT_EQ(snap.LastMessage, message);
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(Activities().FilePath()));
            EXPECT_NE(LogText().find("Plan aktivitesi kapatilamadi: Gunluk SQL"), std::string::npos);
        }
    }
    // The closing that could not be written is written by the next run in this process, before
    // that run opens its own record.
    std::filesystem::remove_all(Activities().FilePath());
    TBackupPlan other = FolderPlan(Env.Path("src"));
    TEngineTestEnv::WriteFile(Env.Path("src/a.txt"), "a");
    Save({SqlPlan("Muhasebe"), other});
    std::string message;
    EXPECT_TRUE(RunBackupPlanByID(Env.Context, other.ID, message)) << message;
    EXPECT_EQ(Activity("plan-sql").CurrentState, "success");
    EXPECT_FALSE(Activity("plan-sql").IsRunning);
}

// The reload before the merge fails (a hand-edited plan file with a typo, a plan file that
// cannot be read): the plan file is left exactly as it is instead of being replaced by an empty
// list, the failure is logged, and the run's result still reaches the caller and the mail.
TEST_F(PlanRunner, ReloadThatFailsSavesNothing) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    const bool mail = SendReportMailTo(Env.Config(), sink);
    const struct {
        const char* Name;
        const char* Hook;  // what another program does to the plan file during the backup
    } cases[] = {
        {"hand-edited JSON with a typo", "printf '[{\"ID\":\"plan-sql\",}' > \"$plans\""},
        {"a plan file that cannot be read", "rm -f \"$plans\"; mkdir \"$plans\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(PlansPath());
        TBackupPlan plan = SqlPlan("Muhasebe");
        plan.ReportEmailAddresses = "ops@example.com";
        Save({plan});
        TEngineTestEnv::WriteFile(Env.Path("sql/hook.sh"),
                                  "plans='" + PlansPath() + "'\n" + c.Hook + "\nrm -f \"$0\"\n");
        const size_t mailsBefore = mail ? sink.Messages().size() : 0;

        TBackupPlan run = plan;
        ASSERT_TRUE(RunBackupPlan(Env.Context, run)) << run.LastRun.Message;
        EXPECT_EQ(run.LastRun.Status, "Başarılı");
        if (std::filesystem::is_directory(PlansPath())) {
            EXPECT_TRUE(TEngineTestEnv::ListDir(PlansPath()).empty());
        } else {
            // The edited text stays whole: where it was, or moved aside under a name of its own;
            // never replaced by a saved (empty) list.
            EXPECT_FALSE(TEngineTestEnv::Exists(PlansPath())) << TEngineTestEnv::ReadFile(PlansPath());
            int kept = 0;
            for (const auto& name : TEngineTestEnv::ListDir(Env.Config().GetConfigDir()))
                if (name.starts_with("backupplans.json.corrupt") &&
                    TEngineTestEnv::ReadFile(Env.Config().GetConfigDir() + "/" + name) ==
                        "[{\"ID\":\"plan-sql\",}")
                    ++kept;
            EXPECT_EQ(kept, 1);
        }
        EXPECT_NE(LogText().find("Plan sonucu gorev dosyasina yazilamadi: Gunluk SQL"), std::string::npos);
        EXPECT_EQ(Activity(plan.ID).CurrentState, "success");
        if (mail) {
            EXPECT_EQ(sink.Messages().size(), mailsBefore + 1);
        }
    }
}

} // namespace

// A folder run that left things out is a success with warnings: the plan's status, the activity
// state (an old reader sees neither "success" nor "failed"), the drill schedule and the mail.
TEST_F(PlanRunner, RunThatSkippedFilesEndsWithWarningsCountedAndNamed) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    if (!sink.Available()) GTEST_SKIP() << sink.Problem();
    TSMTPReportConfig smtp;
    smtp.Enabled = true;
    smtp.Host = "127.0.0.1";
    smtp.Port = sink.Port();
    smtp.Security = "none";
    smtp.FromAddress = "rapor@ornek.test";
    smtp.FromName = "Norlune Cloud Backup";
    Env.Config().SetReportMailSettings(ReportMailSettingsOf(smtp));

    const std::string source = Env.Path("src");
    TEngineTestEnv::WriteFile(PathJoin(source, "belge.txt"), "belge");
    // More than the mail names: it says how many more there are.
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(::mkfifo(PathJoin(source, Format("boru%02d", i)).c_str(), 0600), 0);
    TBackupPlan plan = FolderPlan(source);
    plan.ReportEmailAddresses = "ops@example.com";
    plan.VerifyIntervalDays = 1;
    plan.Enabled = true;
    Save({plan});

    TBackupPlan run = Stored("plan-folder");
    ASSERT_TRUE(RunBackupPlan(Env.Context, run)) << run.LastRun.Message;
    EXPECT_EQ(run.LastRun.Status, "Uyarilarla tamamlandi");
    EXPECT_EQ(Stored("plan-folder").LastRun.Status, "Uyarilarla tamamlandi");
    EXPECT_TRUE(StartsWith(run.LastRun.Message, "1 dosya kontrol edildi: 1 yeni, 0 guncellendi, 0 degismemis. 25 oge "
                                            "atlandi (ozel dosya: 25). Ilk atlananlar: "))
        << run.LastRun.Message;
    const TPlanActivitySnapshot activity = Activity("plan-folder");
    EXPECT_EQ(activity.CurrentState, "warning");
    EXPECT_EQ(activity.CurrentStage, "Uyarilarla Tamamlandi");
    EXPECT_GT(activity.LastSuccessAt, 0);
    std::string reason;
    EXPECT_TRUE(IsRestoreDrillDue(run, IncDay(Now(), 2), reason)) << reason;

    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u) << LogText();
    EXPECT_EQ(messages[0].Subject, "[UYARILARLA TAMAMLANDI] Norlune Cloud Backup - Belgeler");
    const std::string& body = messages[0].Body;
    EXPECT_NE(body.find("25 oge atlandi (ozel dosya: 25)."), std::string::npos) << body;
    EXPECT_NE(body.find("Ilk 20 atlanan:"), std::string::npos) << body;
    EXPECT_NE(body.find("... ve 5 oge daha"), std::string::npos) << body;
    int named = 0;
    for (size_t p = body.find("(ozel dosya)</li>"); p != std::string::npos; p = body.find("(ozel dosya)</li>", p + 1))
        ++named;
    EXPECT_EQ(named, 20);
}

// A database run that fails once its backup file exists (here Drive refuses the token) leaves
// that file under the failed name, where the failed-file clean-up and the report find it.
TEST_F(PlanRunner, BackupLeftByARunThatFailedAfterItTakesTheFailedName) {
    TGoogleAuth auth("client", "secret", 0, false, Google.Endpoints());
    TTokenData token;
    token.AccessToken = "iptal-edilmis";
    token.RefreshToken = "bilinmeyen";
    token.ExpiresAt = IncHour(Now(), -2);
    auth.SetTokenData(token);
    auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    TBackupPlan plan = SqlPlan("Sales");
    Save({plan});
    TBackupPlan run = Stored("plan-sql");
    EXPECT_FALSE(RunBackupPlan(Env.Context, run));
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Env.Path("out")))
        if (e.is_regular_file()) files.push_back(e.path().filename().string());
    ASSERT_EQ(files.size(), 1u) << run.LastRun.Message;
    EXPECT_TRUE(EndsWith(files[0], ".failed.bak")) << files[0] << " | " << run.LastRun.Message;
    EXPECT_TRUE(EndsWith(run.LastRun.BackupFile, ".failed.bak")) << run.LastRun.BackupFile;
}
