// Folder synchronisation against the fake Google over loopback: the Drive tree after a run is
// compared with the expected tree in one assertion, and the requests show what was asked.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uFileHasher.h"
#include "engine/uFolderSync.h"
#include "engine/uRunProgress.h"
#include "engine/uRunWarnings.h"
#include "plans/uPlanActivityStore.h"
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

class FolderSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        Plan.ID = "PLAN-KLASOR";
        Plan.Name = "Belgeler";
        Plan.BackupType = "Folder";
        Plan.SourceFolder = D.Env.Path("kaynak");
        Plan.DriveSubFolder = "Yedek/Belgeler";
        fs::create_directories(Plan.SourceFolder);
        TEngineTestEnv::InstallFixture("snapshot_copy.sh", D.Env.Path("sql/CopyLockedFile.sh"));
    }

    void Put(const std::string& rel, const std::string& content) {
        TEngineTestEnv::WriteFile(PathJoin(Plan.SourceFolder, rel), content);
        Local[rel] = content;
    }

    // The tree the Drive target should hold: every local file the test wrote, with its folders.
    std::string ExpectedTree(const std::map<std::string, std::string>& files) const {
        std::vector<std::string> lines;
        for (const auto& [rel, content] : files) {
            lines.push_back(rel + " " + std::to_string(content.size()) + " " + FakeGoogleMd5Hex(content));
            for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1))
                lines.push_back(rel.substr(0, p) + "/");
        }
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        return text;
    }
    std::string DriveTree() const { return D.Google.TreeText(D.DriveFolder(Plan.DriveSubFolder)); }

    bool Sync(std::string& message, int stageIntervalMs = 0) {
        auto engine = D.MakeEngine();
        TFolderSync sync(*engine);
        sync.SetStageInterval(stageIntervalMs);
        std::string path;
        const bool ok = sync.Sync(Plan, path, message);
        EXPECT_EQ(path, Plan.SourceFolder);
        return ok;
    }

    // Listings of folder content (not the folder look-ups by name, which ask for folders only).
    int ContentListings() const {
        int n = 0;
        for (const auto& r : D.Google.Requests("files.list")) {
            auto q = r.Params.find("q");
            if (q == r.Params.end() || q->second.find("mimeType") == std::string::npos) ++n;
        }
        return n;
    }
    int Uploads() const {
        return D.Google.RequestCount("upload.multipart") + D.Google.RequestCount("upload.init") +
               D.Google.RequestCount("upload.media") + D.Google.RequestCount("upload.update");
    }
    std::vector<std::string> StageMessages() const { return D.Env.StageDetails(Plan.ID, "Klasor Upload"); }

    TDriveEngineTestEnv D;
    TBackupPlan Plan;
    std::map<std::string, std::string> Local;
};

