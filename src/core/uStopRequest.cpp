/*
 * Tracks stop requests: a process-wide atomic flag set by RequestStop, and a per-thread pointer to
 * a scope's flag installed by TStopScope. StopRequested answers true for either, and
 * ThrowIfStopRequested and SleepUnlessStopped poll it.
 */
#include "core/uStopRequest.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <thread>

namespace {
std::atomic<bool> gStopRequested{false};
thread_local const std::atomic<bool>* tScopeFlag = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");
} // namespace

void RequestStop() noexcept { gStopRequested.store(true); }
bool StopRequested() noexcept { return gStopRequested.load() || (tScopeFlag && tScopeFlag->load()); }
void ClearStopRequest() noexcept { gStopRequested.store(false); }

// The previous pointer is kept and restored on destruction, so nested scopes unwind in reverse
// order on their own thread.
TStopScope::TStopScope(const std::atomic<bool>& flag) noexcept : FPrevious(tScopeFlag) { tScopeFlag = &flag; }
TStopScope::~TStopScope() { tScopeFlag = FPrevious; }

void ThrowIfStopRequested() {
    if (StopRequested()) throw EStopRequested();
}

bool SleepUnlessStopped(int ms) {
    using std::chrono::steady_clock;
    const auto end = steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    while (!StopRequested()) {
        const auto now = steady_clock::now();
        if (now >= end) return true;
        // Sleeps in slices of at most 100 ms, so 250 ms becomes 100, 100 and 50, and a stop is
        // noticed within about 100 ms.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
    }
    return false;
}
