#include "core/uFileUtil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uJson.h"
#include "platform/uSharedAccess.h"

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

bool ReadStateFile(const std::string& path, std::string& text) {
    text.clear();
    const auto fail = [&](int err, const std::string& what) {
        const std::string owner = DescribeOwner(path);
        throw EFOpenError(what + ": " + path + (owner.empty() ? "" : " (sahibi: " + owner + ")") + ": " +
                              std::strerror(err) + ". Bu hesap (" + CurrentUserName() +
                              ") dosyayi okuyabilmeli; dosyaya dokunulmadi.",
                          err);
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        fail(errno, "Dosya okunamadi");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, "Dosya okunamadi");
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(EISDIR, "Dosya okunamadi");
    }
    if (st.st_size > kMaxStateFileSize) {
        ::close(fd);
        throw EFOpenError("Dosya cok buyuk (" + std::to_string(static_cast<long long>(st.st_size)) +
                              " bayt; en fazla 16 MiB okunur): " + path + ". Dosya okunmadi ve degistirilmedi.",
                          EFBIG);
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            fail(err, "Dosya okunamadi");
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (static_cast<std::int64_t>(data.size()) > kMaxStateFileSize) {
            ::close(fd);
            throw EFOpenError("Dosya cok buyuk (16 MiB ustu): " + path + ". Dosya okunmadi ve degistirilmedi.",
                              EFBIG);
        }
    }
    ::close(fd);
    text = StripUtf8Bom(data);
    return true;
}

std::string MoveAsideCorrupt(const std::string& path) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(Now(), y, mo, d, h, mi, s, ms);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", y, mo, d, h, mi, s);
    const std::string base = path + ".corrupt-" + stamp;
    for (int n = 0; n < 1000; ++n) {
        const std::string target = n == 0 ? base : base + "-" + std::to_string(n + 1);
        // link() never replaces an existing name, unlike rename().
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            return target;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

void TextPosition(const std::string& text, size_t offset, size_t& line, size_t& column) {
    line = 1;
    column = 1;
    const size_t end = std::min(offset, text.size());
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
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

namespace {
void WriteAtomic(const std::string& path, const std::string& data, unsigned mode, bool shared) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(rng() % 1000000000ULL);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) ThrowIo("Dosya yazilamadi", path, errno);
    // The final mode is set explicitly, so the umask of whichever account writes has no say.
    if (shared) ApplySharedFileMode(fd, mode);
    else if (::fchmod(fd, mode & 07777) != 0) {
    }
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
} // namespace

void WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
    WriteAtomic(path, data, mode, false);
}

void WriteDataFileAtomic(const std::string& path, const std::string& data, unsigned fallbackMode) {
    WriteAtomic(path, data, fallbackMode, true);
}

void WriteFileBytes(const std::string& path, const std::string& data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) ThrowIo("Dosya yazilamadi", path, errno);
    WriteAll(fd, data, path);
    ::close(fd);
}

TFileLock::TFileLock(const std::string& targetPath, bool required) {
    const std::string lockPath = targetPath + ".lock";
    FFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    // flock needs no write access: a lock file another account made stays usable.
    if (FFd < 0 && errno == EACCES) FFd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    int err = errno;
    if (FFd >= 0) {
        struct stat st {};
        if (::fstat(FFd, &st) == 0 && st.st_uid == ::geteuid()) ApplySharedFileMode(FFd, 0644);
        while (::flock(FFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                err = errno;
                ::close(FFd);
                FFd = -1;
                break;
            }
        }
    }
    if (FFd < 0 && required) {
        const std::string owner = DescribeOwner(lockPath);
        throw EInOutError("Kilit dosyasi kullanilamiyor: " + lockPath +
                          (owner.empty() ? "" : " (sahibi: " + owner + ")") + ": " + std::strerror(err) +
                          ". Degisiklik yazilmadi.");
    }
}

TFileLock::~TFileLock() {
    if (FFd >= 0) {
        ::flock(FFd, LOCK_UN);
        ::close(FFd);
    }
}
