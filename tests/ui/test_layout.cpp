// Every window on a screen of one size (--screen=1024x600, the default; ctest runs the suite once
// per size): it opens inside the screen, its buttons lie inside it, its lists' columns show their
// headings whole, and a screenshot of each window (each settings tab) is saved for people to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "core/uLogger.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "reporting/uServiceManager.h"
#include "support/uEngineTestEnv.h"
#include "ui/frmMain.h"
#include "ui/frmPlanMonitor.h"
#include "ui/frmRestore.h"
#include "ui/frmSQLTaskEdit.h"
#include "ui/frmSettings.h"
#include "ui/uUiShared.h"

namespace fs = std::filesystem;

namespace {

// Opens each of the program's main windows on Qt's offscreen platform at one screen size and
// checks its geometry. Each window's frame must lie inside the screen, its visible captioned
// buttons must lie inside the window and be wide enough for their text, and its list columns must
// be at least as wide as their headings. main reads --screen=WxH into gScreen, writes an offscreen
// config describing one screen of that size, and runs all tests inside one QApplication. The
// fixture seeds a temporary config with three plans, an activity record and a fake systemctl
// before each test. Every screenshot is saved with the size in its name.
QSize gScreen(1024, 600);
// Only main's argument loop changes gScreen, and it does so before the QApplication exists, so
// every test sees the same size.
QSize ScreenSize() { return gScreen; }

// Gives, for example, "1024x600", so runs at different sizes write different screenshot files.
QString SizeSuffix() { return QString("%1x%2").arg(ScreenSize().width()).arg(ScreenSize().height()); }

// Builds one plan per backup type, in the order sql, firebird, folder, with last-run statuses
// success, failed and warning. Tests pick plans by position (plans[0] is SQL, plans[2] is the
// folder plan), so the order matters. Only the folder plan uses the argument, as its source
// folder.
TBackupPlanArray SamplePlans(const std::string& sourceFolder) {
    TBackupPlan sql;
    sql.ID = "plan-sql";
    sql.Name = "Muhasebe SQL";
    sql.BackupType = "sql";
    sql.Enabled = true;
    sql.DatabaseName = "ERP;LOGO";
    sql.Description = "Muhasebe veritabanlari";
    sql.AutoRun = true;
    sql.ScheduleType = "daily";
    sql.ScheduleTime = "02:00";
    sql.ReportEmailAddresses = "bt@firma.com; yonetim@firma.com";
    sql.LastRun.At = EncodeDateTime(2026, 3, 9, 2, 0, 41);
    sql.LastRun.Status = kPlanStatusSuccess;
    sql.LastRun.BackupFile = "ERP_FULL_20260309_020000.bak";
    TBackupPlan fb;
    fb.ID = "plan-fb";
    fb.Name = "Stok Firebird";
    fb.BackupType = "firebird";
    fb.Enabled = true;
    fb.DatabaseName = "/srv/firebird/STOK.FDB";
    fb.AutoRun = true;
    fb.ScheduleType = "weekly";
    fb.ScheduleTime = "03:30";
    fb.WeeklyDays = "1,4";
    fb.LastRun.At = EncodeDateTime(2026, 3, 10, 3, 30, 2);
    fb.LastRun.Status = kPlanStatusFailed;
    TBackupPlan folder;
    folder.ID = "plan-folder";
    folder.Name = "Ofis Belgeleri";
    folder.BackupType = "folder";
    folder.Enabled = true;
    folder.SourceFolder = sourceFolder;
    folder.DriveSubFolder = "Ofis";
    // This is the latest of the three last runs, and MainWindow expects the main window's last-run
    // card to show exactly this time.
    folder.LastRun.At = EncodeDateTime(2026, 3, 11, 18, 15, 0);
    folder.LastRun.Status = kPlanStatusWarning;
    return {sql, fb, folder};
}

} // namespace

