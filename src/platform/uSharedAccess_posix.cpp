/*
 * Gives the service and operator accounts shared access to the data folder through one named
 * system group, on POSIX. The group name has a test override guarded by a mutex, and each use
 * resolves that name to a gid at call time. That gid drives three kinds of work: membership tests
 * for this process and for other accounts, ownership checks on data files, and descriptor-based
 * group and mode changes on files and folders this process created. The Describe helpers render
 * "user:group mode" for messages and fall back to numeric ids when the account databases have no
 * entry.
 */
#include "platform/uSharedAccess.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
std::mutex gGroupMutex;
// Guarded by gGroupMutex; empty means the built-in name, so setting it to "" restores the default.
std::string gGroupOverride;

std::string UserName(uid_t uid) {
    // A fixed 16 KiB buffer: when the entry does not fit or the uid has no entry, the numeric uid
    // is returned instead, so the result is never empty.
    std::vector<char> buf(16384);
    passwd pw{}, *res = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name) return res->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    std::vector<char> buf(65536);
    group gr{}, *res = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res && res->gr_name) return res->gr_name;
    return std::to_string(gid);
}

std::string Describe(const struct stat& st) {
    char mode[8];
    // Only the permission, setuid, setgid and sticky bits are kept, as four octal digits: a setgid
    // folder with 02770 prints "2770", a shared file "0660".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " " + mode;
}

// Primary group or listed member; asked of the account databases once per account and group.
bool IsGroupMember(uid_t uid, gid_t gid) {
    // Results are kept for the life of the process, negative ones and failed lookups included, so
    // a membership change made later is not seen until restart.
    static std::mutex cacheMutex;
    static std::map<std::pair<uid_t, gid_t>, bool> cache;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (auto it = cache.find({uid, gid}); it != cache.end()) return it->second;
    }
    // The cache lock is not held during the lookups, so two threads may both look up the same
    // pair; both store the same answer under one key.
    bool member = false;
    std::vector<char> pbuf(16384);
    passwd pw{}, *pres = nullptr;
    if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pres) == 0 && pres) {
        // A primary group counts without reading the group's member list, since gr_mem need not
        // name accounts whose primary group it is.
        member = pres->pw_gid == gid;
        std::vector<char> gbuf(65536);
        group gr{}, *gres = nullptr;
        if (!member && pres->pw_name && ::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &gres) == 0 && gres) {
            for (char** m = gres->gr_mem; m && *m && !member; ++m) member = std::strcmp(*m, pres->pw_name) == 0;
        }
    }
    std::lock_guard<std::mutex> lock(cacheMutex);
    cache[{uid, gid}] = member;
    return member;
}

std::string ParentOf(const std::string& path) {
    // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
    const size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}
} // namespace

std::string GetSharedGroupName() {
    std::lock_guard<std::mutex> lock(gGroupMutex);
    return gGroupOverride.empty() ? std::string("quillmark") : gGroupOverride;
}

void SetSharedGroupNameForTesting(const std::string& name) {
    std::lock_guard<std::mutex> lock(gGroupMutex);
    gGroupOverride = name;
}

bool LookupSharedGroup(unsigned& gid) {
    const std::string name = GetSharedGroupName();
    std::vector<char> buf(65536);
    group gr{}, *res = nullptr;
    // A lookup error and a missing group both return false and leave gid as it was.
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res) return false;
    gid = res->gr_gid;
    return true;
}

bool ProcessHasGroup(unsigned gid) {
    // The effective gid is checked on its own because getgroups need not report it among the
    // supplementary groups.
    if (::getegid() == gid) return true;
    // The first call only asks for the count; if the list changes between the calls, only the got
    // entries actually returned are scanned, and a failed second call (-1) scans none.
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
    return false;
}

bool IsExpectedDataFileOwner(unsigned uid, unsigned gid) {
    // This account and root are accepted whatever the file's group; anyone else must both own it
    // through the shared group and be a member of it.
    if (uid == ::geteuid() || uid == 0) return true;
    unsigned shared = 0;
    return LookupSharedGroup(shared) && gid == shared && IsGroupMember(uid, shared);
}

void ApplySharedFileMode(int fd, unsigned fallbackMode) {
    unsigned gid = 0;
    // With the group present the fallback mode is never used, even when the chown below fails.
    if (LookupSharedGroup(gid)) {
        struct stat st {};
        // Root may hand any file to the group; a member may hand its own files to it.
        if (::fstat(fd, &st) == 0 && st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
        }
        // Set explicitly so the umask cannot narrow it; a failure leaves the file as created,
        // still usable by its creator.
        if (::fchmod(fd, 0660) != 0) {
        }
        return;
    }
    // Masked to the twelve permission bits, so stray higher bits in fallbackMode never reach
    // fchmod.
    if (::fchmod(fd, fallbackMode & 07777) != 0) {
    }
}

void ApplySharedFolderMode(const std::string& dir) {
    unsigned gid = 0;
    if (!LookupSharedGroup(gid)) return;
    // Through a descriptor of the folder itself: a symlink under its name is never followed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Only a directory owned by this effective user is changed, and the mode is set only when the
    // group is already right or the chown succeeds; otherwise the folder keeps its created mode.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_gid == gid || ::fchown(fd, static_cast<uid_t>(-1), gid) == 0)) {
        // 02770: setgid so new entries inherit the group, full rights for owner and group, none
        // for others.
        if (::fchmod(fd, 02770) != 0) {
        }
    }
    ::close(fd);
}

bool IsFolderSharedWithOthers(const std::string& dir) {
    struct stat st {};
    // A folder that cannot be stat'ed counts as not shared.
    if (::stat(dir.c_str(), &st) != 0) return false;
    if (st.st_uid != ::geteuid()) return true;
    // 0022 is the group-write and other-write bits; either one alone makes the folder shared.
    return (st.st_mode & 0022) != 0;
}

std::string DescribeOwner(const std::string& path) {
    struct stat st {};
    // When the path itself cannot be stat'ed, its parent folder is described instead, prefixed by
    // the folder path, e.g. for a not-yet-created file in the data folder.
    if (::stat(path.c_str(), &st) == 0) return Describe(st);
    const std::string parent = ParentOf(path);
    if (::stat(parent.c_str(), &st) == 0) return "klasor " + parent + ": " + Describe(st);
    return "";
}

std::string CurrentUserName() {
    const std::string n = UserName(::geteuid());
    return n.empty() ? "uid " + std::to_string(::geteuid()) : n;
}
