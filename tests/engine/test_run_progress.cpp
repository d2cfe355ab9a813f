// The run's throughput and time left from its progress reports, and the texts the status bar and
// the command line show; times are handed in, so no clock is read.
#include <gtest/gtest.h>

#include "core/uFormatSettings.h"
#include "engine/uRunProgress.h"

namespace {

constexpr std::int64_t kMB = 1024 * 1024;

TEST(RunProgress, PaceIsOfTheLastSecondsAndTimeLeftFollowsIt) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    TRunProgressMeter meter;
    meter.Start(100.0);
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    EXPECT_LT(meter.SecondsLeft(), 0);
    TRunProgressTexts t = RunProgressTexts(meter, tr);
    EXPECT_EQ(t.Speed, "- KB/s");
    EXPECT_EQ(t.TimeLeft, "kalan -");

    // 1 MB a second for ten seconds: 10 of 100 MB done, 90 seconds left.
    for (int s = 1; s <= 10; ++s) meter.Add(TRunProgress{s, 100, s * kMB, 100 * kMB}, 100.0 + s);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), static_cast<double>(kMB));
    EXPECT_DOUBLE_EQ(meter.SecondsLeft(), 90.0);
    t = RunProgressTexts(meter, tr);
    EXPECT_EQ(t.Files, "10/100 dosya");
    EXPECT_EQ(t.Bytes, "10,0 MB / 100,0 MB");
    EXPECT_EQ(t.Speed, "1,0 MB/s");
    EXPECT_EQ(t.TimeLeft, "kalan 01:30");
    EXPECT_EQ(t.BarPosition, 100);
    EXPECT_EQ(RunProgressLine(t), "10/100 dosya | 10,0 MB / 100,0 MB | 1,0 MB/s | kalan 01:30");

    // The pace drops to a quarter: the window forgets the faster seconds, the estimate follows.
    for (int s = 11; s <= 30; ++s) meter.Add(TRunProgress{s, 100, 10 * kMB + (s - 10) * kMB / 4, 100 * kMB}, 100.0 + s);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), static_cast<double>(kMB) / 4);
    EXPECT_EQ(RunProgressTexts(meter, tr).TimeLeft, "kalan 05:40"); // 85 MB at 256 KB/s
    EXPECT_EQ(RunProgressTexts(meter, tr).Speed, "256,0 KB/s");

    // A long way to go: hours.
    TRunProgressMeter slow;
    slow.Start(0);
    slow.Add(TRunProgress{1, 10, kMB, 3601 * kMB}, 1.0);
    EXPECT_EQ(RunProgressTexts(slow, tr).TimeLeft, "kalan 1:00:00");
}

TEST(RunProgress, TextsAndBarForEachKindOfRun) {
    const TFormatSettings en = TFormatSettings::Invariant();
    struct TCase {
        const char* Name;
        TRunProgress Progress;
        const char* Files;
        const char* Bytes;
        int Bar;
    };
    const TCase cases[] = {
        {"walk just done", {0, 2000, 0, 40 * kMB}, "0/2000 dosya", "0 B / 40.0 MB", 0},
        {"by bytes, not files", {1999, 2000, 4 * kMB, 40 * kMB}, "1999/2000 dosya", "4.0 MB / 40.0 MB", 100},
        {"empty files: by files", {3, 4, 0, 0}, "3/4 dosya", "0 B / 0 B", 750},
        {"one backup file", {0, 0, 5 * kMB, 20 * kMB}, "", "5.0 MB / 20.0 MB", 250},
        {"grown beyond the walk", {4, 4, 30 * kMB, 20 * kMB}, "4/4 dosya", "20.0 MB / 20.0 MB", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRunProgressMeter meter;
        meter.Start(0);
        meter.Add(c.Progress, 0.1);
        const TRunProgressTexts t = RunProgressTexts(meter, en);
        EXPECT_EQ(t.Files, c.Files);
        EXPECT_EQ(t.Bytes, c.Bytes);
        EXPECT_EQ(t.BarPosition, c.Bar);
        EXPECT_EQ(RunProgressLine(t), (t.Files.empty() ? std::string() : t.Files + " | ") + t.Bytes + " | " +
                                          t.Speed + " | " + t.TimeLeft);
    }
    // Nothing left: no time left, whatever the pace.
    TRunProgressMeter done;
    done.Start(0);
    done.Add(TRunProgress{4, 4, 20 * kMB, 20 * kMB}, 0.1);
    EXPECT_EQ(RunProgressTexts(done, en).TimeLeft, "kalan 00:00");
}

}  // namespace
