#include "uTestProcess.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <stdexcept>
#include <system_error>

#include "platform/uPlatform.h"

namespace fs = std::filesystem;

TTempDir::TTempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    FPath = pattern;
}

TTempDir::~TTempDir() {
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
    if (!r.Started) run.Err = "could not start " + exe + ": " + r.StartError;
    return run;
}

std::string ShowRun(const TCliRun& run) {
    return "exit " + std::to_string(run.ExitCode) + "\n" + run.Out + run.Err;
}

TStartedProgram::TStartedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& outFile, const std::string& errFile, bool ownGroup)
    : FOwnGroup(ownGroup) {
    // env(1) adds the variables and executes the program in the same process.
    std::vector<std::string> args{"/usr/bin/env"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errFile == outFile)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    extern char** environ;
    pid_t pid = -1;
    if (::posix_spawn(&pid, cargs[0], &actions, &attr, cargs.data(), environ) == 0) FPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

TStartedProgram::~TStartedProgram() {
    if (FPid <= 0 || FExit) return;
    if (FOwnGroup)
        KillGroup();
    else {
        ::kill(FPid, SIGKILL);
        Wait();
    }
}

void TStartedProgram::Signal(int signal) const {
    if (FPid > 0 && !FExit) ::kill(FPid, signal);
}

namespace {
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
} // namespace

std::optional<int> TStartedProgram::WaitFor(std::chrono::milliseconds limit) {
    if (FPid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!FExit) {
        int status = 0;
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
    for (pid_t r; (r = ::waitpid(-FPid, &status, 0)) > 0;) {
        if (r == FPid) {
            killed = WIFSIGNALED(status);
            FExit = ExitCodeOf(status);
        }
    }
    if (!FExit) FExit = -1;
    return killed;
}
