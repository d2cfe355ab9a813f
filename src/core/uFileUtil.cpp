/*
 * Provides path string helpers, plain file reads and writes, and guarded access to data-folder
 * files. Data-folder reads go from ReadStateFile to ReadDataFile to OpenDataFile, which refuses
 * anything under a name that is not a single-named regular file with an accepted owner. Writes go
 * through WriteAtomic, which fills a fresh temporary file and renames it over the name;
 * RemoveOrphanedAtomicWriteFiles later clears temporaries whose writer died. TFileLock serialises
 * writers by holding an exclusive flock on "<target>.lock" for its lifetime. Failures raise
 * EInOutError, EFOpenError or EDataFileRefused with a Turkish message and, where known, the system
 * error number.
 */
#include "core/uFileUtil.h"
#include "core/uDataFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uSharedAccess.h"

// An empty dir yields the bare name; otherwise exactly one '/' is added only when dir lacks it:
// ("a", "b") and ("a/", "b") both give "a/b".
std::string PathJoin(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return IncludeTrailingPathDelimiter(dir) + name;
}

std::string IncludeTrailingPathDelimiter(const std::string& dir) {
    if (!dir.empty() && dir.back() == '/') return dir;
    return dir + "/";
}

// A lone "/" is kept so the root stays a path; "a//" becomes "a".
std::string ExcludeTrailingPathDelimiter(const std::string& dir) {
    std::string r = dir;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string ExtractFileName(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// "/x" gives "/" and a name without any '/' gives "", which ForceDirectories treats as having no
// parent to create.
std::string ExtractFileDir(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return "";
    if (p == 0) return "/";
    return path.substr(0, p);
}

// Only the file name is searched, so a dot in a folder name does not count: "a.b/c" gives "", and
// "x.tar.gz" gives ".gz" with its dot.
std::string ExtractFileExt(const std::string& path) {
    std::string name = ExtractFileName(path);
    size_t p = name.find_last_of('.');
    return p == std::string::npos ? "" : name.substr(p);
}

// Replaces only the last extension of the file name and keeps the folder part: ("dir/x.txt",
// ".bak") gives "dir/x.bak"; a name without a dot just gets ext appended.
std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    std::string name = ExtractFileName(path);
    size_t p = name.find_last_of('.');
    std::string base = path.substr(0, path.size() - name.size());
    return base + (p == std::string::npos ? name : name.substr(0, p)) + ext;
}

// stat follows symlinks, and anything that is not a folder counts as a file, a FIFO or device
// included.
bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Parents are created first by recursion; their results are not checked, because the final
// DirectoryExists decides. EEXIST is accepted so that another process creating the same folder at
// the same time is not a failure.
bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    std::string parent = ExtractFileDir(ExcludeTrailingPathDelimiter(path));
    if (!parent.empty() && parent != path && !DirectoryExists(parent)) ForceDirectories(parent);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return DirectoryExists(path);
}

// A name that is already gone counts as success; any other unlink error returns false.
bool DeleteFileIfExists(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    return errno == ENOENT;
}

// stat follows symlinks; a folder reports false and leaves size untouched.
bool GetFileSize64(const std::string& path, std::int64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    size = static_cast<std::int64_t>(st.st_size);
    return true;
}

// Reads the whole file with no data-folder checks; bad() catches a read error that the stream copy
// itself would not report.
bool ReadFileBytes(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    data = ss.str();
    return true;
}

// The same read with the UTF-8 byte order mark dropped through StripUtf8Bom.
bool ReadTextFile(const std::string& path, std::string& text) {
    std::string data;
    if (!ReadFileBytes(path, data)) return false;
    text = StripUtf8Bom(data);
    return true;
}

