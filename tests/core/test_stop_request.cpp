// The stop request of the scheduler service: programs running when it comes are ended, programs
// started after it (the failure report) run to their end, waits end early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/uStopRequest.h"
#include "platform/uPlatform.h"

namespace {

using Clock = std::chrono::steady_clock;

class StopRequest : public ::testing::Test {
protected:
    void TearDown() override { ClearStopRequest(); }
};

TEST_F(StopRequest, RunningProgramIsEndedWhenTheStopComes) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RequestStop();
    });
    const auto start = Clock::now();
    const TProcessResult r = RunProcessCaptured({{"sleep", "30"}});
    stopper.join();
    EXPECT_TRUE(r.Started);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.ExitCode, -1);  // ended by a signal
}

TEST_F(StopRequest, ProgramStartedAfterTheStopRunsToItsEnd) {
    RequestStop();
    const TProcessResult r = RunProcessCaptured({{"sh", "-c", "sleep 0.3; exit 7"}});
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.ExitCode, 7);
}

TEST_F(StopRequest, WaitsEndEarlyAndSafePointsThrow) {
    EXPECT_NO_THROW(ThrowIfStopRequested());
    EXPECT_TRUE(SleepUnlessStopped(10));
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RequestStop();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(SleepUnlessStopped(30000));
    stopper.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    try {
        ThrowIfStopRequested();
        ADD_FAILURE() << "no exception";
    } catch (const EStopRequested& e) {
        EXPECT_STREQ(e.what(), "Servis durduruldu; calisma yarida kaldi.");
    }
}

// A window's stop reaches its own worker only: another thread, and the process's request, go on
// as before; the scope gone, the thread answers the process's request alone again.
TEST_F(StopRequest, AScopedStopStopsOnlyItsThread) {
    std::atomic<bool> flag{false};
    bool otherSaw = true;
    {
        TStopScope scope(flag);
        EXPECT_FALSE(StopRequested());
        flag = true;
        EXPECT_TRUE(StopRequested());
        EXPECT_THROW(ThrowIfStopRequested(), EStopRequested);
        EXPECT_FALSE(SleepUnlessStopped(30000));
        std::thread other([&] { otherSaw = StopRequested(); });
        other.join();
        {
            std::atomic<bool> inner{false};
            TStopScope nested(inner);
            EXPECT_FALSE(StopRequested());
        }
        EXPECT_TRUE(StopRequested());
    }
    EXPECT_FALSE(otherSaw);
    EXPECT_FALSE(StopRequested());
    {
        std::atomic<bool> idle{false};
        TStopScope scope(idle);
        RequestStop();
        EXPECT_TRUE(StopRequested());
    }
}

} // namespace
