// Whole plan runs through BackupPlan: checks, dispatch, the SQL Server sequence, several
// databases in one plan, archives and local clean-up, failures and the exception guard.
// The database scripts are a double speaking the file protocol; Drive is the fake Google on
// loopback reached through the real HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/uStopRequest.h"
#include "drive/uGoogleDrive.h"
#include "support/uDriveEngineTestEnv.h"
#include "support/uPlanRunTestEnv.h"

namespace {

// Runs whole backup plans through the TPlanRunTest harness and checks the outcome of each run.
// Each test first shapes the environment: settings, control files that make one database script
// fail, queued Drive answers or fixture binaries. It then calls Run and checks the verdict, the
// Message and Path that Run fills, the script call log, the fake Drive tree, the stage events and
// the activity snapshot. Table-driven tests reuse one fixture, so some of them clear the call log
// before each case. A backup failure carrying kDiskFull stops the remaining databases of a
// multi-database run, while other failure texts let the loop go on.
const char* const kDiskFull = "Disk alani yetersiz. Yedek klasorunde yer kalmadi.";

// Adds nothing to TPlanRunTest; the tests use its helpers and its fake Google as they are.
class DriverTest : public TPlanRunTest {};

TEST_F(DriverTest, ChecksFailBeforeAnythingRuns) {
    // Each case makes exactly one precondition false: the settings for the plan's type are
    // disabled, or the database field holds only whitespace or separators, which the check counts
    // as empty.
    struct TCase {
        const char* Name;
        bool SqlEnabled;
        bool FirebirdEnabled;
        const char* Type;
        const char* Database;
        const char* Message;
    };
    const TCase cases[] = {
        {"SQL plan, SQL Server settings disabled", false, true, "sql", "Sales", "MSSQL backup ayarlari eksik."},
        {"SQL plan, blank database", true, true, "sql", "  \t ", "Plan icin veritabani adi/yolu girilmemis."},
        {"SQL plan, only separators", true, true, "sql", " ; ;\r\n", "Plan icin veritabani adi/yolu girilmemis."},
        {"Firebird plan, Firebird disabled", true, false, "firebird", "/db/x.fdb",
         "Firebird backup ayarlari etkin degil."},
        {"Firebird plan, no path", true, true, "firebird", " ", "Plan icin veritabani adi/yolu girilmemis."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both enabled flags are set on every iteration, so no case inherits the previous case's
        // settings.
        SqlConfig.Enabled = c.SqlEnabled;
        TFirebirdBackupConfig fb;
        fb.Enabled = c.FirebirdEnabled;
        Env.Config().SetFirebirdBackupConfig(fb);
        TBackupPlan plan = SqlPlan(c.Database);
        // Overriding the type lets the SQL plan helper also produce Firebird plans for these
        // checks.
        plan.BackupType = c.Type;
        EXPECT_FALSE(Run(plan));
        EXPECT_EQ(Message, c.Message);
        // A refused run never produces a file, so Path stays empty.
        EXPECT_EQ(Path, "");
        const auto snapshot = Activity(plan.ID);
        // Even a run refused at the checks leaves an activity record in the error stage carrying
        // the same message.
        EXPECT_EQ(snapshot.CurrentStage, "Hata");
        EXPECT_EQ(snapshot.LastMessage, c.Message);
    }
    // These are checked once after the loop, so they prove that no case reached a script or Drive.
    EXPECT_TRUE(ScriptCalls().empty());
    EXPECT_EQ(Google.TreeText(), "");
}

// A plan the store could not read, or whose archive password it could not decrypt, is refused
// before any script runs; the same plan without RAR encryption runs.
TEST_F(DriverTest, PlanWithUnreadablePartsIsRefusedBeforeAnythingRuns) {
    TBackupPlan unreadable = SqlPlan("Sales");
    // A plan carrying a load error is refused with that error passed through word for word.
    unreadable.LoadError = "Gorev okunamadi: \"DatabaseName\" alaninda tek bir deger bekleniyordu, dizi bulundu.";
    EXPECT_FALSE(Run(unreadable));
    EXPECT_EQ(Message, unreadable.LoadError);

    TBackupPlan password = SqlPlan("Sales");
    password.UseRarEncryption = true;
    // The undecryptable password only matters while RAR encryption is on; turning it off at the
    // end lets the same plan run.
    password.UnreadableRarPassword = "dpapi:AAAA";
    EXPECT_FALSE(Run(password));
    // Matched with find, so the message may carry detail after this text.
    EXPECT_NE(Message.find("RAR sifresi cozulemedi"), std::string::npos) << Message;
    EXPECT_TRUE(ScriptCalls().empty());
    EXPECT_EQ(Google.TreeText(), "");

    password.UseRarEncryption = false;
    EXPECT_TRUE(Run(password)) << Message;
}

TEST_F(DriverTest, FolderPlanWithoutDatabaseNamePassesTheChecks) {
    TEngineTestEnv::WriteFile(Env.Path("src/notes.txt"), "hello");
    TEngineTestEnv::WriteFile(Env.Path("src/sub/data.csv"), "1;2;3");
    // An empty database name passes the checks here because the type is changed to folder.
    TBackupPlan plan = SqlPlan("");
    plan.ID = "plan-folder";
    plan.BackupType = "folder";
    plan.SourceFolder = Env.Path("src");
    // The subfolder becomes a folder under the account folder, and the source tree's subfolders
    // are mirrored below it.
    plan.DriveSubFolder = "Belgeler";

    ASSERT_TRUE(Run(plan)) << Message;
    EXPECT_EQ(Path, Env.Path("src"));
    // Both files count as new because Drive held nothing before this run.
    EXPECT_EQ(Message, "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis.");
    EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/Belgeler/\n" + DriveLine("Hesap/Belgeler/notes.txt", "hello") +
                                     "Hesap/Belgeler/sub/\n" + DriveLine("Hesap/Belgeler/sub/data.csv", "1;2;3"));
    const auto events = Events(plan.ID);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "Klasor Hazirlik: Klasor dosyalari Drive hedefiyle esleniyor.");
    EXPECT_EQ(events.back(), "Upload Tamamlandi: " + Message);
    EXPECT_TRUE(Activity(plan.ID).UploadCompleted);
    // A folder plan never calls a database script.
    EXPECT_TRUE(ScriptCalls().empty());
}

