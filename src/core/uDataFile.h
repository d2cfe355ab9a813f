#pragma once
// Files of the data folder, which the service (root) shares with the operators of the group
// "quillmark": an operator may put anything under a name there, so nothing found under a name
// is trusted before it has been opened without following it and looked at through the descriptor.
#include <cstdint>
#include <string>

#include "core/uErrors.h"
#include "core/uFileUtil.h"

struct stat;

// Something other than the expected file stands under a data-folder name (a symlink, a FIFO,
// a folder, a second name of another file, a file of an account that may not write there): it
// was not opened further and is left exactly as it was.
class EDataFileRefused : public EFOpenError {
public:
    using EFOpenError::EFOpenError;
    std::string ClassName() const override { return "EDataFileRefused"; }
};

// Opens a file of the data folder (stores, locks, log, caches, token cache): the name is never
// followed when it is a symlink (O_NOFOLLOW), a FIFO cannot block the open, and what was opened
// must be a regular file with no second name, owned by an account IsExpectedDataFileOwner
// accepts. flags are open(2)'s (O_NOFOLLOW and O_CLOEXEC are added; O_TRUNC takes effect only
// after the checks); O_CREAT creates with createMode, and a caller that wants another mode sets it
// through the descriptor. Returns the descriptor, or -1 with errno when open(2) itself failed
// (ENOENT, EACCES, EEXIST with O_EXCL). Anything else under the name throws EDataFileRefused with
// a Turkish message naming the file. ReadStateFile, TFileLock and the log open through here.
int OpenDataFile(const std::string& path, int flags, unsigned createMode = 0600);

// ReadStateFile without dropping the byte order mark; info (when given) gets what fstat said of
// the file that was read.
bool ReadDataFile(const std::string& path, std::string& data, struct stat* info = nullptr);

// How WriteDataFileAtomic writes. Its temporary file is created with O_EXCL|O_NOFOLLOW and gets
// its mode and owner through its descriptor before it takes the name; rename() then replaces
// whatever stood under the name (a symlink too) without following it.
struct TDataFileWrite {
    unsigned FallbackMode = 0644;             // the mode without the group "quillmark"
    std::int64_t MaxSize = kMaxStateFileSize; // larger data is refused before anything is written; 0: any size
    // The owner the new file gets (root rewriting a file another account owns keeps it theirs); -1: ours.
    long long KeepUid = -1, KeepGid = -1;
};
// WriteDataFileAtomic(path, data, fallbackMode) is this with MaxSize kMaxStateFileSize: no write
// of ours leaves a state file that ReadStateFile refuses as too large.
void WriteDataFileAtomic(const std::string& path, const std::string& data, const TDataFileWrite& how);

// Atomic writes killed half-way leave "<file>.tmp<pid>_<n>" beside the file. Removes those of dir
// whose writing process is gone (the rule of RemoveOrphanedExchangeFiles), but only regular files
// owned by an account IsExpectedDataFileOwner accepts; a symlink, FIFO or folder of that name is
// left alone and never followed. Returns how many were removed; a missing folder is no error.
int RemoveOrphanedAtomicWriteFiles(const std::string& dir);
