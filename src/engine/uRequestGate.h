#pragma once
#include <mutex>

#include "core/uStopRequest.h"
#include "drive/uGoogleDrive.h"

// One gate for the Drive clients of a run that transfer side by side: every wait of any of them
// (a rate limit, a retry pause) is sat out while holding the gate, and every request first
// passes it, so while one client waits the others hold their next request back: Drive sees the
// whole run slow down, not one connection of it. The waits themselves are the first client's
// sleeper, called by one thread at a time.
class TRequestGate {
public:
    explicit TRequestGate(TDriveSleeper Sleeper) : FSleeper(std::move(Sleeper)) {}

    void Pass() { std::lock_guard lock(FMutex); }
    void Wait(int Milliseconds) {
        std::lock_guard lock(FMutex);
        if (FSleeper) FSleeper(Milliseconds);
        else SleepUnlessStopped(Milliseconds);
    }

    // For a client's SetSleeper / SetRequestGate.
    TDriveSleeper Sleeper() {
        return [this](int ms) { Wait(ms); };
    }
    std::function<void()> Gate() {
        return [this] { Pass(); };
    }

private:
    std::mutex FMutex;
    TDriveSleeper FSleeper;
};
