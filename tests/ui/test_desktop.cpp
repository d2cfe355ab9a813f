// The real quillmark executable on a real X server (an Xvfb of the test's own, with openbox as its
// window manager): start-up into the main window, and the --service-op mode's message box and
// exit codes.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/uAppConfig.h"
#include "core/uText.h"
#include "drive/uHttpClient.h"
#include "drive/uGoogleAuth.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"
#include "uX11Windows.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMainCaption = "Norlune Bulut Yedekleme";
constexpr const char* kServiceCaption = "Norlune Cloud Backup Service";
constexpr const char* kRestoreCaption = "Geri Yukle";
// Points of the restore dialog at its own size (960x660): the other folder's field and the
// "Onizle" and "Geri Yukle" buttons.
constexpr int kFolderX = 680, kFolderY = 165;
constexpr int kPreviewX = 68, kPreviewY = 632;
constexpr int kRestoreX = 655, kRestoreY = 632;
constexpr int kDialogWidth = 960, kDialogHeight = 660;
// The Drive files window at its own size (1040x700): its "Geri Yukle..." button and its filter
// field.
constexpr const char* kDriveCaption = "Bulut Yedek Dosyalari - Ofis Belgeleri";
constexpr int kDriveWidth = 1040, kDriveHeight = 700;
constexpr int kDriveRestoreX = 570, kDriveRestoreY = 660;
constexpr int kDriveFilterX = 880, kDriveFilterY = 30;

// An Xvfb on the first free display number, gone with the object.
class TXvfb {
public:
    TXvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "1600x900x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = posix_spawnp(&FPid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            FPid = 0;
            ::close(fds[0]);
            return;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) Display = ":" + number;
    }
    ~TXvfb() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    std::string Display;

