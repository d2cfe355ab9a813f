// Uploads of a finished backup against the fake Google over loopback: retries and their waits,
// the capacity stop, new revisions of an existing file, the target folder, snapshot copies of
// files that cannot be opened, failed-file names and the authorization checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "account/uAccountService.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uBackupUploader.h"
#include "engine/uRetention.h"
#include "engine/uSnapshotFallback.h"
#include "plans/uPlanActivityStore.h"
#include "support/DriveTestEnv.h"
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh fake Drive environment D and a plan. The sleeper set in SetUp records
// each wait instead of sleeping, so retry timing is checked through Sleeps without real delays,
// and OnSleep lets a test change the fake server between attempts.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(D.Env.Path("log"));
        Plan.ID = "PLAN-SALES";
        Plan.Name = "Sales";
        Plan.BackupType = "sql";
        Plan.DatabaseName = "Sales";
        // Two retries mean three attempts, logged as 1/3 to 3/3, with waits of 5000 then 10000 ms
        // between them.
        Plan.UploadRetryCount = 2;
        Plan.TempDirectory = D.Env.Path("backups");
        fs::create_directories(Plan.TempDirectory);
        // The snapshot fallback runs this script. Tests read the script's calls from sql/calls.txt
        // and steer it with the control files fail_message, claim_only and report_source in the
        // same folder.
        TEngineTestEnv::InstallFixture("copy_locked_file.sh", D.Env.Path("sql/CopyLockedFile.sh"));
        // The wait is recorded before OnSleep runs, so a hook that queues failures for the next
        // attempt sees the wait already in Sleeps.
        D.Env.Context.SetSleeper([this](int milliseconds) {
            Sleeps.push_back(milliseconds);
            if (OnSleep) OnSleep(milliseconds);
        });
        // The engine is built only after the sleeper is set. Tests that later set an account
        // service or a clock call RebuildEngine again so the engine uses them.
        RebuildEngine();
    }
    // The engine and its uploader again, after a change of the context.
    void RebuildEngine() {
        Engine = MakeEngine();
        // The uploader is made from the current engine, so the two are replaced together.
        Uploader = std::make_unique<TBackupUploader>(*Engine);
    }
    // An engine of the current context (waits recorded in Sleeps), with Turkish byte sizes.
    std::unique_ptr<TCloudBackupService> MakeEngine() {
        auto engine = D.MakeEngine();
        // Size texts in messages then follow the Turkish format that the expected strings are
        // written in.
        engine->SetRegionalSettings(TFormatSettings::Turkish());
        return engine;
    }
    // Closes the logger opened on the test folder in SetUp.
    void TearDown() override { ShutdownLogger(); }

    // Writes the content to TempDirectory/name and returns that path. Writing the same name again
    // overwrites the file, which the revision test uses to change a backup in place.
    std::string Backup(const std::string& name, const std::string& content) {
        const std::string path = PathJoin(Plan.TempDirectory, name);
        TEngineTestEnv::WriteFile(path, content);
        return path;
    }
    // Reads the whole log file on each call, so checks see everything logged so far.
    std::string Log() const { return TEngineTestEnv::ReadFile(D.Env.Path("log/log.txt")); }
    // A case-sensitive substring match, so an expected text may be the start of a longer log line.
    bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }
    // Each recent event of the plan becomes "Title: Details". The result is empty when the plan
    // has no recorded activity.
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        TPlanActivitySnapshot snap;
        if (D.Env.Activities().TryGetPlanActivity(Plan.ID, snap))
            for (const auto& e : snap.RecentEvents) events.push_back(e.Title + ": " + e.Details);
        return events;
    }
    // Requests that reached Drive (the token endpoint is not Drive).
    int DriveRequests() const {
        // Only paths starting with /drive/ or /upload/ count.
        int n = 0;
        for (const auto& r : D.Google.Requests())
            if (StartsWith(r.Path, "/drive/") || StartsWith(r.Path, "/upload/")) ++n;
        return n;
    }
    std::string CopiesDir() const {
        // A per-user folder, keyed by uid under the environment's temp folder. Each snapshot copy
        // goes into its own random subfolder here.
        return D.Env.Tmp() + "/quillmark-" + std::to_string(::getuid()) + "/QuillmarkReadableCopies";
    }

    TDriveEngineTestEnv D;
    TBackupPlan Plan;
    std::unique_ptr<TCloudBackupService> Engine;
    std::unique_ptr<TBackupUploader> Uploader;
    std::vector<int> Sleeps;
    // Optional hook that runs after each recorded wait, with the wait in milliseconds.
    std::function<void(int)> OnSleep;
};

