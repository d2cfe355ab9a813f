#pragma once
#include <string>
#include <vector>

// Control of the sibling scheduler service through systemd: a unit
// "QuillmarkBackupService.service" that runs QuillmarkService beside the executable.

inline constexpr const char* kBackupServiceName = "QuillmarkBackupService";
inline constexpr const char* kBackupServiceDisplayName = "Norlune Cloud Backup Service";
inline constexpr const char* kBackupServiceProgram = "QuillmarkService";

enum class TBackupServiceState : int {
    NotInstalled = 0,
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    Unknown = 5,
    NoSystemd = 6, // systemctl missing, or the machine was not started with systemd
};

// What an operator is told instead of systemctl's own words when systemd is not there.
inline constexpr const char* kNoSystemdMessage =
    "Bu sistemde systemd yok; zamanlanmis yedekler icin QuillmarkService'i baska bir yolla baslatin.";

std::string BackupServiceStateText(TBackupServiceState state);

// Where systemctl lives and where unit files are written; tests replace both.
struct TServiceControlSettings {
    std::string SystemctlPath = "systemctl"; // searched on PATH when it has no '/'
    std::string UnitDir = "/etc/systemd/system";
    // Where the Debian package puts its unit. A packaged unit that starts this installation's
    // service program is the one install and uninstall enable and disable: no second unit in
    // UnitDir overrides it (and outlives a purge).
    std::vector<std::string> PackagedUnitDirs{"/lib/systemd/system", "/usr/lib/systemd/system"};
};
TServiceControlSettings GetServiceControlSettings();
void SetServiceControlSettings(const TServiceControlSettings& settings);

std::string GetServiceExePath();
std::string GetServiceUnitPath();
// The packaged unit file that starts GetServiceExePath(); "" when there is none.
std::string FindPackagedServiceUnit();
// The unit file's text for a service program path.
std::string BuildServiceUnitText(const std::string& exePath);

bool InstallBackupService(std::string& message);
bool UninstallBackupService(std::string& message);
bool StartBackupService(std::string& message);
bool StopBackupService(std::string& message);
// True when the state could be determined (NotInstalled included). Without systemd: false,
// state NoSystemd and kNoSystemdMessage.
bool QueryBackupServiceStatus(TBackupServiceState& state, std::string& text);
// "install", "uninstall", "start" or "stop", without regard to case.
bool RunServiceOperation(const std::string& operation, std::string& message);

// args: the command-line parameters without the program name. False when they hold no
// service operation ("--service-op" missing or last); otherwise performs it and hands back
// the message for the user and the process exit code (0 or 1). The caller shows the
// message and ends the process.
bool HandleServiceOpCommandLine(const std::vector<std::string>& args, std::string& message, int& exitCode);