private:
    pid_t FPid = 0;
};

} // namespace

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(X.Display.empty()) << "Xvfb did not start";
        Screen = std::make_unique<TX11Display>(X.Display);
        ASSERT_TRUE(Screen->IsOpen());
        StartWindowManager();
        fs::copy_file(std::string(QM_BIN_DIR) + "/quillmark", Env.Bin() + "/quillmark");
        fs::create_directories(Env.Path("path"));
        fs::create_directories(Env.Path("systemctl"));
        fs::create_directories(Env.Path("runtime"));
        fs::permissions(Env.Path("runtime"), fs::perms::owner_all);
        fs::create_symlink(std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh", Env.Path("path/systemctl"));
        TEngineTestEnv::WriteFile(Env.Path("systemctl/show.txt"),
                                  "LoadState=loaded\nActiveState=active\nSubState=running\n");
    }
    void TearDown() override {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        if (FWmPid > 0) {
            ::kill(FWmPid, SIGTERM);
            ::waitpid(FWmPid, nullptr, 0);
        }
    }

    // Openbox on the test's display, as an operator's desktop has one: frames around the windows,
    // focus on click and on new windows. Ready once it has announced itself on the root window.
    void StartWindowManager() {
        fs::create_directories(Env.Path("wm"));
        std::vector<std::string> env{"DISPLAY=" + X.Display, "HOME=" + Env.Path("wm"),
                                     "XDG_CONFIG_HOME=" + Env.Path("wm/config"), "XDG_CACHE_HOME=" + Env.Path("wm/cache"),
                                     "PATH=" + std::string(std::getenv("PATH"))};
        std::vector<std::string> args{"openbox", "--sm-disable"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Env.Path("wm/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, Env.Path("wm/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawnp(&FWmPid, "openbox", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << "openbox did not start (scripts/deps.sh installs it)";
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end && !Screen->HasWindowManager()) {
            int status = 0;
            ASSERT_NE(::waitpid(FWmPid, &status, WNOHANG), FWmPid)
                << "openbox ended: " << TEngineTestEnv::ReadFile(Env.Path("wm/err.txt"));
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(Screen->HasWindowManager()) << TEngineTestEnv::ReadFile(Env.Path("wm/err.txt"));
    }

    void Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env{"DISPLAY=" + X.Display,
                                     "HOME=" + Env.Root,
                                     "XDG_CONFIG_HOME=" + Env.Path("xdg"),
                                     "XDG_RUNTIME_DIR=" + Env.Path("runtime"),
                                     "TMPDIR=" + Env.Tmp(),
                                     "PATH=" + Env.Path("path") + ":" + std::getenv("PATH"),
                                     "FAKE_SYSTEMCTL_DIR=" + Env.Path("systemctl"),
                                     "QT_QPA_PLATFORM=xcb"};
        // The same clock as this process, which wrote the token's expiry in local time.
        if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // The machine key the test stored the token with; in the sanitizer build the program is
        // checked under the same settings as the test.
        for (const char* name : {"QUILLMARK_MACHINE_KEY_DIR", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                 "ASAN_SYMBOLIZER_PATH"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        std::vector<std::string> all{Env.Bin() + "/quillmark"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Env.Path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, Env.Path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&FPid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The exit code, or -1 when the program has not ended within the time.
    int WaitExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    bool Running() {
        int status = 0;
        return FPid > 0 && ::waitpid(FPid, &status, WNOHANG) == 0;
    }
    unsigned long WaitForWindow(const std::string& title) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end && Running()) {
            auto found = Screen->FindWindows(title);
            if (!found.empty()) return found.front();
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }
    void SaveScreenshot(unsigned long window, const QString& name) {
        int w = 0, h = 0;
        std::vector<std::uint32_t> pixels;
        ASSERT_TRUE(Screen->Capture(window, w, h, pixels));
        QImage image(reinterpret_cast<const uchar*>(pixels.data()), w, h, w * 4, QImage::Format_RGB32);
        QDir().mkpath(QM_SCREENSHOT_DIR);
        ASSERT_TRUE(image.copy().save(QString(QM_SCREENSHOT_DIR) + "/" + name));
    }
    // The window at its own size, at 1366x768 and at 1024x600, then back to its own size.
    void SaveDialogAtEverySize(unsigned long window, const std::string& stem, int ownWidth = kDialogWidth,
                               int ownHeight = kDialogHeight) {
        SaveScreenshot(window, QString::fromStdString(stem + ".png"));
        for (auto [w, h] : {std::pair{1366, 768}, std::pair{1024, 600}}) {
            ASSERT_TRUE(Screen->Resize(window, w, h));
            std::this_thread::sleep_for(400ms);
            SaveScreenshot(window, QString::fromStdString(stem + "_" + std::to_string(w) + "x" + std::to_string(h) + ".png"));
        }
        ASSERT_TRUE(Screen->Resize(window, ownWidth, ownHeight));
        std::this_thread::sleep_for(300ms);
    }
    std::string Calls() { return TEngineTestEnv::ReadFile(Env.Path("systemctl/calls")); }
    std::string AllTitles() {
        std::string t;
        for (const auto& s : Screen->Titles()) t += "[" + s + "] ";
        return t;
    }

    TXvfb X;
    std::unique_ptr<TX11Display> Screen;
    TEngineTestEnv Env;
    pid_t FPid = 0;
    pid_t FWmPid = 0;
};

// "--service-op" as the last word starts the program normally.
TEST_F(Desktop, StartsIntoTheMainWindow) {
    TFakeGoogle google;
    google.SetQuota(15LL << 30, 3LL << 30);
    Env.Config().SetClientID(TFakeGoogle::kTestClientID);
    TGoogleAuth auth("", "", 0, false, google.Endpoints());
    auth.SetTokenData({google.IssueAccessToken(), "", IncDay(Now(), 1)});
    auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    TBackupPlan plan;
    plan.ID = "p1";
    plan.Name = "Muhasebe SQL";
    plan.Enabled = true;
    plan.BackupType = "sql";
    plan.DatabaseName = "ERP";
    TBackupPlanStore(Env.Config().GetConfigDir()).SavePlans({plan});

    Start({"--google-endpoint", google.BaseUrl(), "--service-op"});
    const unsigned long window = WaitForWindow(kMainCaption);
    ASSERT_NE(window, 0ul) << "windows: " << AllTitles() << "\n" << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
    EXPECT_TRUE(Screen->FindWindows(kServiceCaption).empty());
    // Both cards have answered once systemctl was asked and Drive's quota was read.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end &&
           (Calls().find("show") == std::string::npos || google.RequestCount("about") == 0))
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(Calls().find("show"), std::string::npos);
    EXPECT_EQ(google.RequestCount("about"), 1);
    std::this_thread::sleep_for(500ms);
    SaveScreenshot(window, "desktop_main.png");
    ASSERT_EQ(google.Requests("about").size(), 1u);
    EXPECT_EQ(google.Requests("about")[0].Status, 200) << TEngineTestEnv::ReadFile(Env.Bin() + "/config/log.txt");

    ASSERT_TRUE(Screen->RequestClose(window));
    EXPECT_EQ(WaitExit(15s), 0) << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
}

// The whole loop as an operator makes it, through the X server's keyboard and mouse: a new
// folder plan in the editor (Ctrl+N, clicks into the fields, typing, Enter saves), "Baslat"
// (Ctrl+R) against the fake Google, the completion message, and the file on the fake Drive.
TEST_F(Desktop, NewPlanThroughTheEditorRunsToDrive) {
    ASSERT_TRUE(Screen->HasXTest());
    TFakeGoogle google;
    Env.Config().SetClientID(TFakeGoogle::kTestClientID);
    TGoogleAuth auth("", "", 0, false, google.Endpoints());
    auth.SetTokenData({google.IssueAccessToken(), "", IncDay(Now(), 1)});
    auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    const std::string source = Env.Path("belgeler");
    TEngineTestEnv::WriteFile(source + "/rapor.txt", "ceyrek raporu");

    Start({"--google-endpoint", google.BaseUrl()});
    const unsigned long window = WaitForWindow(kMainCaption);
    ASSERT_NE(window, 0ul) << "windows: " << AllTitles() << "\n" << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(Screen->Click(window, 700, 40)); // the hero panel: the window gets the keyboard
    ASSERT_TRUE(Screen->PressKey("ctrl+n"));
    const unsigned long editor = WaitForWindow("Yedekleme Gorevi");
    ASSERT_NE(editor, 0ul) << "windows: " << AllTitles();
    std::this_thread::sleep_for(500ms);

    // Name, then the type list by keyboard (Tab, Down: "Klasor"), the source folder and the
    // Drive folder by clicks into their fields.
    ASSERT_TRUE(Screen->Click(editor, 120, 181));
    ASSERT_TRUE(Screen->TypeText("Belgeler Plani"));
    ASSERT_TRUE(Screen->PressKey("Tab"));
    ASSERT_TRUE(Screen->PressKey("Down"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(Screen->Click(editor, 120, 453));
    ASSERT_TRUE(Screen->TypeText(source));
    ASSERT_TRUE(Screen->Click(editor, 600, 583));
    ASSERT_TRUE(Screen->TypeText("Ofis"));
    std::this_thread::sleep_for(200ms);
    SaveScreenshot(editor, "desktop_editor_filled.png");
    ASSERT_TRUE(Screen->PressKey("Return"));

    const auto closed = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < closed && !Screen->FindWindows("Yedekleme Gorevi").empty())
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Screen->FindWindows("Yedekleme Gorevi").empty()) << "the editor did not save; windows: " << AllTitles();
    // The editor's window is gone before the main window writes the plan file (its exec() returns
    // first): a busy machine shows the gap, so the file is awaited, not read at once.
    TBackupPlanArray plans;
    const auto written = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < written &&
           (plans = TBackupPlanStore(Env.Config().GetConfigDir()).LoadPlans()).empty())
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Name, "Belgeler Plani");
    EXPECT_EQ(plans[0].BackupType, "folder");
    EXPECT_EQ(plans[0].SourceFolder, source);
    EXPECT_EQ(plans[0].DriveSubFolder, "Ofis");

    // The new plan is selected; "Baslat" runs it and a message box reports the end.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(Screen->Click(window, 700, 40));
    ASSERT_TRUE(Screen->PressKey("ctrl+r"));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && Screen->FindWindows(kMainCaption).size() < 2)
        std::this_thread::sleep_for(100ms);
    const auto found = Screen->FindWindows(kMainCaption);
    ASSERT_EQ(found.size(), 2u) << "no completion message; windows: " << AllTitles() << "\n"
                                << TEngineTestEnv::ReadFile(Env.Bin() + "/config/log.txt");
    const unsigned long box = found[0] == window ? found[1] : found[0];
    std::this_thread::sleep_for(300ms);
    SaveScreenshot(box, "desktop_run_finished.png");
    const std::string id = google.FindPath("Hesap/Ofis/rapor.txt");
    ASSERT_NE(id, "") << google.TreeText();
    EXPECT_EQ(google.FileContent(id), "ceyrek raporu");
    const TBackupPlan ran = TBackupPlanStore(Env.Config().GetConfigDir()).LoadPlans().front();
    EXPECT_EQ(ran.LastRun.Status, "Başarılı") << ran.LastRun.Message;

    ASSERT_TRUE(Screen->PressKey("Return")); // the message box's OK
    std::this_thread::sleep_for(300ms);
    SaveScreenshot(window, "desktop_main_after_run.png");
    ASSERT_TRUE(Screen->RequestClose(window));
    EXPECT_EQ(WaitExit(15s), 0) << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
}