// Two queued 500s fail the multipart upload of attempts 1 and 2. The 10000 ms wait then queues
// quota-read failures, so attempt 3 stops before sending anything, which leaves two multipart
// requests.
TEST_F(UploadTest, FailedAttemptsWaitFiveThenTenSecondsAndEndWithTheLastMessage) {
    const std::string path = Backup("Sales_1.bak", "backup");
    D.Google.QueueStatuses("upload.multipart", {500, 500});
    // Before the third attempt the quota can no longer be read: its message must be the one
    // the caller gets, not an earlier attempt's.
    OnSleep = [&](int milliseconds) {
        // Enough 503s to outlast the quota read's own retries, so the third attempt surely fails
        // at that read.
        if (milliseconds == 10000) D.Google.QueueStatuses("about", FailuresOutlastingRetries(503));
    };
    std::string uploadMessage, resultMessage = "script message";
    // On failure uploadMessage holds the last attempt's text, and resultMessage keeps what the
    // caller put in.
    EXPECT_FALSE(Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage));
    EXPECT_EQ(uploadMessage, "Drive kota bilgisi okunamadi. (HTTP 503, backendError)");
    EXPECT_EQ(resultMessage, "script message");
    EXPECT_EQ(Sleeps, (std::vector<int>{5000, 10000}));
    EXPECT_EQ(D.Google.RequestCount("upload.multipart"), 2);
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            "Upload Hazir: Drive yukleme hazirlaniyor.",
                            "Upload: Drive upload denemesi 1/3 basladi.",
                            "Upload: Drive upload denemesi 2/3 basladi.",
                            "Upload: Drive upload denemesi 3/3 basladi.",
                        }));
    EXPECT_TRUE(Logged("Drive upload denemesi 1/3: " + path));
    EXPECT_TRUE(Logged("Drive upload denemesi basarisiz (1/3): Drive yukleme basarisiz."));
    EXPECT_TRUE(Logged("Drive upload denemesi basarisiz (3/3): Drive kota bilgisi okunamadi."));
    // The no-retry line appears only when an attempt stops the retries, as the capacity test
    // shows; plain failures use every attempt.
    EXPECT_FALSE(Logged("tekrar denenmeyecek"));
    EXPECT_TRUE(FileExists(path)) << "a failed upload leaves the file to the caller";
}

// Worked cases: 0 retries give one attempt and no wait, 1 retry gives two attempts with one 5000
// ms wait, and -1 gives no attempt at all.
TEST_F(UploadTest, AttemptCountFollowsTheRetrySetting) {
    const std::string path = Backup("Sales_1.bak", "backup");
    const struct {
        int Retries;
        int Attempts;
        std::vector<int> Waits;
    } cases[] = {{0, 1, {}}, {1, 2, {5000}}, {-1, 0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Retries);
        // Clearing faults and requests keeps statuses queued for one case from reaching the next.
        // Three 500s are more than any case uses.
        D.Google.ClearFaults();
        D.Google.ClearRequests();
        D.Google.QueueStatuses("upload.multipart", {500, 500, 500});
        Sleeps.clear();
        Plan.UploadRetryCount = c.Retries;
        std::string uploadMessage = "stale", resultMessage;
        EXPECT_FALSE(Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage));
        EXPECT_EQ(D.Google.RequestCount("upload.multipart"), c.Attempts);
        EXPECT_EQ(Sleeps, c.Waits);
        // With no attempt the "stale" message is cleared to empty rather than left as it was.
        EXPECT_EQ(uploadMessage, c.Attempts ? "Drive yukleme basarisiz. (HTTP 500, backendError)" : "");
    }
}

// A connection that drops in the middle of an upload is a transient fault: the attempts of
// UploadRetryCount send the file again.
TEST_F(UploadTest, DroppedConnectionIsTriedAgainWithinTheRetrySetting) {
    // The fake drops the connection after 1000 bytes of a 4096-byte body, so the cut falls inside
    // the upload. With 1 or 2 retries the second attempt succeeds, which is why even two retries
    // give only one 5000 ms wait.
    const struct {
        int Retries;
        bool Uploaded;
        int Attempts;
        std::vector<int> Waits;
    } cases[] = {{1, true, 2, {5000}}, {2, true, 2, {5000}}, {0, false, 1, {}}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Retries);
        // Each case has its own file name, so FindPath cannot find an earlier case's upload.
        const std::string name = "Sales_drop" + std::to_string(++n) + ".bak";
        const std::string path = Backup(name, std::string(4096, 'd'));
        D.Google.ClearFaults();
        D.Google.ClearRequests();
        D.Google.DropConnectionAfter("upload.multipart", 1000);
        Sleeps.clear();
        Plan.UploadRetryCount = c.Retries;
        std::string uploadMessage, resultMessage;
        EXPECT_EQ(Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage), c.Uploaded) << uploadMessage;
        EXPECT_EQ(D.Google.RequestCount("upload.multipart"), c.Attempts);
        EXPECT_EQ(Sleeps, c.Waits);
        // FindPath returns an empty id when nothing exists at that path under the account folder.
        const std::string id = D.Google.FindPath("Hesap/" + name);
        if (c.Uploaded) {
            ASSERT_NE(id, "") << D.Google.TreeText();
            EXPECT_EQ(D.Google.FileContent(id), std::string(4096, 'd'));
        } else {
            // A dropped upload leaves no file at all, not even a partial one.
            EXPECT_EQ(id, "") << "nothing of a dropped upload takes effect";
            EXPECT_NE(uploadMessage.find("Drive yukleme basarisiz"), std::string::npos) << uploadMessage;
        }
    }
}