namespace {

// Names an lstat mode in Turkish for the refusal messages; any type not listed falls through to
// the regular-file wording.
std::string FileKind(mode_t mode) {
    if (S_ISLNK(mode)) return "sembolik baglanti";
    if (S_ISDIR(mode)) return "klasor";
    if (S_ISFIFO(mode)) return "FIFO (adlandirilmis boru)";
    if (S_ISSOCK(mode)) return "soket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "aygit dosyasi";
    return "normal dosya";
}

// err becomes the exception's Code(), so callers can tell a symlink (ELOOP), a hard link (EMLINK)
// or a wrong owner (EPERM) apart.
[[noreturn]] void ThrowRefused(const std::string& path, const std::string& what, int err) {
    throw EDataFileRefused("Veri dosyasi kullanilmadi: " + path + " " + what +
                               ". Dosyaya ve gosterdigi yere dokunulmadi; bunu siz yapmadiysaniz veri klasorune "
                               "yazabilen hesaplari denetleyin, sonra bu adi silin (program dosyayi yeniden olusturur).",
                           err);
}

// Why something found under a data-folder name is not opened (lstat of the name).
[[noreturn]] void ThrowNotRegular(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        // The link target is read only for the message; readlink does not terminate the text, so
        // its length n is used, and a failed read shows "?".
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        const std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
        ThrowRefused(path, "bir sembolik baglanti (" + to + "); baglanti izlenmedi", ELOOP);
    }
    ThrowRefused(path, "normal bir dosya degil, bir " + FileKind(st.st_mode), EINVAL);
}

} // namespace

// The order matters: open without following, then check the descriptor's type, link count and
// owner, restore blocking mode, and only then truncate. All checks look at what was actually
// opened, so a name swapped afterwards cannot change the outcome.
int OpenDataFile(const std::string& path, int flags, unsigned createMode) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    // O_TRUNC waits for the checks: open(2) would empty a refused file before it could be seen.
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          static_cast<mode_t>(createMode));
    if (fd < 0) {
        const int err = errno;
        // ELOOP (a symlink), EISDIR, ENXIO (a FIFO without reader) and the like: say what is there.
        struct stat lst {};
        // ENOENT and failures on a regular file (EACCES, for example) return -1 so callers can
        // handle absence or permission themselves; anything else standing under the name is
        // explained by a refusal.
        if (err != ENOENT && ::lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) ThrowNotRegular(path, lst);
        // Restored because lstat may have overwritten errno.
        errno = err;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // A name that was a regular file at lstat time but is something else now is judged by the
    // descriptor, never by the name.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowNotRegular(path, st);
    }
    // A second name would let a change meant for this file reach a file elsewhere (a hard link).
    if (st.st_nlink > 1) {
        ::close(fd);
        ThrowRefused(path, "baska bir dosyanin ikinci adi (sabit baglanti, " + std::to_string(st.st_nlink) + " ad)",
                     EMLINK);
    }
    // Closed before throwing, so a refused file never leaks a descriptor.
    if (!IsExpectedDataFileOwner(st.st_uid, st.st_gid)) {
        ::close(fd);
        ThrowRefused(path, "beklenmeyen bir hesaba ait (" + DescribeOwner(path) + "); dosya bu hesaba (" +
                               CurrentUserName() + "), root'a ya da " + GetSharedGroupName() +
                               " grubunda bir uyeye ait olmali",
                     EPERM);
    }
    // O_NONBLOCK was added only to keep a FIFO from blocking the open; it is cleared unless the
    // caller asked for it, so later reads and writes block as usual.
    if (!(flags & O_NONBLOCK)) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    // Emptying happens only now, after every check has passed, so a refused file is never
    // truncated.
    if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool ReadDataFile(const std::string& path, std::string& data, struct stat* info) {
    data.clear();
    // Every failure throws EFOpenError naming the file and, when it is known, its owner, together
    // with the system error text.
    const auto fail = [&](int err, const std::string& what) {
        const std::string owner = DescribeOwner(path);
        throw EFOpenError(what + ": " + path + (owner.empty() ? "" : " (sahibi: " + owner + ")") + ": " +
                              std::strerror(err) + ". Bu hesap (" + CurrentUserName() +
                              ") dosyayi okuyabilmeli; dosyaya dokunulmadi.",
                          err);
    };
    int fd = OpenDataFile(path, O_RDONLY);
    if (fd < 0) {
        // A missing file is the only case reported as false, with data left empty.
        if (errno == ENOENT) return false;
        fail(errno, "Dosya okunamadi");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, "Dosya okunamadi");
    }
    if (info) *info = st;
    // Size is checked before anything is read, so an oversized file costs no memory.
    if (st.st_size > kMaxStateFileSize) {
        ::close(fd);
        throw EFOpenError("Dosya cok buyuk (" + std::to_string(static_cast<long long>(st.st_size)) +
                              " bayt; en fazla 16 MiB okunur): " + path + ". Dosya okunmadi ve degistirilmedi.",
                          EFBIG);
    }
    std::string bytes;
    // Reserves according to the fstat size; the loop below still reads until end of file.
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            fail(err, "Dosya okunamadi");
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        // Checked again while reading because the file may have grown after fstat.
        if (static_cast<std::int64_t>(bytes.size()) > kMaxStateFileSize) {
            ::close(fd);
            throw EFOpenError("Dosya cok buyuk (16 MiB ustu): " + path + ". Dosya okunmadi ve degistirilmedi.",
                              EFBIG);
        }
    }
    ::close(fd);
    data = std::move(bytes);
    return true;
}