// Each test gets its own TEngineTestEnv. SetUp fills it and points environment variables into it,
// and TearDown undoes the process-wide settings in reverse.
class WindowLayout : public ::testing::Test {
protected:
    void SetUp() override {
        // Both directories must exist first: the next lines write systemctl/show.txt, and the
        // folder plan's source is ofis/belgeler.
        fs::create_directories(Env.Path("systemctl"));
        fs::create_directories(Env.Path("ofis/belgeler"));
        ::setenv("FAKE_SYSTEMCTL_DIR", Env.Path("systemctl").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", Env.Path("xdg").c_str(), 1);
        // The properties written here describe a unit that is loaded, active and running.
        TEngineTestEnv::WriteFile(Env.Path("systemctl/show.txt"),
                                  "LoadState=loaded\nActiveState=active\nSubState=running\n");
        // TearDown resets this with an empty settings value.
        SetServiceControlSettings({std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh", Env.Path("units")});
        // The windows load plans from the env's config directory, and PlanEditor reads them back
        // from the same store.
        TBackupPlanStore(Env.Config().GetConfigDir()).SavePlans(SamplePlans(Env.Path("ofis/belgeler")));
        // Only plan-sql gets an activity record, which is why Monitor opens that plan.
        TPlanActivitySnapshot s;
        s.PlanID = "plan-sql";
        s.CurrentStage = "Tamamlandi";
        s.LastStartedAt = EncodeDateTime(2026, 3, 9, 2, 0, 1);
        s.RecentEvents = {{EncodeDateTime(2026, 3, 9, 2, 0, 1), "Hazirlaniyor", "ERP, LOGO"},
                          {EncodeDateTime(2026, 3, 9, 2, 4, 12), "Yedek alindi", "ERP_FULL_20260309_020000.bak"},
                          {EncodeDateTime(2026, 3, 9, 2, 9, 41), "Tamamlandi", "Yedek Drive'a yuklendi."}};
        Env.Activities().StorePlanActivity(s);
        // Every call to the hook gets Ok. TearDown clears the hook with an empty function.
        SetMessageBoxHookForTesting([](const TMessageBoxCall&) { return QMessageBox::Ok; });
    }
    void TearDown() override {
        // Background jobs finish first, and their queued results are then delivered, while the
        // hook, logger and service settings are still in place.
        UiWorkerPool()->waitForDone();
        QApplication::processEvents();
        SetMessageBoxHookForTesting({});
        ShutdownLogger();
        SetServiceControlSettings({});
        ::unsetenv("FAKE_SYSTEMCTL_DIR");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // This is the primary screen, the only one main's offscreen config defines.
    static QRect Screen() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // The window lies inside the screen; every visible button and check box inside the window.
    void ExpectOnScreen(QWidget* window) {
        // Applies pending layout and resize events before any geometry is read.
        QApplication::processEvents();
        // frameGeometry, not geometry, so a frame counts as part of the window.
        const QRect frame = window->frameGeometry();
        EXPECT_TRUE(Screen().contains(frame)) << Describe(window) << " at " << Rect(frame) << " on " << Rect(Screen());
        for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
            // Hidden buttons and buttons without text are skipped; the caption-width check needs a
            // caption to measure.
            if (!b->isVisibleTo(window) || b->text().isEmpty()) continue;
            // The button's rectangle is translated into the window's coordinates, so it can be
            // compared with window->rect().
            const QRect inWindow(b->mapTo(window, QPoint(0, 0)), b->size());
            // A control inside a scroll area counts where the scroll area shows it or can scroll to it.
            if (InsideScrollArea(b)) continue;
            EXPECT_TRUE(window->rect().contains(inWindow))
                << Describe(window) << ": button '" << b->text().toStdString() << "' at " << Rect(inWindow)
                << " outside " << Rect(window->rect());
            // The caption's advance in the button's own font must fit the button's width; an 80 px
            // caption in a 75 px button fails.
            EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()))
                << Describe(window) << ": caption of '" << b->text().toStdString() << "' cut";
        }
    }
    // Every list's headings are whole: no column narrower than its heading.
    void ExpectHeadingsWhole(QWidget* window) {
        // Hidden lists and lists whose header is hidden are skipped, since they show no headings.
        for (QTreeWidget* list : window->findChildren<QTreeWidget*>()) {
            if (!list->isVisibleTo(window) || list->header()->isHidden()) continue;
            // sectionSizeHint is the width the header asks for to show that section's heading.
            for (int c = 0; c < list->columnCount(); ++c)
                EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c))
                    << Describe(window) << ": " << list->objectName().toStdString() << " column '"
                    << list->headerItem()->text(c).toStdString() << "' cut";
        }
    }
    // The texts in a list's column are whole too (for lists that size columns to their content).
    static void ExpectColumnsWhole(QTreeWidget* list) {
        // Sums the column widths and checks the total against the viewport. For example, columns
        // of 200, 150 and 300 need a viewport at least 650 px wide.
        int total = 0;
        for (int c = 0; c < list->columnCount(); ++c) {
            // The cast calls the public QAbstractItemView declaration; since the function is
            // virtual, the tree view's own implementation still runs.
            EXPECT_GE(list->columnWidth(c), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(c))
                << list->objectName().toStdString() << " column " << c << " cut";
            total += list->columnWidth(c);
        }
        EXPECT_LE(total, list->viewport()->width()) << list->objectName().toStdString() << " runs past its panel";
    }
    // Walks up every ancestor to the top level; any QScrollArea on the way counts.
    static bool InsideScrollArea(QWidget* w) {
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            if (qobject_cast<QScrollArea*>(p)) return true;
        return false;
    }
    static std::string Describe(QWidget* w) { return w->objectName().toStdString(); }
    // Formats a rectangle as "x,y wxh", for example "0,0 1024x600".
    static std::string Rect(const QRect& r) {
        return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    }
    // ASSERT_TRUE in this helper returns only from Save. The calling test keeps running after a
    // failed save, apart from recording the failure.
    static void Save(QWidget* w, const QString& stem) {
        // Lets pending paints and layouts finish, so the grab shows the current state.
        QApplication::processEvents();
        QDir().mkpath(QM_SCREENSHOT_DIR);
        // The file is named stem_size.png, for example layout_main_1024x600.png.
        ASSERT_TRUE(w->grab().save(QString(QM_SCREENSHOT_DIR) + "/" + stem + "_" + SizeSuffix() + ".png"));
    }

    TEngineTestEnv Env;
};

