// The main window on Qt's offscreen platform over a data folder prepared by the test, the
// in-process fake Google and the fake systemctl: what it lists, shows and how its cards answer.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QStatusBar>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "drive/uGoogleAuth.h"
#include "plans/uPlanActivityStore.h"
#include "reporting/uServiceManager.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "ui/frmMain.h"
#include "ui/frmSettings.h"
#include "ui/uMonitorModel.h"
#include "ui/uUiShared.h"

namespace fs = std::filesystem;

namespace {

// One GiB in bytes; the Turkish formatting used by Open shows 5 * kGB on the storage card as "5,0
// GB", so the card divides by 1024^3 and uses a decimal comma.
constexpr std::int64_t kGB = 1024LL * 1024 * 1024;

// Builds an enabled plan with three upload retries and compression on; SamplePlans and the tests
// then set only the fields that change what the window shows.
TBackupPlan MakePlan(const std::string& id, const std::string& name, const std::string& type) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.Enabled = true;
    p.BackupType = type;
    p.UploadRetryCount = 3;
    p.UseCompression = true;
    return p;
}

// Three plans of the three kinds: a daily SQL plan that ran, a weekly Firebird plan and a
// disabled manual folder plan.
TBackupPlanArray SamplePlans() {
    // "ERP;LOGO" appears in the list and the meta line as "ERP, LOGO", so the window splits
    // database names on ';' and joins them with ", ".
    TBackupPlan sql = MakePlan("plan-sql", "Muhasebe SQL", "sql");
    sql.DatabaseName = "ERP;LOGO";
    sql.Description = "Muhasebe veritabanlari";
    sql.DriveSubFolder = "Muhasebe";
    sql.AutoRun = true;
    sql.ScheduleType = "daily";
    sql.ScheduleTime = "02:00";
    sql.UseRarEncryption = true;
    sql.LocalBackupRetentionDays = 7;
    sql.ReportEmailAddresses = "bt@example.com";
    // The only plan with a LastRun time; CardLastRun shows it as "09.03.2026 02:00", with the
    // seconds dropped.
    sql.LastRun.At = EncodeDateTime(2026, 3, 9, 2, 0, 41);
    sql.LastRun.Status = "Basarili";
    sql.LastRun.BackupFile = "ERP_FULL_20260309_020000.bak";
    sql.LastRun.Message = "Yedek Drive'a yuklendi.";

    // The Firebird database path is listed as "STOK", the file name without folder or extension,
    // and the weekly days do not appear in the "Haftalik 03:30" schedule text.
    TBackupPlan fb = MakePlan("plan-fb", "Stok Firebird", "firebird");
    fb.DatabaseName = "/srv/firebird/STOK.FDB";
    fb.AutoRun = true;
    fb.ScheduleType = "weekly";
    fb.ScheduleTime = "03:30";
    fb.WeeklyDays = "1,4";

    // Disabled and unscheduled: it is listed as "Ofis Belgeleri (Pasif)" with "Manuel", counts in
    // CardTotal but not in CardActive, and its source column shows only the last folder name.
    TBackupPlan folder = MakePlan("plan-folder", "Ofis Belgeleri", "folder");
    folder.SourceFolder = "/srv/ofis/belgeler";
    folder.Enabled = false;
    folder.CleanupFailedFiles = true;
    folder.FailedFileRetentionHours = 24;
    return {sql, fb, folder};
}

// Finds a summary card by object name and returns its "lblValue" label, or nullptr when no card
// has that name.
QLabel* CardValue(QWidget* form, const char* card) {
    QWidget* c = form->findChild<QWidget*>(card);
    return c ? c->findChild<QLabel*>("lblValue") : nullptr;
}

// Panel colours are compared through the palette's Window role, not through painted pixels.
QColor Background(QWidget* w) { return w->palette().color(QPalette::Window); }

} // namespace