// Limit 100 B with 95 B used leaves 5 B free. The 10-byte file needs 10 B more, so the quota read
// refuses it before any upload and without a retry wait.
TEST_F(UploadTest, CapacityRefusalEndsTheRetriesAtOnce) {
    const std::string path = Backup("Sales_1.bak", "0123456789");
    D.Google.SetQuota(100, 95);
    std::string uploadMessage, resultMessage;
    EXPECT_FALSE(Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage));
    EXPECT_EQ(uploadMessage, "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 95 B, Limit: 100 B, "
                             "Gerekli ek alan: 10 B.");
    EXPECT_TRUE(Sleeps.empty());
    // One quota read and no multipart request: the capacity refusal is not sent again.
    EXPECT_EQ(D.Google.RequestCount("about"), 1);
    EXPECT_EQ(D.Google.RequestCount("upload.multipart"), 0);
    EXPECT_TRUE(Logged("Drive upload tekrar denenmeyecek; disk alani yetersiz."));
}

// The seeded file already stores 100 bytes, so the new 150-byte content needs only 50 B more.
TEST_F(UploadTest, ExistingFileGetsANewRevisionAndOnlyItsGrowthIsChecked) {
    const std::string account = D.Google.SeedFolder("Hesap");
    const std::string fileID = D.Google.SeedFile("Sales_1.bak", account, std::string(100, 'o'));
    // 100 bytes stored, limit 150: the 50 bytes of growth fit, the whole 150 bytes would not.
    D.Google.SetQuota(150);
    const std::string path = Backup("Sales_1.bak", std::string(150, 'n'));

    std::string uploadMessage, resultMessage;
    ASSERT_TRUE(Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage)) << uploadMessage;
    EXPECT_EQ(uploadMessage, "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_1.bak");
    EXPECT_EQ(resultMessage, uploadMessage);
    EXPECT_EQ(D.Google.FileContent(fileID), std::string(150, 'n'));
    // Two revisions and one child show the existing file was updated, not a second file created
    // beside it.
    EXPECT_EQ(D.Google.Revisions(fileID).size(), 2u);
    EXPECT_EQ(D.Google.Children(account).size(), 1u);
    // A new revision goes through a different request than the multipart create used for new
    // files.
    EXPECT_EQ(D.Google.RequestCount("upload.multipart"), 0);
    TPlanActivitySnapshot snap;
    ASSERT_TRUE(D.Env.Activities().TryGetPlanActivity(Plan.ID, snap));
    EXPECT_EQ(snap.CurrentStage, "Upload Tamamlandi");
    EXPECT_EQ(snap.LastMessage, uploadMessage);
    EXPECT_TRUE(snap.UploadCompleted);

    // A smaller file adds nothing: the capacity is not even asked.
    D.Google.ClearRequests();
    // The same path is rewritten with 5 bytes, fewer than the 150 stored. With no growth, the
    // quota read is skipped, as the count of about requests shows.
    Backup("Sales_1.bak", "short");
    ASSERT_TRUE(Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage)) << uploadMessage;
    EXPECT_EQ(D.Google.RequestCount("about"), 0);
    EXPECT_EQ(D.Google.FileContent(fileID), "short");
    EXPECT_EQ(D.Google.Revisions(fileID).size(), 3u);
}

