// The per-plan hash cache: what it trusts (an unchanged stamp of a file that was quiet when it was
// read), what it forgets, what survives a reload, and that a deleted plan takes its cache along.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/uFileUtil.h"
#include "plans/uBackupPlans.h"
#include "plans/uFileHashCache.h"
#include "platform/uMachineProtect.h"
#include "support/uTestProcess.h"

namespace {

// Nanoseconds in one second, the unit of the stamp times.
constexpr std::int64_t kSec = 1'000'000'000;
const std::string kMD5A = "0123456789abcdef0123456789abcdef";
const std::string kMD5B = "fedcba9876543210fedcba9876543210";

TFileStamp Stamp(std::int64_t size, std::int64_t mtime, std::int64_t ctime, std::uint64_t inode) {
    TFileStamp s;
    s.Size = size;
    s.MTimeNs = mtime;
    s.CTimeNs = ctime;
    s.Inode = inode;
    return s;
}

class FileHashCacheTest : public ::testing::Test {
protected:
    // Each call builds a new cache that reads from disk, so only what Save wrote can be seen. The
    // default source matches the one the records were made under.
    TFileHashCache Reloaded(const std::string& source = "/srv/paylasim") {
        TFileHashCache c(Dir.Path(), "{PLAN-1}");
        c.Load(source);
        return c;
    }
    std::string ReadRaw() {
        std::string s;
        EXPECT_TRUE(ReadFileBytes(TFileHashCache::FilePathFor(Dir.Path(), "{PLAN-1}"), s));
        return s;
    }

    void SetUp() override {
        // The plan file is protected: a throw-away machine key of this test's own.
        const std::string m = Dir.Path("key");
        ForceDirectories(m);
        WriteFileBytes(m + "/machine-id", "hashcache0123456789abcdef0123456789\n");
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(m + "/machine.key", m + "/user.key", m + "/machine-id"));
    }
    void TearDown() override { SetMachineKeySource(nullptr); }

    TTempDir Dir;
    // ctime is later than mtime on purpose, so the tests can tell which of the two times the quiet
    // check uses.
    const TFileStamp Base = Stamp(4096, 1000 * kSec + 17, 1000 * kSec + 99, 1234567);
    // 10 s after ctime, far outside the two-second window, so entries recorded at this time are
    // trusted.
    const std::int64_t Quiet = 1000 * kSec + 99 + 10 * kSec; // well after both times
};

