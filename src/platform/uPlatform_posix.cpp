/*
 * Supplies the POSIX side of the platform layer: locating the executable and a per-user temporary
 * folder, random tokens, PATH lookup, process liveness checks, trust checks on programs and search
 * paths, removal of stale exchange files, and creation of backup folders with group-readable
 * modes. The only shared state is the executable-folder override, guarded by gExeMutex.
 * CheckTrustedProgram and TrustedSearchPath both rely on FindTrustProblem, which checks a resolved
 * path and then every folder above it up to "/". Cleanup uses ProcessStartTime to tell a writer
 * that has ended from a PID that a later process now holds.
 */
#include "platform/uPlatform.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include <mutex>
#include <openssl/rand.h>
#include <signal.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>


namespace {
// Guards gExeOverride, which SetExecutableDirOverride writes and GetExecutableDir reads, possibly
// from different threads.
std::mutex gExeMutex;
// When non-empty, GetExecutableDir returns this instead of asking /proc; it is stored without
// trailing slashes.
std::string gExeOverride;
} // namespace

std::string GetExecutableDir() {
    {
        // The lock is scoped to the override check, so readlink below runs without holding the
        // mutex.
        std::lock_guard<std::mutex> lock(gExeMutex);
        if (!gExeOverride.empty()) return gExeOverride;
    }
    char buf[PATH_MAX];
    // readlink adds no terminator, so the returned length n builds the string, and one byte of the
    // buffer is kept back. A failure or an empty result gives the current folder ".".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    // A binary directly under root, such as "/prog", has its slash at index 0 and yields "/"
    // rather than an empty string.
    if (p == 0) return "/";
    return path.substr(0, p);
}

void SetExecutableDirOverride(const std::string& dir) {
    std::lock_guard<std::mutex> lock(gExeMutex);
    // Trailing slashes are trimmed, but a lone "/" is kept, so "/opt/app//" is stored as
    // "/opt/app".
    gExeOverride = dir;
    while (gExeOverride.size() > 1 && gExeOverride.back() == '/') gExeOverride.pop_back();
}

bool GetPrivateTempDir(std::string& dir, std::string& error) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. Trimming trailing slashes keeps "/tmp/" from
    // producing a double slash before the suffix, which ends in the real uid, e.g. "-1000".
    std::string root = (base && *base) ? base : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    dir = root + "/quillmark-" + std::to_string(::getuid());
    // EEXIST is accepted because the folder may already exist; the checks below decide whether it
    // can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "Gecici klasor olusturulamadi: " + dir;
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this name fails S_ISDIR and is refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "Gecici klasor kullanilamiyor: " + dir;
        return false;
    }
    if (st.st_uid != ::getuid()) {
        error = "Gecici klasor baska bir kullaniciya ait; kullanilmadi: " + dir;
        return false;
    }
    // An existing folder with any group or other permission bits is narrowed to 0700; only a
    // failing chmod is an error.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        error = "Gecici klasorun izinleri daraltilamadi: " + dir;
        return false;
    }
    return true;
}

std::string RandomToken(size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string r;
    r.reserve(length);
    // Bytes are drawn 32 at a time until length symbols are collected; a length of 0 returns an
    // empty string at once.
    while (r.size() < length) {
        unsigned char b[32];
        if (RAND_bytes(b, sizeof b) != 1) {
            for (auto& x : b) x = static_cast<unsigned char>(std::rand());
        }
        for (unsigned char x : b) {
            // 252 is 7 × 36, so bytes 0–251 give each symbol exactly seven times and bytes 252–255
            // are skipped.
            if (x >= 252) continue; // keep the distribution uniform over 36 symbols
            r += alphabet[x % 36];
            if (r.size() == length) break;
        }
    }
    return r;
}

