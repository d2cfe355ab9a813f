// Destination folders held by descriptor, and files created below them without following links.
#include "platform/uSafeFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uSharedAccess.h"

namespace {

std::string SysText(int err) { return std::strerror(err); }

// Rejects names that could leave the folder or refer to it, such as "a/b", ".", "..", and names
// with an embedded NUL, which c_str would cut short.
bool IsPlainName(const std::string& Name) {
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}

// Used after ELOOP or ENOTDIR from an O_NOFOLLOW|O_DIRECTORY open: the first marks a link, the
// second something that is not a folder.
[[noreturn]] void RefuseLink(const std::string& Path) {
    throw Exception("Hedef klasor bir sembolik baglanti ya da klasor degil; guvenlik icin reddedildi: " + Path);
}

// Group "quillmark" and 0750 on a folder we just made, through its descriptor.
void ApplyFolderMode(int fd) {
    // A failed group change is ignored. The mode is set through the descriptor, so it lands on the
    // folder that was opened even if the name changes.
    unsigned gid = 0;
    if (LookupSharedGroup(gid)) (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    (void)::fchmod(fd, 0750);
}

} // namespace

TSafeFolder::~TSafeFolder() {
    if (FFd >= 0) ::close(FFd);
}

// The moved-from object becomes invalid, so only one object ever closes the descriptor.
TSafeFolder::TSafeFolder(TSafeFolder&& Other) noexcept : FFd(Other.FFd), FPath(std::move(Other.FPath)) {
    Other.FFd = -1;
}

TSafeFolder& TSafeFolder::operator=(TSafeFolder&& Other) noexcept {
    if (this != &Other) {
        // Any descriptor this object held is closed before it takes over the other's.
        if (FFd >= 0) ::close(FFd);
        FFd = Other.FFd;
        FPath = std::move(Other.FPath);
        Other.FFd = -1;
    }
    return *this;
}

TSafeFolder TSafeFolder::Open(const std::string& Path, bool Create) {
    if (Path.empty()) throw Exception("Hedef klasor bos.");
    // Trailing slashes are trimmed so that O_NOFOLLOW applies to the final name; with "dir/", a
    // link named dir would be followed.
    std::string trimmed = Path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    struct stat st {};
    // Creation is tried only when lstat reports the path missing. An existing link falls through
    // to the open below and is refused there.
    if (Create && ::lstat(trimmed.c_str(), &st) != 0 && errno == ENOENT &&
        !ForceBackupDirectories(trimmed))
        throw EInOutError("Hedef klasor olusturulamadi: " + trimmed);
    const int fd = ::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) RefuseLink(trimmed);
        throw EInOutError("Hedef klasor acilamadi: " + trimmed + " (" + SysText(err) + ")");
    }
    TSafeFolder folder;
    folder.FFd = fd;
    folder.FPath = trimmed;
    return folder;
}

