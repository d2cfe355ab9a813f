#include "core/uLogger.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "core/uFormatSettings.h"
#include "core/uJson.h"
#include "platform/uSharedAccess.h"

namespace {
enum TLogLevel { llDebug = 0, llInfo = 1, llWarn = 2, llError = 3 };

constexpr std::int64_t kRotationSize = 2097152;

std::mutex gLock;
std::atomic<bool> gInitialised{false};
std::string gLogPath;
std::string gOldLogPath;
std::atomic<int> gMinLevel{llDebug};
TFormatSettings gFormat;

const char* LevelText(int level) {
    switch (level) {
    case llDebug: return "DEBUG";
    case llInfo: return "INFO ";
    case llWarn: return "WARN ";
    case llError: return "ERROR";
    default: return "?????";
    }
}

std::string TimeStamp() { return FormatDateTime("yyyy-mm-dd hh:nn:ss", Now(), gFormat); }

bool WriteWhole(int fd, const std::string& data) {
    // One write() call per line, so another appender's line never lands inside ours.
    ssize_t n;
    do {
        n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(data.size());
}

// A log name that is refused (a symlink another account put there) drops the lines; the refusal
// is said once on standard error, since the log itself cannot say it.
std::atomic<bool> gRefusalShown{false};

int OpenLog(int flags) {
    try {
        return OpenDataFile(gLogPath, flags, 0660);
    } catch (const std::exception& e) {
        if (!gRefusalShown.exchange(true)) std::fprintf(stderr, "Uyari: Gunluk yazilmadi. %s\n", e.what());
        return -1;
    }
}

// Appends under an exclusive flock on the file, so processes sharing the log serialise their
// rotation and their lines. A file found empty (just created) gets the byte order mark first.
void AppendLine(const std::string& bytes, bool rotate) {
    bool rotated = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = OpenLog(O_WRONLY | O_APPEND | O_CREAT);
        if (fd < 0) return;
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                return;
            }
        }
        struct stat fst {}, pst {};
        if (::fstat(fd, &fst) != 0) {
            ::close(fd);
            return;
        }
        // Another process may have rotated the file between our open and our lock.
        if (::lstat(gLogPath.c_str(), &pst) != 0 || pst.st_ino != fst.st_ino || pst.st_dev != fst.st_dev) {
            ::close(fd);
            continue;
        }
        // Our own log file is kept shared (0660 in the group "quillmark"), so the other account's
        // lines are never dropped for want of rights, whatever the umask of its creator.
        if (fst.st_uid == ::geteuid()) ApplySharedFileMode(fd, 0644);
        if (rotate && !rotated && fst.st_size >= kRotationSize) {
            rotated = true;
            // Both act on the names themselves: a symlink under either name is replaced, never followed.
            ::unlink(gOldLogPath.c_str());
            bool moved = ::rename(gLogPath.c_str(), gOldLogPath.c_str()) == 0;
            ::close(fd);
            if (moved) continue;
            // The move failed: keep growing the current file.
            fd = OpenLog(O_WRONLY | O_APPEND);
            if (fd < 0) return;
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            if (::fstat(fd, &fst) != 0) {
                ::close(fd);
                return;
            }
        }
        if (fst.st_size == 0) WriteWhole(fd, std::string(kUtf8Bom) + bytes);
        else WriteWhole(fd, bytes);
        ::close(fd);
        return;
    }
}

void WriteLevel(int level, const std::string& message) noexcept {
    try {
        if (!gInitialised.load() || level < gMinLevel) return;
        std::string line = TimeStamp() + " [" + LevelText(level) + "] " + message + "\r\n";
        std::lock_guard<std::mutex> lock(gLock);
        if (!gInitialised.load()) return;
        AppendLine(line, true);
    } catch (...) {
    }
}

std::string VFormat(const char* fmt, va_list ap) {
    if (!fmt) return "";
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n <= 0) return n == 0 ? "" : fmt;
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string ClassNameOf(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return (status == 0 && demangled) ? std::string(demangled.get()) : std::string(mangled);
}
} // namespace

void InitLogger(const std::string& folder) {
    try {
        std::lock_guard<std::mutex> lock(gLock);
        if (gInitialised.load()) return;
        const std::string dir = IncludeTrailingPathDelimiter(folder);
        gLogPath = dir + "log.txt";
        gOldLogPath = dir + "log.old.txt";
        gMinLevel = llDebug;
        gFormat = TFormatSettings::FromLocale();
        gInitialised.store(true);
        if (!DirectoryExists(folder)) ForceDirectories(folder);
        // The banner skips the rotation check, as every start would otherwise risk a rotation.
        AppendLine("=== Uygulama basladi: " + TimeStamp() + " ===\r\n", false);
    } catch (...) {
    }
}

void SetLogLevel(const std::string& name) {
    std::string upper;
    for (const char c : name)
        if (c != ' ' && c != '\t') upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    gMinLevel = upper == "DEBUG" ? llDebug : upper == "WARN" || upper == "WARNING" ? llWarn : upper == "ERROR" ? llError : llInfo;
}

void ShutdownLogger() {
    std::lock_guard<std::mutex> lock(gLock);
    gInitialised.store(false);
}

void LogDebug(const std::string& message) { WriteLevel(llDebug, message); }
void LogInfo(const std::string& message) { WriteLevel(llInfo, message); }
void LogWarn(const std::string& message) { WriteLevel(llWarn, message); }
void LogError(const std::string& message) { WriteLevel(llError, message); }

#define QM_LOG_FMT(level)                                                                                              \
    if (!gInitialised.load()) return;                                                                                  \
    std::string text;                                                                                                  \
    try {                                                                                                              \
        va_list ap;                                                                                                    \
        va_start(ap, fmt);                                                                                             \
        text = VFormat(fmt, ap);                                                                                       \
        va_end(ap);                                                                                                    \
    } catch (...) {                                                                                                    \
        return;                                                                                                        \
    }                                                                                                                  \
    WriteLevel(level, text);

void LogDebugFmt(const char* fmt, ...) { QM_LOG_FMT(llDebug) }
void LogInfoFmt(const char* fmt, ...) { QM_LOG_FMT(llInfo) }
void LogWarnFmt(const char* fmt, ...) { QM_LOG_FMT(llWarn) }
void LogErrorFmt(const char* fmt, ...) { QM_LOG_FMT(llError) }

void LogException(const std::string& message, const std::exception* e) {
    try {
        if (!e) {
            WriteLevel(llError, message);
            return;
        }
        WriteLevel(llError, message + " | " + ClassNameOf(*e) + ": " + e->what());
    } catch (...) {
    }
}