// Empty and blank subfolders both upload straight into the account folder. Backslashes in the
// subfolder become nested Drive folders.
TEST_F(UploadTest, TargetFolderFollowsThePlanSubfolder) {
    const struct {
        const char* SubFolder;
        const char* FileName;
        const char* DrivePath;
    } cases[] = {
        {"", "Sales_1.bak", "Hesap/Sales_1.bak"},
        {"  ", "Sales_2.bak", "Hesap/Sales_2.bak"},
        {"Gunluk\\2024", "Sales_3.bak", "Hesap/Gunluk/2024/Sales_3.bak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.SubFolder);
        Plan.DriveSubFolder = c.SubFolder;
        const std::string path = Backup(c.FileName, "backup");
        // Each case uses its own engine, so folders found by an earlier case are not reused.
        auto engine = D.MakeEngine();
        std::string uploadMessage, resultMessage;
        ASSERT_TRUE(TBackupUploader(*engine).UploadWithRetries(Plan, path, uploadMessage, resultMessage)) << uploadMessage;
        EXPECT_EQ(uploadMessage, std::string("Yedek alindi ve Drive'a yuklendi: ") + c.FileName);
        EXPECT_NE(D.Google.FindPath(c.DrivePath), "");
    }
}

// When the subfolder cannot be made, the attempt fails instead of putting the file in the account
// folder. The failure counts as an ordinary attempt, so all three run.
TEST_F(UploadTest, SubfolderThatCannotBeCreatedFailsTheUploadAndNeverUsesTheTop) {
    D.Google.SeedFolder("Hesap");
    Plan.DriveSubFolder = "Gunluk";
    const std::string path = Backup("Sales_1.bak", "backup");
    struct TCase {
        const char* Trace;
        std::vector<int> Creations;  // answers to the folder creations of the three attempts
        std::string Message;
    };
    // The second case queues enough 503s to outlast the inner folder-creation retries in each of
    // three attempts. Its message then joins the outer and inner texts with " | ".
    const TCase cases[] = {
        {"refused", {403, 403, 403}, "Drive alt klasoru olusturulamadi: Gunluk (HTTP 403, backendError)"},
        {"keeps failing", std::vector<int>(3 * FailuresOutlastingRetries(503).size(), 503),
         "Drive alt klasoru olusturulamadi: Gunluk | Drive klasoru olusturulamadi: Gunluk (HTTP 503, backendError)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        D.Google.ClearFaults();
        D.Google.ClearRequests();
        Sleeps.clear();
        D.Google.QueueStatuses("files.create", c.Creations);
        auto engine = MakeEngine();
        std::string uploadMessage, resultMessage;
        EXPECT_FALSE(TBackupUploader(*engine).UploadWithRetries(Plan, path, uploadMessage, resultMessage));
        EXPECT_EQ(uploadMessage, c.Message);
        // Each attempt failed on its own and was tried again; nothing reached Drive's top.
        EXPECT_EQ(Sleeps, (std::vector<int>{5000, 10000}));
        // Only the seeded account folder exists: no subfolder and no file at its top.
        EXPECT_EQ(D.Google.TreeText(), "Hesap/\n");
        EXPECT_EQ(D.Google.RequestCount("upload.multipart"), 0);
    }
}

// A file that cannot be opened. Tests run as root, whom permission bits do not stop, so the
// upload runs on a thread that has given up the root's read override (see
// RunWithoutFileReadOverride): open() then really fails with EACCES, as for a file another
// program holds. The copy script is a child process and gets the rights back, as a volume
// snapshot reads below a lock.
TEST_F(UploadTest, FileThatCannotBeOpenedIsUploadedFromASnapshotCopy) {
    // With mode 0 the upload's own open fails inside the override-free thread. The test is skipped
    // with the reason in why when such a thread cannot be made.
    const std::string path = Backup("Sales_1.bak", "locked content");
    ::chmod(path.c_str(), 0);
    bool ok = false;
    std::string uploadMessage, resultMessage, why;
    const auto upload = [&] { ok = Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage); };
    if (!RunWithoutFileReadOverride(false, upload, why)) GTEST_SKIP() << why;
    ASSERT_TRUE(ok) << uploadMessage;
    EXPECT_EQ(uploadMessage, "Yedek alindi ve Drive'a yuklendi: Sales_1.bak");
    EXPECT_EQ(D.Google.FileContent(D.Google.FindPath("Hesap/Sales_1.bak")), "locked content");
    // This log line belongs to the engine's open check, before the Drive client touches the file.
    EXPECT_TRUE(Logged("Upload icin snapshot kopyasi kullaniliyor: " + path));

    // The script writes one line per call: the verb, the source, the copy path and a fourth field.
    const auto calls = TEngineTestEnv::ReadLines(D.Env.Path("sql/calls.txt"));
    ASSERT_EQ(calls.size(), 1u);
    const auto fields = SplitString(calls[0], '|');
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "copy");
    EXPECT_EQ(fields[1], path);
    EXPECT_EQ(ExtractFileName(fields[2]), "Sales_1.bak");
    // The copy sits in a random subfolder of the copies folder, so two levels up from the copy is
    // CopiesDir.
    EXPECT_EQ(ExtractFileDir(ExtractFileDir(fields[2])), CopiesDir());
    EXPECT_EQ(fields[3], "{}");
    // The copy and its random folder are gone; the copies folder itself stays.
    EXPECT_FALSE(fs::exists(ExtractFileDir(fields[2])));
    EXPECT_TRUE(fs::is_directory(CopiesDir()));
    EXPECT_TRUE(TEngineTestEnv::ListDir(CopiesDir()).empty());
    EXPECT_TRUE(FileExists(path)) << "the source is left alone";
}

