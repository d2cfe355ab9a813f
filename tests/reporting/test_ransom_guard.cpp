// The ransomware guard of folder plans, through whole plan runs: 200 text files go up, a
// normal edit passes, 120 files turned into random bytes are held back with their Drive
// revisions pinned, the failure is reported and mailed, and after "quillmark-cli guard
// release" the next run uploads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/uFileUtil.h"
#include "core/uText.h"
#include "engine/uRansomGuard.h"
#include "plans/uRansomGuardStore.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uBackupReportMailer.h"
#include "support/uMailTestServers.h"
#include "support/uPlanRunTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// Each test starts from a saved folder plan; Local mirrors every file written to the source
// folder, keyed by relative path, so assertions can compare Drive content with what was last put
// on disk.
class RansomGuard : public TPlanRunTest {
protected:
    void SetUp() override {
        TPlanRunTest::SetUp();
        // The CLI binary is copied into Env.Bin() so that Cli() can start it as a separate process
        // against the same configuration.
        CopyInstallation(Env.Bin(), {"quillmark-cli"}, false);
        Plan.ID = "{KLASOR-1}";
        Plan.Name = "Ortak Klasor";
        Plan.BackupType = "folder";
        Plan.SourceFolder = Env.Path("ortak");
        Plan.DriveSubFolder = "Ortak";
        Plan.ReportEmailAddresses = "ops@norlune.test";
        // The plan must be in the store before any run, because RunBackupPlanByID looks it up by
        // ID and Stored() reads it back from there.
        TBackupPlanStore(Env.Config().GetConfigDir()).SavePlans({Plan});
    }
    void TearDown() override {
        TPlanRunTest::TearDown();
    }

    static std::string Name(int i) { return Format("belge_%03d.txt", i); }
    // Odd indices go into the "alt/" subfolder, so half the files sit one level down: 41 gives
    // "alt/belge_041.txt", 40 gives "belge_040.txt".
    std::string Rel(int i) const { return (i % 2 ? "alt/" : "") + Name(i); }
    void Put(int i, const std::string& content) {
        TEngineTestEnv::WriteFile(Plan.SourceFolder + "/" + Rel(i), content);
        Local[Rel(i)] = content;
    }
    // Forty lines of repetitive text, which is the low-entropy contrast to Random(); changing the
    // version alters every line, so the file counts as updated.
    static std::string Text(int i, int version) {
        std::string t;
        for (int line = 0; line < 40; ++line)
            t += Format("Fatura %d, satir %d: musteri odemesi alindi, surum %d.\n", i, line, version);
        return t;
    }
    // Bytes come from the fixture's mt19937 with fixed seed 18, so the "encrypted" content is the
    // same on every test run.
    std::string Random(size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(FRandom() & 0xFF);
        return s;
    }
    bool Run(std::string& message) { return RunBackupPlanByID(Env.Context, Plan.ID, message); }
    // The Drive path joins the account folder, the plan's DriveSubFolder and Rel(i); an empty
    // string means the file was not found.
    std::string DriveID(int i) { return Google.FindPath("Hesap/Ortak/" + Rel(i)); }
    TCliRun Cli(const std::vector<std::string>& args) { return RunCli(Env.Bin() + "/quillmark-cli", args); }
    TBackupPlan Stored() {
        const auto plans = TBackupPlanStore(Env.Config().GetConfigDir()).LoadPlans();
        // An empty store yields a default plan, so the assertions fail instead of the access being
        // undefined.
        return plans.empty() ? TBackupPlan{} : plans.front();
    }

    TBackupPlan Plan;
    std::map<std::string, std::string> Local;
    std::mt19937 FRandom{18};
};

