// Restore of folder plans from Drive, against the fake Google over loopback through the real
// client: the restored tree (relative path, content, modification time to the second) is
// compared with the expected tree in one assertion, as a sync client's tests do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/uAppConfig.h"
#include "core/uDateTime.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "engine/uRestore.h"
#include "plans/uPlanActivityStore.h"
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Unix seconds of an RFC 3339 UTC time the fake was seeded with.
std::int64_t UnixOf(const std::string& rfc) {
    // ParseDriveTime gives a local TDateTime, so it goes through LocalDateTimeToUnix to compare
    // with st_mtime; this relies on the suite's fixed time zone.
    return static_cast<std::int64_t>(LocalDateTimeToUnix(TGoogleDrive::ParseDriveTime(rfc)));
}

// Every entry below a folder, without following links: "content @ mtime" for files, "->" for links.
using TTree = std::map<std::string, std::string>;
// Keys are relative paths, so comparing two maps ignores walk order. Folders themselves are not
// entries, so an empty folder leaves no trace, and a missing root gives an empty tree.
TTree LocalTree(const std::string& root) {
    TTree tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        const std::string rel = it->path().lexically_relative(root).string();
        if (S_ISLNK(st.st_mode)) {
            tree[rel] = "-> " + fs::read_symlink(it->path()).string();
            // Descent into a link that points to a folder is also turned off here, so the tree
            // never shows files outside the root.
            it.disable_recursion_pending();
        } else if (S_ISREG(st.st_mode)) {
            // A file seeded at kOld shows up as, for example, "a okuyun @ " followed by
            // UnixOf(kOld), so content and mtime are checked in one string.
            tree[rel] = TEngineTestEnv::ReadFile(it->path().string()) + " @ " + std::to_string(st.st_mtime);
        }
    }
    return tree;
}

// This is the time of every seeded file and of rapor.txt's first version.
constexpr const char* kOld = "2024-03-01T08:00:00.000Z";
// This is when rapor.txt's second, current version was made.
constexpr const char* kNew = "2024-05-02T09:30:00.000Z";
// yeni.txt is created only at this time, after the --at point used below.
constexpr const char* kLater = "2024-06-01T12:00:00.000Z";
// Between the first and the second version of the changed file, in local time (TZ of the suite).
std::string AtBetween() { return DateTimeToText(TGoogleDrive::ParseDriveTime("2024-04-01T00:00:00.000Z")); }

