// The main window on Qt's offscreen platform over a data folder prepared by the test, the
// in-process fake Google and the fake systemctl: what it lists, shows and how its cards answer.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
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
#include "ui/uUiShared.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kGB = 1024LL * 1024 * 1024;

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
    sql.LastRunAt = EncodeDateTime(2026, 3, 9, 2, 0, 41);
    sql.LastStatus = "Basarili";
    sql.LastBackupFile = "ERP_FULL_20260309_020000.bak";
    sql.LastMessage = "Yedek Drive'a yuklendi.";

    TBackupPlan fb = MakePlan("plan-fb", "Stok Firebird", "firebird");
    fb.DatabaseName = "/srv/firebird/STOK.FDB";
    fb.AutoRun = true;
    fb.ScheduleType = "weekly";
    fb.ScheduleTime = "03:30";
    fb.WeeklyDays = "1,4";

    TBackupPlan folder = MakePlan("plan-folder", "Ofis Belgeleri", "folder");
    folder.SourceFolder = "/srv/ofis/belgeler";
    folder.Enabled = false;
    folder.CleanupFailedFiles = true;
    folder.FailedFileRetentionHours = 24;
    return {sql, fb, folder};
}

QLabel* CardValue(QWidget* form, const char* card) {
    QWidget* c = form->findChild<QWidget*>(card);
    return c ? c->findChild<QLabel*>("lblValue") : nullptr;
}

QColor Background(QWidget* w) { return w->palette().color(QPalette::Window); }

} // namespace

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        Env.Context.SetEndpoints(Google.Endpoints());
        fs::create_directories(Env.Path("systemctl"));
        ::setenv("FAKE_SYSTEMCTL_DIR", Env.Path("systemctl").c_str(), 1);
        UseSystemctl(std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh");
        SetShow("LoadState=not-found\nActiveState=inactive\nSubState=dead\n");
    }
    void TearDown() override {
        Form.reset();
        // Late answers of a test that did not wait must not outlive its data folder.
        UiWorkerPool()->waitForDone();
        QApplication::processEvents();
        ShutdownLogger();
        SetServiceControlSettings({});
        ::unsetenv("FAKE_SYSTEMCTL_DIR");
    }

    void UseSystemctl(const std::string& path) { SetServiceControlSettings({path, Env.Path("units")}); }
    // A systemctl that answers only after `seconds`.
    void UseSlowSystemctl(int seconds) {
        const std::string path = Env.Path("slow_systemctl.sh");
        TEngineTestEnv::WriteFile(path, "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nexec '" +
                                            std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh' \"$@\"\n");
        fs::permissions(path, fs::perms::owner_all);
        UseSystemctl(path);
    }
    void SetShow(const std::string& text) { TEngineTestEnv::WriteFile(Env.Path("systemctl/show.txt"), text); }
    int SystemctlShowCalls() const {
        std::ifstream f(Env.Path("systemctl/calls"));
        int n = 0;
        for (std::string line; std::getline(f, line);)
            if (line.rfind("show", 0) == 0) ++n;
        return n;
    }

    std::string ConfigDir() const { return Env.Config().GetConfigDir(); }
    void SavePlans(const TBackupPlanArray& plans) { TBackupPlanStore(ConfigDir()).SavePlans(plans); }
    void SaveToken() {
        Env.Config().SetClientID(TFakeGoogle::kTestClientID);
        TGoogleAuth auth("", "", 0, false, Google.Endpoints());
        TTokenData token;
        token.AccessToken = Google.IssueAccessToken();
        token.ExpiresAt = IncHour(Now(), 2);
        auth.SetTokenData(token);
        auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    }

    TMainForm& Open(int width = 1366, int height = 768) {
        Form = std::make_unique<TMainForm>(Env.Context, TFormatSettings::Turkish());
        Form->resize(width, height);
        Form->show();
        return *Form;
    }
    // Until both background answers have been placed.
    void WaitForCards() {
        QElapsedTimer t;
        t.start();
        while ((Form->ServiceQueryInFlight() || Form->DriveQueryInFlight()) && t.elapsed() < 20000) QTest::qWait(10);
        ASSERT_FALSE(Form->ServiceQueryInFlight() || Form->DriveQueryInFlight()) << "the cards never answered";
    }
    void Select(int row) { Form->findChild<QTreeWidget*>("ListViewFiles")->setCurrentItem(List()->topLevelItem(row)); }
    QTreeWidget* List() { return Form->findChild<QTreeWidget*>("ListViewFiles"); }
    QTreeWidget* Details() { return Form->findChild<QTreeWidget*>("ListViewVersions"); }
    QString Text(const char* label) { return Form->findChild<QLabel*>(label)->text(); }
    QString Memo() { return Form->findChild<QPlainTextEdit*>("MemoActivity")->toPlainText(); }
    QString StatusText() { return Form->findChild<QLabel*>("StatusPanel1")->text(); }
    void SaveScreenshot(const QString& name) {
        QApplication::processEvents();
        QDir().mkpath(QM_SCREENSHOT_DIR);
        ASSERT_TRUE(Form->grab().save(QString(QM_SCREENSHOT_DIR) + "/" + name));
    }

    TEngineTestEnv Env;
    TFakeGoogle Google;
    std::unique_ptr<TMainForm> Form;
};

