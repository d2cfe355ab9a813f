#pragma once
#include <string>

#include "core/uErrors.h"

// A process-wide request to stop long work at the next safe point (an upload chunk boundary,
// a retry wait, the next database of a plan). The scheduler service raises it on SIGTERM; the
// desktop and the command line never do, so for them nothing changes.
inline constexpr const char* kServiceStoppedMessage = "Servis durduruldu; calisma yarida kaldi.";

void RequestStop() noexcept; // async-signal-safe
bool StopRequested() noexcept;
void ClearStopRequest() noexcept; // tests

// Raised at a safe point once a stop was requested; carries kServiceStoppedMessage.
class EStopRequested : public Exception {
public:
    EStopRequested() : Exception(kServiceStoppedMessage) {}
    std::string ClassName() const override { return "EStopRequested"; }
};

void ThrowIfStopRequested();
// Sleeps up to the given time, waking early when a stop is requested; false when it was.
bool SleepUnlessStopped(int milliseconds);