TEST_F(FileHashCacheTest, AnUnchangedStampIsTrustedAfterAReloadAndAnyChangedPartIsNot) {
    {
        TFileHashCache c(Dir.Path(), "{PLAN-1}");
        c.Load("/srv/paylasim");
        c.Record("a/rapor.xlsx", Base, Quiet, kMD5A);
        // Names may hold anything a file system allows, the separators of the file included.
        c.Record("tab\there\\and\nnewline", Base, Quiet, "FEDCBA9876543210FEDCBA9876543210");
        c.Save(true);
    }
    TFileHashCache c = Reloaded();
    EXPECT_EQ(c.Count(), 2u);
    EXPECT_EQ(c.Lookup("a/rapor.xlsx", Base), kMD5A);
    EXPECT_EQ(c.Lookup("tab\there\\and\nnewline", Base), kMD5B);
    EXPECT_EQ(c.Lookup("a/baska.xlsx", Base), "");

    struct TCase {
        const char* What;
        TFileStamp Changed;
    };
    // Each case changes one part of the stamp, and any one change is enough to make the lookup
    // miss.
    const TCase cases[] = {
        {"size", Stamp(Base.Size + 1, Base.MTimeNs, Base.CTimeNs, Base.Inode)},
        {"mtime by one nanosecond", Stamp(Base.Size, Base.MTimeNs + 1, Base.CTimeNs, Base.Inode)},
        {"ctime only (content rewritten, mtime restored)", Stamp(Base.Size, Base.MTimeNs, Base.CTimeNs + 1, Base.Inode)},
        {"inode only (replaced by an equal copy)", Stamp(Base.Size, Base.MTimeNs, Base.CTimeNs, Base.Inode + 1)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        EXPECT_EQ(c.Lookup("a/rapor.xlsx", k.Changed), "");
    }
}

TEST_F(FileHashCacheTest, AFileTouchedWithinTwoSecondsOfItsStatIsNeverKept) {
    struct TCase {
        const char* What;
        std::int64_t StatTime;
        bool Kept;
    };
    // Base: mtime 1000 s + 17 ns, ctime 1000 s + 99 ns; the later of the two counts.
    const TCase cases[] = {
        {"read in the same instant", Base.CTimeNs, false},
        {"1.999 s after the change", Base.CTimeNs + 2 * kSec - 1, false},
        {"2 s after the change", Base.CTimeNs + 2 * kSec, true},
        {"2 s after mtime but not after ctime", Base.MTimeNs + 2 * kSec, false},
        {"times in the future (clock skew)", Base.MTimeNs - 5 * kSec, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        {
            TFileHashCache c(Dir.Path(), "{PLAN-1}");
            c.Load("/srv/paylasim");
            c.Record("f.txt", Base, Quiet, kMD5B); // an older, trusted entry
            // An untrusted record does not leave the older trusted kMD5B in place: that lookup
            // gives "" and not kMD5B.
            c.Record("f.txt", Base, k.StatTime, kMD5A);
            EXPECT_EQ(c.Lookup("f.txt", Base), k.Kept ? kMD5A : "");
            c.Save(true);
        }
        // The result is the same after Save and a reload.
        EXPECT_EQ(Reloaded().Lookup("f.txt", Base), k.Kept ? kMD5A : "");
    }
}

TEST_F(FileHashCacheTest, ACompleteWalkDropsVanishedFilesAnInterruptedOneKeepsThem) {
    {
        TFileHashCache c = Reloaded();
        c.Record("kalan.txt", Base, Quiet, kMD5A);
        c.Record("silinen.txt", Base, Quiet, kMD5B);
        c.Save(true);
    }
    {
        TFileHashCache c = Reloaded();
        EXPECT_EQ(c.Lookup("kalan.txt", Base), kMD5A);
        // Save(false) keeps entries that were not looked up, because the walk did not reach them.
        c.Save(false); // the walk stopped early: silinen.txt was never reached
    }
    EXPECT_EQ(Reloaded().Lookup("silinen.txt", Base), kMD5B);
    {
        TFileHashCache c = Reloaded();
        // A changed file is looked up too: it is still there, only its hash is stale.
        EXPECT_EQ(c.Lookup("kalan.txt", Stamp(1, 2, 3, 4)), "");
        c.Save(true);
    }
    TFileHashCache c = Reloaded();
    EXPECT_EQ(c.Count(), 1u);
    EXPECT_EQ(c.Lookup("silinen.txt", Base), "");
}

TEST_F(FileHashCacheTest, ACacheOfAnotherFolderOrOneThatCannotBeReadStartsEmpty) {
    {
        TFileHashCache c = Reloaded();
        c.Record("x.txt", Base, Quiet, kMD5A);
        c.SetLastFullRehash(EncodeDateTime(2026, 11, 1, 3, 0, 0));
        c.Save(true);
    }
    EXPECT_EQ(Reloaded().LastFullRehash(), EncodeDateTime(2026, 11, 1, 3, 0, 0));
    // Relative paths mean nothing below another folder.
    EXPECT_EQ(Reloaded("/srv/baska").Count(), 0u);
    EXPECT_EQ(Reloaded("/srv/baska").LastFullRehash(), 0);

    const std::string good = ReadRaw();
    const std::string path = TFileHashCache::FilePathFor(Dir.Path(), "{PLAN-1}");
    const std::string damaged[] = {
        "",
        "baska bir dosya\n",
        good + "zz\t1\t2\t3\t4\ty.txt\n",                                      // not an MD5
        good + kMD5A + "\t1\t2\t3\t4\n",                                       // a field missing
        good + kMD5A + "\tbir\t2\t3\t4\ty.txt\n",                              // not a number
        good + kMD5A + "\t1\t2\t3\t4\tbad\\escape\n",                          // unknown escape
        good.substr(0, good.size() / 2),                                       // cut short
    };
    // A single bad line, or a cut-short file, discards the whole cache, so even x.txt from the
    // good part is not found.
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        WriteFileBytes(path, text);
        TFileHashCache c = Reloaded();
        EXPECT_EQ(c.Lookup("x.txt", Base), "");
        // The next save replaces it with a usable one.
        c.Record("x.txt", Base, Quiet, kMD5A);
        c.Save(true);
        EXPECT_EQ(Reloaded().Lookup("x.txt", Base), kMD5A);
    }
}

TEST_F(FileHashCacheTest, AFullReReadIsDueWhenForcedOrWhenTheIntervalHasPassed) {
    const TDateTime now = EncodeDateTime(2026, 12, 12, 21, 0, 0);
    struct TCase {
        const char* What;
        TDateTime Last;
        bool Forced;
        int Days;
        bool Due;
    };
    // Days are TDateTime days: a rehash is due once now minus Last is at least the interval, so 29
    // days is not due and 30 is. An interval of 0 turns the check off unless it is forced.
    const TCase cases[] = {
        {"never read in full", 0, false, 30, true},
        {"29 days ago", now - 29, false, 30, false},
        {"30 days ago", now - 30, false, 30, true},
        {"forced the day after", now - 1, true, 30, true},
        {"interval 0: only when forced", now - 400, false, 0, false},
        {"interval 0, never read in full", 0, false, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        TFileHashCache c(Dir.Path(), "{PLAN-1}");
        c.SetLastFullRehash(k.Last);
        EXPECT_EQ(c.RehashDue(k.Forced, k.Days, now), k.Due);
    }
}

TEST_F(FileHashCacheTest, EachPlanHasItsOwnFileAndADeletedPlanTakesItsCacheAlong) {
    auto make = [&](const std::string& id) {
        TFileHashCache c(Dir.Path(), id);
        c.Load("/srv/" + id);
        c.Record("f.txt", Base, Quiet, kMD5A);
        c.Save(true);
        return TFileHashCache::FilePathFor(Dir.Path(), id);
    };
    const std::string one = make("{PLAN-1}");
    const std::string two = make("{Plan/2}");
    EXPECT_NE(one, two);
    // The '/' in "{Plan/2}" does not create a subfolder, so the cache file stays directly in the
    // data folder.
    EXPECT_EQ(ExtractFileDir(two), Dir.Path()); // no path element taken from the ID
    EXPECT_EQ(TFileHashCache::FilePathFor(Dir.Path(), "{plan-1}"), one); // IDs match without regard to case
    ASSERT_TRUE(FileExists(one));
    // The cache keeps a lock file beside its data file.
    ASSERT_TRUE(FileExists(one + ".lock"));

    TBackupPlan a, b;
    a.ID = "{plan-1}";
    a.Name = "a";
    b.ID = "{Plan/2}";
    b.Name = "b";
    TBackupPlanStore store(Dir.Path());
    store.SavePlans({a, b});
    EXPECT_TRUE(FileExists(one));
    EXPECT_TRUE(FileExists(two));

    // Removing "{plan-1}" from the plans also deletes the cache and lock files made under
    // "{PLAN-1}", since IDs are matched without regard to case. The other plan's cache and the
    // plans file remain.
    store.UpdatePlans([](TBackupPlanArray& plans) { plans.erase(plans.begin()); });
    EXPECT_FALSE(FileExists(one));
    EXPECT_FALSE(FileExists(one + ".lock"));
    EXPECT_TRUE(FileExists(two));
    EXPECT_TRUE(FileExists(PathJoin(Dir.Path(), "backupplans.json")));
}

} // namespace