TEST_F(MainWindow, EmptyStore) {
    // A run of another process counts in "Devam Eden Is" even without plans here.
    TPlanActivitySnapshot elsewhere;
    elsewhere.PlanID = "from-the-service";
    elsewhere.IsRunning = true;
    Env.Activities().StorePlanActivity(elsewhere);

    TMainForm& form = Open();
    WaitForCards();
    EXPECT_EQ(form.windowTitle(), "Norlune Bulut Yedekleme");
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_EQ(CardValue(&form, "CardTotal")->text(), "0");
    EXPECT_EQ(CardValue(&form, "CardActive")->text(), "0");
    EXPECT_EQ(CardValue(&form, "CardRunning")->text(), "1");
    EXPECT_EQ(CardValue(&form, "CardLastRun")->text(), "-");
    ASSERT_EQ(Details()->topLevelItemCount(), 1);
    EXPECT_EQ(Details()->topLevelItem(0)->text(0), "Durum");
    EXPECT_EQ(Details()->topLevelItem(0)->text(1), "Bir gorev secin veya + Yeni ile gorev olusturun.");
    EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
    EXPECT_EQ(Text("lblSelectedMeta"), "Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz.");
    EXPECT_EQ(Memo(), "Bu plan icin henuz izleme verisi yok.");
    EXPECT_EQ(StatusText(), "Toplam 0 gorev, aktif 0 gorev");
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "Bagli degil");
    EXPECT_EQ(Text("lblServiceStatusValue"), "Kurulu değil");
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelServiceStatus")), QColor(0x8A, 0x44, 0x42));
    EXPECT_EQ(form.findChild<QLabel*>("lblServiceStatusTitle")->palette().color(QPalette::WindowText),
              QColor(0xF2, 0xD9, 0xD7));
    EXPECT_FALSE(form.findChild<QWidget*>("PanelTransfer")->isVisible());
    SaveScreenshot("main_empty.png");
}