// Each test gets a fresh data folder, its own fake Google and fake systemctl, and at most one
// window held in Form.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The endpoints must point at the fake before any window or TGoogleAuth is built, because
        // both take them from the context or the fake.
        Env.Context.SetEndpoints(Google.Endpoints());
        // The fake systemctl script reads its answer from show.txt and logs its calls in this
        // folder, which FAKE_SYSTEMCTL_DIR names for it.
        fs::create_directories(Env.Path("systemctl"));
        ::setenv("FAKE_SYSTEMCTL_DIR", Env.Path("systemctl").c_str(), 1);
        // The window keeps its splitter and column widths in the user's configuration folder.
        ::setenv("XDG_CONFIG_HOME", Env.Path("xdg").c_str(), 1);
        UseSystemctl(std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh");
        // Default answer: the unit is not installed, which EmptyStore sees as "Kurulu değil" on a
        // red panel.
        SetShow("LoadState=not-found\nActiveState=inactive\nSubState=dead\n");
    }
    void TearDown() override {
        // The window goes first, so the worker answers that arrive after it find no window.
        Form.reset();
        // Late answers of a test that did not wait must not outlive its data folder.
        UiWorkerPool()->waitForDone();
        // Delivers the queued events of those finished workers before the logger and the settings
        // are reset.
        QApplication::processEvents();
        ShutdownLogger();
        // Empty service settings, so the next test starts from the defaults rather than this
        // test's script path.
        SetServiceControlSettings({});
        ::unsetenv("FAKE_SYSTEMCTL_DIR");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // Points the service queries at the given script and at a units folder inside the data folder.
    void UseSystemctl(const std::string& path) { SetServiceControlSettings({path, Env.Path("units")}); }
    // A systemctl that answers only after `seconds`.
    void UseSlowSystemctl(int seconds) {
        // The script sleeps, then execs the normal fake with the same arguments, so its calls are
        // still logged and answered from show.txt.
        const std::string path = Env.Path("slow_systemctl.sh");
        TEngineTestEnv::WriteFile(path, "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nexec '" +
                                            std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh' \"$@\"\n");
        // owner_all sets the execute bit; without it systemctl could not be started at all.
        fs::permissions(path, fs::perms::owner_all);
        UseSystemctl(path);
    }
    void SetShow(const std::string& text) { TEngineTestEnv::WriteFile(Env.Path("systemctl/show.txt"), text); }
    // Counts the "show" lines in the fake's call log; a missing log opens no stream and gives 0.
    int SystemctlShowCalls() const {
        std::ifstream f(Env.Path("systemctl/calls"));
        int n = 0;
        for (std::string line; std::getline(f, line);)
            if (line.rfind("show", 0) == 0) ++n;
        return n;
    }

    std::string ConfigDir() const { return Env.Config().GetConfigDir(); }
    void SavePlans(const TBackupPlanArray& plans) { TBackupPlanStore(ConfigDir()).SavePlans(plans); }
    // Caches a token that is valid for two hours and has no refresh token, so the storage card can
    // ask the fake Drive at once; the client ID must be set first.
    void SaveToken() {
        Env.Config().SetClientID(TFakeGoogle::kTestClientID);
        TGoogleAuth auth("", "", 0, false, Google.Endpoints());
        TTokenData token;
        token.AccessToken = Google.IssueAccessToken();
        token.ExpiresAt = IncHour(Now(), 2);
        auth.SetTokenData(token);
        auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    }

    // Turkish format settings give the "dd.mm.yyyy hh:mm" dates and the "5,0 GB" numbers that the
    // tests expect; a second call replaces and destroys the previous window.
    TMainForm& Open(int width = 1366, int height = 768) {
        Form = std::make_unique<TMainForm>(Env.Context, TFormatSettings::Turkish());
        Form->resize(width, height);
        Form->show();
        return *Form;
    }
    // Until both background answers have been placed.
    void WaitForCards() {
        // Polls every 10 ms for up to 20 s until both the service query and the Drive query have
        // come back and been placed on the cards.
        QElapsedTimer t;
        t.start();
        while ((Form->ServiceQueryInFlight() || Form->DriveQueryInFlight()) && t.elapsed() < 20000) QTest::qWait(10);
        // An ASSERT inside a helper returns only from the helper, so the calling test goes on
        // after this failure.
        ASSERT_FALSE(Form->ServiceQueryInFlight() || Form->DriveQueryInFlight()) << "the cards never answered";
    }
    // Setting the current item drives the same selection handling that a click would.
    void Select(int row) { Form->findChild<QTreeWidget*>("ListViewFiles")->setCurrentItem(List()->topLevelItem(row)); }
    QTreeWidget* List() { return Form->findChild<QTreeWidget*>("ListViewFiles"); }
    QTreeWidget* Details() { return Form->findChild<QTreeWidget*>("ListViewVersions"); }
    QString Text(const char* label) { return Form->findChild<QLabel*>(label)->text(); }
    QString Memo() { return Form->findChild<QPlainTextEdit*>("MemoActivity")->toPlainText(); }
    QString StatusText() { return Form->findChild<QLabel*>("StatusPanel1")->text(); }
    // Pending layout and paint events are processed first, so the grab shows the final state; the
    // test fails if the file cannot be written.
    void SaveScreenshot(const QString& name) {
        QApplication::processEvents();
        QDir().mkpath(QM_SCREENSHOT_DIR);
        ASSERT_TRUE(Form->grab().save(QString(QM_SCREENSHOT_DIR) + "/" + name));
    }

    // Env and Google are built before Form, so the data folder and the fake server exist for the
    // whole life of the window.
    TEngineTestEnv Env;
    TFakeGoogle Google;
    std::unique_ptr<TMainForm> Form;
};

TEST_F(MainWindow, EmptyStore) {
    // A run of another process counts in "Devam Eden Is" even without plans here.
    TPlanActivitySnapshot elsewhere;
    // No saved plan has this ID, yet the running snapshot raises CardRunning to 1: that card
    // counts every running snapshot in the store, not only those of listed plans.
    elsewhere.PlanID = "from-the-service";
    elsewhere.IsRunning = true;
    Env.Activities().StorePlanActivity(elsewhere);

    TMainForm& form = Open();
    // The service and storage texts checked below are final only after both background answers
    // have been placed.
    WaitForCards();
    EXPECT_EQ(form.windowTitle(), "Norlune Bulut Yedekleme");
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_EQ(CardValue(&form, "CardTotal")->text(), "0");
    EXPECT_EQ(CardValue(&form, "CardActive")->text(), "0");
    EXPECT_EQ(CardValue(&form, "CardRunning")->text(), "1");
    EXPECT_EQ(CardValue(&form, "CardLastRun")->text(), "-");
    // With nothing selected, the details show a single "Durum" row with a hint instead of the
    // plan's fields.
    ASSERT_EQ(Details()->topLevelItemCount(), 1);
    EXPECT_EQ(Details()->topLevelItem(0)->text(0), "Durum");
    EXPECT_EQ(Details()->topLevelItem(0)->text(1), "Bir gorev secin veya + Yeni ile gorev olusturun.");
    EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
    EXPECT_EQ(Text("lblSelectedMeta"), "Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz.");
    EXPECT_EQ(Memo(), "Bu plan icin henuz izleme verisi yok.");
    EXPECT_EQ(StatusText(), "Toplam 0 gorev, aktif 0 gorev");
    // No token cache was written, so the storage card reads "Bagli degil" without asking Drive.
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "Bagli degil");
    EXPECT_EQ(Text("lblServiceStatusValue"), "Servis calismiyor: zamanlanmis yedekler yapilmaz.");
    EXPECT_EQ(Text("lblServiceStatusTitle"), "Servis Durumu: Kurulu değil");
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelServiceStatus")), QColor(0x8A, 0x44, 0x42));
    EXPECT_EQ(form.findChild<QLabel*>("lblServiceStatusTitle")->palette().color(QPalette::WindowText),
              QColor(0xF2, 0xD9, 0xD7));
    // The transfer panel stays hidden while no transfer runs.
    EXPECT_FALSE(form.findChild<QWidget*>("PanelTransfer")->isVisible());
    SaveScreenshot("main_empty.png");
}

