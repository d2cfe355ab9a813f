#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Path and file helpers (POSIX paths, '/' separator).
std::string PathJoin(const std::string& dir, const std::string& name);
std::string IncludeTrailingPathDelimiter(const std::string& dir);
std::string ExcludeTrailingPathDelimiter(const std::string& dir);
std::string ExtractFileName(const std::string& path);  // last element
std::string ExtractFileDir(const std::string& path);   // without trailing '/'
std::string ExtractFileExt(const std::string& path);   // ".bak" or ""
std::string ChangeFileExt(const std::string& path, const std::string& ext);

bool FileExists(const std::string& path);       // a regular file (or anything not a folder)
bool DirectoryExists(const std::string& path);
bool ForceDirectories(const std::string& path); // mkdir -p; true when the folder exists afterwards
bool DeleteFileIfExists(const std::string& path);
bool GetFileSize64(const std::string& path, std::int64_t& size);

// Whole-file reads; false when the file cannot be read.
bool ReadFileBytes(const std::string& path, std::string& data);
// Reads a UTF-8 text file and drops a leading byte order mark.
bool ReadTextFile(const std::string& path, std::string& text);

// Reads a state file of the data folder (settings, plans, activity, TDE baseline, token cache)
// and drops a leading byte order mark. Only "no such file" means missing (false). Any other
// failure (permission, I/O, a folder in the way) throws EFOpenError naming the file and its owner,
// so that no caller ever takes an unreadable file for an empty one and writes over it. A file
// larger than kMaxStateFileSize is refused the same way, without being read.
inline constexpr std::int64_t kMaxStateFileSize = 16 * 1024 * 1024;
bool ReadStateFile(const std::string& path, std::string& text);

// Moves a file that cannot be understood aside as "<path>.corrupt-yyyymmdd-hhnnss" (a counter is
// added when that name is taken: an earlier copy is never overwritten). Returns the new path,
// "" when the move failed.
std::string MoveAsideCorrupt(const std::string& path);

// Line and column (both from 1) of a byte offset in a text, for parser messages.
void TextPosition(const std::string& text, size_t offset, size_t& line, size_t& column);

// Replaces a state file atomically: writes a temporary file in the same folder, flushes it
// to disk, renames it over the target. A crash leaves either the old or the new content.
// The file gets exactly mode, whatever the umask.
// Throws EInOutError with the system's reason on failure; the old file stays intact.
void WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);
// The same for a file of the data folder that other accounts share: 0660 in the group
// "quillmark" when that group exists, else fallbackMode.
void WriteDataFileAtomic(const std::string& path, const std::string& data, unsigned fallbackMode = 0644);
// Plain (non-atomic) write that creates or truncates; throws EInOutError.
void WriteFileBytes(const std::string& path, const std::string& data, unsigned mode = 0644);

// Advisory exclusive lock on "<path>.lock" held for the object's lifetime (flock), so that
// another process (the scheduler service) cannot interleave a load-modify-save. The lock file
// is a shared data file (0660 in the group "quillmark"); an account that may only read it
// still locks it. required: throw EInOutError when the lock cannot be had, instead of going on
// without it.
class TFileLock {
public:
    explicit TFileLock(const std::string& targetPath, bool required = false);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;
    bool Locked() const { return FFd >= 0; }

private:
    int FFd = -1;
};
