// Folder synchronisation at scale: the hash cache (what it trusts and what it reads again),
// parallel uploads that leave the same Drive tree and messages as one at a time, the capacity
// asked once per run refusing at the same file as asking before each, and rate limits that slow
// every transfer down together. Real HTTP over loopback to the fake Google throughout.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "engine/uFolderSync.h"
#include "plans/uFileHashCache.h"
#include "plans/uPlanActivityStore.h"
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

// A folder plan over a source folder of its own in one test environment (data folder + fake).
struct TPlanFixture {
    explicit TPlanFixture(TDriveEngineTestEnv& d, const std::string& id = "PLAN-OLCEK",
                          const std::string& sub = "Yedek/Olcek")
        : D(d) {
        Plan.ID = id;
        Plan.Name = "Olcek";
        Plan.BackupType = "Folder";
        Plan.SourceFolder = D.Env.Path("kaynak");
        Plan.DriveSubFolder = sub;
        fs::create_directories(Plan.SourceFolder);
    }

    std::string Put(const std::string& rel, const std::string& content) {
        const std::string path = PathJoin(Plan.SourceFolder, rel);
        TEngineTestEnv::WriteFile(path, content);
        return path;
    }

    // Runs one sync; the message, or the error's text when the run fails.
    std::string Sync(const std::function<void(TFolderSync&)>& setup = {}) {
        auto engine = D.MakeEngine();
        TFolderSync sync(*engine);
        sync.SetStageInterval(0);
        if (setup) setup(sync);
        std::string path, msg;
        try {
            EXPECT_TRUE(sync.Sync(Plan, path, msg));
        } catch (const std::exception& e) {
            return std::string("HATA: ") + e.what();
        }
        return msg;
    }

    std::string DriveTree() const { return D.Google.TreeText(D.DriveFolder(Plan.DriveSubFolder)); }

    std::vector<std::string> Stages() const { return D.Env.StageDetails(Plan.ID, "Klasor Upload"); }

    std::string CachePath() const { return TFileHashCache::FilePathFor(D.Env.Config().GetConfigDir(), Plan.ID); }
    TFileHashCache LoadCache() const {
        TFileHashCache cache(D.Env.Config().GetConfigDir(), Plan.ID);
        cache.Load(Plan.SourceFolder);
        return cache;
    }

    TFileStamp StampOf(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::stat(PathJoin(Plan.SourceFolder, rel).c_str(), &st), 0);
        return FileStampFromStat(st);
    }

    TDriveEngineTestEnv& D;
    TBackupPlan Plan;
};

// A freshly written file changes its times within the racy window: wait it out, so that the
// cache may trust what was written before.
void LetFilesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(TFileHashCache::kRacyWindowNs / 1000000 + 150)); }

