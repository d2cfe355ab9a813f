#pragma once
// How far a plan run has come, for the windows and the command line: files and bytes of the
// whole run (a folder plan's tree, or the one backup file of the others), and the throughput
// and time left worked out from those reports.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "core/uFormatSettings.h"

struct TRunProgress {
    int FilesDone = 0;
    int FilesTotal = 0;  // 0: a single transfer, only its bytes are known
    std::int64_t BytesDone = 0;
    std::int64_t BytesTotal = 0;
    bool operator==(const TRunProgress&) const = default;
};
// Called on whatever thread made the progress (the run's or an upload worker's), one call at a time.
using TRunProgressCallback = std::function<void(const TRunProgress&)>;

// Throughput over the last few seconds of reports and the time left at that pace. Times are
// seconds on any steady clock; the meter never reads a clock itself.
class TRunProgressMeter {
public:
    void Start(double Now);
    void Add(const TRunProgress& Progress, double Now);
    const TRunProgress& Last() const { return FLast; }
    bool Started() const { return FStarted; }
    double BytesPerSecond() const; // 0 while not known
    double SecondsLeft() const;    // < 0 while not known
    static constexpr double kWindowSeconds = 8.0;

private:
    bool FStarted = false;
    double FStart = 0, FNow = 0;
    TRunProgress FLast;
    std::deque<std::pair<double, std::int64_t>> FSamples; // (time, bytes done), oldest first
};

struct TRunProgressTexts {
    std::string Files;    // "120/2000 dosya", "" for a single transfer
    std::string Bytes;    // "1,2 MB / 40,0 MB"
    std::string Speed;    // "350,0 KB/s", "- KB/s" while not known
    std::string TimeLeft; // "kalan 00:42", "kalan 1:02:03", "kalan -" while not known
    int BarPosition = 0;  // 0..1000: bytes, or files where the bytes say nothing (empty files)
};
TRunProgressTexts RunProgressTexts(const TRunProgressMeter& Meter, const TFormatSettings& Format);
// One line for the command line: the four texts joined with " | " (files left out when empty).
std::string RunProgressLine(const TRunProgressTexts& Texts);
// "1023 B", "1,0 KB", "12,5 MB": one decimal, the regional separator.
std::string FormatTransferBytes(std::int64_t Bytes, const TFormatSettings& Format);
