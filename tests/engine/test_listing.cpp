// A plan's backups on Drive, their download, and revisions, against the fake Google over
// loopback through the real client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uDriveListing.h"
#include "plans/uPlanActivityStore.h"
#include "support/DriveTestEnv.h"
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own environment D, where the fake holds a "Hesap" account folder with an
// "SQL" subfolder. The plan is a Full plan for database "Sales" whose DriveSubFolder names that
// subfolder, so seeding into Target puts files where the plan looks.
class DriveListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Plan.ID = "PLAN-SALES";
        Plan.Name = "Satis";
        Plan.BackupType = "Full";
        Plan.DatabaseName = "Sales";
        Plan.DriveSubFolder = "SQL";
        // Account is seeded before Target because Target is made inside it; tests that point the
        // plan at another subfolder seed it under Account as well.
        Account = D.Google.SeedFolder("Hesap");
        Target = D.Google.SeedFolder("SQL", Account);
        Dest = D.Env.Path("indirilen");
    }
    // With relative set this returns RelativePath instead of Name, so a test can check that the
    // two agree for flat plans and differ for folder plans.
    std::vector<std::string> Names(const std::vector<TDriveFileInfo>& files, bool relative = false) const {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(relative ? f.RelativePath : f.Name);
        return out;
    }
    // A fresh engine for each call, so every listing sees the fake as it stands at that moment;
    // the engine's result and message are passed straight through.
    bool List(std::vector<TDriveFileInfo>& files, std::string& msg) {
        return D.MakeEngine()->ListPlanDriveBackups(Plan, files, msg);
    }
    // Yields "" when the activity store has no snapshot for the plan's ID, otherwise the stage
    // most recently recorded for it.
    std::string LastStage() const {
        TPlanActivitySnapshot snap;
        return D.Env.Activities().TryGetPlanActivity(Plan.ID, snap) ? snap.CurrentStage : "";
    }

    TDriveEngineTestEnv D;
    TBackupPlan Plan;
    std::string Account, Target, Dest;
};

TEST_F(DriveListingTest, PlanBackupsNewestFirstWithoutFailedFilesOrStrangers) {
    D.Google.SeedFile("Sales_20240101.bak", Target, "1", "2024-01-01T10:00:00.000Z");
    D.Google.SeedFile("Sales_20240301.rar", Target, "3", "2024-03-01T10:00:00.000Z");
    D.Google.SeedFile("sales_b.bak", Target, "b", "2024-02-01T10:00:00.000Z"); // same time: by name,
    D.Google.SeedFile("Sales_A.bak", Target, "a", "2024-02-01T10:00:00.000Z"); // ignoring case
    // A name holding ".failed", another plan's prefix, a .txt name and a folder with a backup
    // extension are all expected to be left out.
    D.Google.SeedFile("Sales_20240401.failed.bak", Target, "f", "2024-04-01T10:00:00.000Z");
    D.Google.SeedFile("Other_20240501.bak", Target, "o", "2024-05-01T10:00:00.000Z");
    D.Google.SeedFile("Sales_notlar.txt", Target, "t", "2024-05-01T10:00:00.000Z");
    D.Google.SeedFolder("Sales_klasor.bak", Target);

    std::vector<TDriveFileInfo> files;
    // msg starts non-empty, so the check below proves the listing clears it on success rather than
    // leaving it untouched.
    std::string msg = "x";
    ASSERT_TRUE(List(files, msg)) << msg;
    EXPECT_EQ(msg, "");
    // Newest modified first: March, then the two February files in case-insensitive name order
    // ("A" before "b"), then January.
    EXPECT_EQ(Names(files), (std::vector<std::string>{"Sales_20240301.rar", "Sales_A.bak", "sales_b.bak",
                                                      "Sales_20240101.bak"}));
    EXPECT_EQ(Names(files, true), Names(files)); // not a folder plan: the bare name
}