void SetMTime(const std::string& path, const timespec& mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Replaces the MD5 of one cache line (found by its relative path) with another, stamp unchanged:
// a run that trusts the cache acts on the planted value, a run that reads the file does not.
void PlantCachedMD5(const std::string& cachePath, const std::string& rel, const std::string& md5) {
    std::string text;
    ASSERT_TRUE(ReadFileBytes(cachePath, text));
    std::vector<std::string> lines = SplitString(text, '\n');
    bool found = false;
    for (auto& line : lines)
        if (EndsWith(line, "\t" + rel)) {
            line = md5 + line.substr(32);
            found = true;
        }
    ASSERT_TRUE(found) << rel << " not in the cache:\n" << text;
    WriteFileBytes(cachePath, JoinStrings(lines, "\n"));
}

const std::string kPlantedMD5 = "00000000000000000000000000000000";

TEST(FolderSyncHashCache, AnUntouchedFileIsNotReadAgainButOneReplacedByACopyWithItsTimesIs) {
    TDriveEngineTestEnv d;
    TPlanFixture f(d);
    f.Put("dokunulmadi.txt", "ayni icerik 1");
    const std::string copied = f.Put("alt/kopyalandi.txt", "ayni icerik 2");
    LetFilesSettle();
    ASSERT_EQ(f.Sync(), "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis.");
    // The upload's checksum is kept for both: neither needs reading on the next run.
    EXPECT_EQ(f.LoadCache().Count(), 2u);
    ASSERT_EQ(f.Sync(), "2 dosya kontrol edildi: 0 yeni, 0 guncellendi, 2 degismemis.");

    PlantCachedMD5(f.CachePath(), "dokunulmadi.txt", kPlantedMD5);
    PlantCachedMD5(f.CachePath(), "alt/kopyalandi.txt", kPlantedMD5);
    // The second file is replaced by a new file (new inode) of the same size, content and
    // modification time, as a restore from elsewhere would leave it.
    const TFileStamp before = f.StampOf("alt/kopyalandi.txt");
    const std::string replacement = copied + ".yeni";
    TEngineTestEnv::WriteFile(replacement, "ayni icerik 2");
    SetMTime(replacement, {before.MTimeNs / 1000000000, before.MTimeNs % 1000000000});
    ASSERT_EQ(::rename(replacement.c_str(), copied.c_str()), 0);
    ASSERT_NE(f.StampOf("alt/kopyalandi.txt").Inode, before.Inode);
    ASSERT_EQ(f.StampOf("alt/kopyalandi.txt").MTimeNs, before.MTimeNs);

    // The untouched file is taken from the cache (the planted checksum differs from Drive's, so
    // it is sent again); the replaced one is read and found equal.
    EXPECT_EQ(f.Sync(), "2 dosya kontrol edildi: 0 yeni, 1 guncellendi, 1 degismemis.");

    // --rehash reads everything: the planted value is not believed.
    LetFilesSettle();
    ASSERT_EQ(f.Sync(), "2 dosya kontrol edildi: 0 yeni, 0 guncellendi, 2 degismemis.");
    PlantCachedMD5(f.CachePath(), "dokunulmadi.txt", kPlantedMD5);
    EXPECT_EQ(f.Sync([](TFolderSync& s) { s.SetRehash(true); }),
              "2 dosya kontrol edildi: 0 yeni, 0 guncellendi, 2 degismemis.");
    EXPECT_NE(f.LoadCache().LastFullRehash(), 0);
}

TEST(FolderSyncHashCache, AFileChangedWithinTheRacyWindowAndItsTimeRestoredIsReadAgain) {
    TDriveEngineTestEnv d;
    TPlanFixture f(d);
    f.Put("sakin.txt", "eski ve sakin");
    LetFilesSettle();
    const std::string busy = f.Put("yeni.txt", "ilk hali 0001");
    ASSERT_EQ(f.Sync(), "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis.");
    // Written moments before it was looked at: its checksum is not kept.
    TFileHashCache cache = f.LoadCache();
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_NE(cache.Lookup("sakin.txt", f.StampOf("sakin.txt")), "");

    // Same size, and the modification time put back: only reading can tell.
    const TFileStamp before = f.StampOf("yeni.txt");
    TEngineTestEnv::WriteFile(busy, "son hali 0002");
    SetMTime(busy, {before.MTimeNs / 1000000000, before.MTimeNs % 1000000000});
    ASSERT_EQ(f.StampOf("yeni.txt").Size, before.Size);
    ASSERT_EQ(f.StampOf("yeni.txt").MTimeNs, before.MTimeNs);

    EXPECT_EQ(f.Sync(), "2 dosya kontrol edildi: 0 yeni, 1 guncellendi, 1 degismemis.");
    EXPECT_NE(f.DriveTree().find("yeni.txt 13 " + FakeGoogleMd5Hex("son hali 0002")), std::string::npos)
        << f.DriveTree();
}

TEST(FolderSyncHashCache, TheRehashIntervalOfThePlanForcesAFullReadWhenDue) {
    TDriveEngineTestEnv d;
    TPlanFixture f(d);
    f.Put("a.txt", "aaaa");
    LetFilesSettle();
    ASSERT_EQ(f.Sync(), "1 dosya kontrol edildi: 1 yeni, 0 guncellendi, 0 degismemis.");
    const TDateTime firstFull = f.LoadCache().LastFullRehash();
    ASSERT_NE(firstFull, 0);

    struct TCase {
        const char* What;
        int IntervalDays;
        double DaysLater;
        bool Read; // the planted checksum is not believed
    };
    const TCase cases[] = {
        {"within the interval", 30, 10, false},
        {"interval passed", 30, 31, true},
        {"interval 0: never by time", 0, 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        PlantCachedMD5(f.CachePath(), "a.txt", kPlantedMD5);
        {
            TFileHashCache cache = f.LoadCache();
            cache.SetLastFullRehash(firstFull);
            ASSERT_NO_THROW(cache.Save(false));
        }
        f.Plan.RehashIntervalDays = c.IntervalDays;
        d.Env.Context.SetClock([&] { return firstFull + c.DaysLater; });
        EXPECT_EQ(f.Sync(), c.Read ? "1 dosya kontrol edildi: 0 yeni, 0 guncellendi, 1 degismemis."
                                   : "1 dosya kontrol edildi: 0 yeni, 1 guncellendi, 0 degismemis.");
        EXPECT_EQ(f.LoadCache().LastFullRehash(), c.Read ? firstFull + c.DaysLater : firstFull);
    }
}

// A tree with nested folders, a file big enough for a resumable upload and many small ones.
void PutMixedTree(TPlanFixture& f) {
    for (int i = 0; i < 24; ++i) f.Put(Format("k%02d.txt", i), "kucuk " + std::to_string(i * 7919));
    for (int i = 0; i < 10; ++i) f.Put(Format("alt/derin/d%d.bin", i), std::string(1000 + i, static_cast<char>('a' + i)));
    f.Put("alt/buyuk.bin", std::string(6 * 1024 * 1024 + 3, 'B'));
    f.Put("bos.txt", "");
}

TEST(FolderSyncParallel, LeavesTheSameDriveTreeStagesAndMessagesAsOneUploadAtATime) {
    TDriveEngineTestEnv d;
    d.Google.SetLatencyMs(3); // requests that overlap for real
    TPlanFixture serial(d, "PLAN-SIRALI", "Sirali");
    TPlanFixture parallel(d, "PLAN-PARALEL", "Paralel");
    PutMixedTree(serial);
    auto oneAtATime = [](TFolderSync& s) {
        s.SetMaxParallelUploads(1);
        s.SetCapacityCheckEachFile(true);
    };
    auto fourAtOnce = [](TFolderSync& s) { s.SetMaxParallelUploads(4); };

    d.Google.ClearRequests();
    const std::string serialFirst = serial.Sync(oneAtATime);
    const int serialQuota = d.Google.RequestCount("about");
    d.Google.ClearRequests();
    const std::string parallelFirst = parallel.Sync(fourAtOnce);
    EXPECT_EQ(serialFirst, "36 dosya kontrol edildi: 36 yeni, 0 guncellendi, 0 degismemis.");
    EXPECT_EQ(parallelFirst, serialFirst);
    EXPECT_EQ(parallel.DriveTree(), serial.DriveTree());
    EXPECT_EQ(parallel.Stages(), serial.Stages());
    EXPECT_EQ(serialQuota, 35); // every file with content asked
    EXPECT_EQ(d.Google.RequestCount("about"), 1);

    // Changed files are replaced the same way.
    for (int i = 0; i < 24; i += 3) serial.Put(Format("k%02d.txt", i), "degisti " + std::to_string(i));
    serial.Put("alt/derin/yeni.txt", "yeni dosya");
    const std::string serialSecond = serial.Sync(oneAtATime);
    EXPECT_EQ(serialSecond, "37 dosya kontrol edildi: 1 yeni, 8 guncellendi, 28 degismemis.");
    EXPECT_EQ(parallel.Sync(fourAtOnce), serialSecond);
    EXPECT_EQ(parallel.DriveTree(), serial.DriveTree());
    EXPECT_EQ(parallel.Stages(), serial.Stages());
}

TEST(FolderSyncParallel, CapacityRefusalComesAtTheSameFileAsWithAQuestionBeforeEachFile) {
    // Each run on an account of its own, so that all start from the same usage.
    auto run = [](bool eachFile, int parallelUploads, std::string& tree, int& quotaQueries) {
        TDriveEngineTestEnv d;
        d.Google.SetLatencyMs(2);
        TPlanFixture f(d);
        for (int i = 0; i < 30; ++i) f.Put(Format("dosya%02d.bin", i), std::string(1000, static_cast<char>('A' + i)));
        // 12.5 files' worth of room: the 13th file in walk order no longer fits.
        d.Google.SetQuota(12500);
        d.Google.ClearRequests();
        const std::string msg = f.Sync([&](TFolderSync& s) {
            s.SetMaxParallelUploads(parallelUploads);
            s.SetCapacityCheckEachFile(eachFile);
        });
        tree = f.DriveTree();
        quotaQueries = d.Google.RequestCount("about");
        return msg;
    };
    std::string referenceTree, tree;
    int referenceQueries = 0, queries = 0;
    const std::string reference = run(true, 1, referenceTree, referenceQueries);
    ASSERT_TRUE(StartsWith(reference, "HATA: Kota yetersiz: ")) << reference;
    EXPECT_NE(reference.find("Disk alani yetersiz. Google Drive kapasitesi yetersiz."), std::string::npos);
    EXPECT_EQ(std::count(referenceTree.begin(), referenceTree.end(), '\n'), 12);
    EXPECT_EQ(referenceQueries, 13);
    for (int parallel : {1, 4}) {
        SCOPED_TRACE(parallel);
        EXPECT_EQ(run(false, parallel, tree, queries), reference);
        EXPECT_EQ(tree, referenceTree);
        EXPECT_EQ(queries, 2); // once at the start, once more before refusing
    }
}

TEST(FolderSyncParallel, ARateLimitAnswerHoldsBackEveryTransfer) {
    TDriveEngineTestEnv d;
    d.Google.SetLatencyMs(5);
    TPlanFixture f(d);
    for (int i = 0; i < 40; ++i) f.Put(Format("f%02d.txt", i), "icerik " + std::to_string(i));
    // The tenth upload is refused with a rate limit and asked to wait.
    TFakeGoogle::TFaultAnswer limited;
    limited.Status = 429;
    limited.RetryAfter = "1";
    d.Google.QueueAnswers("upload.multipart", {limited}, 9);

    std::vector<int> waits;
    std::vector<size_t> arrivedDuringWait;
    auto engine = d.MakeEngine();
    // A real pause, watched from the fake: nothing new may arrive while it lasts, beyond
    // requests already on their way when it began.
    engine->GoogleDrive().SetSleeper([&](int ms) {
        waits.push_back(ms);
        const size_t before = d.Google.Requests().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        arrivedDuringWait.push_back(d.Google.Requests().size() - before);
    });
    TFolderSync sync(*engine);
    sync.SetMaxParallelUploads(4);
    std::string path, msg;
    ASSERT_TRUE(sync.Sync(f.Plan, path, msg));
    EXPECT_EQ(msg, "40 dosya kontrol edildi: 40 yeni, 0 guncellendi, 0 degismemis.");
    EXPECT_EQ(waits, std::vector<int>{1000});
    ASSERT_EQ(arrivedDuringWait.size(), 1u);
    EXPECT_LE(arrivedDuringWait[0], 3u);
    EXPECT_EQ(d.Google.RequestCount("upload.multipart"), 41);
}

} // namespace
