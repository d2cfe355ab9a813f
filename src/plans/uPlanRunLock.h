#pragma once
#include <string>

// Held for the whole run of one plan by whichever process runs it (desktop, command line,
// scheduler service), so no plan runs twice at the same time. An advisory lock on a file
// "planrun-<id>.lock" in the data folder: the kernel drops it with the process, so a run that
// died never leaves a stale lock behind.
class TPlanRunLock {
public:
    TPlanRunLock(const std::string& configDir, const std::string& planID);
    ~TPlanRunLock();
    TPlanRunLock(const TPlanRunLock&) = delete;
    TPlanRunLock& operator=(const TPlanRunLock&) = delete;

    // Takes the lock without waiting; false when another holder has it. A lock file that
    // cannot be opened (read-only data folder) does not stop a run: true, nothing held.
    bool TryAcquire();
    void Release();
    bool Held() const { return FFd >= 0; }

    // True when some holder (another process, or another run in this one) has the lock now.
    static bool IsHeld(const std::string& configDir, const std::string& planID);
    static std::string LockPath(const std::string& configDir, const std::string& planID);

private:
    std::string FPath;
    int FFd = -1;
};