TEST_F(MainWindow, PlansDetailsAndActivity) {
    SavePlans(SamplePlans());
    TPlanActivitySnapshot s;
    // The snapshot ID is upper case, yet it is matched to "plan-sql" below.
    s.PlanID = "PLAN-SQL"; // matched without regard to case
    s.CurrentStage = "Yukleme";
    s.IsRunning = true;
    // Events are stored oldest first, and the memo lists them newest first.
    s.RecentEvents = {{EncodeDateTime(2026, 3, 9, 2, 0, 1), "Hazirlaniyor", "ERP, LOGO"},
                      {EncodeDateTime(2026, 3, 9, 2, 0, 40), "Yukleme", "ERP_FULL_20260309_020000.bak"}};
    Env.Activities().StorePlanActivity(s);

    TMainForm& form = Open();
    ASSERT_EQ(List()->topLevelItemCount(), 3);
    // Columns are name, database or source folder, and schedule text, with rows in the order the
    // store saved them.
    const char* rows[3][3] = {{"Muhasebe SQL", "ERP, LOGO", "Gunluk 02:00"},
                              {"Stok Firebird", "STOK", "Haftalik 03:30"},
                              {"Ofis Belgeleri (Pasif)", "belgeler", "Manuel"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(List()->topLevelItem(r)->text(c), rows[r][c]) << r << "," << c;
    EXPECT_EQ(CardValue(&form, "CardTotal")->text(), "3");
    // Two active: the folder plan is disabled.
    EXPECT_EQ(CardValue(&form, "CardActive")->text(), "2");
    EXPECT_EQ(CardValue(&form, "CardRunning")->text(), "1");
    EXPECT_EQ(CardValue(&form, "CardLastRun")->text(), "09.03.2026 02:00");
    EXPECT_EQ(StatusText(), "Toplam 3 gorev, aktif 2 gorev");

    Select(0);
    EXPECT_EQ(form.SelectedPlanIndex(), 0);
    EXPECT_EQ(Text("lblSelectedPlan"), "Muhasebe SQL");
    // The meta line joins kind, databases, schedule and, while the plan runs, "Calisiyor: " with
    // the stage, separated by " • ".
    EXPECT_EQ(Text("lblSelectedMeta"), QString::fromUtf8("SQL  •  ERP, LOGO  •  Gunluk 02:00  •  Calisiyor: Yukleme"));
    EXPECT_EQ(Memo(),
              "09.03.2026 02:00  Yukleme  ERP_FULL_20260309_020000.bak\n09.03.2026 02:00  Hazirlaniyor  ERP, LOGO");
    // A SQL plan fills 20 detail rows, and row 15 holds the last run time.
    ASSERT_EQ(Details()->topLevelItemCount(), 20);
    EXPECT_EQ(Details()->topLevelItem(15)->text(0), "Son Calisma");
    EXPECT_EQ(Details()->topLevelItem(15)->text(1), "09.03.2026 02:00");

    Select(2);
    // Not running, so the meta line ends at the schedule; the folder kind reads "Klasor".
    EXPECT_EQ(Text("lblSelectedMeta"), QString::fromUtf8("Klasor  •  belgeler  •  Manuel"));
    EXPECT_EQ(Memo(), "Bu plan icin henuz izleme verisi yok.");
    // For a folder plan, row 4 of the details holds the source folder.
    EXPECT_EQ(Details()->topLevelItem(4)->text(0), "Kaynak Klasor");

    // A reload with as many plans keeps the selection; with fewer, it is lost.
    form.FullRefresh();
    // Three plans before and after the reload, so index 2 and its row stay selected.
    EXPECT_EQ(form.SelectedPlanIndex(), 2);
    EXPECT_TRUE(List()->topLevelItem(2)->isSelected());
    // Dropping the last plan leaves two, and the selection is cleared.
    TBackupPlanArray fewer = SamplePlans();
    fewer.pop_back();
    SavePlans(fewer);
    form.FullRefresh();
    EXPECT_EQ(form.SelectedPlanIndex(), -1);
    EXPECT_TRUE(List()->selectedItems().isEmpty());
    TBackupPlan none;
    // Without a selection, TryGetSelectedPlan returns false.
    EXPECT_FALSE(form.TryGetSelectedPlan(none));
    EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
    EXPECT_EQ(Details()->topLevelItemCount(), 1);
    // Only the two enabled plans remain, so total and active are both 2.
    EXPECT_EQ(StatusText(), "Toplam 2 gorev, aktif 2 gorev");

    // Clicking away from every row clears the selection too.
    Select(1);
    // Clearing the selection in the list resets the form's index to -1, just as a reload does.
    List()->clearSelection();
    EXPECT_EQ(form.SelectedPlanIndex(), -1);
    // Waits for the opening queries, so none of them is still running when TearDown starts.
    WaitForCards();
}

TEST_F(MainWindow, StatusBarMiddlePanelNeverBelow220) {
    TMainForm& form = Open(1400, 700);
    QApplication::processEvents();
    // Panels 0 and 2 have fixed widths of 280 and 340, and panel 1 takes the rest of the status
    // bar minus 640.
    EXPECT_EQ(form.StatusPanelWidth(0), 280);
    EXPECT_EQ(form.StatusPanelWidth(1), form.statusBar()->width() - 640);
    EXPECT_EQ(form.StatusPanelWidth(2), 340);
    // At 520 wide the rest falls under 220, so the middle panel stays at 220 while the window
    // still takes its full 520.
    form.resize(520, 500);
    QApplication::processEvents();
    EXPECT_EQ(form.width(), 520);
    EXPECT_EQ(form.StatusPanelWidth(1), 220);
    WaitForCards();
}

TEST_F(MainWindow, LayoutGrowsWithTheWindow) {
    TMainForm& form = Open(1366, 768);
    QApplication::processEvents();
    // The hero band and the summary strip have fixed heights of 86 and 112, and the status bar 32.
    EXPECT_EQ(form.findChild<QWidget*>("PanelHero")->height(), 86);
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelHero")), QColor(0x22, 0x2F, 0x3E));
    EXPECT_EQ(form.findChild<QWidget*>("PanelSummary")->height(), 112);
    EXPECT_EQ(form.statusBar()->height(), 32);
    struct TCard {
        const char* Name;
        QRect Geometry;
        const char* Title;
    };
    // Cards sit 18 pixels apart: 18 + 250 + 18 = 286, 286 + 268 = 554, 554 + 268 = 822, and 822 +
    // 280 + 18 = 1120 for the 220-wide storage card.
    const TCard cards[] = {{"CardTotal", {18, 12, 250, 88}, "Toplam Plan"},
                           {"CardActive", {286, 12, 250, 88}, "Aktif Plan"},
                           {"CardRunning", {554, 12, 250, 88}, "Devam Eden Is"},
                           {"CardLastRun", {822, 12, 280, 88}, "Son Calisma"},
                           {"CardDriveQuota", {1120, 12, 220, 88}, "Bulut Depolama"}};
    for (const auto& c : cards) {
        QWidget* card = form.findChild<QWidget*>(c.Name);
        ASSERT_TRUE(card) << c.Name;
        EXPECT_EQ(card->geometry(), c.Geometry) << c.Name;
        EXPECT_EQ(card->findChild<QLabel*>("lblTitle")->text(), c.Title);
    }
    QProgressBar* quota = form.findChild<QProgressBar*>("ProgressDriveQuota");
    // The bar fills the storage card's width less 18 on each side (220 - 36 = 184). Its maximum of
    // 1000 makes the value per mille of the quota used.
    EXPECT_EQ(quota->geometry(), QRect(18, 62, 184, 10));
    EXPECT_EQ(quota->maximum(), 1000);
    QWidget* service = form.findChild<QWidget*>("PanelServiceStatus");
    EXPECT_EQ(service->width(), 300);
    // geometry().right() is x + width - 1, so the minus 1 means the panel ends 18 pixels short of
    // the hero's right edge.
    EXPECT_EQ(service->geometry().right(), form.findChild<QWidget*>("PanelHero")->width() - 18 - 1);
    EXPECT_EQ(service->geometry().top(), 14);
    // 14 pixels above and below the panel inside the 86-pixel hero: 86 - 28 = 58.
    EXPECT_EQ(service->height(), 86 - 28);
    EXPECT_EQ(Details()->columnWidth(0), 180);
    // The plan list's panel is as wide as its columns need.
    const int leftWidth = form.findChild<QWidget*>("PanelLeft")->width();
    // Sums the column widths of the plan list; its viewport must be at least that wide, so no
    // column is cut off.
    int columns = 0;
    for (int c = 0; c < List()->columnCount(); ++c) columns += List()->columnWidth(c);
    EXPECT_GE(List()->viewport()->width(), columns);

    // Wider: the cards stay, the left panel keeps its width, the details and the memo grow.
    const int memoBefore = form.findChild<QWidget*>("MemoActivity")->width();
    const int detailsBefore = Details()->width();
    // 400 pixels wider and 200 taller: all of the extra width goes to the details and the memo,
    // none to the cards or the left panel.
    form.resize(1766, 968);
    QApplication::processEvents();
    EXPECT_EQ(form.findChild<QWidget*>("CardLastRun")->geometry(), QRect(822, 12, 280, 88));
    EXPECT_EQ(form.findChild<QWidget*>("PanelLeft")->width(), leftWidth);
    EXPECT_EQ(form.findChild<QWidget*>("MemoActivity")->width(), memoBefore + 400);
    EXPECT_EQ(Details()->width(), detailsBefore + 400);
    EXPECT_GT(List()->height(), 500);
    // The memo keeps its place inside its panel at (20, 40) after the resize.
    EXPECT_EQ(form.findChild<QWidget*>("MemoActivity")->geometry().topLeft(), QPoint(20, 40));
    WaitForCards();
}

TEST_F(MainWindow, ToolBarMenuAndShortcuts) {
    SavePlans(SamplePlans());
    TMainForm& form = Open();
    QToolBar* bar = form.findChild<QToolBar*>("ToolBar1");
    QStringList captions;
    // Separators carry no text and are skipped, so only the ten captions are compared, in toolbar
    // order.
    for (QAction* a : bar->actions())
        if (!a->isSeparator()) captions << a->text();
    EXPECT_EQ(captions, (QStringList{"+ Yeni", "Duzenle", "Baslat", "Yenile", "Ayarlar", "Monitor", "Sil", "Indir",
                                     "Geri Yukle", "Servis"}));
    // These three buttons are 70 wide, and "Geri Yukle" is 90.
    for (const char* name : {"btnDeletePlan", "btnDownloadBackups", "btnServiceStatus"})
        EXPECT_EQ(form.findChild<QWidget*>(name)->width(), 70) << name;
    EXPECT_EQ(form.findChild<QWidget*>("btnRestorePlan")->width(), 90);
    // Every action acts while no operation runs.
    for (QAction* a : bar->actions()) {
        if (!a->isSeparator()) {
            EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
        }
    }
    // actToolButton1 (New), actToolButton3 (Ctrl+R), actToolButton2 (Enter), actDeletePlan
    // (Delete) and actRestorePlan (Ctrl+Shift+R) carry these shortcuts.
    EXPECT_EQ(form.findChild<QAction*>("actToolButton1")->shortcut(), QKeySequence(QKeySequence::New));
    EXPECT_EQ(form.findChild<QAction*>("actToolButton3")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    EXPECT_EQ(form.findChild<QAction*>("actToolButton2")->shortcut(), QKeySequence(Qt::Key_Return));
    EXPECT_EQ(form.findChild<QAction*>("actDeletePlan")->shortcut(), QKeySequence(QKeySequence::Delete));
    EXPECT_EQ(form.findChild<QAction*>("actRestorePlan")->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));

    // F5 re-reads the plan file.
    WaitForCards();
    TBackupPlanArray more = SamplePlans();
    more.push_back(MakePlan("plan-4", "Yeni Plan", "sql"));
    SavePlans(more);
    // Shortcuts with a window context fire only in the active window, so the window is activated
    // before the key is sent.
    form.activateWindow();
    QTest::keyClick(&form, Qt::Key_F5);
    // The list is rebuilt within the key press: four rows and a total of 4 right after keyClick
    // returns.
    EXPECT_EQ(List()->topLevelItemCount(), 4);
    EXPECT_EQ(CardValue(&form, "CardTotal")->text(), "4");

    QStringList menus;
    for (QAction* a : form.menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"Dosya", "Ayarlar"}));
    QAction* exit = form.findChild<QAction*>("miExit");
    EXPECT_EQ(exit->text(), QString::fromUtf8("Çıkış"));
    WaitForCards();
    // Exit closes the window: it is hidden afterwards.
    exit->trigger();
    EXPECT_FALSE(form.isVisible());
}

