#include "reporting/uServiceManager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "platform/uPlatform.h"

extern char** environ;

namespace {

std::mutex gSettingsMutex;
TServiceControlSettings gSettings;

struct TProcessOutput {
    int ExitCode = -1;
    bool Started = false;
    std::string Out;
    std::string Err;
};

// Runs a program and collects its standard output and error (systemctl's answers are short).
TProcessOutput RunCaptured(const std::vector<std::string>& argv) {
    TProcessOutput r;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) program = FindOnPath(program);
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) return r;

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args[0] = const_cast<char*>(program.c_str());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return r;
    }
    r.Started = true;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.Out, &r.Err};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return r;
    }
    if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
    return r;
}

std::string UnitName() { return std::string(kBackupServiceName) + ".service"; }

// The platform's error text for a failed systemctl call.
std::string SystemctlErrorText(const TProcessOutput& p, const std::string& systemctl) {
    if (!p.Started) return "systemctl calistirilamadi: " + systemctl;
    std::string text = Trim(p.Err);
    if (text.empty()) text = Trim(p.Out);
    if (text.empty()) text = "systemctl cikis kodu: " + IntToStr(p.ExitCode);
    return text;
}

// Runs "systemctl <args...>"; false with the error text when it fails.
bool Systemctl(const std::vector<std::string>& args, std::string& message, TProcessOutput* output = nullptr) {
    const std::string systemctl = GetServiceControlSettings().SystemctlPath;
    std::vector<std::string> argv{systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    TProcessOutput p = RunCaptured(argv);
    const bool ok = p.Started && p.ExitCode == 0;
    if (!ok) message = SystemctlErrorText(p, systemctl);
    if (output) *output = std::move(p);
    return ok;
}

// systemd unescapes "\\" and "\"" inside a quoted word, expands "%" specifiers and "$" variables.
std::string QuoteExecPath(const std::string& path) {
    std::string r = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') r += '\\';
        if (c == '%') r += '%';
        if (c == '$') r += '$';
        r += c;
    }
    return r + "\"";
}

} // namespace

std::string BackupServiceStateText(TBackupServiceState state) {
    switch (state) {
    case TBackupServiceState::NotInstalled: return "Kurulu değil";
    case TBackupServiceState::Stopped: return "Durduruldu";
    case TBackupServiceState::StartPending: return "Başlatılıyor";
    case TBackupServiceState::StopPending: return "Durduruluyor";
    case TBackupServiceState::Running: return "Çalışıyor";
    case TBackupServiceState::Unknown: break;
    }
    return "Bilinmiyor";
}

TServiceControlSettings GetServiceControlSettings() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gSettings;
}

void SetServiceControlSettings(const TServiceControlSettings& settings) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gSettings = settings;
}

std::string GetServiceExePath() { return IncludeTrailingPathDelimiter(GetExecutableDir()) + kBackupServiceProgram; }

std::string GetServiceUnitPath() { return PathJoin(GetServiceControlSettings().UnitDir, UnitName()); }