// The account service is asked for the account folder after the engine's own open check and
// before the Drive client reads the file: the moment another program takes the file here.
// Armed once the engine is made (its construction asks for the OAuth client).
class TFileTakingAccountService : public TBuiltinAccountService {
public:
    explicit TFileTakingAccountService(std::string path) : FPath(std::move(path)) {}
    bool GetActiveProfile(TAccountProfile& profile, std::string& error) override {
        if (Armed) ::chmod(FPath.c_str(), 0);
        return TBuiltinAccountService::GetActiveProfile(profile, error);
    }
    bool Armed = false;

private:
    std::string FPath;
};

TEST_F(UploadTest, FileTakenJustBeforeTheDriveReadIsUploadedFromASnapshotCopy) {
    const std::string path = Backup("Sales_1.bak", "taken content");
    const auto taker = std::make_shared<TFileTakingAccountService>(path);
    // The engine is rebuilt so it uses the taking service, and the service is armed only
    // afterwards.
    D.Env.Context.SetAccountService(taker);
    RebuildEngine();
    taker->Armed = true;
    bool ok = false;
    std::string uploadMessage, resultMessage, why;
    const bool ran = RunWithoutFileReadOverride(
        false, [&] { ok = Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage); }, why);
    if (!ran) GTEST_SKIP() << why;
    ASSERT_TRUE(ok) << uploadMessage;
    EXPECT_EQ(D.Google.FileContent(D.Google.FindPath("Hesap/Sales_1.bak")), "taken content");
    EXPECT_TRUE(Logged("Drive upload icin snapshot kopyasi kullaniliyor: " + path));
    // Logged is case-sensitive, so the capitalised open-check line does not match the "Drive
    // upload" line above.
    EXPECT_FALSE(Logged("Upload icin snapshot kopyasi kullaniliyor: " + path)) << "the open check saw a readable file";
    EXPECT_EQ(TEngineTestEnv::ReadLines(D.Env.Path("sql/calls.txt")).size(), 1u);
    EXPECT_TRUE(TEngineTestEnv::ListDir(CopiesDir()).empty());
}

TEST_F(UploadTest, FileTakenInTheMiddleOfAResumableUploadGoesOnFromASnapshotCopy) {
    // 20 MiB go up in three chunks; after the first, the file can no longer be opened. That is
    // this machine's problem, not the network's: the chunk is not sent again and again, the
    // attempt's snapshot fallback takes over at once.
    std::string content(20 * 1048576, '\0');
    // A byte pattern that changes every 64 KiB: byte 0 is 0, byte 1 is 7, and byte 65536 is 1. A
    // chunk stored at the wrong offset would change the content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    const std::string path = Backup("Sales_1.bak", content);
    bool taken = false;
    // The first progress report takes the file once. taken records whether the chmod worked, so
    // the test can tell the fallback was really needed.
    Engine->SetOnUploadProgress([&](std::int64_t, std::int64_t) {
        if (!taken) taken = ::chmod(path.c_str(), 0) == 0;
    });
    bool ok = false;
    std::string uploadMessage, resultMessage, why;
    const bool ran = RunWithoutFileReadOverride(
        false, [&] { ok = Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage); }, why);
    if (!ran) GTEST_SKIP() << why;
    ASSERT_TRUE(taken);
    ASSERT_TRUE(ok) << uploadMessage;
    EXPECT_EQ(uploadMessage, "Yedek alindi ve Drive'a yuklendi: Sales_1.bak");
    EXPECT_TRUE(Sleeps.empty()) << "one attempt";
    // With no Drive waits and no upload.query, the session was not resumed. A second upload.init
    // started over from the copy.
    EXPECT_TRUE(D.DriveWaits.empty()) << "the chunk was not sent again";
    EXPECT_EQ(D.Google.RequestCount("upload.query"), 0);
    EXPECT_EQ(D.Google.RequestCount("upload.init"), 2);  // the second session reads the copy
    EXPECT_TRUE(Logged("Drive upload icin snapshot kopyasi kullaniliyor: " + path));
    EXPECT_EQ(D.Google.FileContent(D.Google.FindPath("Hesap/Sales_1.bak")), content);
    // The target folder holds only the finished file; the abandoned session left nothing behind.
    EXPECT_EQ(D.Google.Children(D.DriveFolder("")).size(), 1u) << "no partial file beside it";
    EXPECT_TRUE(TEngineTestEnv::ListDir(CopiesDir()).empty());
}