bool ReadStateFile(const std::string& path, std::string& text) {
    // Cleared first so that a missing file leaves text empty.
    text.clear();
    std::string data;
    if (!ReadDataFile(path, data)) return false;
    text = StripUtf8Bom(data);
    return true;
}

// Renames the file to "<path>.corrupt-YYYYMMDD-hhmmss" in local time. When that name is taken it
// tries "-2", "-3" and so on up to "-1000", for example base plus "-2" on the second try. Returns
// the new name, or "" when the rename fails for another reason or every name is taken.
std::string MoveAsideCorrupt(const std::string& path) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(Now(), y, mo, d, h, mi, s, ms);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", y, mo, d, h, mi, s);
    const std::string base = path + ".corrupt-" + stamp;
    for (int n = 0; n < 1000; ++n) {
        const std::string target = n == 0 ? base : base + "-" + std::to_string(n + 1);
        // Never replaces an existing name, unlike rename(); and unlike link() + unlink() the file
        // never has two names, which a reader would refuse as a hard link.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        // On file systems that reject the flag, link() still refuses an existing target, so a name
        // clash still moves on to the next number.
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without RENAME_NOREPLACE.
            if (::link(path.c_str(), target.c_str()) == 0) {
                ::unlink(path.c_str());
                return target;
            }
        }
        // Any failure other than a name clash stops the search at once.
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

// Loops over partial writes and retries on EINTR. On any other error it closes fd before throwing,
// so a caller must not close it again.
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
void WriteAtomic(const std::string& path, const std::string& data, unsigned mode, bool shared,
                 const TDataFileWrite& how) {
    // One generator per thread, so concurrent writers never share its state. The pid and the
    // number form "<path>.tmp<pid>_<n>", the pattern RemoveOrphanedAtomicWriteFiles parses.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(rng() % 1000000000ULL);
    // O_EXCL|O_NOFOLLOW: whatever stands under the name (a planted symlink) makes this fail.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) ThrowIo("Dosya yazilamadi", path, errno);
    // The final mode and owner are set on the descriptor, so the umask of whichever account
    // writes has no say and no name is looked up again.
    if (shared) ApplySharedFileMode(fd, mode);
    else if (::fchmod(fd, mode & 07777) != 0) {
    }
    // Only runs when the caller asked to keep an owner; a -1 in the other id is passed as
    // (uid_t)-1 or (gid_t)-1, which fchown leaves unchanged.
    if (how.KeepUid >= 0 || how.KeepGid >= 0) {
        if (::fchown(fd, static_cast<uid_t>(how.KeepUid), static_cast<gid_t>(how.KeepGid)) != 0) {
        }
    }
    // WriteAll has already closed fd when it throws, so only the temporary name is removed here.
    try {
        WriteAll(fd, data, path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Data reaches the disk before the rename, so the name never points at a file whose contents
    // were not yet written.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        ThrowIo("Dosya yazilamadi", path, err);
    }
    ::close(fd);
    // rename() replaces the name itself, whatever it is (a symlink too): nothing is followed.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        ThrowIo("Dosya yazilamadi", path, err);
    }
    // Make the rename itself durable.
    int dfd = ::open(ExtractFileDir(path).empty() ? "." : ExtractFileDir(path).c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}
} // namespace