TEST_F(RansomGuard, EncryptedFilesAreHeldPinnedReportedAndUploadedAfterRelease) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    // Mail checks below run only when the report mail could be pointed at the sink.
    const bool mail = SendReportMailTo(Env.Config(), sink);
    for (int i = 0; i < 200; ++i) Put(i, Text(i, 1));
    std::string message;
    ASSERT_TRUE(Run(message)) << message;
    EXPECT_EQ(message, "200 dosya kontrol edildi: 200 yeni, 0 guncellendi, 0 degismemis.");

    // A normal working day: ten documents edited.
    for (int i = 0; i < 10; ++i) Put(i, Text(i, 2));
    ASSERT_TRUE(Run(message)) << message;
    EXPECT_EQ(message, "200 dosya kontrol edildi: 0 yeni, 10 guncellendi, 190 degismemis.");

    // 120 files encrypted in place, and one new document.
    std::map<std::string, std::string> onDrive = Local;
    // Indices 40 to 159 are 120 files, each replaced by random bytes 16 longer than its original
    // text.
    for (int i = 40; i < 160; ++i) Put(i, Random(Text(i, 1).size() + 16));
    // Index 200 is a new file, which the guard lets through even while it holds the others back.
    Put(200, Text(200, 1));
    const size_t mailsBefore = mail ? sink.Messages().size() : 0;
    EXPECT_FALSE(Run(message));
    // 120 of the 200 files on Drive is 60%, over the 30% limit named in the message, and every
    // changed file also looks encrypted.
    EXPECT_TRUE(StartsWith(message, "[FIDYE YAZILIMI UYARISI] Drive'daki 200 dosyanin 120 tanesinin (%60) ustune "
                                    "yazilacakti (sinir %30); degisen 120 dosyanin 120 tanesinde icerik sifrelenmis ya "
                                    "da sikistirilmis gorunuyor."))
        << message;
    EXPECT_NE(message.find("120 dosyanin ustune yazilmadi, Drive'daki 120 onceki surum kalici (keepForever) "
                           "isaretlendi, 1 yeni dosya yuklendi."),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("quillmark-cli guard release {KLASOR-1}"), std::string::npos) << message;
    // The 120 held files count as neither updated nor unchanged: 1 new + 80 unchanged + 120 held =
    // 201 checked.
    EXPECT_TRUE(EndsWith(message, " | 201 dosya kontrol edildi: 1 yeni, 0 guncellendi, 80 degismemis.")) << message;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(Rel(i));
        const std::string id = DriveID(i);
        ASSERT_NE(id, "");
        EXPECT_EQ(Google.FileContent(id), onDrive[Rel(i)]) << "nothing overwritten";
        const auto revisions = Google.Revisions(id);
        // Only the held files have their latest Drive revision pinned.
        EXPECT_EQ(revisions.back().KeepForever, i >= 40 && i < 160);
    }
    EXPECT_EQ(Google.FileContent(DriveID(200)), Local[Rel(200)]) << "new files still go up";
    TBackupPlan stored = Stored();
    EXPECT_EQ(stored.LastRun.Status, "Hatalı");
    EXPECT_EQ(stored.LastRun.Message, message);
    // The tripped state is persisted in the guard store, which is why the next run blocks again
    // without re-checking the files.
    EXPECT_EQ(TRansomGuardStore(Env.Config().GetConfigDir()).GetState(Plan.ID).State, "tripped");
    if (mail) {
        const auto mails = sink.Messages();
        ASSERT_EQ(mails.size(), mailsBefore + 1);
        EXPECT_EQ(mails.back().Subject, "[HATALI] Norlune Cloud Backup - Ortak Klasor");
        EXPECT_NE(mails.back().Body.find("[FIDYE YAZILIMI UYARISI]"), std::string::npos);
    }

    // Until the operator releases it, the guard holds: nothing is overwritten.
    EXPECT_FALSE(Run(message));
    EXPECT_TRUE(StartsWith(message, "[FIDYE YAZILIMI UYARISI] ")) << message;
    EXPECT_EQ(Google.FileContent(DriveID(40)), onDrive[Rel(40)]);

    // The ID is given in lower case, so the CLI matches plan IDs regardless of case.
    const TCliRun status = Cli({"guard", "status", "{klasor-1}"});
    EXPECT_TRUE(StartsWith(status.Out, "tetiklendi (")) << ShowRun(status);
    const TCliRun release = Cli({"guard", "release", "{klasor-1}"});
    ASSERT_EQ(release.ExitCode, 0) << ShowRun(release);
    EXPECT_EQ(release.Out, "Fidye yazilimi korumasi kaldirildi; planin sonraki calismasi degisen dosyalari "
                           "yukleyecek: Ortak Klasor\n");
    ASSERT_TRUE(Run(message)) << message;
    // After release the 120 held files upload as updates; the 81 unchanged are the 80 untouched
    // files plus file 200 from the previous run.
    EXPECT_EQ(message, "201 dosya kontrol edildi: 0 yeni, 120 guncellendi, 81 degismemis.");
    for (int i = 40; i < 160; ++i) EXPECT_EQ(Google.FileContent(DriveID(i)), Local[Rel(i)]) << Rel(i);
    // Releasing and then completing a run clears the stored state, so the guard is armed again.
    EXPECT_EQ(TRansomGuardStore(Env.Config().GetConfigDir()).GetState(Plan.ID).State, "") << "armed again";
    EXPECT_EQ(Cli({"guard", "release", "{KLASOR-1}"}).Out,
              "Fidye yazilimi korumasi bu plan icin tetiklenmemis; yapilacak bir sey yok: Ortak Klasor\n");
    // An unknown plan ID makes the release command exit with code 3.
    EXPECT_EQ(Cli({"guard", "release", "{YOK}"}).ExitCode, 3);
}

// Each rule on its own, on a folder of twenty files that has been synced once.
TEST_F(RansomGuard, ShareRuleEntropyRuleAndOff) {
    struct TCase {
        const char* What;
        int Percent;
        int Edited;      // plain-text edits
        int Encrypted;   // replaced by random bytes
        bool Trips;
    };
    // Traced against 20 files: 8 edits is 40%, over 30%; 10 edits is exactly 50% and does not
    // trip; 4 changes is 20% but 3 encrypted trip the entropy rule; 3 changes with 1 encrypted
    // trips neither; percent 0 turns the guard off, so even 20 encrypted files pass.
    const std::vector<TCase> cases = {
        {"many plain edits over the share", 30, 8, 0, true},
        {"plain edits up to the share", 50, 10, 0, false},
        {"few files, but encrypted", 30, 1, 3, true},
        {"a small change below both rules", 30, 2, 1, false},
        {"guard off", 0, 0, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Clearing the folder restarts each case from exactly twenty freshly written files.
        fs::remove_all(Plan.SourceFolder);
        // A distinct ID and Drive subfolder per case keep earlier uploads and guard state from
        // carrying over.
        Plan.ID = std::string("{K-") + c.What + "}";
        Plan.DriveSubFolder = std::string("Kume/") + c.What;
        Plan.RansomGuardPercent = c.Percent;
        TBackupPlanStore(Env.Config().GetConfigDir()).SavePlans({Plan});
        for (int i = 0; i < 20; ++i) Put(i, Text(i, 1));
        std::string message;
        ASSERT_TRUE(Run(message)) << message;
        for (int i = 0; i < c.Edited; ++i) Put(i, Text(i, 2));
        for (int i = c.Edited; i < c.Edited + c.Encrypted; ++i) Put(i, Random(3000));
        // A run fails exactly when the guard trips, and only then does the message start with the
        // warning prefix.
        EXPECT_EQ(!Run(message), c.Trips) << message;
        EXPECT_EQ(StartsWith(message, TRansomGuard::kWarningPrefix), c.Trips) << message;
    }
}

} // namespace