// SetUp seeds Hesap/Belgeler to match Plan.DriveSubFolder. It holds folders a, b and b/c, names
// with Turkish letters and a tab, a file with two versions, a name containing a slash and one
// named "..".
class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stop request is process-wide, so it is cleared on both ends of each test; otherwise
        // one test's stop could end another's restore.
        ClearStopRequest();
        Plan.ID = "DOCS";
        Plan.Name = "Belgeler";
        Plan.BackupType = "folder";
        Plan.SourceFolder = D.Env.Path("kaynak");
        Plan.DriveSubFolder = "Belgeler";
        // The source folder starts empty; the --at test fills it with a first restore.
        fs::create_directories(Plan.SourceFolder);
        const std::string target = D.Google.SeedFolder("Belgeler", D.Google.SeedFolder("Hesap"));
        const std::string a = D.Google.SeedFolder("a", target);
        const std::string b = D.Google.SeedFolder("b", target);
        const std::string c = D.Google.SeedFolder("c", b);
        D.Google.SeedFile("readme.txt", a, "a okuyun", kOld);
        D.Google.SeedFile("readme.txt", b, "b okuyun", kOld);
        D.Google.SeedFile("readme.txt", c, "c okuyun", kOld);
        D.Google.SeedFile("Şirket çalışma ğüı.txt", target, "turkce", kOld);
        D.Google.SeedFile("sekme\tli.txt", target, "tab", kOld);
        // Changed keeps rapor.txt's id so a second version can be added; the current content is
        // then "rapor v2" stamped kNew.
        Changed = D.Google.SeedFile("rapor.txt", target, "rapor v1", kOld);
        D.Google.SeedRevision(Changed, "rapor v2", kNew);
        D.Google.SeedFile("yeni.txt", target, "sonradan", kLater);
        // A slash inside a Drive name cannot be a local file name, so it comes back escaped as
        // a%2Fb.txt.
        D.Google.SeedFile("a/b.txt", target, "egik cizgi", kOld);
        // A file named ".." must be refused rather than written to the destination's parent.
        D.Google.SeedFile("..", target, "disari", kOld);
    }
    void TearDown() override { ClearStopRequest(); }

    // The whole current tree as it must come back below a folder.
    TTree CurrentTree() const {
        // There are eight files; ".." is absent because it is refused.
        const auto o = std::to_string(UnixOf(kOld));
        return {{"a/readme.txt", "a okuyun @ " + o},
                {"b/readme.txt", "b okuyun @ " + o},
                {"b/c/readme.txt", "c okuyun @ " + o},
                {"Şirket çalışma ğüı.txt", "turkce @ " + o},
                {"sekme\tli.txt", "tab @ " + o},
                {"rapor.txt", "rapor v2 @ " + std::to_string(UnixOf(kNew))},
                {"yeni.txt", "sonradan @ " + std::to_string(UnixOf(kLater))},
                {"a%2Fb.txt", "egik cizgi @ " + o}};
    }

    // Each call builds a fresh engine, so repeated runs share only the Drive fake, the activity
    // store and the local disk. The callbacks are attached only when given.
    TRestoreResult Restore(TRestoreOptions options, std::vector<TRestoreItem>* items = nullptr) {
        auto engine = D.MakeEngine();
        TRestore restore(*engine);
        if (items) restore.SetOnItem([items](const TRestoreItem& i) { items->push_back(i); });
        if (OnProgress) restore.SetOnProgress(OnProgress);
        TRestoreResult result;
        restore.Run(Plan, options, result);
        return result;
    }

    // Only the destination is set; every other option keeps its default.
    TRestoreOptions To(const std::string& dir) const {
        TRestoreOptions o;
        o.To = dir;
        return o;
    }

    TDriveEngineTestEnv D;
    TBackupPlan Plan;
    std::string Changed;
    std::function<void(const TRestoreProgress&)> OnProgress;
};

TEST_F(RestoreTest, WholeTreeComesBackWithPathsContentAndTimes) {
    const std::string dest = D.Env.Path("geri");
    std::vector<TRestoreItem> items;
    const TRestoreResult r = Restore(To(dest), &items);
    EXPECT_TRUE(r.Ok) << r.Message;
    EXPECT_EQ(LocalTree(dest), CurrentTree());
    // Eight written files are every entry of CurrentTree; the refused ".." is not among them.
    EXPECT_EQ(r.Counts.Written, 8) << r.Message;
    // The escaped name and the refused ".." are named, not dropped silently.
    std::map<std::string, TRestoreItem::TAction> noted;
    for (const auto& i : items)
        if (i.Escaped || i.Action == TRestoreItem::TAction::Refused) noted[i.RelativePath] = i.Action;
    EXPECT_EQ(noted, (std::map<std::string, TRestoreItem::TAction>{{"a/b.txt", TRestoreItem::TAction::Write},
                                                                   {"..", TRestoreItem::TAction::Refused}}));
    EXPECT_NE(r.Message.find("1 reddedildi"), std::string::npos) << r.Message;
    TPlanActivitySnapshot snap;
    // A real restore leaves a finished stage in the plan's activity record.
    ASSERT_TRUE(D.Env.Activities().TryGetPlanActivity(Plan.ID, snap));
    EXPECT_EQ(snap.CurrentStage, "Geri Yukleme Tamamlandi");
}

