#include "platform/uPlatform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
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
