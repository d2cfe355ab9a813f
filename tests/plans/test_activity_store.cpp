// The activity store: run operations, the event window, the protected file and its repairs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/uErrors.h"
#include "core/uJson.h"
#include "core/uSecureString.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"
#include "support/uEngineTestEnv.h"

namespace {

// The three bytes that open the activity file. The tests drop them with substr(3) before
// unprotecting the rest.
const std::string kBom = "\xEF\xBB\xBF";

class ActivityStoreTest : public ::testing::Test {
protected:
    // The spaces and semicolon in DatabaseName let the tests show the store normalising it to
    // "Sales, Hr".
    static TBackupPlan Plan(const std::string& id = "Plan-ABC") {
        TBackupPlan p;
        p.ID = id;
        p.Name = "Gece";
        p.BackupType = "sql";
        p.DatabaseName = " Sales;Hr ";
        return p;
    }
    // The raw stored text, with the mark and the protection still on.
    std::string FileText() const { return TEngineTestEnv::ReadFile(Env.Activities().FilePath()); }
    // Records a non-fatal failure when the plan is missing and then returns an empty snapshot.
    TPlanActivitySnapshot Get(const std::string& id = "Plan-ABC") {
        TPlanActivitySnapshot s;
        EXPECT_TRUE(Env.Activities().TryGetPlanActivity(id, s));
        return s;
    }