// Waits until the Drive and service queries are done before the form goes out of scope.
TEST_F(WindowLayout, MainWindow) {
    TMainForm form(Env.Context, TFormatSettings::Invariant());
    form.showMaximized();
    QApplication::processEvents();
    // Selects the first plan, so the checks and the screenshot cover a window with a plan
    // selected.
    form.findChild<QTreeWidget*>("ListViewFiles")->setCurrentItem(
        form.findChild<QTreeWidget*>("ListViewFiles")->topLevelItem(0));
    ExpectOnScreen(&form);
    ExpectHeadingsWhole(&form);
    ExpectColumnsWhole(form.findChild<QTreeWidget*>("ListViewFiles"));
    // The toolbar's buttons all show (none folded into the overflow menu).
    for (QAction* a : form.findChild<QToolBar*>("ToolBar1")->actions()) {
        if (a->isSeparator()) continue;
        // When the toolbar is too narrow, actions moved into its extension menu have hidden
        // widgets, so a hidden widget here means the toolbar overflowed.
        EXPECT_TRUE(form.findChild<QToolBar*>("ToolBar1")->widgetForAction(a)->isVisible()) << a->text().toStdString();
    }
    // Dates read the same whatever the regional settings (American ones here).
    EXPECT_EQ(form.findChild<QWidget*>("CardLastRun")->findChild<QLabel*>("lblValue")->text(), "11.03.2026 18:15");
    Save(&form, "layout_main");
    while (form.DriveQueryInFlight() || form.ServiceQueryInFlight()) QTest::qWait(10);
}