// "Ayarlar" (tool button and menu) opens the settings dialog modally over the window; whatever
// the dialog's result, the window shows the plan file as the dialog left it.
TEST_F(MainWindow, SettingsOpenFromToolBarAndMenu) {
    SavePlans(SamplePlans());
    TMainForm& form = Open();
    WaitForCards();
    for (const char* action : {"actToolButton6", "miSettings"}) {
        // Labels each failure with the action that opened the dialog.
        SCOPED_TRACE(action);
        bool opened = false;
        // trigger() blocks in the modal dialog's event loop; a zero-delay timer therefore runs
        // inside that loop, after the dialog has become the active modal widget.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<TSettingsForm*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            opened = true;
            EXPECT_EQ(dialog->parentWidget(), &form);
            // A plan added meanwhile (the plans tab writes the file at once).
            TBackupPlanArray plans = TBackupPlanStore(ConfigDir()).LoadPlans();
            // A different ID for each action, so both additions survive: 3 plans + 2 = 5 rows at
            // the end.
            plans.push_back(MakePlan(std::string("added-") + action, "Eklenen", "sql"));
            SavePlans(plans);
            // The dialog is cancelled, yet the window must still show the plans written in the
            // meantime.
            dialog->findChild<QPushButton*>("btnCancel")->click();
        });
        form.findChild<QAction*>(action)->trigger();
        EXPECT_TRUE(opened);
        UiWorkerPool()->waitForDone(); // the dialog's service query
        QApplication::processEvents();
    }
    EXPECT_EQ(List()->topLevelItemCount(), 5);
}