TEST_F(RestoreTest, AtTimeIntoTheSourcePutsBackDeletedAndOlderVersionsOnly) {
    // The source as the last run left it, then two files deleted locally.
    ASSERT_TRUE(Restore(To(Plan.SourceFolder)).Ok);
    fs::remove(Plan.SourceFolder + "/a/readme.txt");
    fs::remove(Plan.SourceFolder + "/sekme\tli.txt");
    TTree expected = CurrentTree();

    TRestoreOptions o = To(Plan.SourceFolder);
    // HasAt is set from ParseAt's success, and the ASSERT stops the test if the text was not
    // accepted.
    o.HasAt = TRestore::ParseAt(AtBetween(), o.At);
    ASSERT_TRUE(o.HasAt) << AtBetween();
    const TRestoreResult r = Restore(o);
    EXPECT_TRUE(r.Ok) << r.Message;
    // The older "rapor.txt" sits beside the newer one under the stamp of its version; the
    // file made after --at is left alone; identical files are untouched.
    expected[TRestore::KeepBothName("rapor.txt", TGoogleDrive::ParseDriveTime(kOld))] =
        "rapor v1 @ " + std::to_string(UnixOf(kOld));
    EXPECT_EQ(LocalTree(Plan.SourceFolder), expected);
    EXPECT_EQ(r.Counts.Written, 2) << r.Message;
    EXPECT_EQ(r.Counts.KeptBoth, 1) << r.Message;
    EXPECT_EQ(r.Counts.LeftOut, 1) << r.Message;
}