// The cases run in order on one fixture and their seeds add up; the second case's change to
// Plan.DriveSubFolder stays in force for the third.
TEST_F(DriveListingTest, WhatIsListedWhenThePlanHasNoBackupsOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> listed;
        std::string message;
    } cases[] = {
        {"other plans' backups in the folder (second pass, no message)",
         [&] {
             // The failed Stok file drops out; the other two come newest first, Jan 3 before Jan
             // 2, with an empty message because none carries the plan's prefix.
             D.Google.SeedFile("Muhasebe_1.bak", Target, "m", "2024-01-02T00:00:00.000Z");
             D.Google.SeedFile("Stok_1.fbk", Target, "s", "2024-01-03T00:00:00.000Z");
             D.Google.SeedFile("Stok_0.failed.fbk", Target, "s", "2024-01-04T00:00:00.000Z");
         },
         {"Stok_1.fbk", "Muhasebe_1.bak"},
         ""},
        {"no backup file at all",
         [&] {
             // "Bos" holds only a .txt, so the plan's subfolder has no backup file at all; the
             // third case reuses this same empty subfolder.
             D.Google.SeedFile("notlar.txt", D.Google.SeedFolder("Bos", Account), "n");
             Plan.DriveSubFolder = "Bos";
         },
         {},
         "Bu plan icin Drive tarafinda yedek dosyasi bulunamadi (.bak/.rar/.fbk)."},
        {"empty subfolder falls back to the account folder",
         [&] { D.Google.SeedFile("Eski_kok.bak", Account, "k", "2023-12-31T00:00:00.000Z"); },
         {"Eski_kok.bak"},
         "Alt klasorde dosya bulunamadi; root klasordeki yedekler listelendi."},
    };
    // SCOPED_TRACE names the case, since all cases share one test and one fake.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::vector<TDriveFileInfo> files;
        std::string msg;
        ASSERT_TRUE(List(files, msg)) << msg;
        EXPECT_EQ(Names(files), c.listed);
        EXPECT_EQ(msg, c.message);
    }
}

// A folder plan descends into subfolders: RelativePath joins the folder names with "/" while Name
// stays the bare file name.
TEST_F(DriveListingTest, FolderPlanListsTheWholeTreeWithRelativePaths) {
    Plan.BackupType = "Folder";
    Plan.SourceFolder = "/srv/belgeler";
    D.Google.SeedFile("kok.txt", Target, "k", "2024-01-03T00:00:00.000Z");
    const std::string alt = D.Google.SeedFolder("alt", Target);
    D.Google.SeedFile("rapor.xlsx", alt, "r", "2024-01-02T00:00:00.000Z");
    D.Google.SeedFile("derin.bin", D.Google.SeedFolder("derin", alt), "d", "2024-01-01T00:00:00.000Z");

    std::vector<TDriveFileInfo> files;
    std::string msg;
    ASSERT_TRUE(List(files, msg)) << msg;
    // The seeded times fall with depth (Jan 3, 2, 1), matching the expected order.
    EXPECT_EQ(Names(files, true), (std::vector<std::string>{"kok.txt", "alt/rapor.xlsx", "alt/derin/derin.bin"}));
    EXPECT_EQ(Names(files), (std::vector<std::string>{"kok.txt", "rapor.xlsx", "derin.bin"}));
}

// An empty stored token is expected to fail the listing before any request reaches the fake.
TEST_F(DriveListingTest, ListingWithoutATokenFailsWithTheAuthorizationMessage) {
    D.StoreToken("");
    std::vector<TDriveFileInfo> files;
    std::string msg;
    EXPECT_FALSE(List(files, msg));
    EXPECT_EQ(msg, "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme yapin.");
    EXPECT_EQ(D.Google.Requests().size(), 0u);
}

// Both files share one Drive name: the first written keeps "Sales.bak" and the second gets "_1"
// before the extension, so neither overwrites the other.
TEST_F(DriveListingTest, TwoDriveFilesOfOneNameLandSideBySideWithOverallProgress) {
    D.Google.SeedFile("Sales.bak", Target, "yeni yedek", "2024-02-01T00:00:00.000Z");
    D.Google.SeedFile("Sales.bak", Target, "eski", "2024-01-01T00:00:00.000Z");
    auto engine = D.MakeEngine();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // Records each (done, total) byte pair the engine reports across the whole batch.
    engine->SetOnDownloadProgress([&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); });

    std::string msg;
    ASSERT_TRUE(engine->DownloadPlanBackups(Plan, Dest, msg)) << msg;
    EXPECT_EQ(msg, "2 yedek indirildi, 0 hata. Klasor: " + Dest);
    auto names = TEngineTestEnv::ListDir(Dest);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Sales.bak", "Sales_1.bak"}));
    EXPECT_EQ(TEngineTestEnv::ReadFile(Dest + "/Sales.bak"), "yeni yedek"); // newest first
    EXPECT_EQ(TEngineTestEnv::ReadFile(Dest + "/Sales_1.bak"), "eski");
    EXPECT_EQ(LastStage(), "Download Tamamlandi");

    // The whole batch, from nothing to everything, never going back.
    ASSERT_GE(progress.size(), 3u);
    using TStep = std::pair<std::int64_t, std::int64_t>;
    // The total is 14 bytes: "yeni yedek" is 10 and "eski" is 4, summed over both files rather
    // than per file.
    EXPECT_EQ(progress.front(), TStep(0, 14));
    EXPECT_EQ(progress.back(), TStep(14, 14));
    // Pairs sort on their first member first and the total is constant, so sorted order means the
    // done count never decreases.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](auto p) { return p.second == 14; }));
}

