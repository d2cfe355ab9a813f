#include "core/uFileUtil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uJson.h"

std::string PathJoin(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return IncludeTrailingPathDelimiter(dir) + name;
}

std::string IncludeTrailingPathDelimiter(const std::string& dir) {
    if (!dir.empty() && dir.back() == '/') return dir;
    return dir + "/";
}

std::string ExcludeTrailingPathDelimiter(const std::string& dir) {
    std::string r = dir;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string ExtractFileName(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFileDir(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return "";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string ExtractFileExt(const std::string& path) {
    std::string name = ExtractFileName(path);
    size_t p = name.find_last_of('.');
    return p == std::string::npos ? "" : name.substr(p);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    std::string name = ExtractFileName(path);
    size_t p = name.find_last_of('.');
    std::string base = path.substr(0, path.size() - name.size());
    return base + (p == std::string::npos ? name : name.substr(0, p)) + ext;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    std::string parent = ExtractFileDir(ExcludeTrailingPathDelimiter(path));
    if (!parent.empty() && parent != path && !DirectoryExists(parent)) ForceDirectories(parent);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return DirectoryExists(path);
}

bool DeleteFileIfExists(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    return errno == ENOENT;
}

bool GetFileSize64(const std::string& path, std::int64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    size = static_cast<std::int64_t>(st.st_size);
    return true;
}

bool ReadFileBytes(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    data = ss.str();
    return true;
}

bool ReadTextFile(const std::string& path, std::string& text) {
    std::string data;
    if (!ReadFileBytes(path, data)) return false;
    text = StripUtf8Bom(data);
    return true;
}

namespace {
[[noreturn]] void ThrowIo(const std::string& what, const std::string& path, int err) {
    throw EInOutError(what + ": " + path + " (" + std::strerror(err) + ")");
}

void WriteAll(int fd, const std::string& data, const std::string& path) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ThrowIo("Dosya yazilamadi", path, err);
        }
        off += static_cast<size_t>(n);
    }
}
} // namespace

void WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(rng() % 1000000000ULL);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) ThrowIo("Dosya yazilamadi", path, errno);
    try {
        WriteAll(fd, data, path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        ThrowIo("Dosya yazilamadi", path, err);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        ThrowIo("Dosya yazilamadi", path, err);
    }
    // Make the rename itself durable.
    int dfd = ::open(ExtractFileDir(path).empty() ? "." : ExtractFileDir(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void WriteFileBytes(const std::string& path, const std::string& data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) ThrowIo("Dosya yazilamadi", path, errno);
    WriteAll(fd, data, path);
    ::close(fd);
}

TFileLock::TFileLock(const std::string& targetPath) {
    std::string lockPath = targetPath + ".lock";
    FFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (FFd < 0) return;
    while (::flock(FFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(FFd);
            FFd = -1;
            return;
        }
    }
}

TFileLock::~TFileLock() {
    if (FFd >= 0) {
        ::flock(FFd, LOCK_UN);
        ::close(FFd);
    }
}
