/*
 * Helpers that tests use to run programs: a temporary folder that is removed with the object,
 * copies of the built programs into an installation folder, one-shot runs with captured output,
 * and TStartedProgram, which leaves a program running under /usr/bin/env. TStartedProgram keeps
 * the exit code in FExit once the child is reaped. WaitFor, Wait, KillGroup, Signal and the
 * destructor all check FExit, so a reaped child is never signalled or waited for again. The
 * destructor closes the input before it kills.
 */
#include "uTestProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
#include <thread>
#include <stdexcept>
#include <system_error>

#include "platform/uPlatform.h"

namespace fs = std::filesystem;

TTempDir::TTempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the six X characters in place,
    // so "/tmp/qm-test-XXXXXX" becomes a new unique folder name such as "/tmp/qm-test-k3Zp9a".
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    FPath = pattern;
}

TTempDir::~TTempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

void CopyInstallation(const std::string& dir, const std::vector<std::string>& programs, bool withScripts) {
    fs::create_directories(dir);
    for (const auto& p : programs)
        fs::copy_file(std::string(QM_BIN_DIR) + "/" + p, dir + "/" + p, fs::copy_options::overwrite_existing);
    if (withScripts)
        fs::copy(std::string(QM_BIN_DIR) + "/sql", dir + "/sql",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

TCliRun RunCli(const std::string& exe, const std::vector<std::string>& args, const TCliCall& call) {
    TProcessRequest request;
    request.Argv = {exe};
    request.Argv.insert(request.Argv.end(), args.begin(), args.end());
    request.Env = call.Env;
    request.WorkingDir = call.WorkingDir;
    request.CaptureOutput = true;
    request.HasInput = call.HasInput;
    request.Input = call.Input;
    const TProcessResult r = RunProcessCaptured(request);
    TCliRun run{r.ExitCode, r.Out, r.Err};
    // A start failure replaces Err, so ShowRun shows the reason.
    if (!r.Started) run.Err = "could not start " + exe + ": " + r.StartError;
    return run;
}

std::string ShowRun(const TCliRun& run) {
    return "exit " + std::to_string(run.ExitCode) + "\n" + run.Out + run.Err;
}

TStartedProgram::TStartedProgram(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                                 const std::string& OutFile, const std::string& ErrFile, bool OwnGroup)
    : TStartedProgram(Argv, Env, OutFile, ErrFile, TStartOptions{OwnGroup}) {}

TStartedProgram::TStartedProgram(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                                 const std::string& OutFile, const std::string& ErrFile,
                                 const TStartOptions& Options)
    : FOwnGroup(Options.OwnGroup) {
    // env(1) drops and adds the variables, changes the folder and executes the program in the
    // same process.
    std::vector<std::string> args{"/usr/bin/env"};
    // env takes its options before the NAME=value entries and the program, so the -u and -C
    // options are inserted first.
    for (const auto& name : Options.Unset) args.insert(args.end(), {"-u", name});
    if (!Options.WorkingDir.empty()) args.insert(args.end(), {"-C", Options.WorkingDir});
    args.insert(args.end(), Env.begin(), Env.end());
    args.insert(args.end(), Argv.begin(), Argv.end());
    // cargs points into the strings of args, so args must stay alive until posix_spawn returns.
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int input[2] = {-1, -1};
    if (Options.PipeInput) {
        // When the pipe cannot be made, the constructor returns with FPid still -1: Started() is
        // false and nothing runs.
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        // Writing to a program that has ended must fail, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (Options.PipeInput)
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With the same file for both streams, stderr duplicates fd 1 and shares its open file. Two
    // truncating opens would overwrite each other's output.
    if (ErrFile == OutFile)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (Options.OwnGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Process group 0 makes the child's pid its group id, which the kill(-FPid) in KillGroup
        // relies on.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    extern char** environ;
    pid_t pid = -1;
    // On failure FPid stays -1.
    if (::posix_spawn(&pid, cargs[0], &actions, &attr, cargs.data(), environ) == 0) FPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The read end now belongs to the child. The write end is kept only when a child exists to
    // read it.
    if (Options.PipeInput) {
        ::close(input[0]);
        if (FPid > 0)
            FInput = input[1];
        else
            ::close(input[1]);
    }
}

TStartedProgram::~TStartedProgram() {
    // Closing the input first lets a program that reads stdin see end of file.
    CloseInput();
    if (FPid <= 0 || FExit) return;
    if (FOwnGroup)
        KillGroup();
    else {
        ::kill(FPid, SIGKILL);
        Wait();
    }
}

bool TStartedProgram::WriteInput(const std::string& Text) {
    size_t done = 0;
    // Partial writes continue from the offset reached, and EINTR retries. A zero or failed write
    // gives false. Empty text returns true only while the input is open.
    while (FInput >= 0 && done < Text.size()) {
        const ssize_t n = ::write(FInput, Text.data() + done, Text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return FInput >= 0;
}

void TStartedProgram::CloseInput() {
    if (FInput >= 0) ::close(FInput);
    FInput = -1;
}

void TStartedProgram::Signal(int Signal) const {
    if (FPid > 0 && !FExit) ::kill(FPid, Signal);
}

namespace {
// A death by signal maps to -1, the same value as a program that never started.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
} // namespace

std::optional<int> TStartedProgram::WaitFor(std::chrono::milliseconds Limit) {
    // A program that never started reports -1 at once, not nullopt.
    if (FPid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!FExit) {
        int status = 0;
        // Polls every 2 ms without blocking until the child is reaped or Limit passes. A zero
        // Limit checks once, and a timeout returns nullopt.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FExit = ExitCodeOf(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return FExit;
}

int TStartedProgram::Wait() {
    if (FPid <= 0) return -1;
    int status = 0;
    while (!FExit) {
        // Errors other than EINTR set -1 so that the loop ends.
        if (::waitpid(FPid, &status, 0) == FPid) FExit = ExitCodeOf(status);
        else if (errno != EINTR) FExit = -1;
    }
    return *FExit;
}

bool TStartedProgram::KillGroup() {
    if (FPid <= 0 || FExit) return false;
    ::kill(-FPid, SIGKILL);
    // The scripts it started went with it; as their subreaper this process reaps them too.
    bool killed = false;
    int status = 0;
    // Reaps every group member until waitpid finds none. Only the program's own status sets FExit,
    // and killed holds only if a signal ended it.
    for (pid_t r; (r = ::waitpid(-FPid, &status, 0)) > 0;) {
        if (r == FPid) {
            killed = WIFSIGNALED(status);
            FExit = ExitCodeOf(status);
        }
    }
    // Without this, a later Wait would block on a pid that is already gone.
    if (!FExit) FExit = -1;
    return killed;
}
