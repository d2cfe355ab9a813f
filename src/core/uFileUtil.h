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

// Replaces a state file atomically: writes a temporary file in the same folder, flushes it
// to disk, renames it over the target. A crash leaves either the old or the new content.
// Throws EInOutError with the system's reason on failure; the old file stays intact.
void WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);
// Plain (non-atomic) write that creates or truncates; throws EInOutError.
void WriteFileBytes(const std::string& path, const std::string& data, unsigned mode = 0644);

// Advisory exclusive lock on "<path>.lock" held for the object's lifetime (flock), so that
// another process (the scheduler service) cannot interleave a load-modify-save.
class TFileLock {
public:
    explicit TFileLock(const std::string& targetPath);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;
    bool Locked() const { return FFd >= 0; }

private:
    int FFd = -1;
};
