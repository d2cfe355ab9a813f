// The stop request of the scheduler service: programs running when it comes are ended, programs
// started after it (the failure report) run to their end, waits end early.
#include <gtest/gtest.h>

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

} // namespace