// When the script also refuses, the original EACCES open error is raised to the caller instead of
// being turned into a failed attempt.
TEST_F(UploadTest, WhenTheSnapshotFailsTooTheOpenErrorIsRaised) {
    const std::string path = Backup("Sales_1.bak", "locked content");
    ::chmod(path.c_str(), 0);
    // A non-empty fail_message makes the script refuse with that text.
    TEngineTestEnv::WriteFile(D.Env.Path("sql/fail_message"), "Golge kopya alinamadi.");
    std::string uploadMessage, resultMessage, why, raised;
    if (!RunWithoutFileReadOverride(false, [&] {
            try {
                Uploader->UploadWithRetries(Plan, path, uploadMessage, resultMessage);
            } catch (const EFOpenError& e) {
                raised = e.what();
            }
        }, why))
        GTEST_SKIP() << why;
    // The raised text is the open error's: path plus the system text for EACCES.
    EXPECT_EQ(raised, "Dosya acilamadi: " + path + " (" + std::strerror(EACCES) + ")");
    EXPECT_TRUE(Sleeps.empty()) << "a raised error is not retried";
    EXPECT_EQ(D.Google.RequestCount("upload.multipart"), 0);
    EXPECT_TRUE(TEngineTestEnv::ListDir(CopiesDir()).empty());
}

// A successful copy lands in an 11-character alphanumeric folder. DeleteReadableCopy removes that
// folder but keeps the copies folder.
TEST_F(UploadTest, ReadableCopyOutcomes) {
    const std::string source = Backup("Sales_1.bak", "content");
    {
        std::string copy, error;
        ASSERT_TRUE(TSnapshotFallback::CreateReadableCopy(*Engine, source, copy, error)) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(TEngineTestEnv::ReadFile(copy), "content");
        const std::string folder = ExtractFileName(ExtractFileDir(copy));
        EXPECT_EQ(folder.size(), 11u);
        for (char c : folder) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << folder;
        TSnapshotFallback::DeleteReadableCopy(copy);
        EXPECT_FALSE(fs::exists(ExtractFileDir(copy)));
        EXPECT_TRUE(fs::is_directory(CopiesDir()));
    }
    struct TCase {
        const char* Trace;
        std::string ControlFile, ControlText, Source, Error;
        bool Prefix = false;
    };
    // For claim_only the random folder part is unknown, so only the prefix up to CopiesDir and the
    // slash is compared.
    const TCase cases[] = {
        {"missing source", "", "", source + ".yok", "Kaynak dosya bulunamadi: " + source + ".yok"},
        {"script refuses", "fail_message", "Kopya reddedildi.", source, "Kopya reddedildi."},
        // The script host's own text for a refusal without words.
        {"script refuses silently", "fail_message", "", source, "Backup script basarisiz oldu."},
        {"copy claimed but absent", "claim_only", "", source,
         "Snapshot kopyasi olustu bildirildi ancak dosya bulunamadi: " + CopiesDir() + "/", true},
        // Taken as the copy, the source would be deleted as a temporary file after the upload.
        {"source named as the copy", "report_source", "", source,
         "Snapshot kopyasi kaynak dosyanin kendisi olamaz: " + source},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        // All control files are removed first, so no case inherits another case's script
        // behaviour.
        for (const char* control : {"fail_message", "claim_only", "report_source"})
            DeleteFileIfExists(D.Env.Path(std::string("sql/") + control));
        if (!c.ControlFile.empty()) TEngineTestEnv::WriteFile(D.Env.Path("sql/" + c.ControlFile), c.ControlText);
        // A failed copy resets the out path from "stale" to empty, so a caller never uses a
        // leftover path.
        std::string copy = "stale", error;
        EXPECT_FALSE(TSnapshotFallback::CreateReadableCopy(*Engine, c.Source, copy, error));
        EXPECT_EQ(copy, "");
        if (c.Prefix)
            EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
        else
            EXPECT_EQ(error, c.Error);
        EXPECT_TRUE(TEngineTestEnv::ListDir(CopiesDir()).empty());
        EXPECT_EQ(TEngineTestEnv::ReadFile(source), "content");
    }
    // With the script gone, the copy fails before anything runs and names the missing script path.
    fs::remove(D.Env.Path("sql/CopyLockedFile.sh"));
    std::string copy, error;
    EXPECT_FALSE(TSnapshotFallback::CreateReadableCopy(*Engine, source, copy, error));
    EXPECT_EQ(error, "Kilitli dosya kopyalama script dosyasi bulunamadi: " + D.Env.Path("sql/CopyLockedFile.sh"));
}

