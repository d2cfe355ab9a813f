#pragma once
#include <string>
#include <vector>

// Folder of the running executable (no trailing '/'). Tests may override it so that a
// test binary behaves like an executable installed elsewhere.
std::string GetExecutableDir();
void SetExecutableDirOverride(const std::string& dir); // "" restores the real folder

// The private per-user temporary folder: ${TMPDIR:-/tmp}/quillmark-<uid>, mode 0700.
// Script inputs hold passwords, so a folder owned by someone else, or open to others, is
// refused. Returns false with a Turkish message in error.
bool GetPrivateTempDir(std::string& dir, std::string& error);

// Random token of the given length from [a-z0-9].
std::string RandomToken(size_t length);

// Looks a program up on PATH; "" when not found.
std::string FindOnPath(const std::string& program);

// One program to run: an argument vector (never a shell string), argv[0] searched on PATH when
// it has no '/'. Without Input the child's standard input is /dev/null; without CaptureOutput
// its output and error go to /dev/null, as for a hidden window.
struct TProcessRequest {
    std::vector<std::string> Argv{};
    // "NAME=value" added to the inherited environment, replacing variables of the same name.
    // Unlike the command line, which every local user can read in /proc, a process's
    // environment is readable only by its own user: secrets go here.
    std::vector<std::string> Env{};
    std::string WorkingDir{}; // "" keeps ours
    bool CaptureOutput = false;
    bool HasInput = false;
    std::string Input{}; // written to the child's standard input when HasInput, then closed
};

struct TProcessResult {
    bool Started = false;   // false: StartError holds the system's reason (not found, not executable)
    std::string StartError{};
    int ExitCode = -1;      // -1 when unreadable (e.g. the child was killed by a signal)
    std::string Out{}, Err{};   // with CaptureOutput
};

// Runs the program and waits for it without a limit. A stop requested while it runs (the
// scheduler service got SIGTERM) is passed on to it as SIGTERM, so a long backup does not hold
// the service past its stop timeout; a program started after the stop (the failure report
// mail) runs to its end.
TProcessResult RunProcessCaptured(const TProcessRequest& request);

// RunProcessCaptured's exit code alone: -1 when the program could not be started or its exit
// code cannot be read.
int RunProcess(const std::vector<std::string>& argv, const std::string& workingDir = "");

// This boot of the machine (/proc/sys/kernel/random/boot_id); "" when it cannot be read.
std::string GetBootID();
// Whether a process with this identifier runs now (a zombie counts as ended).
bool IsProcessAlive(int pid);

// Starts a program (streams on /dev/null) without waiting for it, e.g. a browser opener that
// may stay until the browser closes. False with the system's reason when it could not start.
bool StartProcessDetached(const std::vector<std::string>& argv, std::string& startError);

// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool HasGraphicalDisplay();

// A program or script we start runs with our rights and may see our secrets (the database
// password in ISC_PASSWORD, the archive password in RAR): only root or this account may be able
// to change it. Every link is resolved and the real file is checked: a regular file owned by
// root or TrustedUid, writable by nobody else, and so is every folder above it up to "/", except
// that a folder with the sticky bit (/tmp) may be writable by others, who cannot replace what
// root or TrustedUid owns inside it. RealPath is what to run: nobody else can change what it
// names. False with a Turkish message naming the file and the fix; Kind starts the message
// ("Program", "Script dosyasi"). A file that does not exist says so ("... bulunamadi").
bool CheckTrustedProgram(const std::string& Path, std::string& RealPath, std::string& Error,
                         const std::string& Kind = "Program");
bool CheckTrustedProgramFor(unsigned TrustedUid, const std::string& Path, std::string& RealPath, std::string& Error,
                            const std::string& Kind = "Program");
// The same check for a script we run or one of them sources.
bool IsTrustedScript(const std::string& path, std::string& error);
// A search path (PATH) with only the folders that root or this account alone can change, each
// as its real path: a program a script finds by name then comes from a folder nobody else can
// add to. Relative and empty entries (the current folder) go too.
std::string TrustedSearchPath(const std::string& SearchPath);

// Exchange files (script inputs and results, mail settings) hold passwords in clear text and
// carry the PID of the process that wrote them in their name: "<kind>_<pid>_<token>...".
// Deletes every entry of dir (file or folder) so named whose process is gone, or whose PID now
// belongs to a process that started after the entry was last changed. Entries named in the
// older form without a PID ("<kind>_<token>.json") go once they are a day old. Returns how
// many entries were deleted; a missing folder is no error.
int RemoveOrphanedExchangeFiles(const std::string& dir);
// The rule above for one file: true when the process pid is gone, or pid now belongs to a
// process that started after changedAt (seconds since the epoch), the file's last change.
bool IsWriterProcessGone(long pid, long long changedAt);

// Backups are full copies of company databases. A backup, archive, snapshot or downloaded file
// gets mode 0640 and the group "quillmark" where that group exists, whatever the umask. Best
// effort: a file that another account owns (a SQL Server's own backup) keeps its rights.
void ApplyBackupFileMode(const std::string& path);
// Like ForceDirectories, but every folder made here gets mode 0750 (group "quillmark" where it
// exists), whatever the umask; folders that exist already keep their rights.
bool ForceBackupDirectories(const std::string& path);
