// Service control through a fake systemctl (tests/fixtures/fake_systemctl.sh) that records its
// calls, with the unit folder and the executable's folder in a temporary tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "core/uFileUtil.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "reporting/uServiceManager.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"/bin", "/units", "/fake"}) fs::create_directories(FRoot + d);
        ::setenv("FAKE_SYSTEMCTL_DIR", (FRoot + "/fake").c_str(), 1);
        SetServiceControlSettings({std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh", FRoot + "/units"});
        SetExecutableDirOverride(FRoot + "/bin");
    }
    void TearDown() override {
        SetServiceControlSettings({});
        SetExecutableDirOverride("");
        ::unsetenv("FAKE_SYSTEMCTL_DIR");
    }

    std::vector<std::string> Calls() const {
        std::string text;
        ReadTextFile(FRoot + "/fake/calls", text);
        std::vector<std::string> r;
        for (const auto& l : SplitString(text, '\n'))
            if (!l.empty()) r.push_back(l);
        return r;
    }
    void ClearCalls() { DeleteFileIfExists(FRoot + "/fake/calls"); }
    void FailVerb(const std::string& verb, const std::string& text) { WriteFileBytes(FRoot + "/fake/fail_" + verb, text); }
    void SetShow(const std::string& text) { WriteFileBytes(FRoot + "/fake/show.txt", text); }
    void CreateServiceProgram(const std::string& dir) {
        fs::create_directories(dir);
        WriteFileBytes(dir + "/QuillmarkService", "#!/bin/sh\n", 0755);
    }
    std::string UnitPath() const { return FRoot + "/units/QuillmarkBackupService.service"; }

    TTempDir FTemp{"qm-svctest"};
    const std::string FRoot = FTemp.Path();
};

} // namespace

TEST_F(ServiceControl, InstallWritesEnabledUnitAndRefusesASecondInstall) {
    CreateServiceProgram(FRoot + "/bin");
    std::string message = "stale";
    ASSERT_TRUE(InstallBackupService(message)) << message;
    EXPECT_EQ(message, "");
    std::string unit;
    ASSERT_TRUE(ReadTextFile(UnitPath(), unit));
    EXPECT_NE(unit.find("\nDescription=Norlune Cloud Backup Service\n"), std::string::npos);
    EXPECT_NE(unit.find("\nExecStart=\"" + FRoot + "/bin/QuillmarkService\"\n"), std::string::npos);
    EXPECT_NE(unit.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable QuillmarkBackupService.service"}));

    ClearCalls();
    EXPECT_FALSE(InstallBackupService(message));
    EXPECT_EQ(message, "Servis zaten mevcut: QuillmarkBackupService (" + UnitPath() + ")");
    EXPECT_TRUE(Calls().empty());
}

// The Debian package brought its unit: install and uninstall enable and disable that one and
// never write a second unit that would override it (and outlive a purge). A packaged unit of
// another installation (another program path) is not ours.
TEST_F(ServiceControl, APackagedUnitForThisProgramIsEnabledNotWrittenAgain) {
    CreateServiceProgram(FRoot + "/bin");
    fs::create_directories(FRoot + "/lib-units");
    TServiceControlSettings settings = GetServiceControlSettings();
    settings.PackagedUnitDirs = {FRoot + "/nowhere", FRoot + "/lib-units"};
    SetServiceControlSettings(settings);
    const std::string packaged = FRoot + "/lib-units/QuillmarkBackupService.service";

    WriteFileBytes(packaged, BuildServiceUnitText("/opt/elsewhere/QuillmarkService"));
    EXPECT_EQ(FindPackagedServiceUnit(), "");
    WriteFileBytes(packaged, BuildServiceUnitText(FRoot + "/bin/QuillmarkService"));
    EXPECT_EQ(FindPackagedServiceUnit(), packaged);
    EXPECT_NE(BuildServiceUnitText("/x").find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);

    std::string message;
    ASSERT_TRUE(InstallBackupService(message)) << message;
    EXPECT_FALSE(FileExists(UnitPath()));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable QuillmarkBackupService.service"}));
    ClearCalls();
    ASSERT_TRUE(UninstallBackupService(message)) << message;
    EXPECT_TRUE(FileExists(packaged));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"disable QuillmarkBackupService.service", "daemon-reload"}));

    // A second unit an older version wrote goes with the uninstall; the packaged one stays.
    WriteFileBytes(UnitPath(), BuildServiceUnitText(FRoot + "/bin/QuillmarkService"));
    ASSERT_TRUE(UninstallBackupService(message)) << message;
    EXPECT_FALSE(FileExists(UnitPath()));
    EXPECT_TRUE(FileExists(packaged));
}