// Errors count as lock errors by errno (EACCES, EBUSY, EAGAIN, but not ENOENT or EIO) or by text
// for exceptions without one.
TEST_F(UploadTest, ErrorKinds) {
    EXPECT_TRUE(TSnapshotFallback::IsFileLockError(EFOpenError("Dosya acilamadi: x", EACCES)));
    EXPECT_TRUE(TSnapshotFallback::IsFileLockError(EFOpenError("Dosya acilamadi: x", EBUSY)));
    EXPECT_TRUE(TSnapshotFallback::IsFileLockError(EReadError("Dosya okunamadi: x", EAGAIN)));
    EXPECT_FALSE(TSnapshotFallback::IsFileLockError(EFOpenError("Dosya acilamadi: x", ENOENT)));
    EXPECT_FALSE(TSnapshotFallback::IsFileLockError(EReadError("Dosya okunamadi: x", EIO)));
    EXPECT_TRUE(TSnapshotFallback::IsFileLockError(
        Exception("The process cannot access the file because it is being used by another process.")));
    EXPECT_TRUE(TSnapshotFallback::IsFileLockError(EInOutError("Dosya acilamadi: x (Permission denied)")));
    EXPECT_FALSE(TSnapshotFallback::IsFileLockError(Exception("Drive yukleme basarisiz.")));

    // Disk-space texts match despite leading blanks, upper case or a suffixed word form. A failed
    // quota read does not match, so that failure is retried, as in the first test.
    EXPECT_TRUE(TBackupUploader::IsDiskSpaceError(
        "  Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 9,00 GB, Limit: 10,00 GB."));
    EXPECT_TRUE(TBackupUploader::IsDiskSpaceError("Sunucu: KOTA YETERSIZ"));
    EXPECT_TRUE(TBackupUploader::IsDiskSpaceError("hesap kotasi asiliyor"));
    EXPECT_FALSE(TBackupUploader::IsDiskSpaceError("Drive kota bilgisi okunamadi."));
    EXPECT_FALSE(TBackupUploader::IsDiskSpaceError(""));
}

// ".failed" goes before the extension. .bak, .rar and .fbk stay, lower-cased; any other or missing
// extension becomes .bak, and a dot in a folder name is not an extension.
TEST_F(UploadTest, FailedFileNames) {
    const struct {
        const char* Path;
        const char* Failed;
    } cases[] = {
        {"/b/Sales_20240101.bak", "/b/Sales_20240101.failed.bak"},
        {"/b/Sales.rar", "/b/Sales.failed.rar"},
        {"/b/Shop.FBK", "/b/Shop.failed.fbk"},
        {"/b/Sales.RAR", "/b/Sales.failed.rar"},
        {"/b/Sales.zip", "/b/Sales.failed.bak"},
        {"/b.v2/Sales", "/b.v2/Sales.failed.bak"},
    };
    for (const auto& c : cases) EXPECT_EQ(TBackupUploader::GetFailedFileName(c.Path), c.Failed) << c.Path;
}

// The rename replaces an older failed file of the same name and updates path to the new name.
TEST_F(UploadTest, FailedUploadIsRenamedOverAnOlderFailedFile) {
    const std::string bak = Backup("Sales.bak", "new");
    const std::string older = Backup("Sales.failed.bak", "old");
    std::string path = bak;
    Uploader->HandleFailedUpload(Plan, path);
    EXPECT_EQ(path, older);
    EXPECT_FALSE(FileExists(bak));
    EXPECT_EQ(TEngineTestEnv::ReadFile(older), "new");

    // Renaming the archive leaves the unrelated plain backup of the same base name alone.
    const std::string plain = Backup("Sales.bak", "plain");
    std::string archive = Backup("Sales.rar", "archive");
    Uploader->HandleFailedUpload(Plan, archive);
    EXPECT_EQ(archive, PathJoin(Plan.TempDirectory, "Sales.failed.rar"));
    EXPECT_EQ(TEngineTestEnv::ReadFile(archive), "archive");
    EXPECT_EQ(TEngineTestEnv::ReadFile(plain), "plain");
}