// Four names would escape the chosen folder or carry a control byte: each is expected to count as
// one error while the safe file still downloads.
TEST_F(DriveListingTest, DriveNamesThatWouldLeaveTheChosenFolderAreRefused) {
    // None carries the plan's prefix, so every backup name of the folder is listed.
    D.Google.SeedFile("iyi.bak", Target, "iyi");
    for (const char* hostile : {"../kacak.bak", "/tmp/qm-mutlak-yol.bak", "alt/../../derin.bak", "..\x01.bak"})
        D.Google.SeedFile(hostile, Target, "kotu");
    // dest is a fresh folder inside outside, so a name such as "../kacak.bak" would land in
    // outside; the check that outside holds only "secilen" catches that.
    const std::string outside = D.Env.Path("disarisi");
    fs::create_directories(outside);
    const std::string dest = outside + "/secilen";

    std::string msg;
    EXPECT_FALSE(D.MakeEngine()->DownloadPlanBackups(Plan, dest, msg));
    // The message lists the counts, then the refusal text, which names the offending Drive name in
    // quotes.
    EXPECT_TRUE(StartsWith(msg, "1 yedek indirildi, 4 hata. Klasor: " + dest + " | Drive dosya adi guvenli degil"))
        << msg;
    EXPECT_NE(msg.find("\"../kacak.bak\""), std::string::npos) << msg;
    EXPECT_EQ(TEngineTestEnv::ListDir(dest), (std::vector<std::string>{"iyi.bak"}));
    EXPECT_EQ(TEngineTestEnv::ListDir(outside), (std::vector<std::string>{"secilen"}));
    EXPECT_FALSE(TEngineTestEnv::Exists("/tmp/qm-mutlak-yol.bak"));
    EXPECT_EQ(LastStage(), "Download Hata");
}

// A free name is kept as is; a taken one gets the smallest free "_N" before the last extension,
// e.g. Sales.bak and Sales_1.bak exist, so Sales_2.bak.
TEST(UniqueLocalPath, NamesStayInsideTheFolderAndNeverOverwrite) {
    TEngineTestEnv env;
    const std::string dir = env.Path("hedef");
    fs::create_directories(dir);
    TEngineTestEnv::WriteFile(dir + "/Sales.bak", "");
    TEngineTestEnv::WriteFile(dir + "/Sales_1.bak", "");
    // The link points at nothing, yet it still occupies the name, so "link.bak" is expected to
    // become link_1.bak.
    fs::create_symlink(env.Path("yok/hedef.bak"), dir + "/link.bak"); // dangling: still taken
    TEngineTestEnv::WriteFile(dir + "/.gizli", "");

    struct Case {
        const char* name;
        std::string expected;
    } ok[] = {
        {"Sales.bak", dir + "/Sales_2.bak"},     {"Yeni.bak", dir + "/Yeni.bak"},
        {"link.bak", dir + "/link_1.bak"},       {"arsiv.tar.rar", dir + "/arsiv.tar.rar"},
        {".gizli", dir + "/.gizli_1"},           {"..bak", dir + "/..bak"},
        {"a\\b.bak", dir + "/a\\b.bak"}, // not a separator here: one file inside the folder
    };
    for (const auto& c : ok) EXPECT_EQ(TDriveListing::GetUniqueLocalPath(dir, c.name), c.expected) << c.name;

    // Rejected: empty, ".", "..", any "/", an embedded NUL (the three-argument constructor keeps
    // it, length 3) and a newline.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x.bak", "/etc/passwd", "a/b.bak", std::string("x\0y", 3),
                                  std::string("sat\nir.bak")}) {
        SCOPED_TRACE(bad);
        // Every bad name must throw an Exception with the refusal prefix; returning any path
        // counts as a failure.
        try {
            TDriveListing::GetUniqueLocalPath(dir, bad);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_TRUE(StartsWith(e.what(), "Drive dosya adi guvenli degil, indirme reddedildi: ")) << e.what();
        }
    }
}