TEST_F(ServiceControl, InstallWithoutServiceProgramTouchesNothing) {
    std::string message;
    EXPECT_FALSE(InstallBackupService(message));
    EXPECT_EQ(message, "Servis exe bulunamadı: " + FRoot + "/bin/QuillmarkService");
    EXPECT_FALSE(FileExists(UnitPath()));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceControl, FailedEnableLeavesNoUnitBehind) {
    CreateServiceProgram(FRoot + "/bin");
    FailVerb("enable", "Failed to enable unit: Access denied\n");
    std::string message;
    EXPECT_FALSE(InstallBackupService(message));
    EXPECT_EQ(message, "Failed to enable unit: Access denied");
    EXPECT_FALSE(FileExists(UnitPath()));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable QuillmarkBackupService.service", "daemon-reload"}));
}

TEST_F(ServiceControl, ExecStartQuotesUnusualPaths) {
    // systemd would expand % and $ and end the word at a bare quote.
    const std::string dir = FRoot + "/a b%n$HOME\"q\\";
    CreateServiceProgram(dir);
    SetExecutableDirOverride(dir);
    std::string message;
    ASSERT_TRUE(InstallBackupService(message)) << message;
    std::string unit;
    ASSERT_TRUE(ReadTextFile(UnitPath(), unit));
    EXPECT_NE(unit.find("\nExecStart=\"" + FRoot + "/a b%%n$$HOME\\\"q\\\\/QuillmarkService\"\n"), std::string::npos)
        << unit;
}

TEST_F(ServiceControl, UninstallStartAndStop) {
    std::string message;
    EXPECT_FALSE(UninstallBackupService(message));
    EXPECT_EQ(message, "Servis kurulu degil: QuillmarkBackupService");

    CreateServiceProgram(FRoot + "/bin");
    ASSERT_TRUE(InstallBackupService(message)) << message;
    ClearCalls();
    EXPECT_TRUE(StartBackupService(message)) << message;
    EXPECT_TRUE(StopBackupService(message)) << message;
    EXPECT_TRUE(UninstallBackupService(message)) << message;
    EXPECT_FALSE(FileExists(UnitPath()));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start --no-block QuillmarkBackupService.service",
                                                  "stop --no-block QuillmarkBackupService.service",
                                                  "disable QuillmarkBackupService.service", "daemon-reload"}));

    FailVerb("start", "Failed to start QuillmarkBackupService.service: Unit not found.\n");
    EXPECT_FALSE(StartBackupService(message));
    EXPECT_EQ(message, "Failed to start QuillmarkBackupService.service: Unit not found.");
}