// The restore of a folder plan's subfolder as an operator makes it: the plan's Drive files
// window (Ctrl+Shift+D), its tree filtered by typing, Enter to the first match
// (the folder "b"), "Geri Yukle...", which opens the dialog on that folder; another folder typed
// into the dialog, "Onizle", then "Geri Yukle" against the fake Google with slowed downloads,
// so that the progress is on screen. The Drive window (tree, filtered) and the dialog (preview,
// progress) are photographed at their own size, at 1366x768 and at 1024x600.
TEST_F(Desktop, RestoresAFolderPlansSubfolderThroughTheDialog) {
    ASSERT_TRUE(Screen->HasXTest());
    TFakeGoogle google;
    Env.Config().SetClientID(TFakeGoogle::kTestClientID);
    TGoogleAuth auth("", "", 0, false, google.Endpoints());
    auth.SetTokenData({google.IssueAccessToken(), "", IncDay(Now(), 1)});
    auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    const std::string account = google.SeedFolder("Hesap");
    const std::string ofis = google.SeedFolder("Ofis", account);
    const std::string a = google.SeedFolder("a", ofis);
    const std::string b = google.SeedFolder("b", ofis);
    const std::string c = google.SeedFolder("c", b);
    google.SeedFile("readme.txt", a, "a klasoru", "2026-03-02T06:15:42.000Z");
    google.SeedFile("readme.txt", b, "b klasoru", "2026-03-03T19:00:05.000Z");
    google.SeedFile("Özet çizelge.txt", c, "ğüşiöç", "2026-03-02T06:15:42.000Z");
    constexpr std::int64_t kBig = 8 << 20;
    google.SeedGeneratedFile("arsiv.bin", b, kBig, 7);
    google.SetDownloadPacing(64 << 10, 60); // about eight seconds for the large file
    TBackupPlan plan;
    plan.ID = "ofis";
    plan.Name = "Ofis Belgeleri";
    plan.Enabled = true;
    plan.BackupType = "folder";
    plan.SourceFolder = Env.Path("belgeler");
    plan.DriveSubFolder = "Ofis";
    TEngineTestEnv::WriteFile(plan.SourceFolder + "/b/readme.txt", "yerel surum");
    TBackupPlanStore(Env.Config().GetConfigDir()).SavePlans({plan});
    const std::string target = Env.Path("geri");

    Start({"--google-endpoint", google.BaseUrl()});
    const unsigned long window = WaitForWindow(kMainCaption);
    ASSERT_NE(window, 0ul) << "windows: " << AllTitles() << "\n" << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(Screen->Click(window, 700, 40));
    ASSERT_TRUE(Screen->PressKey("ctrl+D")); // an upper-case keysym is typed with Shift: Ctrl+Shift+D
    const unsigned long drive = WaitForWindow(kDriveCaption);
    ASSERT_NE(drive, 0ul) << "windows: " << AllTitles();
    // The tree is read from Drive: the plan's folder, a, b, b/c.
    const auto read = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < read && google.RequestCount("files.list") < 4)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(600ms);
    SaveDialogAtEverySize(drive, "drive_files_tree", kDriveWidth, kDriveHeight);
    // "b" into the filter leaves the folder b (and arsiv.bin in it); Enter selects it.
    ASSERT_TRUE(Screen->Click(drive, kDriveFilterX, kDriveFilterY));
    ASSERT_TRUE(Screen->TypeText("b"));
    std::this_thread::sleep_for(300ms);
    SaveDialogAtEverySize(drive, "drive_files_filtered", kDriveWidth, kDriveHeight);
    ASSERT_TRUE(Screen->PressKey("Return"));
    std::this_thread::sleep_for(200ms);
    const int listsBeforeDialog = google.RequestCount("files.list");
    ASSERT_TRUE(Screen->Click(drive, kDriveRestoreX, kDriveRestoreY));
    const unsigned long dialog = WaitForWindow(kRestoreCaption);
    ASSERT_NE(dialog, 0ul) << "windows: " << AllTitles();
    // The point-in-time list is read from Drive meanwhile.
    const auto listed = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < listed && google.RequestCount("files.list") < listsBeforeDialog + 4)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    SaveScreenshot(dialog, "restore_dialog.png");

    // The subfolder came from the tree; the other folder's field; then "Onizle".
    ASSERT_TRUE(Screen->Click(dialog, kFolderX, kFolderY));
    ASSERT_TRUE(Screen->TypeText(target));
    const int listsBefore = google.RequestCount("files.list");
    ASSERT_TRUE(Screen->Click(dialog, kPreviewX, kPreviewY));
    const auto previewed = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < previewed && google.RequestCount("files.list") < listsBefore + 4)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(fs::exists(target)) << "a preview writes nothing";
    EXPECT_EQ(google.RequestCount("files.download"), 0);
    SaveDialogAtEverySize(dialog, "restore_preview");

    ASSERT_TRUE(Screen->Click(dialog, kRestoreX, kRestoreY));
    const auto started = std::chrono::steady_clock::now() + 10s;
    // The large file comes first and takes seconds: the shots show it under way.
    while (std::chrono::steady_clock::now() < started && google.RequestCount("files.download") < 1)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(fs::exists(target + "/b/arsiv.bin")) << "the restore ended before its progress was photographed";
    SaveDialogAtEverySize(dialog, "restore_progress");

    // The end is a message box of the dialog's caption.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && Screen->FindWindows(kRestoreCaption).size() < 2)
        std::this_thread::sleep_for(100ms);
    const auto found = Screen->FindWindows(kRestoreCaption);
    ASSERT_EQ(found.size(), 2u) << "no completion message; windows: " << AllTitles() << "\n"
                                << TEngineTestEnv::ReadFile(Env.Bin() + "/config/log.txt");
    const unsigned long box = found[0] == dialog ? found[1] : found[0];
    std::this_thread::sleep_for(300ms);
    SaveScreenshot(box, "restore_finished.png");
    EXPECT_EQ(TEngineTestEnv::ReadFile(target + "/b/readme.txt"), "b klasoru");
    EXPECT_EQ(TEngineTestEnv::ReadFile(target + "/b/c/Özet çizelge.txt"), "ğüşiöç");
    EXPECT_EQ(fs::file_size(target + "/b/arsiv.bin"), static_cast<std::uintmax_t>(kBig));
    struct stat st {};
    ASSERT_EQ(::stat((target + "/b/readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1772564405); // Drive's 2026-03-03T19:00:05Z
    EXPECT_FALSE(fs::exists(target + "/a"));
    EXPECT_EQ(TEngineTestEnv::ReadFile(plan.SourceFolder + "/b/readme.txt"), "yerel surum");

    ASSERT_TRUE(Screen->PressKey("Return")); // the box's button
    std::this_thread::sleep_for(300ms);
    SaveScreenshot(dialog, "restore_done.png"); // every row's state and the summary
    ASSERT_TRUE(Screen->RequestClose(dialog));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(Screen->RequestClose(drive));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(Screen->RequestClose(window));
    EXPECT_EQ(WaitExit(15s), 0) << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
}

// Points of the main window at 1366x768 (the storage card's button) and of the settings dialog
// at its own size ("Google Hesabini Bagla").
constexpr int kCardButtonX = 1198, kCardButtonY = 219;
constexpr int kConnectX = 134, kConnectY = 238;

// The operator's first day: no account; the storage card's "Hesabi Bagla" opens the settings at
// the Google group, "Google Hesabini Bagla" signs in against the fake Google (the test is the
// browser, on the address the program would hand to one), the group and the card name the
// account. Then Google refuses the refresh token: the card says to connect again and its
// "Yeniden Baglan" opens the settings once more. Every state is photographed.
TEST_F(Desktop, SignsInFromTheSettingsAndShowsTheReconnectCard) {
    ASSERT_TRUE(Screen->HasXTest());
    TFakeGoogle google;
    google.SetClient(TFakeGoogle::kTestClientID, TFakeGoogle::kTestClientSecret);
    google.SetQuota(15LL << 30, 3LL << 30);
    google.SetTokenLifetimeSeconds(60); // inside the five-minute margin: every query refreshes
    Env.Config().SetClientID(TFakeGoogle::kTestClientID);
    Env.Config().SetClientSecret(TFakeGoogle::kTestClientSecret);
    Env.Config().SetAuthPort(0); // any free port
    const std::string urlFile = Env.Path("browser-url.txt");

    Start({"--google-endpoint", google.BaseUrl()}, {"QUILLMARK_TEST_BROWSER_URL_FILE=" + urlFile});
    const unsigned long window = WaitForWindow(kMainCaption);
    ASSERT_NE(window, 0ul) << "windows: " << AllTitles() << "\n" << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
    ASSERT_TRUE(Screen->Resize(window, 1366, 768));
    std::this_thread::sleep_for(800ms);
    SaveScreenshot(window, "signin_main_not_connected_1366x768.png");

    ASSERT_TRUE(Screen->Click(window, kCardButtonX, kCardButtonY));
    const unsigned long settings = WaitForWindow("Ayarlar");
    ASSERT_NE(settings, 0ul) << "the card's button opened no settings; windows: " << AllTitles();
    std::this_thread::sleep_for(500ms);
    SaveScreenshot(settings, "signin_settings_not_connected.png");
    ASSERT_TRUE(Screen->Click(settings, kConnectX, kConnectY));
    std::string url;
    const auto listening = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < listening && url.empty()) {
        url = Trim(TEngineTestEnv::ReadFile(urlFile));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(StartsWith(url, "http://127.0.0.1:")) << "no browser address; log:\n"
                                                      << TEngineTestEnv::ReadFile(Env.Bin() + "/config/log.txt");
    std::this_thread::sleep_for(300ms);
    SaveScreenshot(settings, "signin_settings_waiting.png");

    // The browser: /start, Google's consent page, back to the program's listener.
    THttpRequest req;
    req.Url = url;
    THttpResponse page;
    ASSERT_TRUE(THttpClient().Execute(req, page)) << page.TransportError;
    EXPECT_NE(page.Body.find("Yetkilendirme tamamlandi"), std::string::npos) << page.Body;
    const std::string cache = Env.Config().GetGoogleTokenCachePath();
    TTokenData stored;
    const auto signedIn = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < signedIn && stored.AccountEmail.empty()) {
        std::this_thread::sleep_for(100ms);
        TGoogleAuth read("", "", 0, false);
        try {
            read.LoadTokens(cache);
            stored = read.TokenData();
        } catch (const std::exception&) {
        }
    }
    ASSERT_EQ(stored.AccountEmail, TFakeGoogle::kDefaultAccountEmail);
    // The group reads the usage once connected.
    const auto usage = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < usage && google.RequestCount("about") < 2)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    SaveScreenshot(settings, "signin_settings_connected.png");
    ASSERT_TRUE(Screen->RequestClose(settings));

    // Closing the settings refreshes the main window: the card names the account.
    const int aboutBefore = google.RequestCount("about");
    const auto refreshed = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < refreshed && google.RequestCount("about") == aboutBefore)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(700ms);
    SaveScreenshot(window, "signin_main_connected_1366x768.png");
    ASSERT_TRUE(Screen->Resize(window, 1024, 600));
    std::this_thread::sleep_for(500ms);
    SaveScreenshot(window, "signin_main_connected_1024x600.png");
    ASSERT_TRUE(Screen->Resize(window, 1366, 768));
    std::this_thread::sleep_for(500ms);

    // Google refuses the refresh token now; F5 asks again.
    google.RevokeAllTokens();
    const int tokensBefore = google.RequestCount("token");
    ASSERT_TRUE(Screen->Click(window, 700, 40));
    ASSERT_TRUE(Screen->PressKey("F5"));
    const auto refused = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < refused && google.RequestCount("token") == tokensBefore)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(google.RequestCount("token"), tokensBefore);
    EXPECT_EQ(google.Requests("token").back().Status, 400);
    std::this_thread::sleep_for(700ms);
    SaveScreenshot(window, "signin_main_reconnect_1366x768.png");
    ASSERT_TRUE(Screen->Resize(window, 1024, 600));
    std::this_thread::sleep_for(500ms);
    SaveScreenshot(window, "signin_main_reconnect_1024x600.png");
    ASSERT_TRUE(Screen->Resize(window, 1366, 768));
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(TEngineTestEnv::ReadFile(Env.Bin() + "/config/log.txt").find("Refresh hata"), std::string::npos);

    // "Yeniden Baglan" opens the settings again.
    ASSERT_TRUE(Screen->Click(window, kCardButtonX, kCardButtonY));
    const unsigned long again = WaitForWindow("Ayarlar");
    ASSERT_NE(again, 0ul) << "Yeniden Baglan opened no settings; windows: " << AllTitles();
    std::this_thread::sleep_for(700ms);
    SaveScreenshot(again, "signin_settings_refused.png");
    ASSERT_TRUE(Screen->RequestClose(again));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(Screen->RequestClose(window));
    EXPECT_EQ(WaitExit(15s), 0) << TEngineTestEnv::ReadFile(Env.Path("err.txt"));
}