TEST_F(UploadTest, RenameThatFailsIsLoggedAndKeepsTheName) {
    std::string path = Backup("Sales.bak", "data");
    // A folder holding a file now sits at the failed name, so the rename cannot succeed.
    TEngineTestEnv::WriteFile(PathJoin(Plan.TempDirectory, "Sales.failed.bak/inside"), "x");
    Uploader->HandleFailedUpload(Plan, path);
    // On a failed rename the path keeps its old name, the data stays, and the error is only
    // logged.
    EXPECT_EQ(path, PathJoin(Plan.TempDirectory, "Sales.bak"));
    EXPECT_EQ(TEngineTestEnv::ReadFile(path), "data");
    EXPECT_TRUE(Logged("Basarisiz backup dosyasi yeniden adlandirma hatasi"));
}

// With zero retention hours and the clock a minute ahead, every failed file counts as expired. The
// cleanup still keeps the file this call has just renamed.
TEST_F(UploadTest, JustFailedFileIsSparedByTheFailedFileCleanup) {
    Plan.CleanupFailedFiles = true;
    Plan.FailedFileRetentionHours = 0;
    D.Env.Context.SetClock([] { return IncMinute(Now(), 1); });
    RebuildEngine();
    const std::string other = Backup("Other.failed.rar", "older failure of another plan");
    std::string path = Backup("Sales.bak", "data");
    Uploader->HandleFailedUpload(Plan, path);
    EXPECT_EQ(TEngineTestEnv::ReadFile(path), "data");
    EXPECT_FALSE(FileExists(other));
}

// Deleting stages "final cleanup" with the file as active file before removing it.
TEST_F(UploadTest, UploadedFileIsDeletedWithItsStage) {
    const std::string path = Backup("Sales_1.bak", "data");
    Uploader->DeleteUploadedFile(Plan, path);
    EXPECT_FALSE(FileExists(path));
    TPlanActivitySnapshot snap;
    ASSERT_TRUE(D.Env.Activities().TryGetPlanActivity(Plan.ID, snap));
    EXPECT_EQ(snap.CurrentStage, "Son Temizlik");
    EXPECT_EQ(snap.LastMessage, "Yukleme tamamlandi, yerel dosya siliniyor.");
    EXPECT_TRUE(snap.UploadCompleted);
    EXPECT_EQ(snap.ActiveFile, path);

    // For a missing file nothing is staged, so the earlier active file remains.
    const std::string missing = PathJoin(Plan.TempDirectory, "Sales_2.bak");
    Uploader->DeleteUploadedFile(Plan, missing);
    ASSERT_TRUE(D.Env.Activities().TryGetPlanActivity(Plan.ID, snap));
    EXPECT_EQ(snap.ActiveFile, path) << "nothing is staged for a file that is not there";
}

// Without a usable token no Drive request may leave, whichever operation asks.
TEST_F(UploadTest, MissingOrUnrefreshableTokenStopsBeforeAnyDriveRequest) {
    const std::string path = Backup("Sales_1.bak", "data");
    Plan.LocalBackupRetentionDays = 7;
    const struct {
        const char* Trace;
        std::string Access, Refresh;
        int ExpiresInDays;
        const char* Message;
        TDriveFailureKind Kind;
    } tokens[] = {
        {"no access token", "", "", 1,
         "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme yapin.",
         TDriveFailureKind::Other},
        // Google answers invalid_grant: a typed failure with the one text every window shows.
        {"refresh refused", "expired-token", "unknown-refresh-token", -1, kGoogleAuthInvalidMessage,
         TDriveFailureKind::AuthInvalid},
    };
    for (const auto& t : tokens) {
        SCOPED_TRACE(t.Trace);
        TGoogleAuth auth("client", "secret", 8080, false, D.Google.Endpoints());
        TTokenData data;
        data.AccessToken = t.Access;
        data.RefreshToken = t.Refresh;
        // The first case's token is still valid, so only the missing access token stops it. The
        // second case's token expired a day ago, which forces the refused refresh.
        data.ExpiresAt = IncDay(Now(), t.ExpiresInDays);
        auth.SetTokenData(data);
        auth.SaveTokens(D.Env.Config().GetGoogleTokenCachePath());
        auto engine = D.MakeEngine();
        D.Google.ClearRequests();
        // Both the upload and the Drive retention cleanup must throw the same typed error.
        const std::function<void()> operations[] = {
            [&] {
                std::string uploadMessage, resultMessage;
                TBackupUploader(*engine).UploadWithRetries(Plan, path, uploadMessage, resultMessage);
            },
            [&] { TRetention(*engine).CleanupDriveBackups(Plan); },
        };
        for (const auto& op : operations) {
            try {
                op();
                // Reached only when the operation returns without throwing.
                ADD_FAILURE() << "no error raised";
            } catch (const Exception& e) {
                EXPECT_EQ(std::string(e.what()), t.Message);
                EXPECT_EQ(DriveFailureKindOf(e), t.Kind);
            }
        }
        EXPECT_EQ(DriveRequests(), 0);
    }
}

} // namespace