std::string BuildServiceUnitText(const std::string& exePath) {
    return std::string("[Unit]\n") + "Description=" + kBackupServiceDisplayName + "\n" +
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + QuoteExecPath(exePath) + "\n" +
           "Restart=on-failure\n"
           "RestartSec=30\n"
           // SIGTERM ends an upload at its next chunk; a slow line needs time for that one chunk.
           "TimeoutStopSec=120\n"
           // Read-only /usr and /etc, except the machine key's folder. Homes stay readable and
           // writable: users back up their own folders and may keep backups there.
           "ProtectSystem=full\n"
           "ReadWritePaths=-/etc/quillmark\n"
           "PrivateTmp=yes\n"
           "NoNewPrivileges=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

bool InstallBackupService(std::string& message) {
    message.clear();
    const std::string exe = GetServiceExePath();
    if (!FileExists(exe)) {
        message = "Servis exe bulunamadı: " + exe;
        return false;
    }
    // A line break in the path would smuggle extra lines into the unit file.
    for (unsigned char c : exe) {
        if (c < 0x20 || c == 0x7f) {
            message = "Servis programinin yolu kontrol karakteri iceriyor: " + exe;
            return false;
        }
    }
    const std::string unitPath = GetServiceUnitPath();
    if (FileExists(unitPath)) {
        message = "Servis zaten mevcut: " + std::string(kBackupServiceName) + " (" + unitPath + ")";
        return false;
    }
    try {
        WriteFileAtomic(unitPath, BuildServiceUnitText(exe), 0644);
    } catch (const std::exception& e) {
        message = std::string("Servis dosyasi yazilamadi: ") + e.what();
        return false;
    }
    std::string error;
    if (!Systemctl({"daemon-reload"}, error) || !Systemctl({"enable", UnitName()}, error)) {
        // Leave nothing half-installed behind.
        ::unlink(unitPath.c_str());
        std::string ignored;
        Systemctl({"daemon-reload"}, ignored);
        message = error;
        return false;
    }
    return true;
}

bool UninstallBackupService(std::string& message) {
    message.clear();
    const std::string unitPath = GetServiceUnitPath();
    if (!FileExists(unitPath)) {
        message = "Servis kurulu degil: " + std::string(kBackupServiceName);
        return false;
    }
    // Like a service marked for deletion, a running instance keeps running until it stops.
    if (!Systemctl({"disable", UnitName()}, message)) return false;
    if (::unlink(unitPath.c_str()) != 0) {
        message = "Servis dosyasi silinemedi: " + unitPath + ": " + std::strerror(errno);
        return false;
    }
    if (!Systemctl({"daemon-reload"}, message)) return false;
    return true;
}

bool StartBackupService(std::string& message) {
    message.clear();
    return Systemctl({"start", "--no-block", UnitName()}, message);
}

bool StopBackupService(std::string& message) {
    message.clear();
    return Systemctl({"stop", "--no-block", UnitName()}, message);
}

bool QueryBackupServiceStatus(TBackupServiceState& state, std::string& text) {
    state = TBackupServiceState::Unknown;
    text = BackupServiceStateText(state);
    TProcessOutput out;
    std::string error;
    if (!Systemctl({"show", "--no-pager", "--property=LoadState,ActiveState,SubState", UnitName()}, error, &out)) {
        text = error;
        return false;
    }
    std::string loadState, activeState, subState;
    for (const auto& rawLine : SplitString(out.Out, '\n')) {
        const std::string line = Trim(rawLine);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "LoadState") loadState = value;
        else if (key == "ActiveState") activeState = value;
        else if (key == "SubState") subState = value;
    }
    if (loadState.empty() && activeState.empty()) {
        text = "Servis durumu okunamadi: " + Trim(out.Out);
        return false;
    }
    if (loadState == "not-found") state = TBackupServiceState::NotInstalled;
    else if (activeState == "active") state = TBackupServiceState::Running;
    else if (activeState == "inactive" || activeState == "failed") state = TBackupServiceState::Stopped;
    // A unit that keeps crashing sits in "activating" between its restarts (sub-state
    // auto-restart); it is not starting, it is down and waiting.
    else if (activeState == "activating" && subState == "auto-restart") state = TBackupServiceState::Stopped;
    else if (activeState == "activating") state = TBackupServiceState::StartPending;
    else if (activeState == "deactivating") state = TBackupServiceState::StopPending;
    else state = TBackupServiceState::Unknown;
    text = BackupServiceStateText(state);
    return true;
}

bool RunServiceOperation(const std::string& operation, std::string& message) {
    if (SameText(operation, "install")) return InstallBackupService(message);
    if (SameText(operation, "uninstall")) return UninstallBackupService(message);
    if (SameText(operation, "start")) return StartBackupService(message);
    if (SameText(operation, "stop")) return StopBackupService(message);
    message = "Bilinmeyen servis islemi: " + operation;
    return false;
}

bool HandleServiceOpCommandLine(const std::vector<std::string>& args, std::string& message, int& exitCode) {
    std::string operation;
    for (size_t i = 0; i < args.size(); ++i) {
        if (SameText(args[i], "--service-op")) {
            if (i + 1 < args.size()) operation = Trim(args[i + 1]);
            break;
        }
    }
    if (operation.empty()) return false;
    std::string opMessage;
    const bool ok = RunServiceOperation(operation, opMessage);
    if (ok) message = "Servis islemi tamamlandi.";
    else message = opMessage.empty() ? std::string("Servis islemi tamamlanamadi.") : opMessage;
    exitCode = ok ? 0 : 1;
    return true;
}