// --help needs no display; without one the program says so in one line instead of Qt's abort.
TEST_F(Desktop, HelpAndNoDisplay) {
    struct TCase {
        const char* Trace;
        std::vector<std::string> Args;
        std::string Display; // "" = none
        int Exit;
    };
    const TCase cases[] = {
        {"help without a display", {"--help"}, "", 0},
        {"-h with a display", {"-h"}, X.Display, 0},
        {"no display", {}, "", 2},
        {"no display, service op", {"--service-op", "start"}, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        TCliCall call;
        call.Env = {"HOME=" + Env.Root, "XDG_CONFIG_HOME=" + Env.Path("xdg"), "XDG_RUNTIME_DIR=" + Env.Path("runtime"),
                    "DISPLAY=" + c.Display, "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=",
                    "FAKE_SYSTEMCTL_DIR=" + Env.Path("systemctl"), "PATH=" + Env.Path("path") + ":/usr/bin:/bin"};
        const TCliRun r = RunCli(Env.Bin() + "/quillmark", c.Args, call);
        EXPECT_EQ(r.ExitCode, c.Exit) << ShowRun(r);
        if (c.Exit == 0) {
            for (const char* option : {"--help", "--service-op", "--google-endpoint"})
                EXPECT_NE(r.Out.find(option), std::string::npos) << option << "\n" << r.Out;
            EXPECT_EQ(r.Err, "");
        } else {
            EXPECT_TRUE(StartsWith(r.Err, "Ekran bulunamadi: ")) << r.Err;
            EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
            EXPECT_EQ(r.Out, "");
        }
    }
    EXPECT_EQ(Calls(), "") << "no service operation without a display";
    EXPECT_FALSE(fs::exists(Env.Bin() + "/config/log.txt"));
}

TEST_F(Desktop, ServiceOpWithAnUnknownWordFails) {
    Start({"--service-op", "restart"});
    const unsigned long box = WaitForWindow(kServiceCaption);
    ASSERT_NE(box, 0ul) << "windows: " << AllTitles();
    EXPECT_TRUE(Screen->FindWindows(kMainCaption).empty());
    std::this_thread::sleep_for(300ms);
    SaveScreenshot(box, "desktop_service_op_error.png");
    EXPECT_TRUE(Running()) << "the program must wait for the message box";
    ASSERT_TRUE(Screen->RequestClose(box));
    EXPECT_EQ(WaitExit(10s), 1);
    EXPECT_EQ(TEngineTestEnv::ReadFile(Env.Path("err.txt")), "Bilinmeyen servis islemi: restart\n");
    EXPECT_EQ(Calls(), "");
    // No window means no data folder either.
    EXPECT_FALSE(fs::exists(Env.Bin() + "/config/log.txt"));
}

// The failure text carries Turkish letters; the screenshot shows them in the box.
TEST_F(Desktop, ServiceOpInstallWithoutTheServiceProgram) {
    Start({"--service-op", "install"});
    const unsigned long box = WaitForWindow(kServiceCaption);
    ASSERT_NE(box, 0ul) << "windows: " << AllTitles();
    std::this_thread::sleep_for(300ms);
    SaveScreenshot(box, "desktop_service_op_install.png");
    ASSERT_TRUE(Screen->RequestClose(box));
    EXPECT_EQ(WaitExit(10s), 1);
    EXPECT_EQ(TEngineTestEnv::ReadFile(Env.Path("err.txt")),
              "Servis exe bulunamadı: " + Env.Bin() + "/QuillmarkService\n");
    EXPECT_EQ(Calls(), "");
}

TEST_F(Desktop, ServiceOpFoundInAnyPositionAndCase) {
    Start({"-extra", "--SERVICE-OP", " START "});
    const unsigned long box = WaitForWindow(kServiceCaption);
    ASSERT_NE(box, 0ul) << "windows: " << AllTitles();
    ASSERT_TRUE(Screen->RequestClose(box));
    EXPECT_EQ(WaitExit(10s), 0);
    EXPECT_EQ(TEngineTestEnv::ReadFile(Env.Path("out.txt")), "Servis islemi tamamlandi.\n");
    EXPECT_EQ(Calls(), "start --no-block QuillmarkBackupService.service\n");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