TEST_F(DriverTest, FolderPlanFailureIsRecorded) {
    TBackupPlan plan = SqlPlan("");
    plan.ID = "plan-folder";
    plan.BackupType = "folder";
    // The source folder does not exist, so the run fails before anything is uploaded.
    plan.SourceFolder = Env.Path("missing");
    EXPECT_FALSE(Run(plan));
    EXPECT_EQ(Message, "Kaynak klasor bulunamadi: " + Env.Path("missing"));
    EXPECT_EQ(Activity(plan.ID).CurrentStage, "Hata");
    EXPECT_EQ(Activity(plan.ID).LastMessage, Message);
    // Logged as what it is, not as a database backup's exception.
    EXPECT_NE(LogText().find("[ERROR] Klasor yedegi hatasi | "), std::string::npos) << LogText();
    EXPECT_EQ(LogText().find("DB backup istisnasi"), std::string::npos) << LogText();
}

TEST_F(DriverTest, SingleDatabaseRunsEveryStageAndUploads) {
    // With the defaults of the plan helper, the backup goes to out/ and to the Gunluk folder on
    // Drive, and the local file is kept.
    TBackupPlan plan = SqlPlan("Sales");
    ASSERT_TRUE(Run(plan)) << Message;

    const std::string file = Env.Path("out/Sales_.bak");
    EXPECT_EQ(Path, file);
    EXPECT_EQ(Message, "Yedek alindi ve Drive'a yuklendi: Sales_.bak");
    EXPECT_EQ(Google.TreeText(),
              "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Sales_.bak", BackupContent("Sales")));
    EXPECT_TRUE(TEngineTestEnv::Exists(file)) << "DeleteLocalAfterUpload is off";
    // The TDE status script always runs before the backup script for the same database.
    EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{"tdeStatus Sales", "backup Sales"}));
    // Clean-up runs before the backup is taken. The attempt counter reads 1/1 because this plan
    // allows no retries.
    EXPECT_EQ(Events(plan.ID), (std::vector<std::string>{
                                   "TDE Kontrol: Veritabani sifreleme (TDE) durumu dogrulaniyor.",
                                   "Temizlik: Eski yerel ve Drive yedekleri kontrol ediliyor.",
                                   "SQL Backup: Veritabani yedegi aliniyor.",
                                   "Upload Hazir: Drive yukleme hazirlaniyor.",
                                   "Upload: Drive upload denemesi 1/1 basladi.",
                                   "Upload Tamamlandi: Yedek alindi ve Drive'a yuklendi: Sales_.bak",
                               }));
    EXPECT_EQ(Activity(plan.ID).DatabaseName, "Sales");
}