TEST_F(FolderSyncTest, NestedTreeIsMirroredBelowThePlanTarget) {
    Put("kok.txt", "kok dosyasi");
    Put("alt/rapor.xlsx", std::string(3000, 'r'));
    Put("alt/derin/veri.bin", std::string("\0\1\2\3", 4));
    Put("diger/not.txt", "");
    fs::create_directories(PathJoin(Plan.SourceFolder, "bos/klasor")); // no file: nothing to mirror

    std::string msg;
    ASSERT_TRUE(Sync(msg)) << msg;
    EXPECT_EQ(msg, "4 dosya kontrol edildi: 4 yeni, 0 guncellendi, 0 degismemis.");
    EXPECT_EQ(DriveTree(), ExpectedTree(Local));

    // One stage before each file, with the position, the count and the relative path.
    const auto stages = StageMessages();
    ASSERT_EQ(stages.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(StartsWith(stages[i], Format("%d/4 dosya esleniyor: ", i + 1))) << stages[i];
    std::vector<std::string> rels;
    for (const auto& s : stages) rels.push_back(s.substr(s.find(": ") + 2));
    std::sort(rels.begin(), rels.end());
    EXPECT_EQ(rels, (std::vector<std::string>{"alt/derin/veri.bin", "alt/rapor.xlsx", "diger/not.txt", "kok.txt"}));
}

TEST_F(FolderSyncTest, SecondRunFindsEverythingUnchangedListingEachFolderOnce) {
    for (int i = 0; i < 5; ++i) {
        Put(Format("a/f%d.txt", i), "a" + std::to_string(i));
        Put(Format("a/b/g%d.txt", i), "b" + std::to_string(i));
    }
    Put("top.txt", "top");
    std::string msg;
    ASSERT_TRUE(Sync(msg)) << msg;
    ASSERT_EQ(msg, "11 dosya kontrol edildi: 11 yeni, 0 guncellendi, 0 degismemis.");

    D.Google.ClearRequests();
    ASSERT_TRUE(Sync(msg)) << msg;
    EXPECT_EQ(msg, "11 dosya kontrol edildi: 0 yeni, 0 guncellendi, 11 degismemis.");
    EXPECT_EQ(DriveTree(), ExpectedTree(Local));
    // Three Drive folders hold files (target, a, a/b): one listing each, not one per file.
    EXPECT_EQ(ContentListings(), 3);
    EXPECT_EQ(Uploads(), 0);
    EXPECT_EQ(D.Google.RequestCount("about"), 0); // unchanged files cost no capacity check
    const auto stages = StageMessages();
    ASSERT_FALSE(stages.empty());
    EXPECT_TRUE(StartsWith(stages.back(), "11/11 dosya degismemis, atlandi: ")) << stages.back();
}

TEST_F(FolderSyncTest, RoutineStagesAreThrottledButTheFirstAndLastAreWritten) {
    for (int i = 0; i < 30; ++i) Put(Format("d/f%02d.txt", i), std::to_string(i));
    std::string msg;
    ASSERT_TRUE(Sync(msg)) << msg;
    // Default interval: an unchanged run of 30 files would otherwise rewrite the activity file
    // 60 times within well under a second.
    D.Env.Activities().SavePlanActivities({});
    ASSERT_TRUE(Sync(msg, 1000)) << msg;
    EXPECT_EQ(msg, "30 dosya kontrol edildi: 0 yeni, 0 guncellendi, 30 degismemis.");
    const auto stages = StageMessages();
    ASSERT_GE(stages.size(), 2u);
    EXPECT_LT(stages.size(), 10u);
    EXPECT_TRUE(StartsWith(stages.front(), "1/30 dosya esleniyor: ")) << stages.front();
    EXPECT_TRUE(StartsWith(stages.back(), "30/30 dosya degismemis, atlandi: ")) << stages.back();
}

TEST_F(FolderSyncTest, ChangedDeletedAndRenamedFilesAfterAFirstRun) {
    Put("sabit.txt", "ayni kalir");
    Put("alt/degisen.txt", "eski icerik");
    Put("silinen.txt", "silinecek");
    Put("eski_ad.txt", "yeniden adlandirilacak");
    std::string msg;
    ASSERT_TRUE(Sync(msg)) << msg;
    const std::string changedID = D.Google.FindPath("alt/degisen.txt", D.DriveFolder(Plan.DriveSubFolder));
    ASSERT_FALSE(changedID.empty());

    auto driveFiles = Local; // nothing is ever deleted or renamed on Drive
    Put("alt/degisen.txt", "yeni ve daha uzun icerik");
    driveFiles["alt/degisen.txt"] = Local["alt/degisen.txt"];
    fs::remove(PathJoin(Plan.SourceFolder, "silinen.txt"));
    fs::rename(PathJoin(Plan.SourceFolder, "eski_ad.txt"), PathJoin(Plan.SourceFolder, "yeni_ad.txt"));
    driveFiles["yeni_ad.txt"] = Local["eski_ad.txt"];

    ASSERT_TRUE(Sync(msg)) << msg;
    EXPECT_EQ(msg, "3 dosya kontrol edildi: 1 yeni, 1 guncellendi, 1 degismemis.");
    EXPECT_EQ(DriveTree(), ExpectedTree(driveFiles));
    // The content was replaced in place: same Drive file, the former content kept as a revision.
    const auto revisions = D.Google.Revisions(changedID);
    ASSERT_EQ(revisions.size(), 2u);
    EXPECT_EQ(revisions.front().MD5, FakeGoogleMd5Hex("eski icerik"));
    EXPECT_EQ(D.Google.FileContent(changedID), "yeni ve daha uzun icerik");
}

TEST_F(FolderSyncTest, NamesAreMatchedWithRegardToCase) {
    // Report.txt and report.txt are two files on this platform and both reach Drive; a Drive file
    // whose name differs only in case is another file and is left alone (a folder of the same
    // name is never taken for a file).
    std::string msg;
    Put("placeholder.txt", "x");
    ASSERT_TRUE(Sync(msg)) << msg; // creates the target folder
    const std::string target = D.DriveFolder(Plan.DriveSubFolder);
    D.Google.SeedFolder("fatura.pdf", target);
    const std::string otherCase = D.Google.SeedFile("FATURA.pdf", target, "baska dosya");
    Put("Report.txt", "buyuk harfli");
    Put("report.txt", "kucuk harfli");
    Put("fatura.pdf", "pdf");

    ASSERT_TRUE(Sync(msg)) << msg;
    EXPECT_EQ(msg, "4 dosya kontrol edildi: 3 yeni, 0 guncellendi, 1 degismemis.");
    EXPECT_EQ(D.Google.FileContent(otherCase), "baska dosya");
    auto onDrive = Local;
    onDrive["FATURA.pdf"] = "baska dosya";
    std::string expected = ExpectedTree(onDrive);
    expected.insert(expected.find('\n', expected.find("fatura.pdf ")) + 1, "fatura.pdf/\n");
    EXPECT_EQ(DriveTree(), expected);

    ASSERT_TRUE(Sync(msg)) << msg;
    EXPECT_EQ(msg, "4 dosya kontrol edildi: 0 yeni, 0 guncellendi, 4 degismemis.");
}

// A file deleted while the run goes on (after the walk listed it) is skipped and counted; the
// other files are still backed up. The deletion happens during the first upload: the progress
// of a resumable upload names the size of the file being sent, so the other large file, not yet
// reached, is the one removed.
TEST_F(FolderSyncTest, FileDeletedAfterTheWalkIsSkippedAndCounted) {
    const std::int64_t sizeA = 6 * 1024 * 1024, sizeB = 7 * 1024 * 1024;
    Put("a.bin", std::string(sizeA, 'a'));
    Put("alt/b.bin", std::string(sizeB, 'b'));
    Put("kalan.txt", "kalir");
    auto engine = D.MakeEngine();
    TFolderSync sync(*engine);
    sync.SetStageInterval(0);
    // One upload at a time: the other file must still be waiting for its turn when one goes.
    sync.SetMaxParallelUploads(1);
    std::string removed;
    engine->SetOnUploadProgress([&](std::int64_t, std::int64_t total) {
        if (!removed.empty() || (total != sizeA && total != sizeB)) return;
        removed = total == sizeA ? "alt/b.bin" : "a.bin";
        fs::remove(PathJoin(Plan.SourceFolder, removed));
    });
    std::string path, msg;
    ASSERT_TRUE(sync.Sync(Plan, path, msg)) << msg;
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(msg, "3 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis. 1 dosya tarama sonrasinda silindigi "
                   "icin atlandi.");
    auto onDrive = Local;
    onDrive.erase(removed);
    // The folder of a removed file may already have been made; only files are compared.
    std::string tree = DriveTree();
    if (removed == "alt/b.bin") tree = ReplaceAll(tree, "alt/\n", "");
    EXPECT_EQ(tree, ExpectedTree(onDrive));
    const auto stages = StageMessages();
    EXPECT_NE(std::find_if(stages.begin(), stages.end(),
                           [&](const std::string& s) { return EndsWith(s, "dosya bulunamadi, atlandi: " + removed); }),
              stages.end());
}

// The whole run's progress: files and bytes of the walk from the first report, moving within a
// large file (not only from file to file), never backwards with parallel uploads, and complete
// at the end, also for a second run where every file is unchanged and nothing goes up.
TEST_F(FolderSyncTest, RunProgressCountsFilesAndBytesOfTheWholeTree) {
    const std::int64_t big = 9 * 1024 * 1024;  // two resumable chunks
    Put("buyuk.bin", std::string(static_cast<size_t>(big), 'b'));
    std::int64_t total = big;
    for (int i = 0; i < 12; ++i) {
        const std::string content(static_cast<size_t>(100 + i), 'k');
        Put(Format("alt%d/k%02d.txt", i % 3, i), content);
        total += static_cast<std::int64_t>(content.size());
    }
    Put("bos.txt", "");
    const int files = 14;

    struct TCase {
        const char* Name;
        const char* ID;           // a hash cache of its own
        const char* DriveFolder;  // a new one: everything goes up
        int Lanes;
        bool Uploads;
    };
    const TCase cases[] = {{"tek tek", "PLAN-TEK", "Yedek/Tek", 1, true},
                           {"paralel", "PLAN-PARALEL", "Yedek/Paralel", 3, true},
                           {"degismemis", "PLAN-PARALEL", "Yedek/Paralel", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Plan.DriveSubFolder = c.DriveFolder;
        Plan.ID = c.ID;
        const int uploadsBefore = Uploads();
        auto engine = D.MakeEngine();
        TFolderSync sync(*engine);
        sync.SetMaxParallelUploads(c.Lanes);
        std::vector<TRunProgress> reports;
        engine->SetOnRunProgress([&](const TRunProgress& p) { reports.push_back(p); });
        std::string path, msg;
        ASSERT_TRUE(sync.Sync(Plan, path, msg)) << msg;
        EXPECT_EQ(Uploads() > uploadsBefore, c.Uploads);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), (TRunProgress{0, files, 0, total}));
        EXPECT_EQ(reports.back(), (TRunProgress{files, files, total, total}));
        bool withinFile = false;
        for (size_t i = 1; i < reports.size(); ++i) {
            const TRunProgress &a = reports[i - 1], &b = reports[i];
            EXPECT_EQ(b.FilesTotal, files);
            EXPECT_EQ(b.BytesTotal, total);
            EXPECT_GE(b.FilesDone, a.FilesDone) << i;
            EXPECT_GE(b.BytesDone, a.BytesDone) << i;
            // Bytes that moved while no further file was done: a chunk of the large one.
            if (b.FilesDone == a.FilesDone && b.BytesDone > a.BytesDone) withinFile = true;
        }
        // One upload at a time, the large file's first chunk is reported before it is done.
        if (c.Lanes == 1) {
            EXPECT_TRUE(withinFile);
        }
        EXPECT_EQ(DriveTree(), ExpectedTree(Local));
    }
}