    TEngineTestEnv Env;
};

TEST_F(ActivityStoreTest, BeginOpensARunInAProtectedFile) {
    EXPECT_TRUE(Env.Activities().LoadPlanActivities().empty());
    Env.Activities().BeginPlanActivity(Plan());
    const std::string text = FileText();
    ASSERT_TRUE(text.starts_with(kBom + "dpapi:")) << text.substr(0, 20);
    // The protected file is written as a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);

    const auto s = Get();
    EXPECT_EQ(s.PlanID, "Plan-ABC");
    EXPECT_EQ(s.PlanName, "Gece");
    EXPECT_EQ(s.DatabaseName, "Sales, Hr");
    EXPECT_TRUE(s.IsRunning);
    EXPECT_EQ(s.CurrentStage, "Hazirlaniyor");
    EXPECT_EQ(s.CurrentState, "running");
    EXPECT_NE(s.LastStartedAt, 0);
    // Begin stamps the start time and the update time with the same value.
    EXPECT_EQ(s.LastStartedAt, s.LastUpdatedAt);
    EXPECT_EQ(s.LastMessage, "Plan calistirildi.");
    ASSERT_EQ(s.RecentEvents.size(), 1u);
    EXPECT_EQ(s.RecentEvents[0].Title, "Plan Basladi");
    EXPECT_EQ(s.RecentEvents[0].Details, "Plan calistirildi.");

    // The protected text is the compact array with the keys in file order.
    std::string plain;
    ASSERT_TRUE(TryUnprotectSecret(text.substr(3), plain));
    // Checked as a prefix, and then from LastCompletedAt on, because the time values vary from run
    // to run.
    EXPECT_TRUE(plain.starts_with(R"([{"PlanID":"Plan-ABC","PlanName":"Gece","DatabaseName":"Sales, Hr","IsRunning":true,"CurrentStage":"Hazirlaniyor","CurrentState":"running","LastStartedAt":")"))
        << plain;
    EXPECT_NE(plain.find(R"("LastCompletedAt":"","LastSuccessAt":"","LastMessage":"Plan calistirildi.","ActiveFile":"","LastBackupFile":"","UploadCompleted":false,"RecentEvents":[{"Timestamp":")"),
              std::string::npos)
        << plain;
}

// Begin adds 1 event and the 20 updates add 20, making 21. Dropping the oldest 3 leaves "adim
// 3".."adim 20", which also pushes out "Plan Basladi".
TEST_F(ActivityStoreTest, TwentyUpdatesKeepTheLastEighteenEvents) {
    Env.Activities().BeginPlanActivity(Plan());
    for (int i = 1; i <= 20; ++i) Env.Activities().UpdatePlanActivity(Plan(), "Upload", "adim " + std::to_string(i), false, "");
    const auto s = Get();
    ASSERT_EQ(s.RecentEvents.size(), 18u);
    EXPECT_EQ(s.RecentEvents.front().Details, "adim 3");
    EXPECT_EQ(s.RecentEvents.back().Details, "adim 20");
    for (const auto& e : s.RecentEvents) EXPECT_NE(e.Title, "Plan Basladi");
}

TEST_F(ActivityStoreTest, UploadCompletedStaysSetForTheRestOfTheRun) {
    Env.Activities().BeginPlanActivity(Plan());
    Env.Activities().UpdatePlanActivity(Plan(), "Upload", "yukleniyor", false, "/b/a.bak");
    EXPECT_FALSE(Get().UploadCompleted);
    // The update that passes true sets the flag. A later update passing false keeps it, and only a
    // new Begin clears it.
    Env.Activities().UpdatePlanActivity(Plan(), "Upload Tamamlandi", "tamam", true, "/b/a.bak");
    Env.Activities().UpdatePlanActivity(Plan(), "Son Temizlik", "temizlik", false, "");
    EXPECT_TRUE(Get().UploadCompleted);
    Env.Activities().BeginPlanActivity(Plan());
    EXPECT_FALSE(Get().UploadCompleted);
}

TEST_F(ActivityStoreTest, FinishClosesTheRun) {
    Env.Activities().BeginPlanActivity(Plan());
    Env.Activities().FinishPlanActivity(Plan(), true, "Yedek yuklendi", true, "/b/ok.bak");
    const auto ok = Get();
    EXPECT_FALSE(ok.IsRunning);
    EXPECT_EQ(ok.CurrentStage, "Tamamlandi");
    EXPECT_EQ(ok.CurrentState, "success");
    EXPECT_NE(ok.LastSuccessAt, 0);
    // A successful finish sets both the completion time and the success time to the same moment.
    EXPECT_EQ(ok.LastCompletedAt, ok.LastSuccessAt);
    EXPECT_EQ(ok.ActiveFile, "/b/ok.bak");
    EXPECT_EQ(ok.LastBackupFile, "/b/ok.bak");
    EXPECT_EQ(ok.RecentEvents.back().Title, "Tamamlandi");

    // A failed run later keeps the earlier success time.
    TPlanActivitySnapshot edited = ok;
    // A fixed earlier success time is stored, so the failed finish below can be shown to leave it
    // alone.
    edited.LastSuccessAt = EncodeDateTime(2025, 1, 2, 3, 4, 5);
    Env.Activities().StorePlanActivity(edited);
    Env.Activities().BeginPlanActivity(Plan());
    Env.Activities().FinishPlanActivity(Plan(), false, "Upload basarisiz", false, "/b/fail.bak");
    const auto failed = Get();
    EXPECT_EQ(failed.CurrentStage, "Hata");
    EXPECT_EQ(failed.CurrentState, "failed");
    EXPECT_EQ(DateTimeToText(failed.LastSuccessAt), "2025-01-02 03:04:05");
    // A failed finish moves only LastCompletedAt forward.
    EXPECT_GT(failed.LastCompletedAt, failed.LastSuccessAt);
    EXPECT_EQ(failed.LastBackupFile, "/b/fail.bak");
    EXPECT_EQ(failed.RecentEvents.back().Details, "Upload basarisiz");
}

TEST_F(ActivityStoreTest, UpdateWithoutMessageRecordsTheFileAndOpensASnapshot) {
    // No Begin came first: the update opens a running snapshot itself. With an empty message, the
    // event details fall back to the file path.
    Env.Activities().UpdatePlanActivity(Plan("other"), "Upload", "", false, "/b/x.bak");
    // Looked up in other casing than the stored "other".
    const auto s = Get("OTHER");
    EXPECT_TRUE(s.IsRunning);
    EXPECT_NE(s.LastStartedAt, 0);
    EXPECT_EQ(s.ActiveFile, "/b/x.bak");
    ASSERT_EQ(s.RecentEvents.size(), 1u);
    EXPECT_EQ(s.RecentEvents[0].Details, "/b/x.bak");
}

TEST_F(ActivityStoreTest, PlansAreMatchedWithoutRegardToCaseAndKeepFileOrder) {
    Env.Activities().BeginPlanActivity(Plan("b"));
    Env.Activities().BeginPlanActivity(Plan("A"));
    // Finds "b" without regard to case; the stored ID takes the casing of this call but keeps its
    // place in the file.
    Env.Activities().UpdatePlanActivity(Plan("B"), "Upload", "x", false, "");
    const auto all = Env.Activities().LoadPlanActivities();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].PlanID, "B");
    EXPECT_EQ(all[1].PlanID, "A");
    TPlanActivitySnapshot s;
    // Filled with junk so the test can show that a miss resets the output to a default snapshot.
    s.PlanID = "junk";
    EXPECT_FALSE(Env.Activities().TryGetPlanActivity("c", s));
    EXPECT_EQ(s, TPlanActivitySnapshot{});
}

