#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/uStopRequest.h"
#include "platform/uPlatform.h"

extern char** environ;

namespace {
// "NAME=" of an environment entry (the whole entry when it has no '=').
std::string EnvName(const std::string& entry) {
    const size_t eq = entry.find('=');
    return entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
}

// The inherited environment with every "NAME=" of overrides replaced; of two overrides of one
// name the later wins.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& overrides) {
    auto overriddenLater = [&](const std::string& name, size_t from) {
        for (size_t i = from; i < overrides.size(); ++i)
            if (overrides[i].compare(0, name.size(), name) == 0) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (!overriddenLater(EnvName(entry), 0)) env.push_back(entry);
    }
    for (size_t i = 0; i < overrides.size(); ++i)
        if (!overriddenLater(EnvName(overrides[i]), i + 1)) env.push_back(overrides[i]);
    return env;
}

// Closes the descriptors it holds, whichever way we leave.
struct TFds {
    int Fds[6] = {-1, -1, -1, -1, -1, -1}; // at most three pipes
    int Count = 0;
    ~TFds() {
        for (int& fd : Fds) Close(fd);
    }
    int& Add(int fd) {
        Fds[Count] = fd;
        return Fds[Count++];
    }
    void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct TChildStreams {
    int In = -1, Out = -1, Err = -1; // the child's ends; -1: /dev/null
};

// Starts argv with the given streams; the child's ends are dup2'ed by posix_spawn.
bool Spawn(const std::vector<std::string>& argv, const std::string& workingDir,
           const std::vector<std::string>& envOverrides, const TChildStreams& streams, pid_t& pid,
           std::string& startError) {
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
    } else if (program[0] != '/' && !workingDir.empty()) {
        program = workingDir + "/" + program; // the child looks it up after changing folder
    }
    // Whatever we start runs with our rights and may get a secret in its environment: only a
    // file that nobody but root or this account can change, run by its real path so that no
    // link is followed between the check and the start. A missing file is left to posix_spawn,
    // which says why.
    if (::access(program.c_str(), F_OK) == 0) {
        std::string real;
        if (!CheckTrustedProgram(program, real, startError)) return false;
        program = real;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    const int ends[3] = {streams.In, streams.Out, streams.Err};
    for (int target = 0; target < 3; ++target) {
        if (ends[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, ends[target], target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    // The programs a script finds by name come only from folders nobody else can add to.
    std::vector<std::string> envStrings = MergeEnvironment(envOverrides);
    for (auto& e : envStrings)
        if (e.compare(0, 5, "PATH=") == 0) e = "PATH=" + TrustedSearchPath(e.substr(5));
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** childEnv = envp.data();
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), childEnv);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        startError = std::strerror(rc);
        return false;
    }
    return true;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this process.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const ssize_t n = ::write(fd, data, size);
    const int savedErrno = errno;
    if (n < 0 && savedErrno == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = savedErrno;
    return n;
}

// Sends SIGTERM once when a stop is requested while the child runs.
struct TStopForwarder {
    pid_t Pid;
    bool Forwarded;
    explicit TStopForwarder(pid_t pid) : Pid(pid), Forwarded(StopRequested()) {}
    void Check() {
        if (!Forwarded && StopRequested()) {
            ::kill(Pid, SIGTERM);
            Forwarded = true;
        }
    }
};

// Feeds the input and collects the output until the child closes its ends of the pipes.
void Exchange(const std::string& input, int& inFd, int& outFd, int& errFd, TProcessResult& r, TStopForwarder& stop) {
    size_t written = 0;
    char buf[4096];
    for (;;) {
        pollfd fds[3];
        int* owners[3];
        nfds_t n = 0;
        if (inFd >= 0) {
            fds[n] = {inFd, POLLOUT, 0};
            owners[n++] = &inFd;
        }
        if (outFd >= 0) {
            fds[n] = {outFd, POLLIN, 0};
            owners[n++] = &outFd;
        }
        if (errFd >= 0) {
            fds[n] = {errFd, POLLIN, 0};
            owners[n++] = &errFd;
        }
        if (n == 0) return;
        const int ready = ::poll(fds, n, 20);
        stop.Check();
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = *owners[i];
            if (&fd == &inFd) {
                const ssize_t w = written < input.size()
                                      ? WriteNoSigpipe(fd, input.data() + written, input.size() - written)
                                      : 0;
                if (w > 0) written += static_cast<size_t>(w);
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || written >= input.size()) {
                    ::close(fd);
                    fd = -1;
                }
                continue;
            }
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                (&fd == &outFd ? r.Out : r.Err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
    }
}
} // namespace

bool StartProcessDetached(const std::vector<std::string>& argv, std::string& startError) {
    pid_t pid = 0;
    if (!Spawn(argv, "", {}, {}, pid, startError)) return false;
    // Reaped in the background so it leaves no zombie, however long it runs.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

TProcessResult RunProcessCaptured(const TProcessRequest& request) {
    TProcessResult r;
    TFds fds;
    TChildStreams child;
    int* parentIn = nullptr;
    int* parentOut = nullptr;
    int* parentErr = nullptr;
    auto makePipe = [&](int*& parentEnd, int& childEnd, bool parentWrites) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        int& readEnd = fds.Add(p[0]);
        int& writeEnd = fds.Add(p[1]);
        parentEnd = parentWrites ? &writeEnd : &readEnd;
        childEnd = parentWrites ? readEnd : writeEnd;
        return true;
    };
    if ((request.HasInput && !makePipe(parentIn, child.In, true)) ||
        (request.CaptureOutput && (!makePipe(parentOut, child.Out, false) || !makePipe(parentErr, child.Err, false)))) {
        r.StartError = std::strerror(errno);
        return r;
    }
    if (parentIn) ::fcntl(*parentIn, F_SETFL, ::fcntl(*parentIn, F_GETFL) | O_NONBLOCK);
    pid_t pid = 0;
    if (!Spawn(request.Argv, request.WorkingDir, request.Env, child, pid, r.StartError)) return r;
    r.Started = true;
    // Only the parent's ends stay open here, so end of file arrives when the child closes its own.
    for (int& fd : fds.Fds)
        if (fd == child.In || fd == child.Out || fd == child.Err) fds.Close(fd);

    TStopForwarder stop(pid);
    int none = -1;
    Exchange(request.Input, parentIn ? *parentIn : none, parentOut ? *parentOut : none,
             parentErr ? *parentErr : none, r, stop);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, stop.Forwarded ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return r; // started, exit code unreadable
        }
        stop.Check();
        if (!stop.Forwarded) ::usleep(20000);
    }
    if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
    return r;
}

int RunProcess(const std::vector<std::string>& argv, const std::string& workingDir) {
    TProcessRequest request;
    request.Argv = argv;
    request.WorkingDir = workingDir;
    return RunProcessCaptured(request).ExitCode;
}

bool HasGraphicalDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}
