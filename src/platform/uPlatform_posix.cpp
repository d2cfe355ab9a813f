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
#include <mutex>
#include <openssl/rand.h>
#include <signal.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>


namespace {
std::mutex gExeMutex;
std::string gExeOverride;
} // namespace

std::string GetExecutableDir() {
    {
        std::lock_guard<std::mutex> lock(gExeMutex);
        if (!gExeOverride.empty()) return gExeOverride;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

void SetExecutableDirOverride(const std::string& dir) {
    std::lock_guard<std::mutex> lock(gExeMutex);
    gExeOverride = dir;
    while (gExeOverride.size() > 1 && gExeOverride.back() == '/') gExeOverride.pop_back();
}

bool GetPrivateTempDir(std::string& dir, std::string& error) {
    const char* base = std::getenv("TMPDIR");
    std::string root = (base && *base) ? base : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    dir = root + "/quillmark-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "Gecici klasor olusturulamadi: " + dir;
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "Gecici klasor kullanilamiyor: " + dir;
        return false;
    }
    if (st.st_uid != ::getuid()) {
        error = "Gecici klasor baska bir kullaniciya ait; kullanilmadi: " + dir;
        return false;
    }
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
    while (r.size() < length) {
        unsigned char b[32];
        if (RAND_bytes(b, sizeof b) != 1) {
            for (auto& x : b) x = static_cast<unsigned char>(std::rand());
        }
        for (unsigned char x : b) {
            if (x >= 252) continue; // keep the distribution uniform over 36 symbols
            r += alphabet[x % 36];
            if (r.size() == length) break;
        }
    }
    return r;
}

std::string FindOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + program;
        struct stat st {};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return "";
}

std::string GetBootID() {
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
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that has ended but was not yet reaped by its parent still answers kill().
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

namespace {
bool TrustedOwnerAndMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
} // namespace

bool IsTrustedScript(const std::string& path, std::string& error) {
    error.clear();
    std::string dir = ".";
    const size_t p = path.find_last_of('/');
    if (p != std::string::npos) dir = p == 0 ? "/" : path.substr(0, p);
    char resolved[PATH_MAX];
    const std::string target = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    std::string targetDir = target.substr(0, target.find_last_of('/'));
    if (targetDir.empty()) targetDir = "/";
    if (TrustedOwnerAndMode(path) && TrustedOwnerAndMode(dir) && TrustedOwnerAndMode(targetDir)) return true;
    error = "Script dosyasi guvenli degil; dosya ve klasoru root'a veya bu kullaniciya ait olmali, grup ve "
            "digerleri yazamamali: " + path;
    return false;
}

namespace {

// Start of a process in seconds since the epoch; false when it cannot be read.
bool ProcessStartTime(long pid, double& startedAt) {
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')'); // the command name may hold blanks and parentheses
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && (fields >> field); ++i)
        if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    if (ticks == 0) return false;
    std::ifstream procStat("/proc/stat");
    long long bootTime = -1;
    for (std::string line; std::getline(procStat, line);)
        if (line.rfind("btime ", 0) == 0) bootTime = std::atoll(line.c_str() + 6);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (bootTime < 0 || hz <= 0) return false;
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
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsToken(const std::string& s) {
    if (s.size() != 11) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

bool IsWriterProcessGone(long pid, long long changedAt) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    double startedAt = 0;
    // A PID taken over by a later process: the writer is gone. Two seconds cover the clocks'
    // different granularity.
    return ProcessStartTime(pid, startedAt) && startedAt > static_cast<double>(changedAt) + 2;
}

int RemoveOrphanedExchangeFiles(const std::string& dir) {
    int removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t first = name.find('_');
        if (first == std::string::npos || !IsWord(name.substr(0, first))) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        const size_t second = name.find('_', first + 1);
        bool remove = false;
        if (second != std::string::npos && IsDigits(name.substr(first + 1, second - first - 1))) {
            remove =
                IsWriterProcessGone(std::atol(name.substr(first + 1, second - first - 1).c_str()), st.st_mtime);
        } else {
            const size_t dot = name.find('.', first + 1);
            remove = dot != std::string::npos && IsToken(name.substr(first + 1, dot - first - 1)) &&
                     name.compare(dot, 5, ".json") == 0 && ::time(nullptr) - st.st_mtime > 24 * 3600;
        }
        if (!remove) continue;
        std::error_code rmError;
        if (std::filesystem::remove_all(it->path(), rmError) > 0 && !rmError) ++removed;
    }
    return removed;
}

namespace {
gid_t QuillmarkGroup() {
    const struct group* g = ::getgrnam("quillmark");
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

void ApplyModeAndGroup(const std::string& path, mode_t mode) {
    const gid_t gid = QuillmarkGroup();
    if (gid != static_cast<gid_t>(-1)) (void)::chown(path.c_str(), static_cast<uid_t>(-1), gid);
    (void)::chmod(path.c_str(), mode);
}
} // namespace

void ApplyBackupFileMode(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) return;
    ApplyModeAndGroup(path, 0640);
}

bool ForceBackupDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t p = trimmed.find_last_of('/');
    if (p != std::string::npos && p > 0 && !ForceBackupDirectories(trimmed.substr(0, p))) return false;
    if (::mkdir(trimmed.c_str(), 0700) != 0) {
        return errno == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    ApplyModeAndGroup(trimmed, 0750);
    return true;
}