TEST_F(FolderSyncTest, EmptySourceFolderChangesNothingOnDrive) {
    fs::create_directories(PathJoin(Plan.SourceFolder, "sadece/klasorler"));
    std::string msg;
    ASSERT_TRUE(Sync(msg));
    EXPECT_EQ(msg, "Klasor bos. Drive tarafinda degisiklik yapilmadi.");
    EXPECT_EQ(Uploads(), 0);
    EXPECT_EQ(DriveTree(), "");
}

TEST_F(FolderSyncTest, RunStopsAtTheStartForUnusableSettings) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"no source folder", [&] { Plan.SourceFolder = "   "; }, "Klasor yedegi icin kaynak klasor girilmemis."},
        {"source folder missing", [&] { Plan.SourceFolder = D.Env.Path("yok"); },
         "Kaynak klasor bulunamadi: " + D.Env.Path("yok")},
        {"no Google token",
         [&] {
             Plan.SourceFolder = D.Env.Path("kaynak");
             D.StoreToken("");
         },
         "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme yapin."},
    };
    Put("a.txt", "a");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto engine = D.MakeEngine();
        std::string path = "x", msg = "x";
        try {
            TFolderSync(*engine).Sync(Plan, path, msg);
            ADD_FAILURE() << "no error raised";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(path, "");
        EXPECT_EQ(msg, "");
    }
    EXPECT_EQ(Uploads(), 0);
}

