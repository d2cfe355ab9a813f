#include "reporting/uServiceManager.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "platform/uPlatform.h"

namespace {

std::mutex gSettingsMutex;
TServiceControlSettings gSettings;

std::string UnitName() { return std::string(kBackupServiceName) + ".service"; }

// The platform's error text for a failed systemctl call.
// No systemctl at all, or one that says the machine was not started with systemd (a container,
// another init): nothing can be installed, started or asked.
bool SystemdMissing(const TProcessResult& p) {
    if (!p.Started) return true;
    return p.ExitCode != 0 && (p.Err.find("not been booted with systemd") != std::string::npos ||
                               p.Out.find("not been booted with systemd") != std::string::npos);
}

std::string SystemctlErrorText(const TProcessResult& p, const std::string& systemctl) {
    if (SystemdMissing(p)) {
        LogWarnFmt("systemctl kullanilamiyor (%s): %s", systemctl.c_str(),
                   p.Started ? Trim(p.Err).c_str() : "calistirilamadi");
        return kNoSystemdMessage;
    }
    std::string text = Trim(p.Err);
    if (text.empty()) text = Trim(p.Out);
    if (text.empty()) text = "systemctl cikis kodu: " + IntToStr(p.ExitCode);
    return text;
}

// Runs "systemctl <args...>"; false with the error text when it fails.
bool Systemctl(const std::vector<std::string>& args, std::string& message, TProcessResult* output = nullptr) {
    const std::string systemctl = GetServiceControlSettings().SystemctlPath;
    std::vector<std::string> argv{systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    TProcessRequest request;
    request.Argv = std::move(argv);
    request.CaptureOutput = true; // systemctl's answers are short
    TProcessResult p = RunProcessCaptured(request);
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
    case TBackupServiceState::NoSystemd: return kNoSystemdMessage;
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
           // SIGHUP reads the settings and plans again; a run in progress goes on.
           "ExecReload=/bin/kill -HUP $MAINPID\n" +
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

std::string FindPackagedServiceUnit() {
    const std::string wanted = "ExecStart=" + QuoteExecPath(GetServiceExePath());
    for (const auto& dir : GetServiceControlSettings().PackagedUnitDirs) {
        const std::string path = PathJoin(dir, UnitName());
        std::string text;
        if (!FileExists(path) || !ReadTextFile(path, text)) continue;
        for (const auto& line : SplitString(text, '\n'))
            if (Trim(line) == wanted) return path;
    }
    return "";
}

bool InstallBackupService(std::string& message) {
    message.clear();
    const std::string exe = GetServiceExePath();
    if (!FileExists(exe)) {
        message = "Servis exe bulunamadı: " + exe;
        return false;
    }
    // The package brought the unit: enabling it is the whole installation.
    if (!FindPackagedServiceUnit().empty()) return Systemctl({"daemon-reload"}, message) &&
                                                   Systemctl({"enable", UnitName()}, message);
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
    // The packaged unit stays with its package (apt-get remove takes it); only disabled here.
    if (!FindPackagedServiceUnit().empty()) {
        if (!Systemctl({"disable", UnitName()}, message)) return false;
        if (FileExists(unitPath) && ::unlink(unitPath.c_str()) != 0) {
            message = "Servis dosyasi silinemedi: " + unitPath + ": " + std::strerror(errno);
            return false;
        }
        return Systemctl({"daemon-reload"}, message);
    }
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
    TProcessResult out;
    std::string error;
    if (!Systemctl({"show", "--no-pager", "--property=LoadState,ActiveState,SubState", UnitName()}, error, &out)) {
        if (SystemdMissing(out)) state = TBackupServiceState::NoSystemd;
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