// systemctl and Drive answer slowly: the window stays responsive, shows the waiting texts, starts
// no second query while one is out and places the answers when they come.
TEST_F(MainWindow, CardsAnswerOffTheUiThread) {
    // Both systemctl and Drive take about a second: 1 s of sleep in the script and a 1000 ms delay
    // on "about".
    UseSlowSystemctl(1);
    SetShow("LoadState=loaded\nActiveState=active\nSubState=running\n");
    SaveToken();
    Google.SetQuota(15 * kGB, 5 * kGB);
    Google.SetDelayMs("about", 1000);

    QElapsedTimer t;
    t.start();
    TMainForm& form = Open();
    // Two more refreshes while the first queries are out; the later counts of 1 show call and 1
    // "about" request prove that neither starts a new query.
    form.FullRefresh();
    form.FullRefresh();
    // 900 ms is below either delay, so a blocking query would break this limit.
    EXPECT_LT(t.elapsed(), 900) << "the UI thread waited for systemctl or Drive";
    EXPECT_EQ(Text("lblServiceStatusValue"), "Kontrol ediliyor...");
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "Okunuyor...");
    EXPECT_TRUE(form.ServiceQueryInFlight());
    EXPECT_TRUE(form.DriveQueryInFlight());
    // Painting must not wait behind them: the raster engine fills large areas on Qt's global pool.
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
    t.restart();
    EXPECT_FALSE(form.grab().isNull());
    EXPECT_LT(t.elapsed(), 700) << "painting waited for the background queries";

    WaitForCards();
    EXPECT_EQ(Text("lblServiceStatusValue"), QString::fromUtf8("Çalışıyor"));
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelServiceStatus")), QColor(0x2C, 0x6B, 0x3A));
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "5,0 GB / 15,0 GB");
    // 5 GB of 15 GB is 333.3 per mille, shown as 333.
    EXPECT_EQ(form.findChild<QProgressBar*>("ProgressDriveQuota")->value(), 333);
    EXPECT_EQ(SystemctlShowCalls(), 1);
    EXPECT_EQ(Google.RequestCount("about"), 1);

    // Used above the limit fills the bar; a failing query reads "Okunamadi"; so does a failing systemctl.
    Google.SetDelayMs("about", 0);
    // The quota is given as limit then used, so 2 GB used of a 1 GB limit reads "2,0 GB / 1,0 GB"
    // and would be 2000 per mille; the bar stops at its maximum of 1000.
    Google.SetQuota(kGB, 2 * kGB);
    // Back to the quick script, so the next refresh does not wait a second for systemctl.
    UseSystemctl(std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh");
    form.FullRefresh();
    WaitForCards();
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "2,0 GB / 1,0 GB");
    EXPECT_EQ(form.findChild<QProgressBar*>("ProgressDriveQuota")->value(), 1000);

    Google.QueueStatuses("about", {403});  // a refusal: a passing 5xx would be tried again
    // While this file exists, the fake's show fails with this text; the panel then reads
    // "Okunamadi" on slate, unlike the red of a stopped or missing service.
    TEngineTestEnv::WriteFile(Env.Path("systemctl/fail_show"), "Failed to connect to bus");
    form.FullRefresh();
    // FullRefresh puts the waiting text on the card and empties the bar at once, before any answer
    // comes back.
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "Okunuyor...");
    EXPECT_EQ(form.findChild<QProgressBar*>("ProgressDriveQuota")->value(), 0);
    WaitForCards();
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "Okunamadi");
    EXPECT_EQ(Text("lblServiceStatusValue"), "Okunamadi");
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelServiceStatus")), QColor(0x37, 0x46, 0x57));
}

