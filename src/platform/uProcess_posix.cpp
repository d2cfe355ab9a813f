#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/uStopRequest.h"
#include "platform/uPlatform.h"

extern char** environ;

namespace {
// The inherited environment with every "NAME=" of overrides replaced.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
        bool replaced = false;
        for (const auto& o : overrides)
            if (o.compare(0, name.size(), name) == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Starts the program with its standard streams on /dev/null, like a hidden window.
bool SpawnHidden(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
                 std::string& startError, const std::vector<std::string>& envOverrides = {}) {
    startError.clear();
    if (argv.empty() || argv[0].empty()) {
        startError = std::strerror(ENOENT);
        return false;
    }
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        program = FindOnPath(program);
        if (program.empty()) {
            startError = std::strerror(ENOENT);
            return false;
        }
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** childEnv = environ;
    if (!envOverrides.empty()) {
        envStrings = MergeEnvironment(envOverrides);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        childEnv = envp.data();
    }
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), childEnv);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        startError = std::strerror(rc);
        return false;
    }
    return true;
}
} // namespace

bool StartProcessDetached(const std::vector<std::string>& argv, std::string& startError) {
    pid_t pid = 0;
    if (!SpawnHidden(argv, "", pid, startError)) return false;
    // Reaped in the background so it leaves no zombie, however long it runs.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool RunProcessChecked(const std::vector<std::string>& argv, int& exitCode, std::string& startError,
                       const std::string& workingDir) {
    return RunProcessCheckedEnv(argv, {}, exitCode, startError, workingDir);
}

bool RunProcessCheckedEnv(const std::vector<std::string>& argv, const std::vector<std::string>& envOverrides,
                          int& exitCode, std::string& startError, const std::string& workingDir) {
    exitCode = -1;
    pid_t pid = 0;
    if (!SpawnHidden(argv, workingDir, pid, startError, envOverrides)) return false;
    // A stop requested while the program runs (the scheduler service got SIGTERM) is passed on
    // to it, so a long backup does not hold the service past its stop timeout. A program
    // started after the stop (the failure report mail) runs to its end.
    bool waitBlocking = StopRequested();
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, waitBlocking ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return true; // started, exit code unreadable
        }
        if (StopRequested()) {
            ::kill(pid, SIGTERM);
            waitBlocking = true;
            continue;
        }
        ::usleep(20000);
    }
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    return true;
}

int RunProcess(const std::vector<std::string>& argv, const std::string& workingDir) {
    int exitCode = -1;
    std::string startError;
    RunProcessChecked(argv, exitCode, startError, workingDir);
    return exitCode;
}

bool HasGraphicalDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}