TEST_F(FolderSyncTest, CapacityIsAskedForNewAndGrownFilesAndARefusalStopsTheRun) {
    Put("kucuk.txt", std::string(50, 'k'));
    std::string msg;
    ASSERT_TRUE(Sync(msg)) << msg;

    struct Case {
        const char* name;
        std::int64_t limit;
        std::function<void()> change;
        std::string error; // "" = run succeeds
    } cases[] = {
        // 50 bytes stored; 100 allowed.
        {"new file beyond the limit", 100, [&] { Put("buyuk.bin", std::string(60, 'b')); },
         "Kota yetersiz: buyuk.bin | Disk alani yetersiz. Google Drive kapasitesi yetersiz."},
        {"file that grows beyond the limit", 100,
         [&] {
             fs::remove(PathJoin(Plan.SourceFolder, "buyuk.bin"));
             Put("kucuk.txt", std::string(120, 'k'));
         },
         "Kota yetersiz: kucuk.txt | Disk alani yetersiz. Google Drive kapasitesi yetersiz."},
        // Shrinking adds nothing, so the account is not even asked although it is over its limit.
        {"file that shrinks on a full account", 10, [&] { Put("kucuk.txt", std::string(20, 's')); }, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        D.Google.SetQuota(c.limit);
        c.change();
        D.Google.ClearRequests();
        auto engine = D.MakeEngine();
        std::string path;
        msg.clear();
        if (c.error.empty()) {
            EXPECT_TRUE(TFolderSync(*engine).Sync(Plan, path, msg));
            EXPECT_EQ(msg, "1 dosya kontrol edildi: 0 yeni, 1 guncellendi, 0 degismemis.");
            EXPECT_EQ(D.Google.RequestCount("about"), 0);
        } else {
            try {
                TFolderSync(*engine).Sync(Plan, path, msg);
                ADD_FAILURE() << "no error raised";
            } catch (const Exception& e) {
                EXPECT_TRUE(StartsWith(e.what(), c.error)) << e.what();
            }
            EXPECT_EQ(Uploads(), 0);
        }
    }
}

TEST_F(FolderSyncTest, DriveThatStoresNothingEndsTheWalkNamingTheFile) {
    Put("alt/a.txt", "a");
    std::string msg;
    ASSERT_TRUE(Sync(msg)) << msg;
    struct Case {
        const char* route;
        std::string content;
        std::string error;
    } cases[] = {
        {"upload.media", "degisti", "Drive dosya guncelleme basarisiz: alt/a.txt (HTTP 500, backendError)"},
        {"upload.multipart", "", "Drive upload basarisiz: alt/b.txt (HTTP 500, backendError)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        if (c.content.empty())
            Put("alt/b.txt", "b");
        else
            Put("alt/a.txt", c.content);
        D.Google.QueueStatuses(c.route, {500});
        auto engine = D.MakeEngine();
        std::string path;
        try {
            TFolderSync(*engine).Sync(Plan, path, msg);
            ADD_FAILURE() << "no error raised";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        D.Google.ClearFaults();
        ASSERT_TRUE(Sync(msg)) << msg; // the next run completes what was left
    }
}

// A file or folder that cannot be opened. Tests run as root, whom permission bits do not stop,
// so the engine runs on a thread that has given up the root's read override (see
// RunWithoutFileReadOverride): open() then really fails with EACCES, as for any other account.
class LockedFileSyncTest : public FolderSyncTest {
protected:
    void SetUp() override {
        FolderSyncTest::SetUp();
        InitLogger(D.Env.Path("log"));
    }
    void TearDown() override { ShutdownLogger(); }
    std::string Log() const { return TEngineTestEnv::ReadFile(D.Env.Path("log/log.txt")); }
    bool SyncWithoutReadOverride(bool copyFailsToo, std::string& message) {
        std::string why;
        bool ok = false;
        const bool ran = RunWithoutFileReadOverride(copyFailsToo, [&] { ok = Sync(message); }, why);
        if (!ran) Skipped = why;
        return ok;
    }
    void Lock(const std::string& rel) { ::chmod(PathJoin(Plan.SourceFolder, rel).c_str(), 0); }
    std::string CopiesDir() const {
        return D.Env.Tmp() + "/quillmark-" + std::to_string(::getuid()) + "/QuillmarkReadableCopies";
    }
    std::string Skipped;
};

// Folders nobody can read: the source folder itself fails the run with a clear message (not an
// empty folder and success); a subfolder is named and counted as skipped, the rest is backed up.
TEST_F(LockedFileSyncTest, UnreadableFoldersFailTheRunOrAreNamedAsSkipped) {
    Put("acik.txt", "serbest");
    Put("gizli/sir.txt", "okunamaz");
    Put("alt/derin/kilitli/x.txt", "okunamaz");
    Put("alt/derin/y.txt", "serbest");
    Lock("gizli");
    Lock("alt/derin/kilitli");
    std::string msg;
    const bool ok = SyncWithoutReadOverride(false, msg);
    if (!Skipped.empty()) GTEST_SKIP() << Skipped;
    ASSERT_TRUE(ok) << msg;
    // Folders come in the file system's order.
    const std::string a = "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis. 2 oge atlandi (okunamayan alt "
                          "klasor: 2). Ilk atlananlar: ";
    EXPECT_TRUE(msg == a + "gizli (okunamayan alt klasor), alt/derin/kilitli (okunamayan alt klasor)." ||
                msg == a + "alt/derin/kilitli (okunamayan alt klasor), gizli (okunamayan alt klasor).")
        << msg;
    auto onDrive = Local;
    onDrive.erase("gizli/sir.txt");
    onDrive.erase("alt/derin/kilitli/x.txt");
    EXPECT_EQ(DriveTree(), ExpectedTree(onDrive));
    EXPECT_NE(Log().find("Alt klasor okunamadi, atlandi: gizli | Permission denied"), std::string::npos) << Log();

    // The source folder itself.
    ::chmod(Plan.SourceFolder.c_str(), 0);
    std::string error;
    std::string why;
    const bool ran = RunWithoutFileReadOverride(false, [&] {
        auto engine = D.MakeEngine();
        std::string path;
        try {
            TFolderSync(*engine).Sync(Plan, path, msg);
            error = "no error: " + msg;
        } catch (const Exception& e) {
            error = e.what();
        }
    }, why);
    ::chmod(Plan.SourceFolder.c_str(), 0755);
    if (!ran) GTEST_SKIP() << why;
    EXPECT_EQ(error, "Kaynak klasor okunamadi: " + Plan.SourceFolder + " (Permission denied)");
}

// Through the whole driver: the unreadable source folder makes the run fail with that message.
TEST_F(LockedFileSyncTest, UnreadableSourceFolderFailsThePlanRun) {
    Put("a.txt", "a");
    ::chmod(Plan.SourceFolder.c_str(), 0);
    bool ok = true;
    std::string path, msg, why;
    const bool ran = RunWithoutFileReadOverride(false, [&] { ok = D.MakeEngine()->BackupPlan(Plan, path, msg); }, why);
    ::chmod(Plan.SourceFolder.c_str(), 0755);
    if (!ran) GTEST_SKIP() << why;
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, "Kaynak klasor okunamadi: " + Plan.SourceFolder + " (Permission denied)");
    TPlanActivitySnapshot snap;
    ASSERT_TRUE(D.Env.Activities().TryGetPlanActivity(Plan.ID, snap));
    EXPECT_EQ(snap.CurrentStage, "Hata");
    EXPECT_EQ(snap.LastMessage, msg);
}

// What a folder plan must never take from a tree other accounts write into: links out of the
// tree or to another account's file, FIFOs and devices. The fixture holds each next to ordinary
// files; after the run Drive holds exactly the ordinary files (and the one link it may follow),
// and the run names every skipped item with its reason.
class TrustedTreeSyncTest : public LockedFileSyncTest {
protected:
    // A root-only file outside the source tree, in a folder only root may enter.
    std::string RootOnlySecret() {
        const std::string dir = D.Env.Path("root_only");
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        const std::string secret = PathJoin(dir, "shadow");
        TEngineTestEnv::WriteFile(secret, "root:$6$gizli:19000:0:99999:7:::\n");
        ::chmod(secret.c_str(), 0600);
        return secret;
    }
    void Link(const std::string& target, const std::string& rel, uid_t owner = 0) {
        const std::string path = PathJoin(Plan.SourceFolder, rel);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << rel;
        ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << rel;
    }
    void Fifo(const std::string& rel) { ASSERT_EQ(::mkfifo(PathJoin(Plan.SourceFolder, rel).c_str(), 0666), 0); }
    // The reasons' counts of the last run, "reason: n" in the fixed order.
    static std::vector<std::string> Counts(const TRunWarnings& w) {
        std::vector<std::string> out;
        for (size_t i = 0; i < w.Counts.size(); ++i)
            if (w.Counts[i] > 0) out.push_back(std::string(kSkipReasonTexts[i]) + ": " + std::to_string(w.Counts[i]));
        return out;
    }
    bool SyncKeepingWarnings(std::string& message, TRunWarnings& warnings, int lanes = 0) {
        auto engine = D.MakeEngine();
        TFolderSync sync(*engine);
        sync.SetStageInterval(0);
        if (lanes > 0) sync.SetMaxParallelUploads(lanes);
        std::string path;
        const bool ok = sync.Sync(Plan, path, message);
        warnings = engine->RunWarnings();
        return ok;
    }
};

TEST_F(TrustedTreeSyncTest, LinksOutOfTheTreeSpecialFilesAndOtherOwnersFilesNeverReachDrive) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Put("a.txt", "ortak belge");
    Put("alt/b.txt", "alt belge");
    Link(RootOnlySecret(), "notlar.txt");                 // ln -s /etc/shadow notes.txt
    Link("/dev/zero", "sifir");                          // would be read for ever
    Link("../root_only", "disari");                      // a folder outside the tree
    Link("a.txt", "yabanci.txt", nobody->pw_uid);        // another account's link to root's file
    Link("dongu", "dongu");                              // a loop
    Link("alt/b.txt", "ic_baglanti.txt");                // inside the tree, same owner: followed
    Link("alt", "alt_kisayol");                          // a folder inside: its files are backed up once
    Fifo("boru");
    Fifo("alt/boru2");

    std::string msg;
    TRunWarnings warnings;
    ASSERT_TRUE(SyncKeepingWarnings(msg, warnings)) << msg;
    auto onDrive = Local;
    onDrive["ic_baglanti.txt"] = "alt belge";
    EXPECT_EQ(DriveTree(), ExpectedTree(onDrive));
    EXPECT_EQ(Counts(warnings), (std::vector<std::string>{"ozel dosya: 2", "baglanti disi sembolik baglanti: 5"}));
    std::vector<std::string> names = warnings.Names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "alt/boru2 (ozel dosya)", "boru (ozel dosya)", "disari (baglanti disi sembolik baglanti)",
                         "dongu (baglanti disi sembolik baglanti)", "notlar.txt (baglanti disi sembolik baglanti)",
                         "sifir (baglanti disi sembolik baglanti)", "yabanci.txt (baglanti disi sembolik baglanti)"}));
    EXPECT_TRUE(StartsWith(msg, "3 dosya kontrol edildi: 3 yeni, 0 guncellendi, 0 degismemis. 7 oge atlandi "
                                "(ozel dosya: 2, baglanti disi sembolik baglanti: 5). Ilk atlananlar: "))
        << msg;
    EXPECT_NE(Log().find("Atlandi (baglanti disi sembolik baglanti): notlar.txt"), std::string::npos) << Log();
}

