// The capacity question asked once per run (kept figure plus what the run added, asked again
// only before a refusal) against asking Drive before every file; and the small worker pool the
// folder synchronisation reads and uploads with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/uFormatSettings.h"
#include "engine/uUploadCapacity.h"
#include "engine/uWorkerPool.h"

namespace {

// Sizes, usage and limits in the cases below are whole multiples of this, so each case can be
// traced in MiB steps.
constexpr std::int64_t kMiB = 1048576;

// A Drive whose usage grows by what is uploaded; Elsewhere changes it behind the run's back
// before the file of that index is checked.
struct TScriptedDrive {
    // The drivers raise UsedBytes after each accepted file, so every later query reports usage
    // that includes what the run uploaded.
    TDriveCapacityStatus Status;
    // Keyed by file index: the value is added to UsedBytes just before that file is checked. It
    // may be negative, which models space freed outside the run.
    std::map<size_t, std::int64_t> Elsewhere;
    // Counts every call, failed ones included, so the two strategies' query costs can be compared.
    int Queries = 0;
    bool Fails = false;
    // Matches the callback TUploadCapacityBudget takes, so one scripted drive can back both
    // drivers. On failure it fills only the error text and leaves s untouched.
    bool Query(TDriveCapacityStatus& s, std::string& error) {
        ++Queries;
        if (Fails) {
            error = "Drive kota bilgisi okunamadi.";
            return false;
        }
        s = Status;
        return true;
    }
};

struct TOutcome {
    long long RefusedAt = -1; // index of the first refused file, -1: none
    std::string Text;
    int Queries = 0;
    // Defaulted equality compares all three fields. The main test copies Queries across before
    // comparing, because the strategies are meant to differ there.
    bool operator==(const TOutcome&) const = default;
};

// Lets gtest print a readable outcome when an equality check fails.
std::ostream& operator<<(std::ostream& os, const TOutcome& o) {
    return os << "{refused at " << o.RefusedAt << ", \"" << o.Text << "\", " << o.Queries << " queries}";
}

// Every file asks Drive (the rule the kept figure must match).
TOutcome PerFile(TScriptedDrive drive, const std::vector<std::int64_t>& sizes) {
    // The drive is taken by value, so each strategy starts from the same scripted state and
    // neither sees the other's uploads.
    TOutcome out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Outside changes are applied before the check of file i, so a query made for that file
        // already sees them.
        if (auto e = drive.Elsewhere.find(i); e != drive.Elsewhere.end()) drive.Status.UsedBytes += e->second;
        std::string text;
        bool ok = true;
        // A zero-byte file asks nothing and is always accepted, the same rule the budget keeps.
        if (sizes[i] > 0) {
            TDriveCapacityStatus s;
            // Short-circuits: a failed query refuses with the query's own error text and
            // EvaluateDriveCapacity is never called.
            ok = drive.Query(s, text) && EvaluateDriveCapacity(s, sizes[i], TFormatSettings::Turkish(), text);
        }
        if (!ok) {
            out.RefusedAt = static_cast<long long>(i);
            out.Text = text;
            break;
        }
        // An accepted file is uploaded, so Drive's usage grows by its size.
        drive.Status.UsedBytes += sizes[i];
    }
    out.Queries = drive.Queries;
    return out;
}

TOutcome Budgeted(TScriptedDrive drive, const std::vector<std::int64_t>& sizes) {
    TOutcome out;
    // The lambda holds drive by reference, so the budget sees the Elsewhere changes and the growth
    // made in this loop.
    TUploadCapacityBudget budget([&](TDriveCapacityStatus& s, std::string& e) { return drive.Query(s, e); },
                                 TFormatSettings::Turkish());
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (auto e = drive.Elsewhere.find(i); e != drive.Elsewhere.end()) drive.Status.UsedBytes += e->second;
        std::string text;
        if (!budget.Check(sizes[i], text)) {
            out.RefusedAt = static_cast<long long>(i);
            out.Text = text;
            break;
        }
        // Added must follow every accepted file. Without it the kept figure would lag behind Drive
        // and let too much through.
        budget.Added(sizes[i]);
        drive.Status.UsedBytes += sizes[i];
    }
    out.Queries = drive.Queries;
    // The budget's own count must agree with the calls the drive actually received.
    EXPECT_EQ(budget.QueryCount(), drive.Queries);
    return out;
}

