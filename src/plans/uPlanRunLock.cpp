#include "plans/uPlanRunLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "platform/uSharedAccess.h"

namespace {

// Plans match by ID without regard to case; any byte outside a plain set is written in hex,
// so an ID from a hand-written file can neither leave the folder nor collide with another.
std::string LockFileName(const std::string& planID) {
    static const char* hex = "0123456789ABCDEF";
    std::string name = "planrun-";
    for (unsigned char c : UpperAscii(planID)) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '{' || c == '}') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    return name + ".lock";
}

// Throws EDataFileRefused when something other than a lock file stands under the name.
int OpenLockFile(const std::string& path) {
    const int fd = OpenDataFile(path, O_RDWR | O_CREAT, 0660);
    if (fd < 0) return OpenDataFile(path, O_RDONLY);
    // The desktop's operator and the service share the data folder through its group.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ApplySharedFileMode(fd, 0660);
    return fd;
}

bool TryLock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

} // namespace

TPlanRunLock::TPlanRunLock(const std::string& configDir, const std::string& planID)
    : FPath(LockPath(configDir, planID)) {}

TPlanRunLock::~TPlanRunLock() { Release(); }

std::string TPlanRunLock::LockPath(const std::string& configDir, const std::string& planID) {
    return PathJoin(configDir, LockFileName(planID));
}

bool TPlanRunLock::TryAcquire() {
    if (FFd >= 0) return true;
    const int fd = OpenLockFile(FPath);
    if (fd < 0) return true;
    if (!TryLock(fd)) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return !busy;
    }
    FFd = fd;
    return true;
}

void TPlanRunLock::Release() {
    if (FFd < 0) return;
    ::flock(FFd, LOCK_UN);
    ::close(FFd);
    FFd = -1;
}

bool TPlanRunLock::IsHeld(const std::string& configDir, const std::string& planID) {
    const std::string path = LockPath(configDir, planID);
    int fd = -1;
    try {
        fd = OpenDataFile(path, O_RDONLY);
    } catch (const std::exception&) {
        return false; // nobody can hold it: the run itself reports the refusal
    }
    if (fd < 0) return false; // never run since the folder was made: nobody holds it
    bool held = false;
    if (TryLock(fd)) ::flock(fd, LOCK_UN);
    else held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}