// A folder plan's tree: the folders of the Drive path are made below the chosen folder.
TEST(UniqueLocalPath, RelativePathsMakeTheirFoldersAndStayInside) {
    // GetUniqueLocalTargetPath takes a "/"-separated relative path, applies the same "_N" rule
    // inside the last folder and creates the folders leading to it.
    TEngineTestEnv env;
    const std::string dir = env.Path("hedef");
    fs::create_directories(dir);
    TEngineTestEnv::WriteFile(dir + "/db.bak", "");
    TEngineTestEnv::WriteFile(dir + "/2024/01/db.bak", "");
    TEngineTestEnv::WriteFile(dir + "/2024/01/db_1.bak", "");
    TEngineTestEnv::WriteFile(dir + "/dosya", "");

    struct Case {
        const char* rel;
        std::string expected;
    } ok[] = {
        {"db.bak", dir + "/db_1.bak"},
        {"2024/01/db.bak", dir + "/2024/01/db_2.bak"},
        {"2025/02/yeni.bak", dir + "/2025/02/yeni.bak"},
        {"notlar/README", dir + "/notlar/README"},
    };
    for (const auto& c : ok) EXPECT_EQ(TDriveListing::GetUniqueLocalTargetPath(dir, c.rel), c.expected) << c.rel;
    EXPECT_TRUE(fs::is_directory(dir + "/2025/02"));

    // Also refused: an empty part ("a//b.bak"), a trailing slash, a "." part, and a newline inside
    // any part.
    for (const std::string& bad : std::vector<std::string>{"", "../x.bak", "a/../../x.bak", "/etc/passwd", "a//b.bak",
                                                           "a/", "./x.bak", std::string("a/sat\nir/b.bak")}) {
        SCOPED_TRACE(bad);
        try {
            TDriveListing::GetUniqueLocalTargetPath(dir, bad);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_TRUE(StartsWith(e.what(), "Drive dosya adi guvenli degil, indirme reddedildi: ")) << e.what();
        }
    }
    // "a/../../x.bak" and "a//b.bak" must leave no folder "a" and no file above dir, so the checks
    // run before any folder is made.
    EXPECT_FALSE(TEngineTestEnv::Exists(env.Path("x.bak")));
    EXPECT_FALSE(TEngineTestEnv::Exists(dir + "/a"));
    // A folder part that is a file: a clear error, nothing written.
    EXPECT_THROW(TDriveListing::GetUniqueLocalTargetPath(dir, "dosya/x.bak"), Exception);
}

// Three backups, and the local folder already has a file named like the newest one.
TEST_F(DriveListingTest, DownloadRunWithOneFailedFileOfThree) {
    D.Google.SeedFile("Sales_1.bak", Target, "1", "2024-01-01T00:00:00.000Z");
    D.Google.SeedFile("Sales_2.bak", Target, "2", "2024-01-02T00:00:00.000Z");
    D.Google.SeedFile("Sales_3.bak", Target, "3", "2024-01-03T00:00:00.000Z");
    TEngineTestEnv::WriteFile(Dest + "/Sales_3.bak", "onceki dosya");
    // Downloads go newest first: the refused one is Sales_3.bak's (as Sales_3_1.bak).
    D.Google.QueueStatuses("files.download", {404});

    std::string msg;
    const bool ok = D.MakeEngine()->DownloadPlanBackups(Plan, Dest, msg);
    EXPECT_EQ(msg, "2 yedek indirildi, 1 hata. Klasor: " + Dest);
    // One failed file is enough to make the run return false, though two succeeded.
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastStage(), "Download Hata");
    auto names = TEngineTestEnv::ListDir(Dest);
    std::sort(names.begin(), names.end());
    // The refused download leaves no Sales_3_1.bak behind, and the earlier local file keeps its
    // content.
    EXPECT_EQ(names, (std::vector<std::string>{"Sales_1.bak", "Sales_2.bak", "Sales_3.bak"}));
    EXPECT_EQ(TEngineTestEnv::ReadFile(Dest + "/Sales_3.bak"), "onceki dosya");
}

TEST_F(DriveListingTest, DownloadRunsThatCannotStart) {
    std::string msg;
    // A destination of only spaces counts as not chosen.
    EXPECT_FALSE(D.MakeEngine()->DownloadPlanBackups(Plan, "  ", msg));
    EXPECT_EQ(msg, "Indirme klasoru secilmedi.");
    // With nothing seeded there is nothing to download, and Dest is expected to exist after this
    // refusal.
    EXPECT_FALSE(D.MakeEngine()->DownloadPlanBackups(Plan, Dest, msg));
    EXPECT_EQ(msg, "Bu plan icin Drive tarafinda indirilecek .bak/.rar yedek bulunamadi.");
    EXPECT_TRUE(DirectoryExists(Dest));
}