TEST_F(RestoreTest, ConflictPolicies) {
    struct TCase {
        const char* Name;
        TRestoreConflict Policy;
        const char* Local;          // content of the local rapor.txt
        std::vector<std::string> Expect;  // the rapor files afterwards, in name order
    };
    // The keep-both name carries the Drive version's time, kNew, not the local file's.
    const std::string keep = TRestore::KeepBothName("rapor.txt", TGoogleDrive::ParseDriveTime(kNew));
    // SkipIdentical skips equal content and keeps both otherwise; Overwrite replaces the local
    // file; KeepBoth adds a stamped copy even when the content is equal.
    const TCase cases[] = {
        {"identical skipped", TRestoreConflict::SkipIdentical, "rapor v2", {"rapor.txt=rapor v2"}},
        {"different kept both", TRestoreConflict::SkipIdentical, "yerel", {"rapor.txt=yerel", keep + "=rapor v2"}},
        {"overwrite", TRestoreConflict::Overwrite, "yerel", {"rapor.txt=rapor v2"}},
        {"keep-both even when identical", TRestoreConflict::KeepBoth, "rapor v2",
         {"rapor.txt=rapor v2", keep + "=rapor v2"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets its own folder so the rapor files of different policies never mix.
        const std::string dest = D.Env.Path("cakisma" + std::to_string(n++));
        fs::create_directories(dest);
        TEngineTestEnv::WriteFile(dest + "/rapor.txt", c.Local);
        TRestoreOptions o = To(dest);
        o.Conflict = c.Policy;
        ASSERT_TRUE(Restore(o).Ok);
        std::vector<std::string> got;
        for (const auto& [rel, v] : LocalTree(dest))
            if (StartsWith(rel, "rapor")) got.push_back(rel + "=" + v.substr(0, v.find(" @ ")));
        EXPECT_EQ(got, c.Expect);
    }
}

TEST_F(RestoreTest, DryRunListsAndChangesNothing) {
    const std::string dest = D.Env.Path("onizleme");
    fs::create_directories(dest);
    TEngineTestEnv::WriteFile(dest + "/rapor.txt", "yerel");
    TRestoreOptions o = To(dest);
    o.DryRun = true;
    std::vector<TRestoreItem> items;
    const TRestoreResult r = Restore(o, &items);
    EXPECT_TRUE(r.Ok) << r.Message;
    // The right side reads the same file, so this checks that nothing besides rapor.txt appeared
    // in the folder.
    EXPECT_EQ(LocalTree(dest), (TTree{{"rapor.txt", LocalTree(dest)["rapor.txt"]}}));
    EXPECT_EQ(D.Google.RequestCount("files.download"), 0);
    std::map<std::string, TRestoreItem::TAction> actions;
    for (const auto& i : items) actions[i.RelativePath] = i.Action;
    // The local rapor.txt differs from Drive, so under the default policy it is planned as
    // keep-both.
    EXPECT_EQ(actions["rapor.txt"], TRestoreItem::TAction::KeepBoth);
    EXPECT_EQ(actions["b/c/readme.txt"], TRestoreItem::TAction::Write);
    EXPECT_EQ(actions[".."], TRestoreItem::TAction::Refused);
    EXPECT_NE(r.Message.find("hicbir sey degismedi"), std::string::npos) << r.Message;
    TPlanActivitySnapshot snap;
    // A dry run records no activity for the plan.
    EXPECT_FALSE(D.Env.Activities().TryGetPlanActivity(Plan.ID, snap)) << snap.CurrentStage;
}

TEST_F(RestoreTest, StoppedRestoreResumesWithoutDownloadingFinishedFilesAgain) {
    const std::string dest = D.Env.Path("yarida");
    // A stop requested once three files are done ends the restore before the fourth.
    OnProgress = [](const TRestoreProgress& p) {
        // The stop is requested from the progress callback when the third file is done. The test
        // then reads the finished count from disk rather than assuming it is three.
        if (p.FilesDone == 3) RequestStop();
    };
    const TRestoreResult first = Restore(To(dest));
    EXPECT_FALSE(first.Ok);
    EXPECT_TRUE(first.Stopped);
    EXPECT_NE(first.Message.find("yarida kaldi"), std::string::npos) << first.Message;
    const size_t finished = LocalTree(dest).size();
    // This requires a real partial state: some files written, but fewer than all eight.
    EXPECT_GT(finished, 0u);
    EXPECT_LT(finished, CurrentTree().size());
    // The stopped result counts what it wrote before the stop.
    EXPECT_EQ(static_cast<size_t>(first.Counts.Written), finished) << first.Message;
    EXPECT_NE(first.Message.find(std::to_string(finished) + " dosya yazildi"), std::string::npos) << first.Message;

    // The stop, the callback and the request log are all reset, so the next download count covers
    // only the resumed run.
    ClearStopRequest();
    OnProgress = nullptr;
    D.Google.ClearRequests();
    const TRestoreResult second = Restore(To(dest));
    EXPECT_TRUE(second.Ok) << second.Message;
    EXPECT_EQ(LocalTree(dest), CurrentTree());
    // Files already finished are recognised and not fetched again: with 3 finished, 8 - 3 = 5
    // downloads.
    EXPECT_EQ(static_cast<size_t>(D.Google.RequestCount("files.download")), CurrentTree().size() - finished);
}

TEST_F(RestoreTest, InterruptedDownloadLeavesNoPartialFileUnderItsName) {
    const std::string dest = D.Env.Path("kopuk");
    // The fake drops the connection of one download after three; exactly one file is expected to
    // fail.
    D.Google.DropConnectionAfter("files.download", 3);
    const TRestoreResult first = Restore(To(dest));
    EXPECT_FALSE(first.Ok);
    EXPECT_EQ(first.Counts.Failed, 1) << first.Message;
    // Every file there is whole; the broken one is missing, and so is its part file.
    const TTree partial = LocalTree(dest);
    const TTree all = CurrentTree();
    // at() throws for a name the expected tree lacks, so a leftover part file under another name
    // would fail the test as well.
    for (const auto& [rel, v] : partial) EXPECT_EQ(all.at(rel), v) << rel;
    EXPECT_EQ(partial.size(), all.size() - 1);
    // With the dropped connections cleared, a second run must complete the tree.
    D.Google.ClearFaults();
    EXPECT_TRUE(Restore(To(dest)).Ok);
    EXPECT_EQ(LocalTree(dest), CurrentTree());
}

// dest/b/c is a link to a folder outside dest. Restoring only b keeps the b/ prefix, writes
// b/readme.txt, and refuses the one item that would go through the link, so the linked folder
// stays empty.
TEST_F(RestoreTest, SubfolderRestoreKeepsItsPathAndNeverFollowsALinkInTheDestination) {
    const std::string dest = D.Env.Path("alt");
    const std::string elsewhere = D.Env.Path("baska");
    fs::create_directories(dest + "/b");
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, dest + "/b/c");
    TRestoreOptions o = To(dest);
    o.SubPath = "b";
    std::vector<TRestoreItem> items;
    const TRestoreResult r = Restore(o, &items);
    EXPECT_EQ(LocalTree(dest), (TTree{{"b/readme.txt", CurrentTree()["b/readme.txt"]}, {"b/c", "-> " + elsewhere}}));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    ASSERT_EQ(r.Counts.Refused, 1) << r.Message;
}

// A Firebird plan of a folder of databases keeps one backup series per database: --db picks
// one (by name, file name or path), and without it the restore names the databases there are.
TEST(FirebirdRestoreChoice, SeveralDatabasesNeedDb) {
    // The plan's DatabaseName is a folder holding two .fdb files, and the Drive folder holds
    // backups named database_date_time.fbk.
    TDriveEngineTestEnv d;
    TFirebirdBackupConfig fb;
    fb.Enabled = true;
    d.Env.Config().SetFirebirdBackupConfig(fb);
    const std::string data = d.Env.Path("fbdata");
    fs::create_directories(data);
    TEngineTestEnv::WriteFile(data + "/shop.fdb", "");
    TEngineTestEnv::WriteFile(data + "/depo.fdb", "");
    TBackupPlan plan;
    plan.ID = "FB";
    plan.Name = "Firebird";
    plan.BackupType = "firebird";
    plan.DatabaseName = data;
    plan.DriveSubFolder = "Firebird";
    const std::string folder = d.Google.SeedFolder("Firebird", d.Google.SeedFolder("Hesap"));
    d.Google.SeedFile("shop_20240301_080000.fbk", folder, "s1", "2024-03-01T05:00:00.000Z");
    d.Google.SeedFile("shop_20240302_080000.fbk", folder, "s2", "2024-03-02T05:00:00.000Z");
    d.Google.SeedFile("depo_20240301_080000.fbk", folder, "d1", "2024-03-01T05:00:00.000Z");

    struct TCase {
        std::string Db, At;
        std::string Chosen;  // "" = refused
        std::string Says;
    };
    // Without --db the databases there are listed in name order, and an unknown name is refused
    // with that list. "shop" takes the newer of its two backups. "DEPO.fdb" still picks depo's
    // backup, so a file name in a different case matches. The full path with --at picks the backup
    // from before that time.
    const TCase cases[] = {
        {"", "", "", "--db AD ile belirtin: depo, shop"},
        {"muhasebe", "", "", "Planda boyle bir Firebird veritabani yok: muhasebe. Planin veritabanlari: depo, shop"},
        {"shop", "", "shop_20240302_080000.fbk", ""},
        {"DEPO.fdb", "", "depo_20240301_080000.fbk", ""},
        {data + "/shop.fdb", "2024-03-01 12:00", "shop_20240301_080000.fbk", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Db + " " + c.At);
        TRestoreOptions o;
        o.To = "/firebird/geri.fdb";
        o.Database = c.Db;
        // With a dry run the choice is reported through the item callback, and nothing is written
        // to the target path.
        o.DryRun = true;
        o.HasAt = !c.At.empty();
        if (o.HasAt) {
            ASSERT_TRUE(TRestore::ParseAt(c.At, o.At));
        }
        auto engine = d.MakeEngine();
        TRestore restore(*engine);
        std::vector<std::string> chosen;
        restore.SetOnItem([&](const TRestoreItem& i) { chosen.push_back(i.RelativePath); });
        TRestoreResult r;
        // Run returns true only when a backup was chosen.
        EXPECT_EQ(restore.Run(plan, o, r), !c.Chosen.empty()) << r.Message;
        if (c.Chosen.empty()) {
            EXPECT_NE(r.Message.find(c.Says), std::string::npos) << r.Message;
            EXPECT_TRUE(chosen.empty());
        } else {
            EXPECT_EQ(chosen, std::vector<std::string>{c.Chosen}) << r.Message;
        }
    }
}

TEST(RestoreRules, LocalNames) {
    struct TCase {
        std::string Drive, Local;
        bool Escaped;
    };
    // A slash becomes %2F and NUL becomes %00. A percent sign is encoded as %25 only in a name
    // that is escaped anyway, so 100%.txt stays as it is. "..", ".", an empty name and a name
    // starting with a slash give an empty result without the escaped flag, which is how a refused
    // name shows.
    const TCase cases[] = {
        {"readme.txt", "readme.txt", false},
        {"sekme\tli", "sekme\tli", false},
        {"Çiçek ğ.txt", "Çiçek ğ.txt", false},
        {"100%.txt", "100%.txt", false},
        {"a/b", "a%2Fb", true},
        {"50%/x", "50%25%2Fx", true},
        {std::string("n\0l", 3), "n%00l", true},
        {"..", "", false},
        {".", "", false},
        {"", "", false},
        {"/etc/passwd", "", false},
    };
    for (const auto& c : cases) {
        bool escaped = false;
        // EscapeControlChars makes tabs and NUL bytes readable in failure output.
        EXPECT_EQ(TRestore::LocalName(c.Drive, escaped), c.Local) << EscapeControlChars(c.Drive);
        EXPECT_EQ(escaped, c.Escaped) << EscapeControlChars(c.Drive);
    }
}

TEST(RestoreRules, AtTextAndStampedNames) {
    TDateTime at = 0;
    // A minute without seconds includes the whole minute; given seconds are taken as they are.
    EXPECT_TRUE(TRestore::ParseAt("2024-04-01 10:30", at));
    // A time given without seconds takes the last second of that minute; the bounds below pin it
    // inside that second.
    EXPECT_EQ(DateTimeToText(at), "2024-04-01 10:30:59");
    EXPECT_GE(at, EncodeDateTime(2024, 4, 1, 10, 30, 59));
    EXPECT_LT(at, EncodeDateTime(2024, 4, 1, 10, 31, 0));
    EXPECT_TRUE(TRestore::ParseAt("2024-04-01 10:30:15", at));
    EXPECT_EQ(DateTimeToText(at), "2024-04-01 10:30:15");
    // A date alone, day-first dotted dates, month 13 and free words are all rejected.
    for (const char* bad : {"2024-04-01", "01.04.2024 10:30", "2024-13-01 10:30", "yarin"})
        EXPECT_FALSE(TRestore::ParseAt(bad, at)) << bad;
    const TDateTime t = EncodeDateTime(2024, 4, 1, 10, 30, 5);
    // The stamp "_geri_" plus yyyymmdd-hhmmss goes before the last extension only, so rapor.tar.gz
    // keeps .gz and gets rapor.tar in front.
    EXPECT_EQ(TRestore::KeepBothName("rapor.tar.gz", t), "rapor.tar_geri_20240401-103005.gz");
    // A name that starts with its only dot is treated as having no extension, so the stamp is
    // appended at the end.
    EXPECT_EQ(TRestore::KeepBothName(".profile", t), ".profile_geri_20240401-103005");
    // A trailing slash is dropped before the stamp is added, so the target sits beside the source
    // folder, not inside it.
    EXPECT_EQ(TRestore::DefaultTarget("/srv/belgeler/", t), "/srv/belgeler_geri_20240401-103005");
    EXPECT_THROW(TRestore::DefaultTarget("", t), Exception);
}

} // namespace
