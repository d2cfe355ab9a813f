// The drill history: the last drills of every plan, kept through concurrent writers and never
// silently replaced when the file cannot be understood.
#include <gtest/gtest.h>

#include <thread>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uVerifyHistoryStore.h"
#include "support/uEngineTestEnv.h"

namespace {

// gtest builds a new fixture for each test, so every test gets its own Env and the stores it
// builds on.
class VerifyHistoryTest : public ::testing::Test {
protected:
    // Builds a new store on each call, so what one call writes reaches the next only through what
    // the store keeps under the config folder, not through a remembered object.
    TVerifyHistoryStore Store() const { return TVerifyHistoryStore(Env.Config().GetConfigDir()); }
    // Gives the same entry for the same arguments, so loaded entries can be compared with rebuilt
    // ones. For n = 4: day 5, second 4, file "shop_4.fbk", duration 4. The day wraps with n % 28
    // and the second with n % 60 to stay in range.
    static TVerifyHistoryEntry Entry(int n, bool success = true) {
        TVerifyHistoryEntry e;
        e.VerifiedAt = EncodeDateTime(2026, 1, 1 + n % 28, 3, 0, n % 60);
        e.File = "shop_" + std::to_string(n) + ".fbk";
        e.Checked = "MD5, gbak";
        e.Success = success;
        // The message holds bytes above 127, which is what makes the ASCII-only check of the
        // written file meaningful.
        e.Message = "Dogrulandi: \xC3\x87" + std::to_string(n);
        e.DurationSeconds = n;
        return e;
    }
    TEngineTestEnv Env;
};

TEST_F(VerifyHistoryTest, KeepsTheNewestTwentyPerPlanOldestFirst) {
    EXPECT_TRUE(Store().LoadEntries("{A}").empty()) << "no file yet";
    // Adds 23 entries, three more than the per-plan limit, with Success true only for even n. The
    // plan is written "{A}" here and read back as "{a}".
    for (int n = 1; n <= 23; ++n) Store().AddEntry("{A}", Entry(n, n % 2 == 0));
    // Entries of a second plan must neither be counted against nor mixed into the first.
    Store().AddEntry("{b}", Entry(99, false));

    const auto a = Store().LoadEntries("{a}"); // plan IDs without regard to case
    ASSERT_EQ(a.size(), TVerifyHistoryStore::kMaxEntriesPerPlan);
    // The oldest three (n = 1..3) are dropped. The rest come back oldest first: a[0] is Entry(4,
    // true), a[19] is Entry(23, false).
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], Entry(static_cast<int>(i) + 4, (i + 4) % 2 == 0)) << i;
    const auto b = Store().LoadEntries("{B}");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], Entry(99, false));

    // Plain ASCII JSON with a byte order mark, like the other stores of the data folder.
    const std::string raw = TEngineTestEnv::ReadFile(Store().FilePath());
    ASSERT_TRUE(StartsWith(raw, kUtf8Bom));
    // Skips the three BOM bytes. Every other byte must be ASCII, so the non-ASCII message must
    // have been escaped in the JSON.
    for (unsigned char c : raw.substr(3)) EXPECT_LT(c, 128);
}

TEST_F(VerifyHistoryTest, FileThatCannotBeUnderstoodIsMovedAsideNotOverwritten) {
    // One valid JSON text of the wrong shape (an array) and one cut-off object: both count as not
    // understood.
    for (const std::string& bad : {std::string("[1,2]"), std::string("{\"x\":")}) {
        SCOPED_TRACE(bad);
        TEngineTestEnv::WriteFile(Store().FilePath(), bad);
        EXPECT_THROW(Store().LoadEntries("{A}"), Exception);
        EXPECT_EQ(TEngineTestEnv::ReadFile(Store().FilePath()), bad) << "reading leaves it alone";
        // Adding to an unreadable file throws instead of replacing it, and it is at this point
        // that the file is moved aside.
        EXPECT_THROW(Store().AddEntry("{A}", Entry(1)), Exception);
        bool movedAside = false;
        // Looks for a moved-aside copy by name prefix whose content is exactly this loop's bad
        // text. A leftover from the previous case has different content and does not match.
        for (const auto& name : TEngineTestEnv::ListDir(Env.Config().GetConfigDir()))
            if (StartsWith(name, "verifyhistory.json.corrupt-") &&
                TEngineTestEnv::ReadFile(Env.Config().GetConfigDir() + "/" + name) == bad)
                movedAside = true;
        EXPECT_TRUE(movedAside);
        // The next drill starts a new record.
        Store().AddEntry("{A}", Entry(2));
        // After the move, the next add starts a fresh history holding only the new entry.
        EXPECT_EQ(Store().LoadEntries("{A}"), std::vector<TVerifyHistoryEntry>{Entry(2)});
        // Removes the file so the next case starts from nothing but its own bad text.
        std::remove(Store().FilePath().c_str());
    }
}

// Two threads write the same plan at once and a third writes another. Twenty entries for "{A}" (2
// × 10) fit the limit exactly, so any count below 20 means a lost write. Entries with the same n
// from both writers are equal, and both must be kept.
TEST_F(VerifyHistoryTest, ConcurrentWritersLoseNoEntry) {
    auto writer = [this](const std::string& plan) {
        for (int n = 0; n < 10; ++n) Store().AddEntry(plan, Entry(n));
    };
    std::thread one(writer, "{A}"), two(writer, "{A}"), three(writer, "{B}");
    one.join();
    two.join();
    three.join();
    EXPECT_EQ(Store().LoadEntries("{A}").size(), 20u);
    EXPECT_EQ(Store().LoadEntries("{B}").size(), 10u);
}

} // namespace