TEST_F(ActivityStoreTest, SaveAndLoadRoundTrip) {
    TPlanActivitySnapshot s;
    s.PlanID = "r1";
    s.PlanName = "\xC3\x9C" "cret";
    s.DatabaseName = "db";
    s.IsRunning = true;
    s.CurrentStage = "Upload";
    s.CurrentState = "running";
    s.LastStartedAt = EncodeDateTime(2026, 1, 2, 3, 4, 5);
    s.LastUpdatedAt = EncodeDateTime(2026, 1, 2, 3, 5, 6);
    s.LastMessage = "sat\xC4\xB1r\n2";
    s.ActiveFile = "/f";
    s.UploadCompleted = true;
    s.RecentEvents.push_back({EncodeDateTime(2026, 1, 2, 3, 5, 6), "Upload", "d"});
    // An event with a zero timestamp and empty fields must survive the round trip as well.
    s.RecentEvents.push_back({0, "", ""});
    Env.Activities().SavePlanActivities({s});
    const auto all = Env.Activities().LoadPlanActivities();
    ASSERT_EQ(all.size(), 1u);
    // Both sides go through the same JSON form, so every field, the non-ASCII name and the newline
    // in the message included, must match.
    EXPECT_EQ(WriteJsonAscii(PlanActivitySnapshotToJson(all[0])), WriteJsonAscii(PlanActivitySnapshotToJson(s)));
}

TEST_F(ActivityStoreTest, APlainFileFromAnOlderVersionIsReadAndProtected) {
    // Mark followed by unprotected JSON with loose values: "TRUE" reads as true, "yes" as false,
    // blank or unparseable times and a missing event timestamp as 0.
    TEngineTestEnv::WriteFile(Env.Activities().FilePath(),
                              kBom + R"([{"PlanID":"old","PlanName":"Eski","IsRunning":"TRUE","UploadCompleted":"yes",)"
                                     R"("LastStartedAt":"2024-05-06 07:08:09","LastCompletedAt":"  ","LastSuccessAt":"bozuk",)"
                                     R"("RecentEvents":[{"Title":"T"}]}])");
    const auto all = Env.Activities().LoadPlanActivities();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].PlanName, "Eski");
    EXPECT_TRUE(all[0].IsRunning);
    EXPECT_FALSE(all[0].UploadCompleted);
    EXPECT_EQ(DateTimeToText(all[0].LastStartedAt), "2024-05-06 07:08:09");
    EXPECT_EQ(all[0].LastCompletedAt, 0);
    EXPECT_EQ(all[0].LastSuccessAt, 0);
    ASSERT_EQ(all[0].RecentEvents.size(), 1u);
    EXPECT_EQ(all[0].RecentEvents[0].Title, "T");
    EXPECT_EQ(all[0].RecentEvents[0].Timestamp, 0);
    // Reading the plain file rewrote it in protected form.
    EXPECT_TRUE(FileText().starts_with(kBom + "dpapi:"));
    // The rewritten file loads again with the same content.
    EXPECT_EQ(Env.Activities().LoadPlanActivities().size(), 1u);
}

