/*
 * Keeps, for one backup plan, a text file that maps each path relative to the plan's source folder
 * to its MD5 and the stat stamp (size, mtime, ctime, inode) it had when hashed, so a run can reuse
 * a hash while the stamp is unchanged. Load fills the in-memory map, and any fault in the file
 * discards the whole map so every file is read again. During a run, Lookup and Record consult and
 * update the map and mark entries as seen. Save then writes the map atomically under the file's
 * lock, and a complete save drops entries the run never touched. Remove and RemoveAllExcept delete
 * the files of plans that are gone.
 */
#include "plans/uFileHashCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "core/uErrors.h"
#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"

namespace {

constexpr const char* kFilePrefix = "hashcache-";
constexpr const char* kFileSuffix = ".txt";
// First line: magic and version, time of the last full re-read, source folder.
constexpr const char* kMagic = "QuillmarkHashCache 1";

// Plan IDs are matched without regard to case and may hold any character: letters, digits and
// '-' stay (lower case), every other byte becomes "_xx", so two IDs never share a file.
std::string EncodePlanID(const std::string& id) {
    // Example: "Plan 7" is lowered to "plan 7", and its space becomes "_20", giving "plan_207".
    // '_' itself is encoded as "_5f", so an encoded name cannot be confused with a literal one.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : LowerAscii(Trim(id))) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Paths are one field of a tab-separated line: backslash, tab, CR and LF are escaped.
std::string EscapeField(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// Returns false on a trailing lone backslash or an unknown escape; Load counts either as a corrupt
// line.
bool UnescapeField(const std::string& s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return false;
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return false;
        }
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes exactly 32 hex digits in either case; anything else leaves md5 partly written and returns
// false.
bool ParseMD5(const std::string& text, unsigned char (&md5)[16]) {
    if (text.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        md5[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

std::string MD5Text(const unsigned char (&md5)[16]) {
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[md5[i] >> 4];
        out[2 * i + 1] = hex[md5[i] & 15];
    }
    return out;
}

bool ParseInt64(const std::string& s, std::int64_t& v) {
    long long r = 0;
    if (!TryStrToInt64(s, r)) return false;
    v = r;
    return true;
}

// At most 20 digits, since UINT64_MAX has 20. The check before each step rejects any value that
// would wrap rather than letting it overflow.
bool ParseUInt64(const std::string& s, std::uint64_t& v) {
    if (s.empty() || s.size() > 20) return false;
    std::uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (r > (UINT64_MAX - d) / 10) return false;
        r = r * 10 + d;
    }
    v = r;
    return true;
}

} // namespace

TFileStamp FileStampFromStat(const struct stat& st) {
    TFileStamp s;
    s.Size = static_cast<std::int64_t>(st.st_size);
    // The stat times become nanoseconds since the epoch, so the stamp compares equal only when
    // both times match to the nanosecond.
    s.MTimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.CTimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.Inode = static_cast<std::uint64_t>(st.st_ino);
    return s;
}

// Uses the same clock and unit as the stamp times, so Record can subtract one from the other.
std::int64_t WallClockNs() {
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string TFileHashCache::FilePathFor(const std::string& ConfigDir, const std::string& PlanID) {
    return PathJoin(ConfigDir, kFilePrefix + EncodePlanID(PlanID) + kFileSuffix);
}

TFileHashCache::TFileHashCache(const std::string& ConfigDir, const std::string& PlanID)
    : FFilePath(FilePathFor(ConfigDir, PlanID)) {}

// State is reset first, so every early return leaves an empty cache for this folder. Failures are
// only logged, and the run then hashes everything.
void TFileHashCache::Load(const std::string& SourceFolder) {
    FEntries.clear();
    FLastFullRehash = 0;
    FSourceFolder = SourceFolder;

    int fd = -1;
    try {
        fd = OpenDataFile(FFilePath, O_RDONLY);
    } catch (const std::exception& e) {
        LogWarnFmt("Dosya ozeti onbellegi kullanilmadi, tum dosyalar okunacak: %s", e.what());
        return;
    }
    // A missing file is the normal first run and is not logged.
    if (fd < 0) {
        if (errno != ENOENT)
            LogWarnFmt("Dosya ozeti onbellegi okunamadi, tum dosyalar okunacak: %s", FFilePath.c_str());
        return;
    }
    // On success fdopen takes over the descriptor and fclose closes it; on failure the descriptor
    // is closed by hand.
    std::unique_ptr<FILE, int (*)(FILE*)> in(::fdopen(fd, "rb"), &std::fclose);
    if (!in) {
        ::close(fd);
        LogWarnFmt("Dosya ozeti onbellegi okunamadi, tum dosyalar okunacak: %s", FFilePath.c_str());
        return;
    }
    auto discard = [&](const char* why) {
        LogWarnFmt("Dosya ozeti onbellegi kullanilamadi (%s), tum dosyalar okunacak: %s", why, FFilePath.c_str());
        FEntries.clear();
        FLastFullRehash = 0;
    };
    // One line without its '\n'; false at the end of the file.
    std::unique_ptr<char, void (*)(void*)> buffer(nullptr, &std::free);
    size_t capacity = 0;
    auto getLine = [&](std::string& out) {
        // Ownership is released around getline because getline may reallocate the buffer; the
        // unique_ptr then frees the final buffer.
        char* raw = buffer.release();
        const ssize_t n = ::getline(&raw, &capacity, in.get());
        buffer.reset(raw);
        if (n < 0) return false;
        out.assign(raw, static_cast<size_t>(n));
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return true;
    };

    std::string line;
    if (!getLine(line)) return discard("bos dosya");
    {
        const std::vector<std::string> head = SplitString(line, '\t');
        std::string folder;
        // The header must have exactly three fields: magic, date and escaped folder.
        if (head.size() != 3 || head[0] != kMagic || !UnescapeField(head[2], folder))
            return discard("baslik okunamadi");
        // Relative paths only mean something below the folder they were read in.
        if (folder != SourceFolder) return;
        // An empty date field means no full re-read has been recorded, so FLastFullRehash stays 0.
        if (!head[1].empty() && !TryParseDateText(head[1], FLastFullRehash)) return discard("tarih okunamadi");
    }
    std::string rel;
    while (getLine(line)) {
        const std::vector<std::string> f = SplitString(line, '\t');
        TEntry e;
        // One bad line discards the whole cache, not just that line, because the file's integrity
        // is in doubt.
        if (f.size() != 6 || !ParseMD5(f[0], e.MD5) || !ParseInt64(f[1], e.Stamp.Size) ||
            !ParseInt64(f[2], e.Stamp.MTimeNs) || !ParseInt64(f[3], e.Stamp.CTimeNs) ||
            !ParseUInt64(f[4], e.Stamp.Inode) || !UnescapeField(f[5], rel) || rel.empty())
            return discard("bozuk satir");
        // If a path appears twice, the later line wins.
        FEntries[rel] = e;
    }
    // A read error discards the lines already read, since the file was not read to its end.
    if (std::ferror(in.get())) return discard("okuma hatasi");
}

// An empty string means the caller must hash the file. The entry is marked seen even when the
// stamp differs, so a complete save keeps it until Record or Forget replaces it.
std::string TFileHashCache::Lookup(const std::string& Rel, const TFileStamp& Stamp) {
    auto it = FEntries.find(Rel);
    if (it == FEntries.end()) return std::string();
    it->second.Seen = true;
    return it->second.Stamp == Stamp ? MD5Text(it->second.MD5) : std::string();
}

void TFileHashCache::Record(const std::string& Rel, const TFileStamp& Stamp, std::int64_t StatTimeNs,
                            const std::string& MD5) {
    TEntry e;
    e.Stamp = Stamp;
    e.Seen = true;
    // A file changed within kRacyWindowNs before it was stat'ed could change again without its
    // stamp moving, so its hash is not cached. An unparsable MD5 is treated the same way: any
    // older entry is erased.
    const bool racy = StatTimeNs - std::max(Stamp.MTimeNs, Stamp.CTimeNs) < kRacyWindowNs;
    if (racy || !ParseMD5(LowerAscii(MD5), e.MD5)) {
        FEntries.erase(Rel);
        return;
    }
    FEntries[Rel] = e;
}

void TFileHashCache::Forget(const std::string& Rel) { FEntries.erase(Rel); }

// Times are TDateTime days. Example: with IntervalDays 30, a last full re-read 31 days before Now
// gives 31 >= 30, so a re-read is due. A cache that has never been re-read is due at once, and an
// interval of 0 or less is due only when forced.
bool TFileHashCache::RehashDue(bool Forced, int IntervalDays, TDateTime Now) const {
    if (Forced) return true;
    if (IntervalDays <= 0) return false;
    return FLastFullRehash <= 0 || Now - FLastFullRehash >= IntervalDays;
}

void TFileHashCache::Save(bool Complete) {
    std::string text;
    text.reserve(64 + FEntries.size() * 96);
    text += kMagic;
    text += '\t';
    text += FLastFullRehash > 0 ? DateTimeToText(FLastFullRehash) : std::string();
    text += '\t';
    text += EscapeField(FSourceFolder);
    text += '\n';
    for (const auto& [rel, e] : FEntries) {
        // A complete save drops paths never looked up or recorded in this run, which are files
        // that no longer exist in the tree.
        if (Complete && !e.Seen) continue;
        text += MD5Text(e.MD5);
        text += Format("\t%lld\t%lld\t%lld\t%llu\t", static_cast<long long>(e.Stamp.Size),
                       static_cast<long long>(e.Stamp.MTimeNs), static_cast<long long>(e.Stamp.CTimeNs),
                       static_cast<unsigned long long>(e.Stamp.Inode));
        text += EscapeField(rel);
        text += '\n';
    }
    // The lock is held while the text is written, so the file is never replaced under a concurrent
    // writer.
    TFileLock lock(FFilePath, true);
    // A large tree's cache may pass the limit of the state files; it has a reader of its own.
    TDataFileWrite how;
    how.MaxSize = 0;
    WriteDataFileAtomic(FFilePath, text, how);
}

// The lock file is removed too, so a deleted plan leaves nothing behind.
void TFileHashCache::Remove(const std::string& ConfigDir, const std::string& PlanID) {
    const std::string path = FilePathFor(ConfigDir, PlanID);
    DeleteFileIfExists(path);
    DeleteFileIfExists(path + ".lock");
}

void TFileHashCache::RemoveAllExcept(const std::string& ConfigDir, const std::vector<std::string>& PlanIDs) {
    std::set<std::string> keep;
    // The kept set holds encoded file names, so an ID given in any case keeps its file.
    for (const auto& id : PlanIDs) keep.insert(ExtractFileName(FilePathFor(ConfigDir, id)));
    DIR* dir = ::opendir(ConfigDir.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        const bool lockFile = EndsWith(name, ".lock");
        // A ".lock" name is matched by its base name, so a kept plan's lock survives and a stale
        // plan's lock is deleted with its cache.
        if (lockFile) name.resize(name.size() - 5);
        if (!StartsWith(name, kFilePrefix) || !EndsWith(name, kFileSuffix)) continue;
        // Paths are only collected here and deleted after closedir, so the directory is not
        // changed while readdir walks it.
        if (!keep.count(name)) stale.push_back(PathJoin(ConfigDir, e->d_name));
    }
    ::closedir(dir);
    for (const auto& path : stale)
        if (!DeleteFileIfExists(path)) LogWarnFmt("Silinen planin dosya ozeti onbellegi silinemedi: %s", path.c_str());
}