// The storage card names the account; a refused sign-in, an unreachable Google and no systemd
// are said on the cards in plain words, with the button that mends each Drive state.
TEST_F(MainWindow, CardsSayWhatIsWrongAndOfferTheWayOut) {
    Env.Config().SetClientID(TFakeGoogle::kTestClientID);
    // Caches tokens with the account address, so the card can name the account even when the
    // tokens no longer work.
    auto saveTokens = [&](const std::string& access, const std::string& refresh, TDateTime expires) {
        TGoogleAuth auth("", "", 0, false, Google.Endpoints());
        auth.SetTokenData({access, refresh, expires, "muhasebe@ornek.test"});
        auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    };
    saveTokens(Google.IssueAccessToken(), Google.IssueRefreshToken(), IncHour(Now(), 2));
    Google.SetQuota(15 * kGB, 5 * kGB);
    // Installed but inactive: the title says "Durduruldu", and the value has the same warning as a
    // missing service.
    SetShow("LoadState=loaded\nActiveState=inactive\nSubState=dead\n");
    TMainForm& form = Open();
    WaitForCards();
    QPushButton* button = form.DriveCardButton();
    auto* account = form.findChild<QLabel*>("lblDriveAccount");
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "5,0 GB / 15,0 GB");
    EXPECT_TRUE(account->isVisible());
    EXPECT_EQ(account->text(), "muhasebe@ornek.test");
    // The card's button is only shown when a Drive state has a way out to offer.
    EXPECT_FALSE(button->isVisible());
    EXPECT_EQ(Text("lblServiceStatusTitle"), "Servis Durumu: Durduruldu");
    EXPECT_EQ(Text("lblServiceStatusValue"), "Servis calismiyor: zamanlanmis yedekler yapilmaz.");
    SaveScreenshot("main_cards_connected.png");

    // Day 8 of a testing client: the refresh is refused.
    saveTokens("expired", Google.IssueRefreshToken(), IncHour(Now(), -1));
    Google.RevokeAllTokens();
    TEngineTestEnv::WriteFile(Env.Path("systemctl/fail_show"),
                              "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
    form.FullRefresh();
    WaitForCards();
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), kGoogleAuthInvalidMessage);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Yeniden Baglan");
    EXPECT_FALSE(form.findChild<QProgressBar*>("ProgressDriveQuota")->isVisible());
    // Even when sign-in fails, the card's tooltip still names the account.
    EXPECT_TRUE(form.findChild<QWidget*>("CardDriveQuota")->toolTip().contains("muhasebe@ornek.test"));
    EXPECT_EQ(Text("lblServiceStatusValue"), kNoSystemdMessage);
    // No systemd gets the same red panel as a service that is not installed.
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelServiceStatus")), QColor(0x8A, 0x44, 0x42));
    SaveScreenshot("main_cards_auth_invalid.png");
    // A screenshot at 1024x600 shows the long error texts on a small window; the size goes back to
    // 1366x768 afterwards.
    form.resize(1024, 600);
    SaveScreenshot("main_cards_auth_invalid_1024x600.png");
    form.resize(1366, 768);

    // "Yeniden Baglan" opens the settings at the Google group.
    bool opened = false;
    // Runs inside the settings dialog's modal loop, which the click below starts.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TSettingsForm*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        opened = true;
        auto* pages = dialog->findChild<QTabWidget*>("PageControl1");
        EXPECT_EQ(pages->tabText(pages->currentIndex()), "Bulut Yedekleme");
        EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QPushButton*>("btnGoogleConnect"));
        // Lets the dialog's own background work finish and place its answers before the dialog is
        // rejected.
        UiWorkerPool()->waitForDone();
        QApplication::processEvents();
        dialog->reject();
    });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(opened);
    WaitForCards();

    // The connection to Google breaks: said with curl's reason; "Tekrar Dene" asks again.
    saveTokens(Google.IssueAccessToken(), "", IncHour(Now(), 2));
    Google.DropConnectionAfter("about", 0);
    form.FullRefresh();
    WaitForCards();
    // The card's unreachable text starts with this prefix and adds the transfer error's reason
    // after it.
    EXPECT_TRUE(CardValue(&form, "CardDriveQuota")->text().startsWith("Google'a ulasilamiyor: "))
        << CardValue(&form, "CardDriveQuota")->text().toStdString();
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Tekrar Dene");
    SaveScreenshot("main_cards_unreachable.png");
    // "Tekrar Dene" must send exactly one new "about" request, and once its answer comes the card
    // shows the quota and the button hides again.
    const int asked = Google.RequestCount("about");
    QTest::mouseClick(button, Qt::LeftButton);
    WaitForCards();
    EXPECT_EQ(Google.RequestCount("about"), asked + 1);
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "5,0 GB / 15,0 GB");
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(form.findChild<QProgressBar*>("ProgressDriveQuota")->isVisible());
}

