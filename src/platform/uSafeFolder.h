#pragma once
#include <cstdint>
#include <string>

struct stat;

// A destination folder held open by descriptor. The service runs as root and writes into
// folders other accounts may control: every name below an opened folder is created and opened
// relative to its descriptor and never through a symbolic link, so swapping a folder or a file
// for a link while we work sends nothing elsewhere. Messages are Turkish; failures throw
// Exception (or EInOutError for a system call that failed).
class TSafeFolder {
public:
    TSafeFolder() = default;
    ~TSafeFolder();
    TSafeFolder(TSafeFolder&& Other) noexcept;
    TSafeFolder& operator=(TSafeFolder&& Other) noexcept;
    TSafeFolder(const TSafeFolder&) = delete;
    TSafeFolder& operator=(const TSafeFolder&) = delete;

    // The folder the operator named. Missing folders are made (0750, group "quillmark" where it
    // exists) when Create; a Path that is itself a symbolic link is refused. The folders above
    // it are the operator's choice and resolved as usual.
    static TSafeFolder Open(const std::string& Path, bool Create);
    // A subfolder by one name (no '/', not "." or ".."): made with mkdirat when Create and
    // missing, opened without following a link (a link or a non-folder is refused).
    TSafeFolder Sub(const std::string& Name, bool Create) const;
    // The subfolder when it exists as a real folder; an invalid folder when it does not.
    TSafeFolder SubIfExists(const std::string& Name) const;

    bool Valid() const { return FFd >= 0; }
    int Fd() const { return FFd; }
    const std::string& Path() const { return FPath; }
    std::string PathOf(const std::string& Name) const;
    // What the name is, without following a link; false when there is nothing of that name.
    bool Stat(const std::string& Name, struct stat& St) const;
    // Opens a regular file below for reading (O_NOFOLLOW, O_NONBLOCK, checked with fstat); -1
    // when it is missing, a link or anything but a regular file.
    int OpenRegularForRead(const std::string& Name) const;

private:
    int FFd = -1;
    std::string FPath;
};

// A file written under "<name>.part" in a TSafeFolder and moved to its name only when complete:
// created with O_CREAT|O_EXCL|O_NOFOLLOW (an entry of that name left behind, a link included, is
// removed first, never followed), its mode and time set through the descriptor, renamed within
// the folder's descriptor. Not committed: the part file is removed at destruction.
class TPartFile {
public:
    TPartFile(const TSafeFolder& Folder, const std::string& Name);
    ~TPartFile();
    TPartFile(const TPartFile&) = delete;
    TPartFile& operator=(const TPartFile&) = delete;

    int Fd() const { return FFd; } // read and write
    const std::string& PartName() const { return FPartName; }
    // Size written so far (fstat).
    std::int64_t Size() const;
    // fsync (unless Sync is false: the caller makes many files durable at once), mode 0640 (group
    // "quillmark" where it exists), the modification time when ModifiedUnixSeconds >= 0, then
    // renameat over the name (an entry there, a link included, is replaced, never followed).
    // Throws when any step fails; the part file is then removed.
    void Commit(std::int64_t ModifiedUnixSeconds = -1, bool Sync = true);
    void Discard();

private:
    const TSafeFolder& FFolder;
    std::string FName, FPartName;
    int FFd = -1;
};