// A file that cannot be opened for permission is named "izin yok"; it is not a file another
// program holds, so no snapshot copy is tried for it (the copy script would run as root on a
// path other accounts control).
TEST_F(TrustedTreeSyncTest, PermissionDeniedFilesAreSkippedAsSuchWithoutASnapshotCopy) {
    Put("acik.txt", "serbest");
    Put("alt/kilitli.db", "okunamaz");
    Put("alt/ikinci.txt", "serbest 2");
    Put("alt/kilitli_ayni.db", "yeni icerik");
    // One of them is on Drive already (older content): it stays as it is.
    D.Google.SeedFolder("alt", D.Google.SeedFolder("Belgeler", D.Google.SeedFolder("Yedek", D.Google.SeedFolder("Hesap"))));
    D.Google.SeedFile("kilitli_ayni.db", D.DriveFolder("Yedek/Belgeler/alt"), "eski icerik");
    Lock("alt/kilitli.db");
    Lock("alt/kilitli_ayni.db");
    std::string msg, why;
    TRunWarnings warnings;
    bool ok = false;
    if (!RunWithoutFileReadOverride(false, [&] { ok = SyncKeepingWarnings(msg, warnings); }, why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(ok) << msg;
    EXPECT_TRUE(StartsWith(msg, "4 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis. 2 oge atlandi (izin "
                                "yok: 2). Ilk atlananlar: "))
        << msg;
    EXPECT_EQ(Counts(warnings), (std::vector<std::string>{"izin yok: 2"}));
    auto onDrive = Local;
    onDrive.erase("alt/kilitli.db");
    onDrive["alt/kilitli_ayni.db"] = "eski icerik";
    EXPECT_EQ(DriveTree(), ExpectedTree(onDrive));
    EXPECT_FALSE(fs::exists(D.Env.Path("sql/calls.txt")));
    EXPECT_TRUE(TEngineTestEnv::ListDir(CopiesDir()).empty());
    EXPECT_EQ(Log().find("acik oldugu icin"), std::string::npos) << Log();
}

// A file that changes while it goes up: the fake Google changes it as the upload's first request
// arrives. That one file is named, the files after it are still synced.
TEST_F(TrustedTreeSyncTest, FileThatShrinksOrGrowsWhileUploadedIsNamedAndTheRestGoesOn) {
    struct TCase {
        const char* Name;
        int Lanes;
        bool Shrink;
    };
    const TCase cases[] = {{"shrinks, one upload at a time", 1, true},
                           {"shrinks, parallel uploads", 3, true},
                           {"grows, one upload at a time", 1, false}};
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case a tree and a Drive folder of its own.
        ++n;
        Plan.SourceFolder = D.Env.Path(Format("kaynak%d", n));
        Plan.DriveSubFolder = Format("Yedek/Durum%d", n);
        fs::create_directories(Plan.SourceFolder);
        Local.clear();
        D.Google.ClearFaults();
        // Above the simple-upload size: it goes up in chunks, the file read piece by piece.
        const std::string big(9 * 1024 * 1024, 'b');
        Put("a_once.txt", "once");
        Put("m_buyuk.bin", big);
        Put("z_sonra.txt", "sonra");
        const std::string bigPath = PathJoin(Plan.SourceFolder, "m_buyuk.bin");
        D.Google.OnNextRequest("upload.chunk", [&] {
            if (c.Shrink)
                ::truncate(bigPath.c_str(), 1024);
            else
                std::ofstream(bigPath, std::ios::app) << "sonradan eklenen";
        });
        std::string msg;
        TRunWarnings warnings;
        ASSERT_TRUE(SyncKeepingWarnings(msg, warnings, c.Lanes)) << msg;
        auto onDrive = Local;
        // A grown file went up as it was when opened; the next run compares it again.
        if (c.Shrink) onDrive.erase("m_buyuk.bin");
        EXPECT_EQ(DriveTree(), ExpectedTree(onDrive));
        EXPECT_EQ(Counts(warnings), (std::vector<std::string>{"okunurken degisti: 1"}));
        EXPECT_EQ(warnings.Names, (std::vector<std::string>{"m_buyuk.bin (okunurken degisti)"}));
        EXPECT_NE(msg.find("1 oge atlandi (okunurken degisti: 1). Ilk atlananlar: m_buyuk.bin (okunurken degisti)."),
                  std::string::npos)
            << msg;
    }
}

// The restore drill compares a sample of the mirror with the local files. A FIFO or a link to
// /dev/zero put in the place of a file since its upload is reported, never read: the drill ends.
TEST_F(TrustedTreeSyncTest, DrillOverASourceWithAFifoOrADeviceLinkFinishes) {
    Put("boru.txt", "once normal bir dosyaydi");
    Put("sifir.bin", "bu da");
    Put("duz.txt", "degismedi");
    std::string msg;
    TRunWarnings warnings;
    ASSERT_TRUE(SyncKeepingWarnings(msg, warnings)) << msg;
    ASSERT_EQ(::unlink(PathJoin(Plan.SourceFolder, "boru.txt").c_str()), 0);
    Fifo("boru.txt");
    ASSERT_EQ(::unlink(PathJoin(Plan.SourceFolder, "sifir.bin").c_str()), 0);
    Link("/dev/zero", "sifir.bin");

    auto engine = D.MakeEngine();
    TRestoreDrillResult result;
    std::string drill;
    EXPECT_TRUE(engine->VerifyPlanBackup(Plan, drill, result)) << drill;
    EXPECT_NE(drill.find("1 dosya yerel dosyayla bayt bayt ayni; 2 dosya yerelde normal dosya degil (ozel dosya): "
                         "boru.txt, sifir.bin"),
              std::string::npos)
        << drill;
}

TEST(FileHasher, Md5OfFilesReadInBlocks) {
    TEngineTestEnv env;
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"short", "The quick brown fox jumps over the lazy dog"},
        {"several blocks and a tail", std::string(3 * 256 * 1024 + 17, '\x5a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = env.Path(c.name);
        TEngineTestEnv::WriteFile(path, c.content);
        EXPECT_EQ(ComputeFileMD5(path), FakeGoogleMd5Hex(c.content));
    }
    EXPECT_EQ(ComputeFileMD5(env.Path("short")), "9e107d9d372bb6826bd81d3542a419d6");
    try {
        ComputeFileMD5(env.Path("yok.bin"));
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Dosya bulunamadı: " + env.Path("yok.bin"));
    }
}

} // namespace