TSafeFolder TSafeFolder::Sub(const std::string& Name, bool Create) const {
    if (!IsPlainName(Name)) throw Exception("Gecersiz klasor adi: " + Name);
    bool made = false;
    if (Create) {
        // A new folder is made 0700 and widened only after opening; an existing folder keeps its
        // mode.
        if (::mkdirat(FFd, Name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            throw EInOutError("Klasor olusturulamadi: " + PathOf(Name) + " (" + SysText(errno) + ")");
    }
    const int fd = ::openat(FFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) RefuseLink(PathOf(Name));
        throw EInOutError("Klasor acilamadi: " + PathOf(Name) + " (" + SysText(err) + ")");
    }
    // Applied through fd, so the mode and group go to the folder actually opened rather than
    // whatever the name now refers to.
    if (made) ApplyFolderMode(fd);
    TSafeFolder folder;
    folder.FFd = fd;
    folder.FPath = PathOf(Name);
    return folder;
}

TSafeFolder TSafeFolder::SubIfExists(const std::string& Name) const {
    struct stat st {};
    // A link, a file or a missing name gives an invalid folder. If the entry becomes a link after
    // Stat, Sub throws instead.
    if (!Stat(Name, st) || !S_ISDIR(st.st_mode)) return {};
    return Sub(Name, false);
}

std::string TSafeFolder::PathOf(const std::string& Name) const {
    // Avoids a double slash: under "/", the name "etc" gives "/etc".
    return FPath == "/" ? "/" + Name : FPath + "/" + Name;
}

bool TSafeFolder::Stat(const std::string& Name, struct stat& St) const {
    return ::fstatat(FFd, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
}

int TSafeFolder::OpenRegularForRead(const std::string& Name) const {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat test then rejects as not
    // regular.
    const int fd = ::openat(FFd, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- TPartFile ----

TPartFile::TPartFile(const TSafeFolder& Folder, const std::string& Name)
    : FFolder(Folder), FName(Name), FPartName(Name + ".part") {
    // FFolder is kept by reference, so the folder must outlive this part file.
    if (!Folder.Valid()) throw Exception("Hedef klasor acik degil.");
    if (!IsPlainName(Name)) throw Exception("Gecersiz dosya adi: " + Name);
    // A part left by an earlier attempt, or an entry put there by someone else, goes first: it
    // is removed as the entry it is (a link is unlinked, never followed). Someone who keeps
    // putting it back only makes this fail.
    for (int attempt = 0; attempt < 3 && FFd < 0; ++attempt) {
        // The part is created 0600; Commit sets the final mode.
        FFd = ::openat(Folder.Fd(), FPartName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (FFd >= 0) break;
        if (errno != EEXIST) break;
        // unlinkat with flags 0 removes a file or link but not a folder, so a folder with the
        // part's name ends the loop and the constructor throws.
        if (::unlinkat(Folder.Fd(), FPartName.c_str(), 0) != 0 && errno != ENOENT) break;
    }
    // After the loop, errno comes from the last call that failed.
    if (FFd < 0)
        throw EInOutError("Gecici dosya olusturulamadi: " + Folder.PathOf(FPartName) + " (" + SysText(errno) + ")");
}

TPartFile::~TPartFile() { Discard(); }

std::int64_t TPartFile::Size() const {
    struct stat st {};
    // Returns 0 when the file is closed or fstat fails.
    return FFd >= 0 && ::fstat(FFd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

void TPartFile::Discard() {
    if (FFd < 0) return;
    ::close(FFd);
    // Setting FFd to -1 first makes a later Discard, including the destructor's, do nothing.
    FFd = -1;
    // Only our own part: the descriptor's file is ours, and a name swapped meanwhile is removed as a name.
    (void)::unlinkat(FFolder.Fd(), FPartName.c_str(), 0);
}

void TPartFile::Commit(std::int64_t ModifiedUnixSeconds, bool Sync) {
    if (FFd < 0) throw Exception("Gecici dosya kapali: " + FFolder.PathOf(FPartName));
    auto fail = [&](const std::string& what) {
        // errno is saved before Discard, whose close and unlinkat may change it.
        const int err = errno;
        Discard();
        throw EInOutError(what + ": " + FFolder.PathOf(FName) + " (" + SysText(err) + ")");
    };
    // With Sync, the data reaches the disk before the rename, so the final name does not point at
    // unwritten data after a crash.
    if (Sync && ::fsync(FFd) != 0) fail("Dosya diske yazilamadi");
    unsigned gid = 0;
    if (LookupSharedGroup(gid)) (void)::fchown(FFd, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    // A failed group change is ignored, but a failed fchmod aborts the commit.
    if (::fchmod(FFd, 0640) != 0) fail("Dosya izinleri ayarlanamadi");
    if (ModifiedUnixSeconds >= 0) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        // UTIME_OMIT leaves the access time unchanged; the modification time is set in whole
        // seconds.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(ModifiedUnixSeconds);
        times[1].tv_nsec = 0;
        if (::futimens(FFd, times) != 0) fail("Dosya tarihi ayarlanamadi");
    }
    // The part must still be the file we wrote: a name swapped under us is not moved into place.
    struct stat mine {}, named {};
    if (::fstat(FFd, &mine) != 0 || !FFolder.Stat(FPartName, named) || mine.st_ino != named.st_ino ||
        mine.st_dev != named.st_dev) {
        // EEXIST is set only so that the message carries a reason.
        errno = EEXIST;
        fail("Gecici dosya degistirildi, yerine tasinmadi");
    }
    // Both sides use the folder's descriptor, so the rename stays inside that folder even if its
    // path has been renamed.
    if (::renameat(FFolder.Fd(), FPartName.c_str(), FFolder.Fd(), FName.c_str()) != 0)
        fail("Dosya yerine tasinamadi");
    ::close(FFd);
    // With FFd at -1, the destructor's Discard does nothing, so the committed file stays in place.
    FFd = -1;
}
