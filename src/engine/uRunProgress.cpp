/*
 * Turns progress reports into a pace, a time left and display texts. Start resets the meter and
 * Add records each report as a (time, bytes done) sample, keeping about kWindowSeconds of them.
 * BytesPerSecond measures the pace over those samples and SecondsLeft divides the remaining bytes
 * by it. RunProgressTexts reads both to build the texts and bar position, which RunProgressLine
 * joins into one line.
 */
#include "engine/uRunProgress.h"

#include <algorithm>
#include <cmath>

#include "core/uText.h"

void TRunProgressMeter::Start(double now) {
    *this = TRunProgressMeter();
    FStarted = true;
    FStart = FNow = now;
    FSamples.emplace_back(now, 0);
}

void TRunProgressMeter::Add(const TRunProgress& progress, double now) {
    if (!FStarted) Start(now);
    FLast = progress;
    // A report stamped earlier than one already seen is kept at the latest time, so sample times
    // never go backwards.
    FNow = std::max(FNow, now);
    FSamples.emplace_back(FNow, progress.BytesDone);
    // Two samples stay at least, so the pace is always measured over some span.
    while (FSamples.size() > 2 && FNow - FSamples[1].first >= kWindowSeconds) FSamples.pop_front();
}

double TRunProgressMeter::BytesPerSecond() const {
    if (FSamples.size() < 2) return 0;
    const double span = FSamples.back().first - FSamples.front().first;
    // Under half a second the pace is noise; the whole run so far says more.
    if (span < 0.5) {
        const double whole = FNow - FStart;
        return whole >= 0.5 ? static_cast<double>(FLast.BytesDone) / whole : 0;
    }
    const auto moved = FSamples.back().second - FSamples.front().second;
    // Bytes moved over the window span, e.g. 4 MiB over 8 s gives 512 KiB/s; a drop in bytes done
    // gives 0, not a negative pace.
    return std::max(0.0, static_cast<double>(moved) / span);
}

double TRunProgressMeter::SecondsLeft() const {
    const std::int64_t left = FLast.BytesTotal - FLast.BytesDone;
    // A finished transfer has no time left, even while the pace is still unknown.
    if (FLast.BytesTotal > 0 && left <= 0) return 0;
    const double rate = BytesPerSecond();
    if (FLast.BytesTotal <= 0 || rate <= 0) return -1;
    return static_cast<double>(left) / rate;
}

std::string FormatTransferBytes(std::int64_t bytes, const TFormatSettings& fs) {
    constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
    auto scaled = [&](std::int64_t unit, const char* name) {
        return FormatFixed(static_cast<double>(bytes) / static_cast<double>(unit), 1, fs) + " " + name;
    };
    // One decimal of the largest unit reached, e.g. 1536 bytes gives 1.5 KB; under 1024 plain
    // bytes, negatives shown as 0.
    if (bytes >= kTB) return scaled(kTB, "TB");
    if (bytes >= kGB) return scaled(kGB, "GB");
    if (bytes >= kMB) return scaled(kMB, "MB");
    if (bytes >= kKB) return scaled(kKB, "KB");
    return IntToStr(std::max<std::int64_t>(bytes, 0)) + " B";
}

namespace {

std::string TimeLeftText(double seconds) {
    if (seconds < 0) return "kalan -";
    // Rounded up, so 0.2 s shows "kalan 00:01"; 3725 s shows "kalan 1:02:05".
    const long long s = std::llround(std::ceil(seconds));
    if (s >= 3600) return Format("kalan %lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return Format("kalan %02lld:%02lld", s / 60, s % 60);
}

} // namespace

TRunProgressTexts RunProgressTexts(const TRunProgressMeter& meter, const TFormatSettings& fs) {
    const TRunProgress& p = meter.Last();
    TRunProgressTexts t;
    if (p.FilesTotal > 0) t.Files = Format("%d/%d dosya", p.FilesDone, p.FilesTotal);
    // Clamped so the text and bar never pass the total, even when a report overshoots it.
    const std::int64_t done = std::clamp<std::int64_t>(p.BytesDone, 0, std::max<std::int64_t>(p.BytesTotal, 0));
    t.Bytes = FormatTransferBytes(done, fs) + " / " + FormatTransferBytes(p.BytesTotal, fs);
    const double rate = meter.BytesPerSecond();
    t.Speed = rate > 0 ? FormatTransferBytes(std::llround(rate), fs) + "/s" : "- KB/s";
    t.TimeLeft = TimeLeftText(meter.SecondsLeft());
    // Bytes tell how far a run is unless there are none to tell (a tree of empty files).
    double ratio = 0;
    if (p.BytesTotal > 0)
        ratio = static_cast<double>(done) / static_cast<double>(p.BytesTotal);
    else if (p.FilesTotal > 0)
        ratio = static_cast<double>(p.FilesDone) / static_cast<double>(p.FilesTotal);
    // Per mille of the bar, e.g. a ratio of 0.4237 gives 424.
    t.BarPosition = static_cast<int>(std::clamp(std::llround(ratio * 1000.0), 0LL, 1000LL));
    return t;
}

std::string RunProgressLine(const TRunProgressTexts& t) {
    std::string line = t.Files.empty() ? std::string() : t.Files + " | ";
    return line + t.Bytes + " | " + t.Speed + " | " + t.TimeLeft;
}
