/*
 * Lets a reader of a local file fall back to a private snapshot copy when another program holds or
 * denies the source. IsFileLockError classifies a failure in two ways: by the error code of an
 * open or read error, or by known message texts. CreateReadableCopy builds a fresh path under the
 * private temp directory, creates its folder, has the engine's copy script fill it and checks what
 * the script reports. DeleteReadableCopy removes a copy and its per-copy folder. An instance makes
 * at most one copy through SwitchToCopy, points ReadPath at it and deletes it in its destructor.
 */
#include "engine/uSnapshotFallback.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "platform/uPlatform.h"

namespace {

// Parent folder under the private temp directory, with one random-token subfolder per copy;
// DeleteReadableCopy only ever removes the token subfolder, never this one.
const char* const kReadableCopiesFolder = "QuillmarkReadableCopies";

// Texts of the sharing-violation family (Windows and Turkish Windows wording, plus the
// POSIX descriptions of the error codes that mean "held or denied by someone else").
const char* const kLockTexts[] = {
    "being used by another process",
    "process cannot access",
    "sharing violation",
    "locked a portion of the file",
    "stream read error",
    "baska bir islem tarafindan kullaniliyor",
    "dosyanin bir bolumunu kilitlediginden",
    "access is denied",
    "permission denied",
    "operation not permitted",
    "device or resource busy",
    "text file busy",
    "resource temporarily unavailable",
};

// Error codes that count as held or denied by another program; EWOULDBLOCK is tested beside EAGAIN
// for platforms where the two differ.
bool IsLockErrno(int code) {
    return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY || code == EAGAIN ||
           code == EWOULDBLOCK;
}

} // namespace

// The two typed errors are judged by their code first; an error of any type then still counts when
// its message contains one of the table texts, e.g. a what() of "Permission denied" lowers to a
// match for "permission denied".
bool TSnapshotFallback::IsFileLockError(const std::exception& Error) {
    if (const auto* open = dynamic_cast<const EFOpenError*>(&Error)) {
        if (IsLockErrno(open->Code())) return true;
    }
    if (const auto* read = dynamic_cast<const EReadError*>(&Error)) {
        if (IsLockErrno(read->Code())) return true;
    }
    // Lowered once so that every table entry, all written in lower case, can be found with a plain
    // substring search.
    const std::string text = LowerAscii(Error.what());
    for (const char* t : kLockTexts)
        if (text.find(t) != std::string::npos) return true;
    return false;
}

std::string TSnapshotFallback::GetReadableCopyPath(const std::string& Source) {
    std::string temp, error;
    if (!GetPrivateTempDir(temp, error)) throw Exception(error);
    // Each call draws a new token, so copies of two sources with the same file name never share a
    // path, e.g. /srv/a/data.mdf and /srv/b/data.mdf land in different token folders.
    return PathJoin(PathJoin(PathJoin(temp, kReadableCopiesFolder), TScriptHost::MakeToken()), ExtractFileName(Source));
}

bool TSnapshotFallback::CreateReadableCopy(IRunServices& Engine, const std::string& Source,
                                           std::string& CopyPath, std::string& ErrorMessage) {
    // Outputs are cleared first, so a false return never carries a path or text from an earlier
    // call.
    CopyPath.clear();
    ErrorMessage.clear();
    if (!FileExists(Source)) {
        ErrorMessage = "Kaynak dosya bulunamadi: " + Source;
        return false;
    }
    std::string requested;
    try {
        // Inside the try block, so a missing temp directory or a folder that cannot be made
        // becomes ErrorMessage instead of escaping as an exception.
        requested = GetReadableCopyPath(Source);
        const std::string folder = ExtractFileDir(requested);
        if (!ForceBackupDirectories(folder))
            throw EInOutError("Klasor olusturulamadi: " + folder + " (" + std::strerror(errno) + ")");

        TJson payload = TJson::object();
        payload["sourcePath"] = Source;
        payload["destinationPath"] = requested;
        std::string reported, message;
        // The script may report a path of its own in reported; message holds its reason when it
        // fails.
        const bool ok = Engine.Scripts().RunCopyScript(payload, reported, message);
        if (ok) {
            // A blank reported path means the copy sits at the requested path.
            const std::string copy = Trim(reported).empty() ? requested : reported;
            if (!FileExists(copy)) {
                ErrorMessage = "Snapshot kopyasi olustu bildirildi ancak dosya bulunamadi: " + copy;
            } else if (std::error_code ec; std::filesystem::equivalent(copy, Source, ec)) {
                // A script that names the source itself as its copy would have the source
                // deleted as a temporary file after the upload.
                ErrorMessage = "Snapshot kopyasi kaynak dosyanin kendisi olamaz: " + copy;
            } else {
                // Only a file that exists and is not the source itself is handed out as the copy.
                CopyPath = copy;
                return true;
            }
        } else {
            ErrorMessage = message.empty() ? std::string("Snapshot kopyasi olusturulamadi.") : message;
        }
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
    }
    // Reached on every failure after the source check: it removes whatever was written at the
    // requested path and its token folder when empty. When path creation threw, requested is still
    // empty and DeleteReadableCopy returns at once.
    DeleteReadableCopy(requested);
    return false;
}

void TSnapshotFallback::DeleteReadableCopy(const std::string& CopyPath) {
    // A blank path means there is nothing to delete.
    if (Trim(CopyPath).empty()) return;
    try {
        // A failed unlink is thrown only to be caught below and logged with its path and errno
        // text.
        if (FileExists(CopyPath) && ::unlink(CopyPath.c_str()) != 0)
            throw EInOutError("Dosya silinemedi: " + CopyPath + " (" + std::strerror(errno) + ")");
    } catch (const std::exception& e) {
        LogException("Gecici okunabilir kopya silinemedi", &e);
    }
    try {
        const std::string folder = ExtractFileDir(CopyPath);
        std::error_code ec;
        // The folder goes only when it is empty and the emptiness check itself reported no error;
        // a folder that still holds other files is left in place.
        if (!folder.empty() && DirectoryExists(folder) && std::filesystem::is_empty(folder, ec) && !ec) {
            if (::rmdir(folder.c_str()) != 0)
                throw EInOutError("Klasor silinemedi: " + folder + " (" + std::strerror(errno) + ")");
        }
    } catch (const std::exception& e) {
        LogException("Gecici okunabilir klasor silinemedi", &e);
    }
}


// ReadPath starts on the source and changes only when SwitchToCopy succeeds.
TSnapshotFallback::TSnapshotFallback(IRunServices& Engine, std::string Source, bool LogCopyFailure)
    : FEngine(Engine), FSource(std::move(Source)), FReadPath(FSource), FLogCopyFailure(LogCopyFailure) {}

TSnapshotFallback::~TSnapshotFallback() {
    // Only a copy that was made is removed; the source is never touched here.
    if (!FCopyPath.empty()) DeleteReadableCopy(FCopyPath);
}

bool TSnapshotFallback::SwitchToCopy() {
    // One attempt per instance: a second call returns false even when the first one failed, so a
    // copy that cannot be made is not retried.
    if (FTried) return false;
    FTried = true;
    std::string copy;
    // On failure FCopyError keeps the reason and FReadPath stays on the source.
    if (!CreateReadableCopy(FEngine, FSource, copy, FCopyError)) {
        if (FLogCopyFailure) LogWarnFmt("Snapshot kopyasi olusturulamadi: %s", FCopyError.c_str());
        return false;
    }
    FCopyPath = copy;
    FReadPath = copy;
    return true;
}
