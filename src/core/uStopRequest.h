#pragma once
#include <atomic>
#include <string>

#include "core/uErrors.h"

// A process-wide request to stop long work at the next safe point (an upload chunk boundary,
// a retry wait, the next database of a plan). The scheduler service raises it on SIGTERM; the
// desktop and the command line never do, so for them nothing changes.
inline constexpr const char* kServiceStoppedMessage = "Servis durduruldu; calisma yarida kaldi.";

void RequestStop() noexcept; // async-signal-safe
// The process's request, or the flag of the TStopScope this thread runs under.
bool StopRequested() noexcept;
void ClearStopRequest() noexcept; // tests

// One operation's stop: while it lives, StopRequested() on this thread also answers Flag, so a
// window can stop its own worker without stopping the rest of the process. The flag must
// outlive the scope.
class TStopScope {
public:
    explicit TStopScope(const std::atomic<bool>& Flag) noexcept;
    ~TStopScope();
    TStopScope(const TStopScope&) = delete;
    TStopScope& operator=(const TStopScope&) = delete;

private:
    const std::atomic<bool>* FPrevious;
};

// Raised at a safe point once a stop was requested; carries kServiceStoppedMessage.
class EStopRequested : public Exception {
public:
    EStopRequested() : Exception(kServiceStoppedMessage) {}
    std::string ClassName() const override { return "EStopRequested"; }
};

void ThrowIfStopRequested();
// Sleeps up to the given time, waking early when a stop is requested; false when it was.
bool SleepUnlessStopped(int milliseconds);