// The activity record is never a gate: a file that cannot be understood is moved aside whole,
// under a time-stamped name of its own (an earlier copy is never overwritten), and the store
// goes on with a fresh record.
TEST_F(ActivityStoreTest, ADamagedFileIsMovedAsideAndTheRecordStartsAfresh) {
    const std::string path = Env.Activities().FilePath();
    // The folder that holds the file, where the moved-aside copies appear.
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string contents[] = {
        kBom + "dpapi:bm90IGEgYmxvYg==",                   // not a blob of ours
        kBom + ProtectSecret(R"({"PlanID":"x"})"),         // not an array
        kBom + ProtectSecret(R"([{"PlanID":"x"},42])"),    // an element that is not a snapshot
        "[1]",                                             // the same, plain
        "[{\"PlanID\":",                                   // not JSON at all
    };
    std::vector<std::string> kept;
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        TEngineTestEnv::WriteFile(path, content);
        // A damaged file loads as an empty record instead of failing.
        EXPECT_TRUE(Env.Activities().LoadPlanActivities().empty());
        // The file was moved, not copied.
        EXPECT_FALSE(TEngineTestEnv::Exists(path));
        std::vector<std::string> copies;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().find("planactivity.json.corrupt-") == 0) copies.push_back(e.path());
        // Each damaged file adds exactly one copy, so no earlier copy was overwritten.
        ASSERT_EQ(copies.size(), kept.size() + 1);
        // The single copy not seen before must hold exactly the content just written.
        for (const auto& c : copies)
            if (std::find(kept.begin(), kept.end(), c) == kept.end()) {
                EXPECT_EQ(TEngineTestEnv::ReadFile(c), content);
                kept.push_back(c);
            }
    }
    // A run begun on a damaged file records itself in a fresh one.
    TEngineTestEnv::WriteFile(path, "[1]");
    // Begin moves the damaged file aside as well and writes a fresh file holding only this plan.
    Env.Activities().BeginPlanActivity(Plan());
    EXPECT_EQ(Env.Activities().LoadPlanActivities().size(), 1u);
}

// A file that cannot be read is not an empty record, and a write never replaces it. (A folder
// where the file should be stands in for a permission error; tests run as root.)
TEST_F(ActivityStoreTest, AnUnreadableFileIsReportedAndNeverWrittenOver) {
    const std::string path = Env.Activities().FilePath();
    // A directory at the file's path makes opening it for reading fail.
    std::filesystem::create_directories(path);
    EXPECT_THROW(Env.Activities().LoadPlanActivities(), EFOpenError);
    // Begin throws before writing anything, so the directory is left in place.
    EXPECT_THROW(Env.Activities().BeginPlanActivity(Plan()), EFOpenError);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(ActivityStoreTest, AnOversizedEventListIsTrimmedAtTheNextUpdate) {
    TPlanActivitySnapshot s;
    s.PlanID = "Plan-ABC";
    for (int i = 0; i < 30; ++i) s.RecentEvents.push_back({0, "e", std::to_string(i)});
    // Saved directly with 30 events, more than an update would ever leave.
    Env.Activities().SavePlanActivities({s});
    // The update appends "son" (31 events), and the list is trimmed to the last 18: details
    // "13".."29", then "son".
    Env.Activities().UpdatePlanActivity(Plan(), "Upload", "son", false, "");
    const auto got = Get();
    ASSERT_EQ(got.RecentEvents.size(), 18u);
    EXPECT_EQ(got.RecentEvents.front().Details, "13");
    EXPECT_EQ(got.RecentEvents.back().Details, "son");
}

// A download has no runner to close its record: its closing stage does.
TEST_F(ActivityStoreTest, ClosingStageOfADownloadEndsTheRecord) {
    const struct {
        const char* Stage;
        bool Running;
        const char* State;
    } cases[] = {
        {"Download", true, "running"},
        {"Download Tamamlandi", false, "success"},
        {"Download", true, "running"},
        {"Download Hata", false, "failed"},
    };
    Env.Activities().BeginPlanActivity(Plan());
    // A completed backup comes first, so the download stages can be shown leaving its success time
    // and backup file untouched.
    Env.Activities().FinishPlanActivity(Plan(), true, "Yedek yuklendi", true, "/b/ok.bak");
    const auto before = Get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stage);
        // Every case updates the same plan in turn: plain "Download" reopens the record, while the
        // stages ending in "Tamamlandi" and "Hata" close it as success or failed.
        Env.Activities().UpdatePlanActivity(Plan(), c.Stage, "mesaj", false, "/indir");
        const auto s = Get();
        EXPECT_EQ(s.IsRunning, c.Running);
        EXPECT_EQ(s.CurrentStage, c.Stage);
        EXPECT_EQ(s.CurrentState, c.State);
        // The process is recorded only while the record is running.
        EXPECT_EQ(s.ProcessID != 0, c.Running);
        // A download says nothing about the last backup.
        EXPECT_EQ(s.LastSuccessAt, before.LastSuccessAt);
        EXPECT_EQ(s.LastBackupFile, before.LastBackupFile);
    }
}