TEST_F(WindowLayout, PlanEditor) {
    // Plans are read back from the store, so indexes 0 and 2 keep SamplePlans' order.
    const TBackupPlanArray plans = TBackupPlanStore(Env.Config().GetConfigDir()).LoadPlans();
    for (const char* which : {"sql", "folder"}) {
        SCOPED_TRACE(which);
        TSQLTaskEditForm form(Env.Context);
        form.LoadPlan(std::string(which) == "sql" ? plans[0] : plans[2]);
        // As the main window opens it.
        form.setWindowState(form.windowState() | Qt::WindowMaximized);
        // The maximized state was set before show, so the window opens maximized.
        form.show();
        QApplication::processEvents();
        ExpectOnScreen(&form);
        // OK and Cancel must not sit inside any scroll area, so they stay in view whatever the
        // form's height.
        for (const char* name : {"btnOK", "btnCancel"})
            EXPECT_FALSE(InsideScrollArea(form.findChild<QWidget*>(name))) << name << " scrolls away";
        Save(&form, QString("layout_editor_") + which);
        // Not maximized: its own size, held to the screen.
        form.setWindowState(Qt::WindowNoState);
        form.showNormal();
        QApplication::processEvents();
        ExpectOnScreen(&form);
        Save(&form, QString("layout_editor_") + which + "_normal");
    }
}

// Waits for the service-status query before the form is destroyed.
TEST_F(WindowLayout, SettingsEveryTab) {
    TSettingsForm form(Env.Context, nullptr, TFormatSettings::Invariant());
    form.show();
    auto* tabs = form.findChild<QTabWidget*>("PageControl1");
    // Expects at least six tabs.
    ASSERT_GE(tabs->count(), 6);
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        // Each tab is made current before checking, so its page is laid out and shown.
        tabs->setCurrentIndex(i);
        ExpectOnScreen(&form);
        ExpectHeadingsWhole(&form);
        // A page larger than the dialog scrolls; its controls all lie within the page.
        auto* scroll = qobject_cast<QScrollArea*>(tabs->currentWidget());
        // Every tab's page is expected to be a QScrollArea. This ASSERT ends the whole test on the
        // first tab that isn't.
        ASSERT_NE(scroll, nullptr);
        QWidget* page = scroll->widget();
        // Only the page's direct children are checked, each against the page's own rectangle.
        for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!w->isVisibleTo(page)) continue;
            EXPECT_TRUE(page->rect().contains(w->geometry())) << w->objectName().toStdString();
        }
        QString name = tabs->tabText(i).toLower();
        // Runs of characters outside a–z and 0–9 become one underscore; for example "Genel
        // Ayarlar" becomes "genel_ayarlar". Non-ASCII letters are replaced too.
        name.replace(QRegularExpression("[^a-z0-9]+"), "_");
        // The tab index in the name keeps files apart even if two tab texts reduce to the same
        // name.
        Save(&form, "layout_settings_" + QString::number(i) + "_" + name);
    }
    while (form.ServiceStatusInFlight()) QTest::qWait(10);
}