std::string FindOnPath(const std::string& program) {
    // A name containing a slash is not searched: it is returned unchanged when executable,
    // otherwise "".
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using start <= size lets a trailing ':' yield one last empty entry. Empty entries mean the
    // current folder, so "a::b" tries "a", "." and "b".
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + program;
        struct stat st {};
        // Only an executable regular file counts, so a folder with the execute bit is skipped.
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return "";
}

std::string GetBootID() {
    // Read once per process and then cached; an unreadable file leaves an empty id for the rest of
    // the run.
    static const std::string id = [] {
        std::ifstream f("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(f, line);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
        return line;
    }();
    return id;
}

bool IsProcessAlive(int pid) {
    if (pid <= 0) return false;
    // EPERM means the process exists but belongs to another account, so it still counts as
    // running.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that has ended but was not yet reaped by its parent still answers kill().
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // If the /proc entry cannot be read, the kill answer stands and the process is taken as alive.
    if (!std::getline(f, stat)) return true;
    // The state letter follows ") " after the command name. rfind is used because the name may
    // itself contain ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

namespace {
std::string AccountName(uid_t uid) {
    if (uid == 0) return "root";
    char buf[4096];
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The reentrant lookup stores its strings in buf; an unknown uid is described as "uid N".
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string ShellQuoted(const std::string& text) {
    std::string r = "'";
    // Each single quote closes the quoted run, adds an escaped quote and reopens it, so it's
    // becomes 'it'\''s'.
    for (char c : text) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

std::string ParentOf(const std::string& path) {
    const size_t p = path.find_last_of('/');
    // A path without a slash, or with only a leading one such as "/bin", gets "/" as its parent.
    return p == std::string::npos || p == 0 ? "/" : path.substr(0, p);
}

// What is wrong with a real (link-free) path and how to mend it; "" when root or trustedUid alone
// can change what it names. Folder: the path itself is a folder that others may not add to.
std::string FindTrustProblem(const std::string& real, bool folder, uid_t trustedUid, std::string& fix) {
    // With trustedUid 0, messages name only root; otherwise they name root or that account.
    const std::string owners = trustedUid == 0 ? "root" : "root veya " + AccountName(trustedUid);
    struct stat st {};
    // lstat does not follow a link at the final name, so a link fails the type test below.
    if (::lstat(real.c_str(), &st) != 0) return "okunamadi: " + std::string(std::strerror(errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return folder ? "klasor degil" : "normal bir dosya degil";
    const std::string q = ShellQuoted(real);
    // fix is set only for ownership and write-permission problems; other returns leave it as the
    // caller passed it.
    if (st.st_uid != 0 && st.st_uid != trustedUid) {
        fix = "chown root:root " + q + "; chmod 755 " + q;
        return std::string(folder ? "klasorun" : "dosyanin") + " sahibi " + AccountName(st.st_uid) + ", " + owners +
               " olmali";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fix = "chmod go-w " + q;
        return std::string(folder ? "klasore" : "dosyaya") + " grup veya digerleri yazabiliyor";
    }
    // Checks every ancestor up to and including "/": for /usr/local/bin/x that is /usr/local/bin,
    // /usr/local, /usr and /. A folder that others can write to would let the entry below it be
    // replaced.
    for (std::string dir = ParentOf(real);; dir = ParentOf(dir)) {
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "ustundeki klasor okunamadi: " + dir;
        const std::string d = ShellQuoted(dir);
        if (st.st_uid != 0 && st.st_uid != trustedUid) {
            fix = "chown root:root " + d + "; chmod 755 " + d;
            return "ustundeki klasor " + dir + " " + AccountName(st.st_uid) + " hesabina ait, " + owners + " olmali";
        }
        // Others may create entries in a sticky folder, but not replace ours.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            fix = "chmod go-w " + d;
            return "ustundeki klasor " + dir + " grup veya digerleri tarafindan yazilabilir";
        }
        // "/" is its own parent, so this break ends the walk once root has been checked.
        if (dir == "/") break;
    }
    return "";
}
} // namespace

bool CheckTrustedProgramFor(unsigned TrustedUid, const std::string& Path, std::string& RealPath, std::string& Error,
                            const std::string& Kind) {
    RealPath.clear();
    Error.clear();
    char resolved[PATH_MAX];
    // realpath resolves every link, and the errno from its failure goes into the message. An empty
    // Path gets no errno part.
    if (Path.empty() || !::realpath(Path.c_str(), resolved)) {
        Error = Kind + " bulunamadi: " + Path + (Path.empty() ? "" : " (" + std::string(std::strerror(errno)) + ")");
        return false;
    }
    const std::string real = resolved;
    std::string fix;
    // The check runs on the resolved path, so a link placed in a trusted folder that points to an
    // untrusted file is still refused.
    const std::string problem = FindTrustProblem(real, false, static_cast<uid_t>(TrustedUid), fix);
    if (problem.empty()) {
        // RealPath is filled only on success, so a caller can run the checked file instead of
        // resolving Path again.
        RealPath = real;
        return true;
    }
    Error = Kind + " guvenli degil: " + Path + (real == Path ? "" : " (-> " + real + ")") + " (" +
            problem + ")." +
            (fix.empty() ? std::string()
                         : " Duzeltme: " + fix +
                               " ya da dosyayi yalniz root'un yazabildigi bir klasore (or. /usr/local/bin) tasiyin.");
    return false;
}

bool CheckTrustedProgram(const std::string& Path, std::string& RealPath, std::string& Error, const std::string& Kind) {
    // Accepts files owned by root or by this process's effective uid.
    return CheckTrustedProgramFor(::geteuid(), Path, RealPath, Error, Kind);
}

bool IsTrustedScript(const std::string& path, std::string& error) {
    std::string real;
    return CheckTrustedProgram(path, real, error, "Script dosyasi");
}

std::string TrustedSearchPath(const std::string& SearchPath) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= SearchPath.size()) {
        size_t end = SearchPath.find(':', start);
        if (end == std::string::npos) end = SearchPath.size();
        const std::string entry = SearchPath.substr(start, end - start);
        start = end + 1;
        char resolved[PATH_MAX];
        // Relative entries, empty entries (the current folder in PATH) and entries that do not
        // resolve are dropped.
        if (entry.empty() || entry[0] != '/' || !::realpath(entry.c_str(), resolved)) continue;
        std::string fix;
        // Folders that fail the trust walk are left out; the kept entries stay in input order.
        if (!FindTrustProblem(resolved, true, ::geteuid(), fix).empty()) continue;
        // Entries that resolve to the same folder are kept once. For example, "/bin:/usr/bin"
        // where /bin links to /usr/bin gives "/usr/bin".
        if (std::find(kept.begin(), kept.end(), resolved) == kept.end()) kept.emplace_back(resolved);
    }
    std::string r;
    // If no entry passes, the result is an empty string.
    for (const auto& k : kept) r += (r.empty() ? "" : ":") + k;
    return r;
}

namespace {

// Start of a process in seconds since the epoch; false when it cannot be read.
bool ProcessStartTime(long pid, double& startedAt) {
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')'); // the command name may hold blanks and parentheses
    if (close == std::string::npos) return false;
    // After ") " the stream starts at field 3, the state. Counting from 3 therefore reaches field
    // 22, the start time in clock ticks since boot.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && (fields >> field); ++i)
        if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    // Zero means the field was missing or unreadable.
    if (ticks == 0) return false;
    std::ifstream procStat("/proc/stat");
    long long bootTime = -1;
    for (std::string line; std::getline(procStat, line);)
        if (line.rfind("btime ", 0) == 0) bootTime = std::atoll(line.c_str() + 6);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (bootTime < 0 || hz <= 0) return false;
    // For btime 1000, 500 ticks and 100 ticks per second, the start is 1005.0.
    startedAt = static_cast<double>(bootTime) + static_cast<double>(ticks) / static_cast<double>(hz);
    return true;
}


bool IsWord(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < 'a' || c > 'z') return false;
    return true;
}

bool IsDigits(const std::string& s) {
    // At most nine digits keeps the value at or below 999999999, which fits in any long returned
    // by atol.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsToken(const std::string& s) {
    // Exactly 11 ASCII letters or digits.
    if (s.size() != 11) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

bool IsWriterProcessGone(long pid, long long changedAt) {
    if (pid <= 0) return false;
    // ESRCH means no such process. Any other kill result, EPERM included, falls through to the
    // start-time test.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    double startedAt = 0;
    // A PID taken over by a later process: the writer is gone. Two seconds cover the clocks'
    // different granularity.
    return ProcessStartTime(pid, startedAt) && startedAt > static_cast<double>(changedAt) + 2;
}

int RemoveOrphanedExchangeFiles(const std::string& dir) {
    int removed = 0;
    std::error_code ec;
    // With error_code overloads, a missing or unreadable folder ends the loop and returns 0
    // instead of throwing.
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t first = name.find('_');
        // Only names that begin with lowercase letters followed by an underscore are considered.
        if (first == std::string::npos || !IsWord(name.substr(0, first))) continue;
        struct stat st {};
        // Entries owned by another uid are never removed; lstat keeps a link from being followed
        // to its target's owner.
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        const size_t second = name.find('_', first + 1);
        bool remove = false;
        // "<word>_<digits>_..." carries a writer PID. For example, "out_4321_a" is removed once
        // PID 4321 is gone, or is held by a process started more than two seconds after the entry
        // last changed.
        if (second != std::string::npos && IsDigits(name.substr(first + 1, second - first - 1))) {
            remove =
                IsWriterProcessGone(std::atol(name.substr(first + 1, second - first - 1).c_str()), st.st_mtime);
        } else {
            // Other names qualify only as "<word>_<11-character token>" followed by ".json", and
            // only when unchanged for more than 86400 seconds.
            const size_t dot = name.find('.', first + 1);
            remove = dot != std::string::npos && IsToken(name.substr(first + 1, dot - first - 1)) &&
                     name.compare(dot, 5, ".json") == 0 && ::time(nullptr) - st.st_mtime > 24 * 3600;
        }
        if (!remove) continue;
        std::error_code rmError;
        // remove_all also clears folders; the count rises only when something was removed without
        // error.
        if (std::filesystem::remove_all(it->path(), rmError) > 0 && !rmError) ++removed;
    }
    return removed;
}

namespace {
gid_t QuillmarkGroup() {
    const struct group* g = ::getgrnam("quillmark");
    // (gid_t)-1 stands for "no such group", so the caller skips the chown.
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

void ApplyModeAndGroup(const std::string& path, mode_t mode) {
    const gid_t gid = QuillmarkGroup();
    // A uid of -1 keeps the owner and changes only the group; failures of chown and chmod are
    // ignored.
    if (gid != static_cast<gid_t>(-1)) (void)::chown(path.c_str(), static_cast<uid_t>(-1), gid);
    (void)::chmod(path.c_str(), mode);
}
} // namespace

void ApplyBackupFileMode(const std::string& path) {
    struct stat st {};
    // An empty path, a missing path or anything other than a regular file is left alone.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Files owned by another account are changed only when running as root.
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) return;
    ApplyModeAndGroup(path, 0640);
}

bool ForceBackupDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    // An existing path succeeds only if it is a folder, and its mode and group are left as they
    // are.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t p = trimmed.find_last_of('/');
    // Missing parents are made first, recursively; a failure there stops before this folder is
    // tried.
    if (p != std::string::npos && p > 0 && !ForceBackupDirectories(trimmed.substr(0, p))) return false;
    // The folder is made 0700 and widened to 0750 only after its group has been set.
    if (::mkdir(trimmed.c_str(), 0700) != 0) {
        // If the folder appeared between the stat above and this mkdir, EEXIST still counts as
        // success when the entry is a folder.
        return errno == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    ApplyModeAndGroup(trimmed, 0750);
    return true;
}