TEST_F(DriverTest, SecondRunStoresANewRevisionOfTheSameDriveFile) {
    TBackupPlan plan = SqlPlan("Sales");
    ASSERT_TRUE(Run(plan)) << Message;
    // The file id from the first run is kept to prove that the second run updated that file
    // instead of creating a new one.
    const std::string id = Google.FindPath("Hesap/Gunluk/Sales_.bak");
    ASSERT_TRUE(Run(plan)) << Message;
    EXPECT_EQ(Message, "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.bak");
    EXPECT_EQ(Google.FindPath("Hesap/Gunluk/Sales_.bak"), id);
    // Two revisions: the first upload and the second run's new version.
    EXPECT_EQ(Google.Revisions(id).size(), 2u);
}

TEST_F(DriverTest, DatabaseListSplitsIntoSubRuns) {
    struct TCase {
        const char* Name;
        const char* Databases;
        bool MultiRun;
        std::vector<std::string> Calls;
    };
    // Names are split on ';' and on line breaks and then trimmed. A list that leaves a single name
    // after empty entries are dropped runs as a single-database run, with the single-run wording.
    const TCase cases[] = {
        {"two names", "A;B", true, {"tdeStatus A", "backup A", "tdeStatus B", "backup B"}},
        {"names on lines with blanks", " A \r\n B ", true, {"tdeStatus A", "backup A", "tdeStatus B", "backup B"}},
        {"one name and a separator", "A;", false, {"tdeStatus A", "backup A"}},
        {"one name and a line break", "A\n", false, {"tdeStatus A", "backup A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The call log accumulates across runs, so it is removed before each case.
        std::filesystem::remove(Env.Path("sql/calls.txt"));
        TBackupPlan plan = SqlPlan(c.Databases);
        EXPECT_TRUE(Run(plan)) << Message;
        EXPECT_EQ(ScriptCalls(), c.Calls);
        if (c.MultiRun) {
            EXPECT_EQ(Message, "2 veritabani yedeklendi, 0 hata. A: basarili | B: basarili");
            // Path joins the backup files with "; " in the order the databases were listed.
            EXPECT_EQ(Path, Env.Path("out/A_.bak") + "; " + Env.Path("out/B_.bak"));
            const auto events = Events(plan.ID);
            EXPECT_EQ(events.back(), "Upload Tamamlandi: " + Message);
            // Each database announces its sub-run exactly once.
            EXPECT_EQ(std::count(events.begin(), events.end(), "SQL Backup: Coklu DB yedekleniyor: A"), 1);
            EXPECT_EQ(std::count(events.begin(), events.end(), "SQL Backup: Coklu DB yedekleniyor: B"), 1);
        } else {
            EXPECT_EQ(Message.rfind("Yedek alindi ve Drive", 0), 0u) << Message;
        }
    }
}

TEST_F(DriverTest, MultiDatabaseFailuresAndTheDiskSpaceStop) {
    struct TCase {
        const char* Name;
        const char* FailureOfB;
        std::vector<std::string> Calls;
        std::string Message;
    };
    // Same text as the first case's failure, so the expected summary can be built from it.
    const std::string failB = "B icin yedek alinamadi.";
    const TCase cases[] = {
        {"B fails, C still runs",
         "B icin yedek alinamadi.",
         {"tdeStatus A", "backup A", "tdeStatus B", "backup B", "tdeStatus C", "backup C"},
         "2 veritabani yedeklendi, 1 hata. A: basarili | B: hatali - " + failB + " | C: basarili"},
        {"B runs out of disk space, C is never attempted",
         kDiskFull,
         {"tdeStatus A", "backup A", "tdeStatus B", "backup B"},
         std::string("1 veritabani yedeklendi, 1 hata. A: basarili | B: hatali - ") + kDiskFull +
             " | Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(Env.Path("sql/calls.txt"));
        // The control file answers only B's backup script, with success false and the case's
        // message embedded in the JSON.
        Control("B", "backup.json", std::string(R"({"success":false,"message":")") + c.FailureOfB + "\"}");
        TBackupPlan plan = SqlPlan("A;B;C");
        // One failed database makes the whole run false even when others succeeded.
        EXPECT_FALSE(Run(plan));
        EXPECT_EQ(Message, c.Message);
        EXPECT_EQ(ScriptCalls(), c.Calls);
        EXPECT_EQ(Activity(plan.ID).CurrentStage, "Hata");
        EXPECT_EQ(Activity(plan.ID).LastMessage, c.Message);
    }
}

TEST_F(DriverTest, RarArchiveWithAndWithoutLocalDeletion) {
    TEngineTestEnv::InstallFixture("rar", Env.Path("bin/rar"));
    // The true case runs first. Both cases share the out folder and the fake Drive, which is why
    // the second run meets the first run's archive.
    for (bool deleteLocal : {true, false}) {
        SCOPED_TRACE(deleteLocal ? "delete local" : "keep local");
        TBackupPlan plan = SqlPlan("Sales");
        plan.UseRarEncryption = true;
        plan.RarPassword = "gizli";
        plan.DeleteLocalAfterUpload = deleteLocal;
        ASSERT_TRUE(Run(plan)) << Message;
        EXPECT_EQ(Path, Env.Path("out/Sales_.rar"));
        // The second run finds the first one's archive on Drive and adds a revision.
        EXPECT_EQ(Message, deleteLocal ? "Yedek alindi ve Drive'a yuklendi: Sales_.rar"
                                       : "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.rar");
        std::vector<std::string> local = TEngineTestEnv::ListDir(Env.Path("out"));
        std::sort(local.begin(), local.end());
        // With deletion on, both the plain backup and the archive are removed after the upload;
        // with it off, both remain.
        const std::vector<std::string> expectedLocal =
            deleteLocal ? std::vector<std::string>{} : std::vector<std::string>{"Sales_.bak", "Sales_.rar"};
        EXPECT_EQ(local, expectedLocal);
        // The fixture's archive is its header followed by the plain backup bytes, so the Drive
        // content can be predicted exactly.
        const std::string archive = kRarFixtureHeader + BackupContent("Sales");
        EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Sales_.rar", archive));
        const auto events = Events(plan.ID);
        EXPECT_NE(std::find(events.begin(), events.end(),
                            "RAR Sifreleme: Backup dosyasi sifreli RAR arsivine cevriliyor."),
                  events.end());
        if (deleteLocal) {
            // Only a run that deletes its local files ends on the final clean-up stage.
            EXPECT_EQ(events.back(), "Son Temizlik: Yukleme tamamlandi, yerel dosya siliniyor.");
        }
    }
}

TEST_F(DriverTest, ArchiveFailureKeepsThePlainBackup) {
    TEngineTestEnv::InstallFixture("rar", Env.Path("bin/rar"));
    // This file sets the fixture's exit code, and the failure message reports that same code.
    TEngineTestEnv::WriteFile(Env.Path("bin/rar.exit"), "3");
    TBackupPlan plan = SqlPlan("Sales");
    plan.UseRarEncryption = true;
    plan.RarPassword = "gizli";
    plan.DeleteLocalAfterUpload = true;
    // Both clean-up options are on, yet the plain backup survives unchanged and keeps its name.
    plan.CleanupFailedFiles = true;

    EXPECT_FALSE(Run(plan));
    EXPECT_EQ(Message, "RAR arsivi olusturulamadi. Cikis kodu: 3");
    // After an archive failure, Path and ActiveFile point at the plain backup, not at the archive.
    EXPECT_EQ(Path, Env.Path("out/Sales_.bak"));
    std::vector<std::string> local = TEngineTestEnv::ListDir(Env.Path("out"));
    std::sort(local.begin(), local.end());
    // The fixture wrote a partial archive before failing; no file got a failed name.
    EXPECT_EQ(local, (std::vector<std::string>{"Sales_.bak", "Sales_.rar"}));
    EXPECT_EQ(TEngineTestEnv::ReadFile(Env.Path("out/Sales_.bak")), BackupContent("Sales"));
    EXPECT_EQ(Google.TreeText(), "") << "Drive is never asked";
    EXPECT_EQ(Events(plan.ID).back(), "Hata: " + Message);
    EXPECT_EQ(Activity(plan.ID).ActiveFile, Env.Path("out/Sales_.bak"));
}

TEST_F(DriverTest, DailyUploadLimitStopsTheRunWithoutRetries) {
    // Google's answer when the account has uploaded its daily allowance: trying again all night
    // would not help, so the run ends at once with a message that says why.
    Google.QueueAnswers("upload.multipart", {TFakeGoogle::TFaultAnswer{403, "uploadLimitExceeded", "", ""}});
    TBackupPlan plan = SqlPlan("Sales");
    // Two retries would be allowed, yet one request and no waits show the run ended on the first
    // answer.
    plan.UploadRetryCount = 2;
    EXPECT_FALSE(Run(plan));
    EXPECT_EQ(Message, kDriveDailyLimitMessage);
    EXPECT_EQ(Google.RequestCount("upload.multipart"), 1);
    // Waits records the engine's pauses between upload attempts and DriveWaits the Drive client's
    // pauses on transient statuses; both stay empty here.
    EXPECT_TRUE(Waits.empty());
    EXPECT_TRUE(DriveWaits.empty());
    // No later run uploads an older backup: it takes the failed name, where the failed-file
    // clean-up and the report see it.
    EXPECT_FALSE(TEngineTestEnv::Exists(Env.Path("out/Sales_.bak")));
    EXPECT_TRUE(TEngineTestEnv::Exists(Env.Path("out/Sales_.failed.bak")));
    EXPECT_EQ(Events(plan.ID).back(), "Hata: " + Message);
}

TEST_F(DriverTest, TransientErrorsOnTheFolderLookupLeaveOneFolder) {
    // The plan folder exists; looking it up meets a 429 and then a 503.
    const std::string account = Google.SeedFolder("Hesap");
    const std::string daily = Google.SeedFolder("Gunluk", account);
    // The client waits once for each transient status and repeats the lookup, which then finds the
    // seeded folder.
    Google.QueueStatuses("files.list", {429, 503}, 1);
    ASSERT_TRUE(Run(SqlPlan("Sales"))) << Message;
    EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Sales_.bak", BackupContent("Sales")));
    // The seeded folder's id is unchanged, so no duplicate folder was created.
    EXPECT_EQ(Google.FindPath("Hesap/Gunluk"), daily);
    EXPECT_EQ(DriveWaits.size(), 2u);
}

TEST_F(DriverTest, FailedUploadKeepsTheBackupUnderItsFailedName) {
    // 400 is not retried inside the Drive client, so each queued answer is one engine attempt.
    Google.QueueStatuses("upload.multipart", {400, 400});
    TBackupPlan plan = SqlPlan("Sales");
    // One retry allows two attempts; both meet a 400, with a single 5000 ms engine wait between
    // them.
    plan.UploadRetryCount = 1;
    plan.DeleteLocalAfterUpload = true;

    EXPECT_FALSE(Run(plan));
    // Local deletion waits for a successful upload, so the failed backup is renamed instead of
    // deleted.
    EXPECT_EQ(Path, Env.Path("out/Sales_.failed.bak"));
    EXPECT_EQ(TEngineTestEnv::ListDir(Env.Path("out")), std::vector<std::string>{"Sales_.failed.bak"});
    // The message starts with the database name and a separator, followed by the last upload
    // error.
    EXPECT_EQ(Message.rfind("Yedek alindi: Sales | ", 0), 0u) << Message;
    EXPECT_GT(Message.size(), std::string("Yedek alindi: Sales | ").size()) << "the last upload message follows";
    EXPECT_EQ(Waits, std::vector<int>{5000});
    // The folders were created before the upload failed, so the tree holds folders but no file.
    EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/Gunluk/\n");
    EXPECT_EQ(Events(plan.ID).back(), "Hata: " + Message);
    EXPECT_EQ(Activity(plan.ID).ActiveFile, Path);
}

TEST_F(DriverTest, BackupScriptFailureIsTheMessage) {
    Control("Sales", "backup.json", R"({"success":false,"message":"Sales yedegi alinamadi: erisim yok."})");
    TBackupPlan plan = SqlPlan("Sales");
    EXPECT_FALSE(Run(plan));
    EXPECT_EQ(Message, "Sales yedegi alinamadi: erisim yok.");
    // The script failed before producing a file, so Path stays empty.
    EXPECT_EQ(Path, "");
    EXPECT_EQ(Events(plan.ID).back(), "Hata: " + Message);
}

TEST_F(DriverTest, RaisedFailuresEndTheRunThroughTheGuard) {
    {
        SCOPED_TRACE("backup file reported but missing");
        // The script reports success but names a file that does not exist; the run fails through
        // the exception guard instead of a plain failure result.
        Control("Sales", "backup.json", R"({"success":true,"message":"ok","backupFilePath":"/nowhere/Sales.bak"})");
        TBackupPlan plan = SqlPlan("Sales");
        EXPECT_FALSE(Run(plan));
        EXPECT_EQ(Message.rfind("SQL backup olustu ancak uygulama backup dosyasina erisemedi: /nowhere/Sales.bak", 0),
                  0u)
            << Message;
        EXPECT_EQ(Activity(plan.ID).LastMessage, Message);
        EXPECT_EQ(Activity(plan.ID).CurrentStage, "Hata");
        // Removes the control files so that the next block's backup script answers normally.
        std::filesystem::remove_all(Env.Path("sql/control"));
    }
    {
        SCOPED_TRACE("no Google token; retention asks Drive first");
        // With no token cache and a retention period set, the clean-up stage fails on its Drive
        // query, after the TDE check and before any backup.
        std::filesystem::remove(Env.Config().GetGoogleTokenCachePath());
        TBackupPlan plan = SqlPlan("Sales");
        plan.LocalBackupRetentionDays = 7;
        EXPECT_FALSE(Run(plan));
        EXPECT_EQ(Message, "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme yapin.");
        EXPECT_EQ(Events(plan.ID).back(), "Hata: " + Message);
        EXPECT_EQ(ScriptCalls().back(), "tdeStatus Sales") << "the backup was never started";
    }
    const std::string log = LogText();
    // Raised failures are logged under the guard's error entry.
    EXPECT_NE(log.find("[ERROR] DB backup istisnasi"), std::string::npos) << log;
}

TEST_F(DriverTest, LocalFileThatCannotBeDeletedFailsTheRunAlthoughItIsOnDrive) {
    // The lockdir control leaves out/ in a state where the backup cannot be deleted; the
    // permissions call after the run gives the owner full access again.
    Control("Sales", "lockdir", "");
    TBackupPlan plan = SqlPlan("Sales");
    plan.DeleteLocalAfterUpload = true;
    bool ok = true;
    std::string why;
    // Without the root's override the engine meets the folder's permissions, as any user would.
    const bool dropped = RunWithoutFileReadOverride(false, [&] { ok = Run(plan); }, why);
    // Permissions are restored before a possible skip, so the folder can still be removed
    // afterwards.
    std::filesystem::permissions(Env.Path("out"), std::filesystem::perms::owner_all);
    if (!dropped) GTEST_SKIP() << why;

    const std::string file = Env.Path("out/Sales_.bak");
    EXPECT_FALSE(ok);
    // The upload succeeded, yet a local file that cannot be deleted turns the verdict into a
    // failure.
    EXPECT_EQ(Message.rfind("Dosya silinemedi: " + file, 0), 0u) << Message;
    EXPECT_EQ(Path, file);
    EXPECT_TRUE(TEngineTestEnv::Exists(file));
    EXPECT_EQ(Google.TreeText(),
              "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Sales_.bak", BackupContent("Sales")));
    EXPECT_EQ(Events(plan.ID).back(), "Hata: " + Message);
}

TEST_F(DriverTest, ActivityFileThatCannotBeWrittenDoesNotStopTheRun) {
    // A folder in the activity file's place: every stage write fails, as on a full disk. The
    // record follows the run, it never decides it: the backup is taken and uploaded.
    std::filesystem::create_directories(Activities().FilePath() + "/blocked");
    bool ok = false;
    EXPECT_NO_THROW(ok = Run(SqlPlan("Sales")));
    EXPECT_TRUE(ok) << Message;
    EXPECT_EQ(Message, "Yedek alindi ve Drive'a yuklendi: Sales_.bak");
    EXPECT_EQ(Google.TreeText(),
              "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Sales_.bak", BackupContent("Sales")));
    // Each failed activity write is logged with the name of its stage.
    EXPECT_NE(LogText().find("Aktivite kaydi yazilamadi: TDE Kontrol"), std::string::npos);
    EXPECT_NE(LogText().find("Aktivite kaydi yazilamadi: Upload Tamamlandi"), std::string::npos);

    // A failing run still gives its own verdict.
    Control("Stock", "backup.json", R"({"success":false,"message":"Yedek alinamadi: disk dolu"})");
    EXPECT_FALSE(Run(SqlPlan("Stock")));
    EXPECT_EQ(Message, "Yedek alinamadi: disk dolu");
}

TEST_F(DriverTest, RetentionRunsBeforeTheBackup) {
    // An old backup of this plan, an old backup of another plan and a fresh one.
    TEngineTestEnv::WriteFile(Env.Path("out/Sales_old.bak"), "old");
    TEngineTestEnv::WriteFile(Env.Path("out/Other_old.bak"), "old");
    TEngineTestEnv::WriteFile(Env.Path("out/Sales_new.bak"), "new");
    // Ten days is past the five-day retention, while the new file has no age set.
    SetAge(Env.Path("out/Sales_old.bak"), 10);
    SetAge(Env.Path("out/Other_old.bak"), 10);
    TBackupPlan plan = SqlPlan("Sales");
    plan.LocalBackupRetentionDays = 5;
    ASSERT_TRUE(Run(plan)) << Message;
    std::vector<std::string> local = TEngineTestEnv::ListDir(Env.Path("out"));
    std::sort(local.begin(), local.end());
    // Only this plan's old backup is removed. The other plan's old file and the young file stay,
    // and the backup taken after clean-up is present.
    EXPECT_EQ(local, (std::vector<std::string>{"Other_old.bak", "Sales_.bak", "Sales_new.bak"}));
}

TEST(DriverConfigTest, IsConfigured) {
    struct TCase {
        bool Enabled;
        const char* Server;
        const char* User;
        bool Expected;
    };
    // Configured means enabled with a server and a user that are not blank after trimming; padding
    // around real values still counts.
    const TCase cases[] = {
        {true, "SQL01", "sa", true},   {false, "SQL01", "sa", false}, {true, "  ", "sa", false},
        {true, "SQL01", " \t", false}, {true, " SQL01 ", " sa ", true},
    };
    for (const auto& c : cases) {
        TMSSQLBackupConfig config;
        config.Enabled = c.Enabled;
        config.Server = c.Server;
        config.UserName = c.User;
        EXPECT_EQ(TCloudBackupService::IsConfigured(config), c.Expected) << c.Server << "/" << c.User;
    }
}

// The service stops while the first of three databases is being backed up or uploaded: no
// further database is started and the run, unfinished, is not a success.
TEST_F(DriverTest, StopRequestEndsAMultiDatabaseRunUnfinished) {
    // A 3000 ms delay on the upload keeps database A in progress long enough for the stop to
    // arrive.
    Google.SetDelayMs("upload.multipart", 3000);
    std::atomic<bool> done{false};
    // Polls the call log every 5 ms and requests the stop as soon as A's backup script has been
    // called.
    std::thread stopper([&] {
        while (!done) {
            const auto calls = ScriptCalls();
            if (std::find(calls.begin(), calls.end(), "backup A") != calls.end()) {
                RequestStop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    TBackupPlan plan = SqlPlan("A;B;C");
    const bool ok = Run(plan);
    // Lets the poller exit even if it never saw A's backup, so the join cannot hang.
    done = true;
    stopper.join();
    // Cleared after the join so the stop request does not carry over into later tests.
    ClearStopRequest();
    EXPECT_FALSE(ok);
    // B and C never reach a script.
    EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{"tdeStatus A", "backup A"}));
    EXPECT_NE(Message.find(kServiceStoppedMessage), std::string::npos) << Message;
    EXPECT_EQ(Activity(plan.ID).CurrentStage, "Hata");
}

} // namespace