TEST(UploadCapacityBudget, RefusesAtTheSameFileWithTheSameTextAsAskingBeforeEachFile) {
    struct TCase {
        const char* What;
        std::int64_t Limit, Used;
        bool AccountQuota;
        std::vector<std::int64_t> Sizes;
        std::map<size_t, std::int64_t> Elsewhere;
        // For example, "full after the seventh file" has limit 17 and 10 used. The first query
        // keeps 10, and files 0..6 bring the figure to 17. File 7 would make 18, so the budget
        // asks again and Drive also reports 17, which refuses at index 7. That is 2 queries
        // against 8 per file.
        int BudgetQueries; // what the kept figure costs
    };
    const std::vector<std::int64_t> tenMiB(10, kMiB);
    // "Space freed elsewhere": limit 15, used 10. Files 0..4 reach 15 on the kept figure. At file
    // 5 it would be 16, so a second query sees the 20 MiB freed before file 4 and the run goes on.
    const TCase cases[] = {
        {"room for everything", 100 * kMiB, 10 * kMiB, false, tenMiB, {}, 1},
        {"full after the seventh file", 17 * kMiB, 10 * kMiB, false, tenMiB, {}, 2},
        {"reaching the limit exactly is allowed", 20 * kMiB, 10 * kMiB, false, tenMiB, {}, 1},
        {"one byte over at the last file", 20 * kMiB - 1, 10 * kMiB, false, tenMiB, {}, 2},
        {"account quota: full at once", 10 * kMiB, 10 * kMiB, true, tenMiB, {}, 1},
        {"no limit never refuses", 0, 500 * kMiB, false, tenMiB, {}, 1},
        {"unchanged files (0 bytes) ask nothing", 1 * kMiB, 1 * kMiB, false, {0, 0, 0}, {}, 0},
        {"space freed elsewhere lets the run go on", 15 * kMiB, 10 * kMiB, false, tenMiB, {{4, -20 * kMiB}}, 2},
        {"a large file first, small ones after", 30 * kMiB, 0, false, {25 * kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB},
         {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TScriptedDrive drive;
        drive.Status.LimitBytes = c.Limit;
        drive.Status.UsedBytes = c.Used;
        drive.Status.HasAccountQuota = c.AccountQuota;
        drive.Elsewhere = c.Elsewhere;
        // The per-file run defines the expected refusal index and text.
        const TOutcome expected = PerFile(drive, c.Sizes);
        TOutcome got = Budgeted(drive, c.Sizes);
        EXPECT_EQ(got.Queries, c.BudgetQueries);
        // Only the refusal index and text must match; the query count was already checked against
        // the case.
        got.Queries = expected.Queries;
        EXPECT_EQ(got, expected);
    }
}

TEST(UploadCapacityBudget, AStatusThatCannotBeReadRefusesWithItsReasonAndIsAskedAgain) {
    TScriptedDrive drive;
    drive.Fails = true;
    TUploadCapacityBudget budget([&](TDriveCapacityStatus& s, std::string& e) { return drive.Query(s, e); },
                                 TFormatSettings::Turkish());
    std::string text;
    // The drive is failing, yet this returns true: a zero-byte check never queries, as the count
    // of 2 at the end confirms.
    EXPECT_TRUE(budget.Check(0, text)); // nothing to add: nothing asked
    EXPECT_FALSE(budget.Check(1, text));
    EXPECT_EQ(text, "Drive kota bilgisi okunamadi.");
    // A failed answer is not kept. The next Check asks again and now sees a 10-byte limit with 0
    // used, so 1 byte fits.
    drive.Fails = false;
    drive.Status.LimitBytes = 10;
    EXPECT_TRUE(budget.Check(1, text)) << text;
    EXPECT_EQ(drive.Queries, 2);
}

TEST(UploadCapacityBudget, TransfersInFlightFinishBeforeDriveIsAskedAgain) {
    TScriptedDrive drive;
    drive.Status.LimitBytes = 3 * kMiB;
    std::vector<std::string> order;
    TUploadCapacityBudget budget(
        [&](TDriveCapacityStatus& s, std::string& e) {
            order.push_back("query");
            return drive.Query(s, e);
        },
        TFormatSettings::Turkish());
    std::string text;
    // Passed to Check; the shared order vector records whether it ran before or after each query.
    auto drain = [&] { order.push_back("drain"); };
    for (int i = 0; i < 3; ++i) {
        // Three 1 MiB files fit the 3 MiB limit on the first query's figure, so these checks
        // neither drain nor query again.
        ASSERT_TRUE(budget.Check(kMiB, text, drain));
        budget.Added(kMiB);
        drive.Status.UsedBytes += kMiB;
    }
    // A fourth MiB would make 4 against 3. Check first drains the transfers in flight, then asks
    // again; Drive still reports 3 MiB used, so it refuses.
    EXPECT_FALSE(budget.Check(kMiB, text, drain));
    // The drain runs only before the re-query, never before the first query.
    EXPECT_EQ(order, (std::vector<std::string>{"query", "drain", "query"}));
    EXPECT_EQ(text, "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 3,00 MB, Limit: 3,00 MB, "
                    "Gerekli ek alan: 1,00 MB.");
}

TEST(WorkerPool, RunsJobsOnItsWorkersAndHandsBackResultsAndErrors) {
    // Jobs receive the index of the worker that runs them, and return their result through a
    // future.
    TWorkerPool pool(3);
    ASSERT_EQ(pool.Threads(), 3);
    std::vector<std::future<int>> results;
    std::vector<std::future<int>> workers;
    for (int i = 0; i < 50; ++i) results.push_back(pool.Submit([i](int) { return i * i; }));
    // With 3 threads, every worker index must lie in 0..2.
    for (int i = 0; i < 20; ++i) workers.push_back(pool.Submit([](int w) { return w; }));
    // The exception is carried in the future and rethrown by get; it does not stop the worker.
    auto failing = pool.Submit([](int) -> std::string { throw std::runtime_error("okunamadi"); });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * i);
    for (auto& w : workers) {
        const int index = w.get();
        EXPECT_GE(index, 0);
        EXPECT_LT(index, 3);
    }
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "okunamadi");
                // Rethrown after the message check, so EXPECT_THROW still sees the exception's
                // type.
                throw;
            }
        },
        std::runtime_error);
}

TEST(WorkerPool, GoingAwayFinishesRunningJobsAndDropsQueuedOnes) {
    std::atomic<int> ran{0};
    std::future<void> queued;
    {
        TWorkerPool pool(1);
        // The test waits on this so the blocker is surely running, and the second job surely still
        // queued, when the pool is destroyed.
        std::promise<void> started;
        auto blocker = pool.Submit([&](int) {
            started.set_value();
            // Keeps the only worker busy while the destructor runs; ran == 1 shows the destructor
            // waited for this job.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++ran;
        });
        queued = pool.Submit([&](int) { ++ran; });
        started.get_future().wait();
    }
    EXPECT_EQ(ran.load(), 1);
    // The dropped job's future reports std::future_error instead of a value or a hang.
    EXPECT_THROW(queued.get(), std::future_error);
}

} // namespace