TEST_F(DriveListingTest, SingleFileDownload) {
    const std::string id = D.Google.SeedFile("Sales_x.bak", Target, "icerik");
    auto engine = D.MakeEngine();
    TDriveFileInfo info;
    info.FileID = id;
    info.Name = "Sales_x.bak";
    std::string msg;
    // The target sits in a subfolder "alt" that does not exist beforehand; a successful download
    // is expected to create it.
    ASSERT_TRUE(engine->DownloadDriveBackupFile(info, Dest + "/alt/secilen.bak", msg)) << msg;
    EXPECT_EQ(msg, "Dosya indirildi: " + Dest + "/alt/secilen.bak");
    EXPECT_EQ(TEngineTestEnv::ReadFile(Dest + "/alt/secilen.bak"), "icerik");

    struct Case {
        std::string id, dest, message;
    } cases[] = {
        {" ", Dest + "/a.bak", "Indirilecek Drive dosya ID bos."},
        {id, "  ", "Indirme hedef yolu bos."},
        {"bilinmeyen-id", Dest + "/b.bak", "Drive dosyasi indirilemedi: Sales_x.bak (HTTP 404, notFound)"},
    };
    // info keeps Name "Sales_x.bak" while only FileID changes, which is why the 404 message names
    // that file.
    for (const auto& c : cases) {
        info.FileID = c.id;
        EXPECT_FALSE(engine->DownloadDriveBackupFile(info, c.dest, msg));
        EXPECT_EQ(msg, c.message);
    }
    // A failed download must leave no file at its target.
    EXPECT_FALSE(TEngineTestEnv::Exists(Dest + "/b.bak"));
}

TEST_F(DriveListingTest, RevisionsAreListedAndAnEarlierOneIsDownloaded) {
    const std::string id = D.Google.SeedFile("Sales_r.bak", Target, "ilk", "2024-01-01T00:00:00.000Z");
    D.Google.SeedRevision(id, "ikinci surum", "2024-02-01T00:00:00.000Z");
    auto engine = D.MakeEngine();

    std::vector<TDriveRevisionInfo> revisions;
    std::string msg = "x";
    ASSERT_TRUE(engine->ListDriveFileRevisions(id, revisions, msg)) << msg;
    EXPECT_EQ(msg, "");
    // The seeded file plus one revision give two entries; revisions[0] has size 3, the length of
    // "ilk", so it is the original content.
    ASSERT_EQ(revisions.size(), 2u);
    EXPECT_EQ(revisions[0].Size, 3);
    EXPECT_EQ(revisions[1].MD5, FakeGoogleMd5Hex("ikinci surum"));

    // Downloading revisions[0] yields "ilk", not the file's current content.
    ASSERT_TRUE(engine->DownloadDriveFileRevision(id, revisions[0].RevisionID, Dest + "/ilk.bak", msg)) << msg;
    EXPECT_EQ(msg, "Surum indirildi: " + Dest + "/ilk.bak");
    EXPECT_EQ(TEngineTestEnv::ReadFile(Dest + "/ilk.bak"), "ilk");

    // A listing that fails is a failure with Drive's answer, never "no revisions".
    EXPECT_FALSE(engine->ListDriveFileRevisions("bilinmeyen-id", revisions, msg));
    // revisions held two entries before this call, so a failed listing is expected to empty it.
    EXPECT_TRUE(revisions.empty());
    EXPECT_EQ(msg, "Drive surum listesi alinamadi. (HTTP 404, notFound)");
    // The queued 503 answers are meant to outlast the client's retries, so the final status and
    // reason are expected in the message.
    D.Google.QueueStatuses("revisions.list", FailuresOutlastingRetries(503));
    EXPECT_FALSE(engine->ListDriveFileRevisions(id, revisions, msg));
    EXPECT_EQ(msg, "Drive surum listesi alinamadi. (HTTP 503, backendError)");

    // Spaces-only arguments are rejected with a message for each: file ID, then revision ID, then
    // destination.
    struct Case {
        std::string file, revision, dest, message;
    } cases[] = {
        {" ", "r", "/x", "Indirilecek Drive dosya kimligi bos."},
        {id, " ", "/x", "Indirilecek surum kimligi bos."},
        {id, "r", " ", "Indirme hedef yolu bos."},
        {id, "bilinmeyen-surum", Dest + "/y.bak", "Drive surumu indirilemedi. (HTTP 404, notFound)"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(engine->DownloadDriveFileRevision(c.file, c.revision, c.dest, msg));
        EXPECT_EQ(msg, c.message);
    }
    // A file ID of only spaces is refused before any listing.
    EXPECT_FALSE(engine->ListDriveFileRevisions("  ", revisions, msg));
    EXPECT_EQ(msg, "Drive dosya kimligi bos.");
}

} // namespace