TEST_F(ServiceControl, StatusFromSystemctlShow) {
    struct Case {
        std::string Show;
        TBackupServiceState State;
        std::string Text;
    } cases[] = {
        {"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", TBackupServiceState::NotInstalled, "Kurulu değil"},
        {"LoadState=loaded\nActiveState=inactive\nSubState=dead\n", TBackupServiceState::Stopped, "Durduruldu"},
        {"LoadState=loaded\nActiveState=failed\nSubState=failed\n", TBackupServiceState::Stopped, "Durduruldu"},
        {"LoadState=loaded\nActiveState=activating\nSubState=start\n", TBackupServiceState::StartPending, "Başlatılıyor"},
        // Crash loop: between two restarts the unit is down, not starting.
        {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\n", TBackupServiceState::Stopped, "Durduruldu"},
        {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", TBackupServiceState::StopPending,
         "Durduruluyor"},
        {"LoadState=loaded\nActiveState=active\nSubState=running\n", TBackupServiceState::Running, "Çalışıyor"},
        {"LoadState=loaded\nActiveState=reloading\nSubState=reload\n", TBackupServiceState::Unknown, "Bilinmiyor"},
    };
    for (const auto& c : cases) {
        SetShow(c.Show);
        TBackupServiceState state = TBackupServiceState::Unknown;
        std::string text;
        EXPECT_TRUE(QueryBackupServiceStatus(state, text)) << c.Show;
        EXPECT_EQ(state, c.State) << c.Show;
        EXPECT_EQ(text, c.Text) << c.Show;
    }
    EXPECT_EQ(Calls().back(), "show --no-pager --property=LoadState,ActiveState,SubState QuillmarkBackupService.service");

    FailVerb("show", "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
    TBackupServiceState state = TBackupServiceState::Running;
    std::string text;
    EXPECT_FALSE(QueryBackupServiceStatus(state, text));
    EXPECT_EQ(state, TBackupServiceState::NoSystemd);
    EXPECT_EQ(text, kNoSystemdMessage);
    // Any other refusal is systemctl's own text and says nothing about systemd's absence.
    FailVerb("show", "Failed to connect to bus: Permission denied\n");
    EXPECT_FALSE(QueryBackupServiceStatus(state, text));
    EXPECT_EQ(state, TBackupServiceState::Unknown);
    EXPECT_EQ(text, "Failed to connect to bus: Permission denied");

    // No systemctl at all: the same plain words, for the status and for every action.
    SetServiceControlSettings({FRoot + "/no-such-systemctl", FRoot + "/units"});
    EXPECT_FALSE(QueryBackupServiceStatus(state, text));
    EXPECT_EQ(state, TBackupServiceState::NoSystemd);
    EXPECT_EQ(text, kNoSystemdMessage);
    std::string message;
    EXPECT_FALSE(StartBackupService(message));
    EXPECT_EQ(message, kNoSystemdMessage);
}

TEST_F(ServiceControl, ServiceOpCommandLine) {
    struct Case {
        std::vector<std::string> Args;
        bool Handled;
        int ExitCode;
        std::string Message;
        std::string Call; // expected systemctl call, "" for none
    } cases[] = {
        {{"--service-op", "START"}, true, 0, "Servis islemi tamamlandi.", "start --no-block QuillmarkBackupService.service"},
        {{"x", "--SERVICE-OP", " Stop "}, true, 0, "Servis islemi tamamlandi.", "stop --no-block QuillmarkBackupService.service"},
        {{"--service-op", "start", "--service-op", "stop"}, true, 0, "Servis islemi tamamlandi.",
         "start --no-block QuillmarkBackupService.service"},
        {{"--service-op", "restart"}, true, 1, "Bilinmeyen servis islemi: restart", ""},
        {{"--service-op", "install"}, true, 1, "Servis exe bulunamadı: " + FRoot + "/bin/QuillmarkService", ""},
        {{"--service-op"}, false, -7, "", ""},
        {{"--service-op", "  "}, false, -7, "", ""},
        {{"start"}, false, -7, "", ""},
    };
    for (const auto& c : cases) {
        ClearCalls();
        std::string message;
        int exitCode = -7;
        EXPECT_EQ(HandleServiceOpCommandLine(c.Args, message, exitCode), c.Handled) << JoinStrings(c.Args, " ");
        EXPECT_EQ(exitCode, c.ExitCode) << JoinStrings(c.Args, " ");
        EXPECT_EQ(message, c.Message) << JoinStrings(c.Args, " ");
        EXPECT_EQ(Calls(), c.Call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Call})
            << JoinStrings(c.Args, " ");
    }

    FailVerb("stop", "");
    std::string message;
    int exitCode = 0;
    EXPECT_TRUE(HandleServiceOpCommandLine({"--service-op", "stop"}, message, exitCode));
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(message, "systemctl cikis kodu: 1");
}

// The command line of quillmark-cli, with the fake found as "systemctl" on PATH.
class ServiceCli : public ServiceControl {
protected:
    int Cli(const std::vector<std::string>& args, std::string& out, std::string& err) {
        fs::create_directories(FRoot + "/path");
        // A copy in a folder of its own: the build folder holds QuillmarkService beside the CLI.
        if (!fs::exists(FRoot + "/clibin/quillmark-cli")) CopyInstallation(FRoot + "/clibin", {"quillmark-cli"}, false);
        if (!fs::exists(FRoot + "/path/systemctl"))
            fs::create_symlink(std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh", FRoot + "/path/systemctl");
        const char* path = std::getenv("PATH");
        TCliCall call;
        call.WorkingDir = FRoot;
        call.Env = {"HOME=" + FRoot, "XDG_CONFIG_HOME=" + FRoot + "/xdg",
                    "PATH=" + FRoot + "/path:" + (path ? path : "/usr/bin:/bin")};
        const TCliRun r = RunCli(FRoot + "/clibin/quillmark-cli", args, call);
        out = r.Out;
        err = r.Err;
        return r.ExitCode;
    }
};

TEST_F(ServiceCli, ServiceOpAndServiceCommands) {
    std::string out, err;
    EXPECT_EQ(Cli({"--service-op", "START"}, out, err), 0) << err;
    EXPECT_EQ(out, "Servis islemi tamamlandi.\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start --no-block QuillmarkBackupService.service"}));

    EXPECT_EQ(Cli({"--service-op", "restart"}, out, err), 1);
    EXPECT_EQ(err, "Bilinmeyen servis islemi: restart\n");
    EXPECT_EQ(out, "");

    // Anywhere on the command line and in any letter case; only the first one counts.
    struct TCase {
        const char* Args;
        const char* Call;
    };
    const TCase anywhere[] = {
        {"--google-endpoint http://127.0.0.1:9 --SERVICE-OP stop", "stop --no-block QuillmarkBackupService.service"},
        {"paths --Service-Op Start --service-op stop", "start --no-block QuillmarkBackupService.service"},
    };
    for (const auto& c : anywhere) {
        SCOPED_TRACE(c.Args);
        ClearCalls();
        EXPECT_EQ(Cli(SplitString(c.Args, ' '), out, err), 0) << err;
        EXPECT_EQ(out, "Servis islemi tamamlandi.\n");
        EXPECT_EQ(Calls(), std::vector<std::string>{c.Call});
    }
    // As the last word it names no operation: the rest runs as usual.
    ClearCalls();
    EXPECT_EQ(Cli({"paths", "--service-op"}, out, err), 0) << err;
    EXPECT_NE(out.find("config.ini"), std::string::npos) << out;
    EXPECT_TRUE(Calls().empty());

    SetShow("LoadState=loaded\nActiveState=active\nSubState=running\n");
    EXPECT_EQ(Cli({"service", "status"}, out, err), 0) << err;
    EXPECT_EQ(out, "Çalışıyor\n");

    ClearCalls();
    EXPECT_EQ(Cli({"service", "stop"}, out, err), 0) << err;
    EXPECT_EQ(out, "Servis durduruldu.\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"stop --no-block QuillmarkBackupService.service"}));

    // The CLI's own folder holds no QuillmarkService program.
    EXPECT_EQ(Cli({"service", "install", "--unit-dir", FRoot + "/units"}, out, err), 1);
    EXPECT_EQ(err, "Hata: Servis exe bulunamadı: " + FRoot + "/clibin/QuillmarkService\n");
    // With the real service program beside it, the unit names that program.
    fs::copy_file(std::string(QM_BIN_DIR) + "/QuillmarkService", FRoot + "/clibin/QuillmarkService");
    EXPECT_EQ(Cli({"service", "install", "--unit-dir", FRoot + "/units"}, out, err), 0) << err;
    std::string unit;
    ASSERT_TRUE(ReadTextFile(UnitPath(), unit));
    EXPECT_EQ(unit, BuildServiceUnitText(FRoot + "/clibin/QuillmarkService"));
    EXPECT_EQ(Cli({"service"}, out, err), 2);
}