// A window closed while its queries are out: the late answers find no window and do nothing.
TEST_F(MainWindow, ClosedBeforeTheAnswersArrive) {
    UseSlowSystemctl(1);
    SaveToken();
    Google.SetDelayMs("about", 800);
    // The window is destroyed straight after opening, while both slow queries are out.
    Open();
    Form.reset();
    QElapsedTimer t;
    t.start();
    while (SystemctlShowCalls() < 1 && t.elapsed() < 5000) QTest::qWait(20);
    // Longer than the script's one-second sleep: the answer comes back with no window to take it,
    // and the test must not crash or start a second call.
    QTest::qWait(1500);
    EXPECT_EQ(SystemctlShowCalls(), 1);
}

// The plan list: four columns, each as wide as its text at 1366x768, the last result in its
// colour; widths the user drags are kept for the next start.
TEST_F(MainWindow, PlanListColumnsWholeColouredAndRemembered) {
    TBackupPlanArray plans = SamplePlans();
    plans[0].LastRun.Status = kPlanStatusSuccess;
    plans[1].LastRun.Status = kPlanStatusFailed;
    plans[2].LastRun.Status = kPlanStatusWarning;
    // A longer source path makes its column wider, so the check below covers a text longer than
    // the header.
    plans[2].SourceFolder = "/srv/paylasim/ofis/belgeler-2026";
    SavePlans(plans);
    TMainForm& form = Open(1366, 768);
    QApplication::processEvents();
    QTreeWidget* list = List();
    ASSERT_EQ(list->columnCount(), 4);
    EXPECT_EQ(list->headerItem()->text(3), "Son Sonuc");
    const char* results[] = {"Başarılı", "Hatalı", "Uyarilarla tamamlandi"};
    // Success is green, failure red and warning uses kWarningAmber, each applied to the "Son
    // Sonuc" cell's foreground.
    const QColor colours[] = {QColor(0x2C, 0x6B, 0x3A), QColor(0xB4, 0x23, 0x18), RgbColor(kWarningAmber)};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(list->topLevelItem(r)->text(3), QString::fromUtf8(results[r]));
        EXPECT_EQ(list->topLevelItem(r)->foreground(3).color(), colours[r]) << r;
    }
    int total = 0;
    for (int c = 0; c < 4; ++c) {
        // QTreeView keeps sizeHintForColumn protected; the call goes through QAbstractItemView's
        // public declaration, and it still reaches the tree's override.
        EXPECT_GE(list->columnWidth(c), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(c)) << "column " << c << " cut";
        EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c)) << "header " << c << " cut";
        total += list->columnWidth(c);
    }
    // Every column fits its content, and all of them together still fit inside the list's
    // viewport.
    EXPECT_LE(total, list->viewport()->width()) << "a column runs past the panel";

    // The user widens the first column and drags the splitter handle 60 pixels to the right.
    list->header()->resizeSection(0, 260);
    auto* splitter = form.findChild<QSplitter*>("Splitter1");
    QWidget* handle = splitter->handle(1);
    const int leftBefore = splitter->sizes()[0];
    const QPoint start(handle->width() / 2, handle->height() / 2);
    // Mouse events are sent straight to the splitter handle, so the drag also works on the
    // offscreen platform without a real pointer.
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(handle, &e);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    send(QEvent::MouseMove, start + QPoint(60, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, start + QPoint(60, 0), Qt::NoButton);
    const int leftChosen = splitter->sizes()[0];
    EXPECT_EQ(leftChosen, leftBefore + 60);
    // Closing saves the column and splitter state to desktop-ui.ini, under the XDG_CONFIG_HOME
    // that SetUp set.
    form.close();
    EXPECT_TRUE(fs::exists(Env.Path("xdg/Quillmark/desktop-ui.ini")));
    EXPECT_EQ(TMainForm::UiStateFile().toStdString(), Env.Path("xdg/Quillmark/desktop-ui.ini"));

    Form.reset();
    // A new window at the same size reads that file back: column 0 is 260 again and the splitter
    // keeps the dragged width.
    TMainForm& again = Open(1366, 768);
    QApplication::processEvents();
    EXPECT_EQ(List()->columnWidth(0), 260);
    EXPECT_EQ(again.findChild<QSplitter*>("Splitter1")->sizes()[0], leftChosen);
    WaitForCards();
}