// The plain variant: the mode is set with fchmod, no owner is kept, and no size limit applies,
// since only WriteDataFileAtomic checks MaxSize.
void WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
    WriteAtomic(path, data, mode, false, TDataFileWrite{});
}

void WriteDataFileAtomic(const std::string& path, const std::string& data, unsigned fallbackMode) {
    TDataFileWrite how;
    how.FallbackMode = fallbackMode;
    WriteDataFileAtomic(path, data, how);
}

void WriteDataFileAtomic(const std::string& path, const std::string& data, const TDataFileWrite& how) {
    // Refused before any temporary file exists. The message gives the limit in whole MiB through
    // integer division.
    if (how.MaxSize > 0 && static_cast<std::int64_t>(data.size()) > how.MaxSize)
        throw EInOutError("Dosya yazilmadi: " + path + " " + std::to_string(data.size()) +
                          " bayt olurdu; bir veri dosyasi en fazla " + std::to_string(how.MaxSize / (1024 * 1024)) +
                          " MiB olabilir (daha buyugu okunmaz). Dosya oldugu gibi kaldi.");
    // Always written as a shared data file, with FallbackMode as the mode handed to
    // ApplySharedFileMode.
    WriteAtomic(path, data, how.FallbackMode, true, how);
}

namespace {
bool AllDigits(const std::string& s, size_t from, size_t to) {
    // Accepts 1 to 10 digits; an empty range is refused, so ".tmp_5" does not match.
    if (from >= to || to - from > 10) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
} // namespace

// Example: "state.json.tmp1234_56789" matches, with writer pid 1234.
int RemoveOrphanedAtomicWriteFiles(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    const int dfd = ::dirfd(d);
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // "<file>.tmp<pid>_<n>", as WriteAtomic names them.
        const size_t tmp = name.rfind(".tmp");
        // rfind takes the last ".tmp", and a name starting with ".tmp" has no file in front of it,
        // so it is skipped.
        if (tmp == std::string::npos || tmp == 0) continue;
        const size_t under = name.find('_', tmp + 4);
        if (under == std::string::npos || !AllDigits(name, tmp + 4, under) ||
            !AllDigits(name, under + 1, name.size()))
            continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a symlink report itself, so the type and owner checks below
        // see the name itself, never what it points to.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || !IsExpectedDataFileOwner(st.st_uid, st.st_gid)) continue;
        // The pid and the file's modification time go to IsWriterProcessGone; a temporary file
        // whose writer may still be running is kept.
        if (!IsWriterProcessGone(std::atol(name.substr(tmp + 4, under - tmp - 4).c_str()), st.st_mtime)) continue;
        // unlinkat removes the name, whatever now stands there; it never follows it.
        if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

// Writes in place: the file is truncated first, so a crash halfway leaves it partly written, and
// the mode applies only when the file is created, where the umask also applies.
void WriteFileBytes(const std::string& path, const std::string& data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) ThrowIo("Dosya yazilamadi", path, errno);
    WriteAll(fd, data, path);
    ::close(fd);
}

// The lock lives in a separate "<target>.lock" file, opened through the data-folder checks. A
// failure is thrown only when required is set; otherwise the object simply holds no lock (FFd -1).
TFileLock::TFileLock(const std::string& targetPath, bool required) {
    const std::string lockPath = targetPath + ".lock";
    FFd = OpenDataFile(lockPath, O_RDWR | O_CREAT, 0660);
    // flock needs no write access: a lock file another account made stays usable.
    if (FFd < 0 && errno == EACCES) FFd = OpenDataFile(lockPath, O_RDONLY);
    // Saved now so that the error of a failed open is the one reported.
    int err = errno;
    if (FFd >= 0) {
        struct stat st {};
        // The mode is changed only when this account owns the lock file.
        if (::fstat(FFd, &st) == 0 && st.st_uid == ::geteuid()) ApplySharedFileMode(FFd, 0644);
        // Blocks until the exclusive lock is granted; interruptions by signals are retried, and
        // any other error gives up and closes the file.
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

// Releases the lock and closes the file; an object that never got the lock does nothing here.
TFileLock::~TFileLock() {
    if (FFd >= 0) {
        ::flock(FFd, LOCK_UN);
        ::close(FFd);
    }
}