// While running, the record names its process (extra keys after the given ones); a closed
// record does not.
TEST_F(ActivityStoreTest, RunningRecordNamesItsProcess) {
    ASSERT_FALSE(GetBootID().empty());
    Env.Activities().BeginPlanActivity(Plan());
    std::string plain;
    ASSERT_TRUE(TryUnprotectSecret(FileText().substr(3), plain));
    // The process keys follow the RecentEvents array and close the object.
    EXPECT_NE(plain.find("]," "\"ProcessID\":" + std::to_string(::getpid()) + ",\"BootID\":\"" + GetBootID() + "\"}"),
              std::string::npos)
        << plain;
    EXPECT_TRUE(Get().IsRunning);
    Env.Activities().FinishPlanActivity(Plan(), true, "Yedek yuklendi", true, "/b/ok.bak");
    ASSERT_TRUE(TryUnprotectSecret(FileText().substr(3), plain));
    // Finishing removes the process keys.
    EXPECT_EQ(plain.find("ProcessID"), std::string::npos) << plain;
    EXPECT_EQ(Get().ProcessID, 0);
}

// A process that ended and was reaped: its identifier names no process any more.
int EndedProcessID() {
    const pid_t pid = ::fork();
    // The child exits at once and is reaped below, so its identifier is returned after the process
    // has gone.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A running record is judged whenever it is read. The same process in the same boot stays running.
// An ended process, or another boot ID, reads as failed. A record without process keys is left
// running.
TEST_F(ActivityStoreTest, RunningRecordOfAProcessThatIsGoneReadsAsFailed) {
    const struct {
        const char* Trace;
        int ProcessID;
        std::string BootID;
        bool StillRunning;
    } cases[] = {
        {"this process", ::getpid(), GetBootID(), true},
        {"a process that has ended", EndedProcessID(), GetBootID(), false},
        {"this process identifier in another boot", ::getpid(), "00000000-0000-0000-0000-000000000000", false},
        {"written by an older version (no process keys)", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        TPlanActivitySnapshot s;
        s.PlanID = "Plan-ABC";
        s.IsRunning = true;
        s.CurrentStage = "Upload";
        s.CurrentState = "running";
        s.LastUpdatedAt = EncodeDateTime(2026, 1, 2, 3, 4, 5);
        s.LastMessage = "Drive upload denemesi 1/3 basladi.";
        s.ProcessID = c.ProcessID;
        s.BootID = c.BootID;
        Env.Activities().SavePlanActivities({s});
        const auto all = Env.Activities().LoadPlanActivities();
        ASSERT_EQ(all.size(), 1u);
        // Both TryGetPlanActivity and LoadPlanActivities must apply the same rule.
        for (const auto& read : {Get(), all[0]}) {
            EXPECT_EQ(read.IsRunning, c.StillRunning);
            EXPECT_EQ(read.CurrentState, c.StillRunning ? "running" : "failed");
            EXPECT_EQ(read.LastMessage, c.StillRunning ? s.LastMessage : "Calisma yarida kaldi.");
            // A broken-off record reads with stage "Hata", and its broken-off message is also
            // appended as the last event.
            if (!c.StillRunning) {
                EXPECT_EQ(read.CurrentStage, "Hata");
                ASSERT_FALSE(read.RecentEvents.empty());
                EXPECT_EQ(read.RecentEvents.back().Details, "Calisma yarida kaldi.");
            }
        }
    }
}

// A real run killed in the middle: the record it left reads as broken off, and the plan's next
// run starts a fresh one.
TEST_F(ActivityStoreTest, RunKilledInTheMiddleReadsAsBrokenOff) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Env.Activities().BeginPlanActivity(Plan());
        // SIGKILL skips every cleanup, so the record is left running under the child's process ID.
        Env.Activities().UpdatePlanActivity(Plan(), "SQL Backup", "Veritabani yedegi aliniyor.", false, "");
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto s = Get();
    EXPECT_FALSE(s.IsRunning);
    EXPECT_EQ(s.CurrentState, "failed");
    EXPECT_EQ(s.LastMessage, "Calisma yarida kaldi.");
    ASSERT_GE(s.RecentEvents.size(), 2u);
    // Reading appends the broken-off event after the last written one, so the child's own update
    // is second from last.
    EXPECT_EQ(s.RecentEvents[s.RecentEvents.size() - 2].Title, "SQL Backup");

    // The next Begin opens a fresh running record over the broken one.
    Env.Activities().BeginPlanActivity(Plan());
    EXPECT_TRUE(Get().IsRunning);
    EXPECT_EQ(Get().CurrentState, "running");
}

} // namespace