// Delete names the plan and its kind, and Enter answers Hayir.
TEST_F(MainWindow, DeleteAsksWithNameKindAndHayirFirst) {
    SavePlans(SamplePlans());
    std::vector<TMessageBoxCall> boxes;
    QMessageBox::StandardButton answer = QMessageBox::No;
    // The hook replaces the real message box: it records each call and returns whatever `answer`
    // holds at that moment.
    SetMessageBoxHookForTesting([&](const TMessageBoxCall& call) {
        boxes.push_back(call);
        return answer;
    });
    TMainForm& form = Open();
    Select(2);
    form.DeletePlanClick();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "'Ofis Belgeleri' (Klasor) silinsin mi?");
    EXPECT_EQ(boxes[0].Icon, QMessageBox::Question);
    EXPECT_EQ(boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(boxes[0].DefaultButton, QMessageBox::No);
    // "No" leaves the store untouched, so all three plans remain.
    EXPECT_EQ(TBackupPlanStore(ConfigDir()).LoadPlans().size(), 3u);
    answer = QMessageBox::Yes;
    // With "Yes" the selected folder plan is deleted from the file, leaving two plans.
    form.DeletePlanClick();
    EXPECT_EQ(TBackupPlanStore(ConfigDir()).LoadPlans().size(), 2u);
    // An empty hook restores the real message boxes for the tests that follow.
    SetMessageBoxHookForTesting({});
    WaitForCards();
}

TEST_F(MainWindow, ScreenshotWithPlans) {
    SetShow("LoadState=loaded\nActiveState=active\nSubState=running\n");
    SaveToken();
    // 5 GB plus a fifth of a GB is shown rounded to one decimal: "5,2 GB / 15,0 GB".
    Google.SetQuota(15 * kGB, 5 * kGB + kGB / 5);
    SavePlans(SamplePlans());
    TPlanActivitySnapshot s;
    // Not marked as running, so the memo lists the events while CardRunning stays at 0.
    s.PlanID = "plan-sql";
    s.CurrentStage = "Tamamlandi";
    s.RecentEvents = {{EncodeDateTime(2026, 3, 9, 2, 0, 1), "Hazirlaniyor", "ERP, LOGO"},
                      {EncodeDateTime(2026, 3, 9, 2, 0, 3), "TDE kontrolu", "Sifreleme degisikligi yok"},
                      {EncodeDateTime(2026, 3, 9, 2, 4, 12), "Yedek alindi", "ERP_FULL_20260309_020000.bak"},
                      {EncodeDateTime(2026, 3, 9, 2, 9, 40), "Yukleme", "ERP_FULL_20260309_020000.bak (%100)"},
                      {EncodeDateTime(2026, 3, 9, 2, 9, 41), "Tamamlandi", "Yedek Drive'a yuklendi."}};
    Env.Activities().StorePlanActivity(s);
    TMainForm& form = Open();
    Select(0);
    WaitForCards();
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "5,2 GB / 15,0 GB");
    SaveScreenshot("main_plans.png");
}