TEST_F(MainWindow, PlansDetailsAndActivity) {
    SavePlans(SamplePlans());
    TPlanActivitySnapshot s;
    s.PlanID = "PLAN-SQL"; // matched without regard to case
    s.CurrentStage = "Yukleme";
    s.IsRunning = true;
    s.RecentEvents = {{EncodeDateTime(2026, 3, 9, 2, 0, 1), "Hazirlaniyor", "ERP, LOGO"},
                      {EncodeDateTime(2026, 3, 9, 2, 0, 40), "Yukleme", "ERP_FULL_20260309_020000.bak"}};
    Env.Activities().StorePlanActivity(s);

    TMainForm& form = Open();
    ASSERT_EQ(List()->topLevelItemCount(), 3);
    const char* rows[3][3] = {{"Muhasebe SQL", "ERP, LOGO", "Gunluk 02:00"},
                              {"Stok Firebird", "STOK", "Haftalik 03:30"},
                              {"Ofis Belgeleri (Pasif)", "belgeler", "Manuel"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(List()->topLevelItem(r)->text(c), rows[r][c]) << r << "," << c;
    EXPECT_EQ(CardValue(&form, "CardTotal")->text(), "3");
    EXPECT_EQ(CardValue(&form, "CardActive")->text(), "2");
    EXPECT_EQ(CardValue(&form, "CardRunning")->text(), "1");
    EXPECT_EQ(CardValue(&form, "CardLastRun")->text(), "09.03.2026 02:00");
    EXPECT_EQ(StatusText(), "Toplam 3 gorev, aktif 2 gorev");

    Select(0);
    EXPECT_EQ(form.SelectedPlanIndex(), 0);
    EXPECT_EQ(Text("lblSelectedPlan"), "Muhasebe SQL");
    EXPECT_EQ(Text("lblSelectedMeta"), QString::fromUtf8("SQL  •  ERP, LOGO  •  Gunluk 02:00  •  Calisiyor: Yukleme"));
    EXPECT_EQ(Memo(), "09.03 02:00  Yukleme  ERP_FULL_20260309_020000.bak\n09.03 02:00  Hazirlaniyor  ERP, LOGO");
    ASSERT_EQ(Details()->topLevelItemCount(), 20);
    EXPECT_EQ(Details()->topLevelItem(15)->text(0), "Son Calisma");
    EXPECT_EQ(Details()->topLevelItem(15)->text(1), "9.3.2026 02:00:41");

    Select(2);
    EXPECT_EQ(Text("lblSelectedMeta"), QString::fromUtf8("Klasor  •  belgeler  •  Manuel"));
    EXPECT_EQ(Memo(), "Bu plan icin henuz izleme verisi yok.");
    EXPECT_EQ(Details()->topLevelItem(4)->text(0), "Kaynak Klasor");

    // A reload with as many plans keeps the selection; with fewer, it is lost.
    form.FullRefresh();
    EXPECT_EQ(form.SelectedPlanIndex(), 2);
    EXPECT_TRUE(List()->topLevelItem(2)->isSelected());
    TBackupPlanArray fewer = SamplePlans();
    fewer.pop_back();
    SavePlans(fewer);
    form.FullRefresh();
    EXPECT_EQ(form.SelectedPlanIndex(), -1);
    EXPECT_TRUE(List()->selectedItems().isEmpty());
    TBackupPlan none;
    EXPECT_FALSE(form.TryGetSelectedPlan(none));
    EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
    EXPECT_EQ(Details()->topLevelItemCount(), 1);
    EXPECT_EQ(StatusText(), "Toplam 2 gorev, aktif 2 gorev");

    // Clicking away from every row clears the selection too.
    Select(1);
    List()->clearSelection();
    EXPECT_EQ(form.SelectedPlanIndex(), -1);
    WaitForCards();
}

TEST_F(MainWindow, StatusBarMiddlePanelNeverBelow220) {
    TMainForm& form = Open(1400, 700);
    QApplication::processEvents();
    EXPECT_EQ(form.StatusPanelWidth(0), 280);
    EXPECT_EQ(form.StatusPanelWidth(1), form.statusBar()->width() - 640);
    EXPECT_EQ(form.StatusPanelWidth(2), 340);
    form.resize(520, 500);
    QApplication::processEvents();
    EXPECT_EQ(form.width(), 520);
    EXPECT_EQ(form.StatusPanelWidth(1), 220);
    WaitForCards();
}

TEST_F(MainWindow, LayoutGrowsWithTheWindow) {
    TMainForm& form = Open(1366, 768);
    QApplication::processEvents();
    EXPECT_EQ(form.findChild<QWidget*>("PanelHero")->height(), 86);
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelHero")), QColor(0x22, 0x2F, 0x3E));
    EXPECT_EQ(form.findChild<QWidget*>("PanelSummary")->height(), 112);
    EXPECT_EQ(form.statusBar()->height(), 32);
    struct TCard {
        const char* Name;
        QRect Geometry;
        const char* Title;
    };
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
    EXPECT_EQ(quota->geometry(), QRect(18, 62, 184, 10));
    EXPECT_EQ(quota->maximum(), 1000);
    QWidget* service = form.findChild<QWidget*>("PanelServiceStatus");
    EXPECT_EQ(service->width(), 300);
    EXPECT_EQ(service->geometry().right(), form.findChild<QWidget*>("PanelHero")->width() - 18 - 1);
    EXPECT_EQ(service->geometry().top(), 14);
    EXPECT_EQ(service->height(), 86 - 28);
    EXPECT_EQ(List()->columnWidth(0), 150);
    EXPECT_EQ(List()->columnWidth(2), 110);
    EXPECT_EQ(Details()->columnWidth(0), 180);
    EXPECT_EQ(form.findChild<QWidget*>("PanelLeft")->width(), 340);

    // Wider: the cards stay, the left panel keeps its width, the details and the memo grow.
    const int memoBefore = form.findChild<QWidget*>("MemoActivity")->width();
    const int detailsBefore = Details()->width();
    form.resize(1766, 968);
    QApplication::processEvents();
    EXPECT_EQ(form.findChild<QWidget*>("CardLastRun")->geometry(), QRect(822, 12, 280, 88));
    EXPECT_EQ(form.findChild<QWidget*>("PanelLeft")->width(), 340);
    EXPECT_EQ(form.findChild<QWidget*>("MemoActivity")->width(), memoBefore + 400);
    EXPECT_EQ(Details()->width(), detailsBefore + 400);
    EXPECT_GT(List()->height(), 500);
    EXPECT_EQ(form.findChild<QWidget*>("MemoActivity")->geometry().topLeft(), QPoint(20, 40));
    WaitForCards();
}

TEST_F(MainWindow, ToolBarMenuAndShortcuts) {
    SavePlans(SamplePlans());
    TMainForm& form = Open();
    QToolBar* bar = form.findChild<QToolBar*>("ToolBar1");
    QStringList captions;
    for (QAction* a : bar->actions())
        if (!a->isSeparator()) captions << a->text();
    EXPECT_EQ(captions, (QStringList{"+ Yeni", "Duzenle", "Baslat", "Yenile", "Ayarlar", "Monitor", "Sil", "Indir",
                                     "Geri Yukle", "Servis"}));
    for (const char* name : {"btnDeletePlan", "btnDownloadBackups", "btnServiceStatus"})
        EXPECT_EQ(form.findChild<QWidget*>(name)->width(), 70) << name;
    EXPECT_EQ(form.findChild<QWidget*>("btnRestorePlan")->width(), 90);
    // Every action acts while no operation runs.
    for (QAction* a : bar->actions()) {
        if (!a->isSeparator()) {
            EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
        }
    }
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
    form.activateWindow();
    QTest::keyClick(&form, Qt::Key_F5);
    EXPECT_EQ(List()->topLevelItemCount(), 4);
    EXPECT_EQ(CardValue(&form, "CardTotal")->text(), "4");

    QStringList menus;
    for (QAction* a : form.menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"Dosya", "Ayarlar"}));
    QAction* exit = form.findChild<QAction*>("miExit");
    EXPECT_EQ(exit->text(), QString::fromUtf8("Çıkış"));
    WaitForCards();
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
        SCOPED_TRACE(action);
        bool opened = false;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<TSettingsForm*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            opened = true;
            EXPECT_EQ(dialog->parentWidget(), &form);
            // A plan added meanwhile (the plans tab writes the file at once).
            TBackupPlanArray plans = TBackupPlanStore(ConfigDir()).LoadPlans();
            plans.push_back(MakePlan(std::string("added-") + action, "Eklenen", "sql"));
            SavePlans(plans);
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
    UseSlowSystemctl(1);
    SetShow("LoadState=loaded\nActiveState=active\nSubState=running\n");
    SaveToken();
    Google.SetQuota(15 * kGB, 5 * kGB);
    Google.SetDelayMs("about", 1000);

    QElapsedTimer t;
    t.start();
    TMainForm& form = Open();
    form.FullRefresh();
    form.FullRefresh();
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
    EXPECT_EQ(form.findChild<QProgressBar*>("ProgressDriveQuota")->value(), 333);
    EXPECT_EQ(SystemctlShowCalls(), 1);
    EXPECT_EQ(Google.RequestCount("about"), 1);

    // Used above the limit fills the bar; a failing query reads "Okunamadi"; so does a failing systemctl.
    Google.SetDelayMs("about", 0);
    Google.SetQuota(kGB, 2 * kGB);
    UseSystemctl(std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh");
    form.FullRefresh();
    WaitForCards();
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "2,0 GB / 1,0 GB");
    EXPECT_EQ(form.findChild<QProgressBar*>("ProgressDriveQuota")->value(), 1000);

    Google.QueueStatuses("about", {403});  // a refusal: a passing 5xx would be tried again
    TEngineTestEnv::WriteFile(Env.Path("systemctl/fail_show"), "Failed to connect to bus");
    form.FullRefresh();
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "Okunuyor...");
    EXPECT_EQ(form.findChild<QProgressBar*>("ProgressDriveQuota")->value(), 0);
    WaitForCards();
    EXPECT_EQ(CardValue(&form, "CardDriveQuota")->text(), "Okunamadi");
    EXPECT_EQ(Text("lblServiceStatusValue"), "Okunamadi");
    EXPECT_EQ(Background(form.findChild<QWidget*>("PanelServiceStatus")), QColor(0x37, 0x46, 0x57));
}

// A window closed while its queries are out: the late answers find no window and do nothing.
TEST_F(MainWindow, ClosedBeforeTheAnswersArrive) {
    UseSlowSystemctl(1);
    SaveToken();
    Google.SetDelayMs("about", 800);
    Open();
    Form.reset();
    QElapsedTimer t;
    t.start();
    while (SystemctlShowCalls() < 1 && t.elapsed() < 5000) QTest::qWait(20);
    QTest::qWait(1500);
    EXPECT_EQ(SystemctlShowCalls(), 1);
}

TEST_F(MainWindow, ScreenshotWithPlans) {
    SetShow("LoadState=loaded\nActiveState=active\nSubState=running\n");
    SaveToken();
    Google.SetQuota(15 * kGB, 5 * kGB + kGB / 5);
    SavePlans(SamplePlans());
    TPlanActivitySnapshot s;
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