TEST_F(WindowLayout, Monitor) {
    // OpenMonitor hands back a pointer. The test relies on Escape deleting the form, which the
    // QPointer checks at the end.
    TPlanMonitorForm* form = TPlanMonitorForm::OpenMonitor(Env.Context, "plan-sql", TFormatSettings::Invariant());
    // The spy is attached before the event loop runs again, so a Refreshed signal emitted from the
    // loop is caught.
    QSignalSpy refreshed(form, &TPlanMonitorForm::Refreshed);
    // Waits up to 20 seconds for the first refresh and stops the test if none comes.
    ASSERT_TRUE(refreshed.wait(20000));
    QApplication::processEvents();
    // The size is checked against the screen separately from the frame position checked in
    // ExpectOnScreen.
    EXPECT_LE(form->width(), Screen().width());
    EXPECT_LE(form->height(), Screen().height());
    ExpectOnScreen(form);
    ExpectHeadingsWhole(form);
    // The cards lie inside the window, their values and dates whole.
    for (const char* card : {"CardState", "CardLastRun", "CardUpload", "CardService"}) {
        QWidget* c = form->findChild<QWidget*>(card);
        ASSERT_NE(c, nullptr) << card;
        // The card's rectangle is mapped into the form's coordinates, the same way as for buttons.
        EXPECT_TRUE(form->rect().contains(QRect(c->mapTo(form, QPoint(0, 0)), c->size()))) << card;
        // The value whole; a long file name in the hint below it may be shortened (whole in its tooltip).
        QLabel* value = c->findChild<QLabel*>("lblValue");
        // An empty tooltip is taken to mean the value was not shortened.
        EXPECT_TRUE(value->toolTip().isEmpty()) << card << ": '" << value->text().toStdString() << "' was shortened";
    }
    // plan-sql's last-run time, shown minutes only, with no seconds.
    EXPECT_EQ(form->findChild<QWidget*>("CardLastRun")->findChild<QLabel*>("lblValue")->text(), "09.03.2026 02:00");
    Save(form, "layout_monitor");
    // Escape closes it: it holds no input.
    QApplication::setActiveWindow(form);
    // The QPointer becomes null when the form is destroyed, which is how its deletion is observed.
    QPointer<TPlanMonitorForm> guard(form);
    QTest::keyClick(form, Qt::Key_Escape);
    QApplication::processEvents();
    // processEvents does not run deferred deletes posted by deleteLater, so they are sent
    // explicitly here.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

// The restore dialog of the folder plan, once its Drive listing has answered (here: no Google
// account, so it says so): inside the screen, its buttons and the preview list's headings whole.
TEST_F(WindowLayout, RestoreDialog) {
    // Plans come straight from SamplePlans, not the store. Index 2 is the folder plan, shown with
    // Turkish format settings.
    const TBackupPlanArray plans = SamplePlans(Env.Path("ofis/belgeler"));
    TRestoreForm form(Env.Context, plans, 2, TFormatSettings::Turkish());
    form.show();
    // Polls every 10 ms for up to 20 seconds. The next line stops the test if listing is still
    // under way.
    const QDeadlineTimer deadline(20000);
    while (form.Listing() && !deadline.hasExpired()) QTest::qWait(10);
    ASSERT_FALSE(form.Listing());
    QApplication::processEvents();
    EXPECT_LE(form.width(), Screen().width());
    EXPECT_LE(form.height(), Screen().height());
    ExpectOnScreen(&form);
    ExpectHeadingsWhole(&form);
    // The point-in-time field names the date form every window shows.
    EXPECT_TRUE(form.findChild<QWidget*>("cbPoint")->toolTip().contains("gg.aa.yyyy ss:dd"));
    Save(&form, "layout_restore");
}

int main(int argc, char** argv) {
    // Qt's offscreen platform with one screen of the size under test.
    for (int i = 1; i < argc; ++i) {
        // Scans every argument. If --screen appears more than once, the last well-formed one wins.
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith("--screen=")) continue;
        // mid(9) drops the nine characters of "--screen=", so "--screen=1366x768" gives ["1366",
        // "768"]. Any other number of parts leaves the default size.
        const QStringList parts = arg.mid(9).split('x');
        if (parts.size() == 2) gScreen = QSize(parts[0].toInt(), parts[1].toInt());
    }
    const QSize size = ScreenSize();
    // The process id in the name keeps concurrent runs from sharing a config file.
    const std::string config = (fs::temp_directory_path() / ("qm-screen-" + std::to_string(::getpid()) + ".json")).string();
    {
        QFile f(QString::fromStdString(config));
        // Exits with 2, before any test runs, if the config cannot be written.
        if (!f.open(QIODevice::WriteOnly)) return 2;
        // Describes one screen at the origin with the size under test, 96 dpi and a device pixel
        // ratio of 1, without window frame margins.
        f.write(QString(R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": false,
            "screens": [{"name": "Ekran", "x": 0, "y": 0, "width": %1, "height": %2,
                         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                    .arg(size.width())
                    .arg(size.height())
                    .toUtf8());
    }
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    int rc = 0;
    {
        // Built after QT_QPA_PLATFORM is set, because the platform plugin is chosen when the
        // application is constructed. Its scope ends before the config file is removed.
        QApplication app(argc, argv);
        // QApplication sets the C locale from the environment on Unix; LC_NUMERIC is put back to
        // "C" so number parsing and printing use a decimal point.
        std::setlocale(LC_NUMERIC, "C");
        // The Fusion style makes widget sizes independent of the desktop's style.
        QApplication::setStyle("Fusion");
        ::testing::InitGoogleTest(&argc, argv);
        // Google Test reads its flags from what QApplication left in argc/argv.
        rc = RUN_ALL_TESTS();
    }
    // Removed after the QApplication is destroyed and the tests have run; the return code is the
    // test result.
    fs::remove(config);
    return rc;
}
