// The main window's actions, the monitor and the Drive windows on Qt's offscreen platform,
// against the in-process fake Google through the real Drive client: runs and downloads on
// worker threads with their transfer bar, the windows' listings and downloads, and a run of the
// command line followed by the monitor.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMenu>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uRestoreDrillRunner.h"
#include "reporting/uServiceManager.h"
#include "support/uDriveEngineTestEnv.h"
#include "support/uTestProcess.h"
#include "ui/frmMain.h"
#include "ui/frmPlanDriveFiles.h"
#include "ui/frmPlanMonitor.h"
#include "ui/frmRestore.h"
#include "ui/frmSQLTaskEdit.h"
#include "ui/uMonitorModel.h"
#include "ui/uUiShared.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMB = 1024 * 1024;

// Waits for a condition while the event loop runs.
bool WaitUntil(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(10);
    return done();
}

TBackupPlan FolderPlan(const std::string& id, const std::string& name, const std::string& source) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.Enabled = true;
    p.BackupType = "folder";
    p.SourceFolder = source;
    p.DriveSubFolder = name;
    p.UploadRetryCount = 0;
    return p;
}

TBackupPlan SqlPlan(const std::string& id, const std::string& name, const std::string& db) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.Enabled = true;
    p.BackupType = "sql";
    p.DatabaseName = db;
    p.DriveSubFolder = name;
    return p;
}

void SaveWidget(QWidget* w, const QString& name) {
    QApplication::processEvents();
    QDir().mkpath(QM_SCREENSHOT_DIR);
    ASSERT_TRUE(w->grab().save(QString(QM_SCREENSHOT_DIR) + "/" + name));
}

} // namespace

class PlanWindows : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(D.Env.Path("systemctl"));
        TEngineTestEnv::WriteFile(D.Env.Path("systemctl/show.txt"),
                                  "LoadState=loaded\nActiveState=active\nSubState=running\n");
        ::setenv("FAKE_SYSTEMCTL_DIR", D.Env.Path("systemctl").c_str(), 1);
        SetServiceControlSettings({std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh", D.Env.Path("units")});
        Account = D.Google.SeedFolder("Hesap");
        SetMessageBoxHookForTesting([this](const TMessageBoxCall& call) {
            Boxes.push_back(StdStr(call.Text));
            Icons.push_back(call.Icon);
            Events.push_back("box:" + StdStr(call.Text));
            return Answer;
        });
        SetFileDialogHookForTesting([this](const TFileDialogCall& call) {
            Dialogs.push_back(call);
            return PickedPath;
        });
    }
    void TearDown() override {
        Form.reset();
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        UiWorkerPool()->waitForDone();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetMessageBoxHookForTesting({});
        SetFileDialogHookForTesting({});
        ShutdownLogger();
        SetServiceControlSettings({});
        ::unsetenv("FAKE_SYSTEMCTL_DIR");
    }

    std::string ConfigDir() const { return D.Env.Config().GetConfigDir(); }
    void SavePlans(const TBackupPlanArray& plans) { TBackupPlanStore(ConfigDir()).SavePlans(plans); }
    TBackupPlanArray StoredPlans() const { return TBackupPlanStore(ConfigDir()).LoadPlans(); }

    TMainForm& OpenMain() {
        Form = std::make_unique<TMainForm>(D.Env.Context, TFormatSettings::Turkish());
        Form->resize(1366, 768);
        Form->show();
        QObject::connect(Form.get(), &TMainForm::TransferProgressShown, [this](const QString& text, int position) {
            Events.push_back("progress:" + StdStr(text) + ":" + std::to_string(position));
        });
        return *Form;
    }
    void Select(int row) {
        auto* list = Form->findChild<QTreeWidget*>("ListViewFiles");
        list->setCurrentItem(list->topLevelItem(row));
    }
    QAction* Action(const char* name) { return Form->findChild<QAction*>(name); }
    QString TransferText() { return Form->findChild<QLabel*>("lblTransferProgress")->text(); }
    int TransferBar() { return Form->findChild<QProgressBar*>("ProgressTransfer")->value(); }
    // A source folder with one file of `size` bytes.
    std::string SourceWith(const std::string& name, std::int64_t size) {
        const std::string dir = D.Env.Path("kaynak");
        TEngineTestEnv::WriteFile(dir + "/" + name, std::string(static_cast<size_t>(size), 'q'));
        return dir;
    }

    TDriveEngineTestEnv D;
    std::string Account;
    std::unique_ptr<TMainForm> Form;
    std::vector<std::string> Boxes;
    std::vector<QMessageBox::Icon> Icons; // of the boxes, in order
    std::vector<std::string> Events; // progress reports and message boxes, in the order shown
    std::vector<TFileDialogCall> Dialogs;
    QString PickedPath;
    QMessageBox::StandardButton Answer = QMessageBox::Ok;
};

// "Baslat": the run goes on a worker while the window answers; the bar follows the upload's
// chunks and stands at 1000 before the completion message; the window is idle again after.
TEST_F(PlanWindows, RunNowOnAWorkerWithTheTransferBar) {
    SavePlans({FolderPlan("ofis", "Ofis", SourceWith("buyuk.bin", 10 * kMB))});
    D.Google.SetDelayMs("upload.chunk", 300);
    TMainForm& form = OpenMain();

    form.ToolButton3Click();
    EXPECT_EQ(Boxes, (std::vector<std::string>{"Calistirmak icin bir gorev secin."}));
    EXPECT_FALSE(form.OperationRunning());
    Boxes.clear();
    Events.clear();

    Select(0);
    QSignalSpy finished(&form, &TMainForm::OperationFinished);
    form.ToolButton3Click();
    EXPECT_TRUE(form.OperationRunning());
    EXPECT_TRUE(form.findChild<QWidget*>("PanelTransfer")->isVisible());
    EXPECT_EQ(TransferText(), "Manuel yedekleme baslatildi: Ofis");
    EXPECT_EQ(form.findChild<QLabel*>("StatusPanel1")->text(), "Manuel yedekleme baslatildi: Ofis");
    // Only what would conflict is off: another run, a download, editing or deleting this plan.
    for (const char* name : {"actToolButton2", "actToolButton3", "actDeletePlan", "actDownloadBackups",
                             "actRestorePlan"})
        EXPECT_FALSE(Action(name)->isEnabled()) << name;
    for (const char* name : {"actToolButton1", "actToolButton4", "actToolButton6", "actToolButton7", "actServiceStatus"})
        EXPECT_TRUE(Action(name)->isEnabled()) << name;
    EXPECT_EQ(form.findChild<QWidget*>("CardRunning")->findChild<QLabel*>("lblValue")->text(), "1");

    // A second start while the first runs is refused, and so is a download.
    form.ToolButton3Click();
    form.DownloadBackupsClick();
    EXPECT_EQ(Boxes, (std::vector<std::string>{"Devam eden bir islem var.", "Devam eden bir islem var."}));
    ASSERT_TRUE(WaitUntil([&] { return TransferText() == "Yukleme: 80,0%"; })) << JoinStrings(Events, "\n");
    EXPECT_EQ(TransferBar(), 800);
    // The status bar's outer panels: files and bytes of the run, pace and time left.
    EXPECT_EQ(form.findChild<QLabel*>("StatusPanel0")->text(), QString::fromUtf8("0/1 dosya  •  8,0 MB / 10,0 MB"));
    EXPECT_TRUE(form.findChild<QLabel*>("StatusPanel2")->text().contains("kalan"));
    SaveWidget(&form, "main_run_in_progress.png");

    ASSERT_TRUE(finished.wait(60000)) << JoinStrings(Events, "\n");
    ASSERT_FALSE(Events.empty());
    const std::string last = Events.back();
    ASSERT_TRUE(StartsWith(last, "box:")) << last;
    const TBackupPlan stored = StoredPlans().front();
    EXPECT_EQ(last, "box:" + stored.LastRun.Message);
    EXPECT_EQ(stored.LastRun.Status, "Başarılı") << stored.LastRun.Message;
    // 8 MiB of 10 MiB, then the whole: the last report before the message is the full bar.
    EXPECT_NE(std::find(Events.begin(), Events.end(), "progress:Yukleme: 80,0%:800"), Events.end())
        << JoinStrings(Events, "\n");
    ASSERT_GE(Events.size(), 2u);
    EXPECT_EQ(Events[Events.size() - 2], "progress:Yukleme: 100,0%:1000") << JoinStrings(Events, "\n");

    EXPECT_FALSE(form.OperationRunning());
    EXPECT_FALSE(form.findChild<QWidget*>("PanelTransfer")->isVisible());
    EXPECT_EQ(TransferText(), "Aktarim: bekliyor");
    EXPECT_EQ(TransferBar(), 0);
    EXPECT_EQ(form.findChild<QLabel*>("StatusPanel0")->text(), "");
    EXPECT_EQ(form.findChild<QLabel*>("StatusPanel2")->text(), "");
    EXPECT_EQ(Icons.back(), QMessageBox::Information);
    EXPECT_TRUE(Action("actToolButton3")->isEnabled());
    EXPECT_NE(D.Google.FindPath("Hesap/Ofis/buyuk.bin"), "");
}

// "Indir" on a folder plan opens the restore dialog, which brings the tree back with its folders.
TEST_F(PlanWindows, DownloadActionOpensTheRestoreOfFolderPlansAndFetchesSqlBackups) {
    SavePlans({FolderPlan("ofis", "Ofis", SourceWith("a.txt", 1)), SqlPlan("erp", "Muhasebe", "ERP")});
    const std::string folder = D.Google.SeedFolder("Muhasebe", Account);
    D.Google.SeedFile("ERP_FULL_20240101.bak", folder, std::string(3000, 'a'), "2024-01-01T10:00:00.000Z");
    D.Google.SeedFile("ERP_FULL_20240102.bak", folder, std::string(1000, 'b'), "2024-01-02T10:00:00.000Z");
    TMainForm& form = OpenMain();

    form.DownloadBackupsClick();
    Select(0);
    form.DownloadBackupsClick();
    EXPECT_EQ(Boxes, (std::vector<std::string>{"Indirmek icin bir gorev secin."}));
    EXPECT_TRUE(Dialogs.empty());
    EXPECT_FALSE(form.OperationRunning());
    TRestoreForm* restore = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* r = qobject_cast<TRestoreForm*>(w); r && r->isVisible()) restore = r;
    ASSERT_NE(restore, nullptr);
    EXPECT_EQ(restore->findChild<QComboBox*>("cbPlan")->currentText(), "Ofis");
    restore->close();

    // A cancelled folder picker starts nothing.
    Select(1);
    form.DownloadBackupsClick();
    ASSERT_EQ(Dialogs.size(), 1u);
    EXPECT_EQ(Dialogs[0].Title, "Yedeklerin indirilecegi klasoru secin");
    EXPECT_FALSE(form.OperationRunning());

    Boxes.clear();
    Events.clear();
    const std::string dest = D.Env.Path("indirilen");
    PickedPath = QStr(dest);
    QSignalSpy finished(&form, &TMainForm::OperationFinished);
    form.DownloadBackupsClick();
    EXPECT_EQ(TransferText(), "Yedek indirme baslatildi: Muhasebe");
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_TRUE(finished.front()[0].toBool()) << JoinStrings(Boxes, "\n");
    EXPECT_EQ(Boxes, (std::vector<std::string>{"2 yedek indirildi, 0 hata. Klasor: " + dest}));
    EXPECT_EQ(Events[Events.size() - 2], "progress:Indirme: 100,0%:1000") << JoinStrings(Events, "\n");
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/ERP_FULL_20240101.bak"), std::string(3000, 'a'));
    EXPECT_FALSE(form.OperationRunning());
}

// New, edit and delete write the file as it is now: a run result written meanwhile by another
// process survives an edit made on an older copy.
TEST_F(PlanWindows, NewEditAndDeleteThroughTheEditor) {
    SavePlans({SqlPlan("erp", "Muhasebe", "ERP")});
    TMainForm& form = OpenMain();
    const auto storeBefore = TEngineTestEnv::ReadFile(ConfigDir() + "/backupplans.json");

    // "+ Yeni", then "Iptal": nothing written.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->reject();
    });
    form.ToolButton1Click();
    EXPECT_EQ(TEngineTestEnv::ReadFile(ConfigDir() + "/backupplans.json"), storeBefore);

    // "+ Yeni" with a name and a folder: appended, selected, the defaults kept.
    const std::string source = SourceWith("a.txt", 3);
    QTimer::singleShot(0, [source] {
        auto* dialog = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>("edtName")->setText("Belgeler");
        dialog->findChild<QComboBox*>("cmbBackupType")->setCurrentIndex(1);
        dialog->findChild<QLineEdit*>("edtTempDir")->setText(QStr(source));
        dialog->findChild<QPushButton*>("btnOK")->click();
    });
    form.ToolButton1Click();
    TBackupPlanArray plans = StoredPlans();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1].Name, "Belgeler");
    EXPECT_EQ(plans[1].SourceFolder, source);
    EXPECT_FALSE(plans[1].ID.empty());
    EXPECT_EQ(plans[1].IntervalMinutes, 60);
    EXPECT_EQ(plans[1].UploadRetryCount, 2);
    EXPECT_EQ(form.SelectedPlanIndex(), 1);

    // Another process finishes a run of the first plan while it is being edited here.
    Select(0);
    TBackupPlanArray external = StoredPlans();
    external[0].LastRun.Status = "Basarili";
    external[0].LastRun.BackupFile = "/yedek/ERP_FULL.bak";
    SavePlans(external);
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>("edtName")->setText("Muhasebe Yeni");
        dialog->findChild<QPushButton*>("btnOK")->click();
    });
    form.ToolButton2Click();
    plans = StoredPlans();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].Name, "Muhasebe Yeni");
    EXPECT_EQ(plans[0].LastRun.Status, "Basarili");
    EXPECT_EQ(plans[0].LastRun.BackupFile, "/yedek/ERP_FULL.bak");

    // "Sil": "No" keeps it, "Yes" removes it and clears the selection.
    Boxes.clear();
    Answer = QMessageBox::No;
    form.DeletePlanClick();
    EXPECT_EQ(Boxes, (std::vector<std::string>{"'Muhasebe Yeni' (SQL) silinsin mi?"}));
    EXPECT_EQ(StoredPlans().size(), 2u);
    Answer = QMessageBox::Yes;
    form.DeletePlanClick();
    plans = StoredPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Name, "Belgeler");
    EXPECT_EQ(form.SelectedPlanIndex(), -1);

    Boxes.clear();
    form.ToolButton2Click();
    form.DeletePlanClick();
    EXPECT_EQ(Boxes, (std::vector<std::string>{"Duzenlemek icin bir gorev secin.", "Silmek icin bir gorev secin."}));
}

// A run and a restore drill that end while the editor is open keep their results: the edit
// changes the plan's definition only.
TEST_F(PlanWindows, ARunAndADrillEndingWhileTheEditorIsOpenKeepTheirResults) {
    SavePlans({FolderPlan("ofis", "Ofis", SourceWith("a.txt", 5))});
    TMainForm& form = OpenMain();
    Select(0);
    bool ran = false, drilled = false;
    TRestoreDrillResult drill;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>("edtName")->setText("Ofis Yeni");
        std::string message;
        ran = RunBackupPlanByID(D.Env.Context, "ofis", message);
        drilled = RunRestoreDrillByID(D.Env.Context, "ofis", drill);
        dialog->findChild<QPushButton*>("btnOK")->click();
    });
    form.ToolButton2Click();
    ASSERT_TRUE(ran);
    ASSERT_TRUE(drilled) << drill.Message;
    const TBackupPlan stored = StoredPlans().at(0);
    EXPECT_EQ(stored.Name, "Ofis Yeni");
    EXPECT_EQ(stored.LastRun.Status, kPlanStatusSuccess) << stored.LastRun.Message;
    EXPECT_GT(stored.LastRun.At, 0);
    EXPECT_EQ(stored.LastVerify.Status, kVerifyStatusOk);
    EXPECT_EQ(stored.LastVerify.Message, drill.Message);
    EXPECT_NEAR(stored.LastVerify.At, drill.FinishedAt, 1.0 / 86400); // stored to the second
}

// Closing the window while a run goes on: "No" keeps it open, "Yes" closes it once the run has
// ended; destroying it outright leaves the run to finish without touching the freed window.
TEST_F(PlanWindows, ClosingWhileARunGoesOn) {
    SavePlans({FolderPlan("ofis", "Ofis", SourceWith("buyuk.bin", 10 * kMB))});
    D.Google.SetDelayMs("upload.chunk", 700);
    TMainForm& form = OpenMain();
    Select(0);
    form.ToolButton3Click();
    ASSERT_TRUE(form.OperationRunning());

    Answer = QMessageBox::No;
    EXPECT_FALSE(form.close());
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_TRUE(StartsWith(Boxes[0], "Devam eden bir islem var.")) << Boxes[0];
    EXPECT_TRUE(form.isVisible());

    Answer = QMessageBox::Yes;
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
    ASSERT_TRUE(WaitUntil([&] { return !form.isVisible(); }, 60000));
    EXPECT_EQ(Boxes.size(), 2u) << "no completion message after the user closed the window";
    EXPECT_EQ(StoredPlans().front().LastRun.Status, "Başarılı");

    // Gone while the worker still uploads: its progress and completion find no window.
    TBackupPlanArray plans = StoredPlans();
    plans[0].LastRun.Status.clear();
    SavePlans(plans);
    TEngineTestEnv::WriteFile(D.Env.Path("kaynak/buyuk.bin"), std::string(static_cast<size_t>(10 * kMB), 'r'));
    TMainForm& second = OpenMain();
    Select(0);
    second.ToolButton3Click();
    ASSERT_TRUE(WaitUntil([&] { return D.Google.RequestCount("upload.chunk") >= 2; }));
    Form.reset();
    UiWorkerPool()->waitForDone();
    QApplication::processEvents();
    EXPECT_EQ(StoredPlans().front().LastRun.Status, "Başarılı");
}

// The Drive files window: two files of the same name land side by side, a folder plan's tree
// keeps its folders, a name that climbs out of the folder is refused; the revisions window
// keeps Drive's order for equal times and saves one revision.
TEST_F(PlanWindows, DriveFilesAndRevisionsWindows) {
    const TBackupPlan sql = SqlPlan("db", "Depo", "db");
    const std::string sqlFolder = D.Google.SeedFolder("Depo", Account);
    const std::string first = D.Google.SeedFile("db.bak", sqlFolder, "birinci", "2024-01-02T10:00:00.000Z");
    D.Google.SeedFile("db.bak", sqlFolder, "ikinci!", "2024-01-01T10:00:00.000Z");
    D.Google.SeedRevision(first, "ucuncu surum", "2024-01-02T10:00:00.000Z");
    TMSSQLBackupConfig sqlConfig = D.Env.Config().GetMSSQLBackupConfig();
    sqlConfig.BackupOutputDir = D.Env.Path("yedekler");
    D.Env.Config().SetMSSQLBackupConfig(sqlConfig);

    auto* files = TPlanDriveFilesForm::OpenForPlan(D.Env.Context, sql, TFormatSettings::Turkish());
    QPointer<TPlanDriveFilesForm> guard(files);
    EXPECT_EQ(files->windowTitle(), "Bulut Yedek Dosyalari - Depo");
    ASSERT_TRUE(WaitUntil([&] { return !files->Busy(); }));
    ASSERT_EQ(files->List()->topLevelItemCount(), 2);
    EXPECT_EQ(files->StatusText(), "2 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
    EXPECT_EQ(files->List()->topLevelItem(0)->text(0), "db.bak");
    EXPECT_EQ(files->List()->topLevelItem(0)->text(3), "BAK");
    EXPECT_FALSE(files->findChild<QPushButton*>("FDownloadButton")->isEnabled());
    EXPECT_TRUE(files->findChild<QPushButton*>("FDownloadAllButton")->isEnabled());

    const std::string dest = D.Env.Path("indir");
    fs::create_directories(dest);
    PickedPath = QStr(dest);
    QSignalSpy done(files, &TDriveWindowBase::WorkFinished);
    files->DownloadAllClick();
    EXPECT_EQ(StdStr(Dialogs.back().StartDir), sqlConfig.BackupOutputDir); // the plan's folder
    EXPECT_FALSE(files->findChild<QPushButton*>("FRefreshButton")->isEnabled());
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(files->StatusText(), "2 dosya indirildi.");
    EXPECT_EQ(Boxes.back(), "2 dosya basariyla indirildi.");
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/db.bak"), "ucuncu surum");
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/db_1.bak"), "ikinci!");
    EXPECT_TRUE(files->findChild<QPushButton*>("FRefreshButton")->isEnabled());

    // One file more, by selection: db_2.bak beside the others.
    files->List()->setCurrentItem(files->List()->topLevelItem(1));
    EXPECT_TRUE(files->findChild<QPushButton*>("FDownloadButton")->isEnabled());
    files->DownloadSelectedClick();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(files->StatusText(), "Indirildi: db_2.bak");
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/db_2.bak"), "ikinci!");
    SaveWidget(files, "drive_files.png");

    // Revisions of the first file: equal times keep Drive's order, newest first.
    files->List()->setCurrentItem(files->List()->topLevelItem(0));
    files->RevisionsClick();
    TDriveFileRevisionsForm* revisions = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* r = qobject_cast<TDriveFileRevisionsForm*>(w)) revisions = r;
    ASSERT_NE(revisions, nullptr);
    EXPECT_EQ(revisions->windowTitle(), "Bulut Surumleri - db.bak");
    ASSERT_TRUE(WaitUntil([&] { return !revisions->Busy(); }));
    const auto stored = D.Google.Revisions(first);
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_EQ(revisions->List()->topLevelItemCount(), 2);
    EXPECT_EQ(revisions->List()->topLevelItem(0)->text(0), "2");
    EXPECT_EQ(revisions->List()->topLevelItem(0)->text(3), QStr(stored[0].ID));
    EXPECT_EQ(revisions->List()->topLevelItem(1)->text(3), QStr(stored[1].ID));
    EXPECT_EQ(revisions->StatusText(), "2 surum bulundu. En yenisi en uste yerlestirildi.");

    revisions->List()->setCurrentItem(revisions->List()->topLevelItem(1));
    PickedPath = QStr(dest + "/secilen.bak");
    QSignalSpy revDone(revisions, &TDriveWindowBase::WorkFinished);
    revisions->DownloadRevisionClick();
    EXPECT_TRUE(Dialogs.back().Save);
    EXPECT_EQ(StdStr(Dialogs.back().StartDir), sqlConfig.BackupOutputDir);
    EXPECT_EQ(Dialogs.back().ProposedName, "db_rev_20240102_" + QStr(FormatDateTime("hhnnss", revisions->Revisions()[1].ModifiedTime, TFormatSettings::Invariant())) + ".bak");
    EXPECT_EQ(Dialogs.back().DefaultSuffix, "bak");
    ASSERT_TRUE(revDone.wait(30000));
    EXPECT_EQ(revisions->StatusText(), "Surum indirildi: secilen.bak");
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/secilen.bak"), stored[1].Content);
    SaveWidget(revisions, "drive_revisions.png");

    // Closing frees the windows.
    QPointer<TDriveFileRevisionsForm> revGuard(revisions);
    revisions->close();
    files->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(revGuard.isNull());
    EXPECT_TRUE(guard.isNull());
}

// The Drive files window asks Google once with the window's short limits before it lists: a
// broken connection and a refused sign-in are said at once, and "Tekrar Dene" lists again.
TEST_F(PlanWindows, DriveFilesWindowSaysWhenGoogleCannotBeAsked) {
    const TBackupPlan sql = SqlPlan("db", "Depo", "db");
    D.Google.SeedFile("db.bak", D.Google.SeedFolder("Depo", Account), "birinci");
    D.Google.DropConnectionAfter("about", 0);
    auto* files = TPlanDriveFilesForm::OpenForPlan(D.Env.Context, sql, TFormatSettings::Turkish());
    ASSERT_TRUE(WaitUntil([&] { return !files->Busy(); }));
    auto* refresh = files->findChild<QPushButton*>("FRefreshButton");
    EXPECT_TRUE(files->StatusText().startsWith("Google'a ulasilamiyor: ")) << StdStr(files->StatusText());
    EXPECT_EQ(refresh->text(), "Tekrar Dene");
    EXPECT_EQ(files->List()->topLevelItemCount(), 0);
    EXPECT_EQ(D.Google.RequestCount("files.list"), 0) << "nothing more was asked of an unreachable Google";
    SaveWidget(files, "drive_files_unreachable.png");

    QSignalSpy done(files, &TDriveWindowBase::WorkFinished);
    refresh->click();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(files->StatusText(), "1 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
    EXPECT_EQ(refresh->text(), "Yenile");

    // Google refuses the refresh token.
    TGoogleAuth auth("", "", 0, false, D.Google.Endpoints());
    auth.SetTokenData({"expired", D.Google.IssueRefreshToken(), IncHour(Now(), -1)});
    auth.SaveTokens(D.Env.Config().GetGoogleTokenCachePath());
    D.Google.RevokeAllTokens();
    refresh->click();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(files->StatusText(), kGoogleAuthInvalidMessage);
    EXPECT_EQ(refresh->text(), "Tekrar Dene");
    files->close();
}

TEST_F(PlanWindows, FolderPlanTreeDownloadKeepsFoldersAndRefusesEscapingNames) {
    const TBackupPlan plan = FolderPlan("ofis", "Ofis", D.Env.Path("kaynak"));
    const std::string root = D.Google.SeedFolder("Ofis", Account);
    const std::string year = D.Google.SeedFolder("2024", root);
    D.Google.SeedFile("db.bak", D.Google.SeedFolder("01", year), "ocak", "2024-01-31T10:00:00.000Z");
    D.Google.SeedFile("..", root, "kacak", "2024-02-01T10:00:00.000Z");
    D.Google.SeedFile("notlar.txt", root, "not", "2024-01-01T10:00:00.000Z");

    auto* files = TPlanDriveFilesForm::OpenForPlan(D.Env.Context, plan, TFormatSettings::Turkish());
    ASSERT_TRUE(WaitUntil([&] { return !files->Busy(); }));
    ASSERT_EQ(files->List()->topLevelItemCount(), 3) << StdStr(files->StatusText());
    const std::string dest = D.Env.Path("agac");
    fs::create_directories(dest);
    PickedPath = QStr(dest);
    QSignalSpy done(files, &TDriveWindowBase::WorkFinished);
    files->DownloadAllClick();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(files->StatusText(), "2 dosya indirildi, 1 dosya basarisiz.");
    EXPECT_TRUE(StartsWith(Boxes.back(), "2 dosya indirildi, 1 dosya basarisiz.\nDrive dosya adi guvenli degil"))
        << Boxes.back();
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/2024/01/db.bak"), "ocak");
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/notlar.txt"), "not");
    EXPECT_FALSE(TEngineTestEnv::Exists(D.Env.Path("kacak")));

    // The same tree again: nothing is overwritten.
    files->DownloadAllClick();
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/2024/01/db_1.bak"), "ocak");
    files->close();
}

// The monitor follows a run of the command line, a process of its own, from "Calisiyor" to
// "Tamam" through the shared activity file.
TEST_F(PlanWindows, MonitorFollowsARunOfTheCommandLine) {
    CopyInstallation(D.Env.Bin(), {"quillmark-cli"}, false);
    SavePlans({SqlPlan("erp", "Muhasebe", "ERP"), FolderPlan("ofis", "Ofis", SourceWith("buyuk.bin", 10 * kMB))});
    D.Google.SetDelayMs("upload.chunk", 1500);

    auto* monitor = TPlanMonitorForm::OpenMonitor(D.Env.Context, "OFIS", TFormatSettings::Turkish());
    QPointer<TPlanMonitorForm> guard(monitor);
    QSignalSpy refreshed(monitor, &TPlanMonitorForm::Refreshed);
    ASSERT_TRUE(refreshed.wait(10000));
    auto* plans = monitor->findChild<QTreeWidget*>("FPlansView");
    ASSERT_EQ(plans->topLevelItemCount(), 2);
    EXPECT_EQ(plans->topLevelItem(1)->text(1), "Hazir");
    EXPECT_TRUE(plans->topLevelItem(1)->isSelected()); // the identifier without regard to case
    auto value = [&](const char* card) { return monitor->findChild<QWidget*>(card)->findChild<QLabel*>("lblValue")->text(); };
    EXPECT_EQ(value("CardState"), "Hazir");

    TStartedProgram cli({D.Env.Bin() + "/quillmark-cli", "--google-endpoint", D.Google.BaseUrl(), "run", "ofis"},
                        {"HOME=" + D.Env.Root, "XDG_CONFIG_HOME=" + D.Env.Path("xdg")}, D.Env.Path("cli.out"),
                        D.Env.Path("cli.err"));
    ASSERT_TRUE(cli.Started());
    auto status = [&] { return plans->topLevelItem(1)->text(1); };
    auto refreshUntil = [&](const QString& want) {
        return WaitUntil(
            [&] {
                monitor->Refresh();
                refreshed.wait(2000);
                return status() == want;
            },
            60000);
    };
    ASSERT_TRUE(refreshUntil("Calisiyor")) << TEngineTestEnv::ReadFile(D.Env.Path("cli.err"));
    EXPECT_EQ(value("CardState"), "Calisiyor");
    auto details = monitor->findChild<QTreeWidget*>("FDetailsView");
    EXPECT_EQ(details->topLevelItem(0)->text(1), "Ofis");
    ASSERT_TRUE(WaitUntil([&] {
        monitor->Refresh();
        refreshed.wait(2000);
        return value("CardUpload") == "Suruyor";
    }, 30000));
    SaveWidget(monitor, "monitor_during_run.png");

    ASSERT_TRUE(refreshUntil("Tamam")) << TEngineTestEnv::ReadFile(D.Env.Path("cli.err"));
    EXPECT_EQ(cli.Wait(), 0) << TEngineTestEnv::ReadFile(D.Env.Path("cli.err"));
    EXPECT_EQ(value("CardState"), "Tamam");
    EXPECT_EQ(value("CardUpload"), "Tamamlandi");
    auto events = monitor->findChild<QTreeWidget*>("FEventsView");
    ASSERT_GT(events->topLevelItemCount(), 1);
    // Newest first: the closing event on top.
    const TPlanActivitySnapshot snap = [&] {
        TPlanActivitySnapshot s;
        D.Env.Activities().TryGetPlanActivity("ofis", s);
        return s;
    }();
    EXPECT_EQ(events->topLevelItem(0)->text(1), QStr(snap.RecentEvents.back().Title));
    SaveWidget(monitor, "monitor_after_run.png");

    // Another monitor beside it; closing one frees it and leaves the other.
    auto* second = TPlanMonitorForm::OpenMonitor(D.Env.Context, "", TFormatSettings::Turkish());
    QSignalSpy secondRefreshed(second, &TPlanMonitorForm::Refreshed);
    ASSERT_TRUE(secondRefreshed.wait(10000));
    EXPECT_EQ(second->SelectedPlanID(), "erp"); // an empty identifier selects the first plan
    monitor->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    EXPECT_TRUE(second->isVisible());
    second->close();
}

// The main window's "Monitor" opens a monitor on the selected plan; its timer refreshes it.
TEST_F(PlanWindows, MonitorButtonAndTimer) {
    SavePlans({SqlPlan("erp", "Muhasebe", "ERP"), SqlPlan("stok", "Stok", "STOK")});
    TMainForm& form = OpenMain();
    Select(1);
    form.ToolButton7Click();
    TPlanMonitorForm* monitor = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<TPlanMonitorForm*>(w)) monitor = m;
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->SelectedPlanID(), "stok");
    QSignalSpy refreshed(monitor, &TPlanMonitorForm::Refreshed);
    ASSERT_TRUE(refreshed.wait(10000));
    // A plan added by someone else shows at the next tick without any call.
    TBackupPlanArray plans = StoredPlans();
    plans.push_back(SqlPlan("yeni", "Yeni", "YENI"));
    SavePlans(plans);
    ASSERT_TRUE(WaitUntil([&] { return monitor->findChild<QTreeWidget*>("FPlansView")->topLevelItemCount() == 3; },
                          TPlanMonitorForm::kRefreshIntervalMs * 3));
    // Closing the main window closes its monitors.
    QPointer<TPlanMonitorForm> guard(monitor);
    form.close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

// A Drive window closed while its listing is still out: freed at once, its answer finds no
// window and the busy cursor does not outlive it.
TEST_F(PlanWindows, DriveWindowClosedWhileItsListingRuns) {
    const TBackupPlan plan = SqlPlan("db", "Depo", "db");
    D.Google.SeedFile("db.bak", D.Google.SeedFolder("Depo", Account), "x");
    D.Google.SetDelayMs("files.list", 800);
    QPointer<TPlanDriveFilesForm> files = TPlanDriveFilesForm::OpenForPlan(D.Env.Context, plan, TFormatSettings::Turkish());
    ASSERT_TRUE(files->Busy());
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    files->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(files.isNull());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    UiWorkerPool()->waitForDone();
    QApplication::processEvents();
    EXPECT_GE(D.Google.RequestCount("files.list"), 1);
}

namespace {

// The names of an item's children (or the top level) in the order shown, hidden ones left out.
std::vector<std::string> Shown(QTreeWidget* list, QTreeWidgetItem* parent = nullptr) {
    std::vector<std::string> out;
    const int n = parent ? parent->childCount() : list->topLevelItemCount();
    for (int i = 0; i < n; ++i) {
        QTreeWidgetItem* item = parent ? parent->child(i) : list->topLevelItem(i);
        if (!item->isHidden()) out.push_back(StdStr(item->text(0)));
    }
    return out;
}

QTreeWidgetItem* FindRow(QTreeWidget* list, const QString& name) {
    const auto found = list->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

void ClickHeader(QTreeWidget* list, int column) {
    QHeaderView* header = list->header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
}

QString CardText(QWidget* window, const char* card) {
    return window->findChild<QWidget*>(card)->findChild<QLabel*>("lblValue")->text();
}

TPlanMonitorForm* OpenedMonitor() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<TPlanMonitorForm*>(w); m && m->isVisible()) return m;
    return nullptr;
}

} // namespace

// A folder plan's Drive files as a tree (folders above files); a header click sorts sizes and
// dates as numbers and times, not as their text ("900 B" above "1,9 MB", 31.12.2023 above
// 02.01.2024), in both directions; "Ara:" filters as the operator types, without Turkish
// letters too, and opens the folders above a match; a folder row is no download but the place
// the restore dialog opens on.
TEST_F(PlanWindows, DriveWindowTreeSortsAndFilters) {
    const TBackupPlan plan = FolderPlan("ofis", "Ofis", D.Env.Path("kaynak"));
    SavePlans({plan});
    const std::string root = D.Google.SeedFolder("Ofis", Account);
    const std::string reports = D.Google.SeedFolder("Raporlar", root);
    const std::string year = D.Google.SeedFolder("2024", reports);
    D.Google.SeedFile("Özet Çizelge.txt", year, std::string(3000, 'o'), "2024-03-05T10:00:00.000Z");
    D.Google.SeedFile("notlar.txt", reports, "on bayt..!", "2024-05-01T10:00:00.000Z");
    D.Google.SeedFile("b.txt", root, std::string(900, 'b'), "2023-12-31T10:00:00.000Z");
    D.Google.SeedFile("a.txt", root, std::string(2000000, 'a'), "2024-01-02T10:00:00.000Z");

    auto* files = TPlanDriveFilesForm::OpenForPlan(D.Env.Context, plan, TFormatSettings::Turkish());
    ASSERT_TRUE(WaitUntil([&] { return !files->Busy(); }));
    QTreeWidget* list = files->List();
    EXPECT_EQ(files->StatusText(), "4 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
    EXPECT_EQ(Shown(list), (std::vector<std::string>{"Raporlar", "a.txt", "b.txt"}));
    QTreeWidgetItem* raporlar = FindRow(list, "Raporlar");
    ASSERT_NE(raporlar, nullptr);
    EXPECT_EQ(Shown(list, raporlar), (std::vector<std::string>{"2024", "notlar.txt"}));
    EXPECT_EQ(raporlar->text(3), "Klasor");
    EXPECT_EQ(raporlar->text(1), "2,9 KB"); // its files together
    EXPECT_TRUE(raporlar->isExpanded());

    struct Case {
        int column;
        std::vector<std::string> ascending, descending;
    } cases[] = {
        {1, {"Raporlar", "b.txt", "a.txt"}, {"Raporlar", "a.txt", "b.txt"}},
        {2, {"Raporlar", "b.txt", "a.txt"}, {"Raporlar", "a.txt", "b.txt"}},
        {0, {"Raporlar", "a.txt", "b.txt"}, {"Raporlar", "b.txt", "a.txt"}},
    };
    for (const auto& c : cases)
        for (int click = 0; click < 2; ++click) {
            ClickHeader(list, c.column);
            const bool ascending = list->header()->sortIndicatorOrder() == Qt::AscendingOrder;
            EXPECT_EQ(list->sortColumn(), c.column);
            EXPECT_EQ(Shown(list), ascending ? c.ascending : c.descending)
                << "column " << c.column << (ascending ? " ascending" : " descending");
        }

    auto* filter = files->findChild<QLineEdit*>("FFilterEdit");
    ASSERT_NE(filter, nullptr);
    raporlar->setExpanded(false);
    QTest::keyClicks(filter, "ozet");
    EXPECT_EQ(Shown(list), std::vector<std::string>{"Raporlar"});
    EXPECT_EQ(Shown(list, raporlar), std::vector<std::string>{"2024"});
    EXPECT_TRUE(raporlar->isExpanded());
    EXPECT_EQ(Shown(list, FindRow(list, "2024")), std::vector<std::string>{"Özet Çizelge.txt"});
    EXPECT_EQ(files->StatusText(), "\"ozet\" icin 1 / 4 dosya gosteriliyor.");
    SaveWidget(files, "drive_files_tree_filtered.png");
    filter->clear();
    EXPECT_EQ(Shown(list).size(), 3u);
    EXPECT_EQ(Shown(list, raporlar).size(), 2u);
    EXPECT_EQ(files->StatusText(), "4 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
    files->SetFilter("RAPOR"); // a folder's name: everything below it
    EXPECT_EQ(Shown(list, raporlar), (std::vector<std::string>{"2024", "notlar.txt"}));
    files->SetFilter("yok boyle");
    EXPECT_TRUE(Shown(list).empty());
    files->SetFilter("");

    // A folder row: no download, no revisions; the restore opens on it.
    list->setCurrentItem(FindRow(list, "2024"));
    EXPECT_EQ(files->SelectedFolder(), "Raporlar/2024");
    EXPECT_FALSE(files->findChild<QPushButton*>("FDownloadButton")->isEnabled());
    EXPECT_FALSE(files->findChild<QPushButton*>("FRevisionsButton")->isEnabled());
    list->setCurrentItem(FindRow(list, "notlar.txt"));
    EXPECT_EQ(files->SelectedFolder(), "Raporlar");
    EXPECT_TRUE(files->findChild<QPushButton*>("FDownloadButton")->isEnabled());
    list->setCurrentItem(FindRow(list, "2024"));
    QTest::mouseClick(files->findChild<QPushButton*>("FRestoreButton"), Qt::LeftButton);
    TRestoreForm* restore = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<TRestoreForm*>(w); f && f->isVisible()) restore = f;
    ASSERT_NE(restore, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !restore->Listing(); }));
    EXPECT_EQ(restore->findChild<QComboBox*>("cbSubFolder")->currentText(), "Raporlar/2024");
    TRestoreOptions options;
    std::string error;
    ASSERT_TRUE(restore->BuildOptions(true, options, error)) << error;
    EXPECT_EQ(options.SubPath, "Raporlar/2024");
    restore->close();
    files->close();
}

// Closing during a download asks: Hayir keeps the window and the download runs to its end;
// Evet (here through Escape) stops it at the next piece, the window goes once it has stopped,
// no file is left under its name and the process's own stop request is untouched.
TEST_F(PlanWindows, DriveWindowClosedDuringADownloadAsks) {
    const TBackupPlan sql = SqlPlan("db", "Depo", "db");
    constexpr std::int64_t kSize = 2 * kMB;
    D.Google.SeedGeneratedFile("buyuk.bak", D.Google.SeedFolder("Depo", Account), kSize, 3);
    D.Google.SetDownloadPacing(64 << 10, 40); // about a second and a half
    QPointer<TPlanDriveFilesForm> files =
        TPlanDriveFilesForm::OpenForPlan(D.Env.Context, sql, TFormatSettings::Turkish());
    ASSERT_TRUE(WaitUntil([&] { return !files->Busy(); }));
    const std::string dest = D.Env.Path("indir");
    fs::create_directories(dest);
    PickedPath = QStr(dest);
    auto* bar = files->findChild<QProgressBar*>("FProgress");
    const QString question = "Indirme devam ediyor.\nDurdurulsun ve pencere kapatilsin mi?";

    files->List()->setCurrentItem(files->List()->topLevelItem(0));
    QSignalSpy done(files.data(), &TDriveWindowBase::WorkFinished);
    Answer = QMessageBox::No;
    int downloads = D.Google.RequestCount("files.download");
    files->DownloadSelectedClick();
    ASSERT_TRUE(WaitUntil([&] { return D.Google.RequestCount("files.download") > downloads; }));
    QTest::qWait(200);
    EXPECT_TRUE(bar->isVisible());
    files->close();
    ASSERT_EQ(Boxes, std::vector<std::string>{StdStr(question)});
    EXPECT_TRUE(files->isVisible());
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(fs::file_size(dest + "/buyuk.bak"), static_cast<std::uintmax_t>(kSize));
    EXPECT_EQ(files->StatusText(), "Indirildi: buyuk.bak");

    Boxes.clear();
    Answer = QMessageBox::Yes;
    downloads = D.Google.RequestCount("files.download");
    files->DownloadSelectedClick();
    ASSERT_TRUE(WaitUntil([&] { return D.Google.RequestCount("files.download") > downloads; }));
    QTest::qWait(200);
    EXPECT_TRUE(bar->isVisible());
    QTest::keyClick(files.data(), Qt::Key_Escape);
    ASSERT_EQ(Boxes, std::vector<std::string>{StdStr(question)});
    EXPECT_EQ(files->StatusText(), "Durduruluyor...");
    ASSERT_TRUE(WaitUntil([&] { return files.isNull(); }, 10000)) << "the window stayed";
    EXPECT_EQ(Boxes.size(), 1u); // no result box for a stopped download
    EXPECT_FALSE(fs::exists(dest + "/buyuk_1.bak"));
    EXPECT_FALSE(StopRequested());

    // Idle, Escape just closes.
    QPointer<TPlanDriveFilesForm> idle = TPlanDriveFilesForm::OpenForPlan(D.Env.Context, sql, TFormatSettings::Turkish());
    ASSERT_TRUE(WaitUntil([&] { return !idle->Busy(); }));
    QTest::keyClick(idle.data(), Qt::Key_Escape);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(idle.isNull());
    EXPECT_EQ(Boxes.size(), 1u);
}

// "Dogrula" runs the drill `quillmark-cli verify` runs, on a worker: in the Drive window (opened
// from the main window by Ctrl+Shift+D) and from the main window's menu; the result is in the
// stored plan and, without a refresh by hand, in the details' "Son Dogrulama".
TEST_F(PlanWindows, DogrulaRunsTheRestoreDrill) {
    const std::string source = D.Env.Path("kaynak");
    TEngineTestEnv::WriteFile(source + "/notlar.txt", "toplanti notlari");
    TEngineTestEnv::WriteFile(source + "/alt/liste.txt", "liste");
    const TBackupPlan plan = FolderPlan("ofis", "Ofis", source);
    SavePlans({plan});
    const std::string root = D.Google.SeedFolder("Ofis", Account);
    D.Google.SeedFile("notlar.txt", root, "toplanti notlari", "2024-01-01T10:00:00.000Z");
    D.Google.SeedFile("liste.txt", D.Google.SeedFolder("alt", root), "liste", "2024-01-01T10:00:00.000Z");
    TMainForm& form = OpenMain();
    Select(0);
    auto* details = form.findChild<QTreeWidget*>("ListViewVersions");
    ASSERT_NE(details, nullptr);
    auto lastDrill = [&] {
        const auto rows = details->findItems("Son Dogrulama", Qt::MatchExactly);
        return rows.size() == 1 ? rows.first()->text(1) : QString("(satir yok)");
    };
    EXPECT_EQ(lastDrill(), "-");

    QAction* driveFiles = Action("actDriveFiles");
    ASSERT_NE(driveFiles, nullptr);
    EXPECT_EQ(driveFiles->shortcut(), QKeySequence("Ctrl+Shift+D"));
    driveFiles->trigger();
    TPlanDriveFilesForm* files = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<TPlanDriveFilesForm*>(w); f && f->isVisible()) files = f;
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->Plan().ID, "ofis");
    ASSERT_TRUE(WaitUntil([&] { return !files->Busy(); }));
    QSignalSpy verified(files, &TPlanDriveFilesForm::PlanVerified);
    QTest::mouseClick(files->findChild<QPushButton*>("FVerifyButton"), Qt::LeftButton);
    EXPECT_TRUE(files->Busy());
    EXPECT_FALSE(files->findChild<QPushButton*>("FRestoreButton")->isEnabled());
    ASSERT_TRUE(verified.wait(30000));
    EXPECT_TRUE(verified.first().at(1).toBool()) << StdStr(files->StatusText());
    TBackupPlan stored = StoredPlans().front();
    EXPECT_EQ(stored.LastVerify.Status, "Dogrulandi") << stored.LastVerify.Message;
    EXPECT_GT(stored.LastVerify.At, 0);
    EXPECT_TRUE(StartsWith(StdStr(files->StatusText()), "Dogrulama basarili: ")) << StdStr(files->StatusText());
    ASSERT_FALSE(Boxes.empty());
    EXPECT_EQ(Boxes.back(), stored.LastVerify.Message);
    EXPECT_TRUE(lastDrill().startsWith("Dogrulandi (")) << StdStr(lastDrill());
    files->close();

    // The same drill from the menu: the details follow.
    const TDateTime first = stored.LastVerify.At;
    QAction* verify = Action("actVerifyPlan");
    ASSERT_NE(verify, nullptr);
    EXPECT_TRUE(form.findChild<QMenu*>("miFile")->actions().contains(verify));
    QSignalSpy finished(&form, &TMainForm::OperationFinished);
    verify->trigger();
    ASSERT_TRUE(finished.wait(30000));
    stored = StoredPlans().front();
    EXPECT_GE(stored.LastVerify.At, first);
    EXPECT_TRUE(lastDrill().startsWith(QStr(stored.LastVerify.Status + " ("))) << StdStr(lastDrill());
    EXPECT_TRUE(lastDrill().contains(QStr(stored.LastVerify.Message))) << StdStr(lastDrill());
}

// A run of 2,000 small files from the window, every Drive request 20 ms away: the header says
// it runs, "Devam Eden Is" counts it, the status bar shows files, bytes, pace and time left, the
// bar moves by files and bytes, the Monitor opens meanwhile. Screenshots at the window's own
// size, 1366x768 and 1024x600; the run is stopped once they are taken.
TEST_F(PlanWindows, LiveRunOfTwoThousandFiles) {
    const std::string source = D.Env.Path("kaynak");
    for (int i = 0; i < 2000; ++i)
        TEngineTestEnv::WriteFile(Format("%s/klasor%02d/belge%04d.txt", source.c_str(), i % 40, i),
                                  std::string(static_cast<size_t>(1000 + i % 700), 'a' + i % 26));
    SavePlans({SqlPlan("erp", "Muhasebe", "ERP"), FolderPlan("ofis", "Ofis Belgeleri", source)});
    D.Google.SetLatencyMs(20);

    Form = std::make_unique<TMainForm>(D.Env.Context, TFormatSettings::Turkish());
    TMainForm& form = *Form;
    form.show();
    QObject::connect(&form, &TMainForm::TransferProgressShown, [this](const QString& text, int position) {
        Events.push_back("progress:" + StdStr(text) + ":" + std::to_string(position));
    });
    QSignalSpy finished(&form, &TMainForm::OperationFinished);
    Select(1);
    form.ToolButton3Click();
    ASSERT_TRUE(form.OperationRunning());
    EXPECT_EQ(TransferBar(), 0); // a new run starts at 0
    EXPECT_EQ(CardText(&form, "CardRunning"), "1");

    auto panel = [&](int i) { return form.findChild<QLabel*>(QString("StatusPanel%1").arg(i))->text(); };
    const QRegularExpression files(QString::fromUtf8(R"(^(\d+)/2000 dosya  •  [\d,]+ [KM]?B / 2,[\d] MB$)"));
    const QRegularExpression pace(QString::fromUtf8(R"(^[\d,]+ [KM]?B/s  •  kalan [\d:]+$)"));
    auto filesDone = [&] {
        const auto m = files.match(panel(0));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    // The header follows the activity file: running, with the run's stage.
    ASSERT_TRUE(WaitUntil([&] {
        return filesDone() >= 40 && pace.match(panel(2)).hasMatch() &&
               Form->findChild<QLabel*>("lblSelectedMeta")->text().contains("Calisiyor: ");
    })) << StdStr(panel(0)) << " | " << StdStr(panel(2)) << "\n" << JoinStrings(Events, "\n");
    EXPECT_EQ(CardText(&form, "CardRunning"), "1"); // this run, counted once with its activity record
    const int firstBar = TransferBar();
    EXPECT_GT(firstBar, 0);
    EXPECT_LT(firstBar, 1000);
    SaveWidget(&form, "main_live_run_default_1.png");
    // "Son Hareketler" follows the stages as they are written.
    ASSERT_TRUE(WaitUntil([&] {
        return Form->findChild<QPlainTextEdit*>("MemoActivity")->toPlainText().contains("dosya esleniyor");
    }));

    // The Monitor and Ayarlar stay available; another run of it, editing and deleting it do not.
    for (const char* name : {"actToolButton1", "actToolButton4", "actToolButton6", "actToolButton7"})
        EXPECT_TRUE(Action(name)->isEnabled()) << name;
    for (const char* name : {"actToolButton2", "actToolButton3", "actDeletePlan"})
        EXPECT_FALSE(Action(name)->isEnabled()) << name;
    Action("actToolButton7")->trigger();
    TPlanMonitorForm* monitor = OpenedMonitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->SelectedPlanID(), "ofis");
    ASSERT_TRUE(WaitUntil([&] { return CardText(monitor, "CardState") == "Calisiyor"; }));
    SaveWidget(monitor, "monitor_live_run.png");
    monitor->close();

    // The bar has moved on: a second screenshot, then the other sizes.
    ASSERT_TRUE(WaitUntil([&] { return TransferBar() >= firstBar + 50 && filesDone() > 0; }))
        << TransferBar() << " " << firstBar;
    const int secondBar = TransferBar();
    EXPECT_LT(secondBar, 1000);
    SaveWidget(&form, "main_live_run_default_2.png");
    for (const QSize size : {QSize(1366, 768), QSize(1024, 600)}) {
        form.resize(size);
        QApplication::processEvents();
        EXPECT_LE(form.height(), size.height()) << "the transfer row pushed the status bar off the screen";
        EXPECT_TRUE(pace.match(panel(2)).hasMatch()) << StdStr(panel(2));
        SaveWidget(&form, QString("main_live_run_%1x%2.png").arg(size.width()).arg(size.height()));
    }

    // Stopped here: the run ends as a failure, with the error icon; the bar and panels go.
    RequestStop();
    ASSERT_TRUE(finished.wait(60000));
    ClearStopRequest();
    EXPECT_FALSE(finished.front().at(0).toBool());
    EXPECT_EQ(Icons.back(), QMessageBox::Critical);
    EXPECT_EQ(TransferBar(), 0);
    EXPECT_EQ(panel(0), "");
    EXPECT_EQ(CardText(&form, "CardRunning"), "0");
    EXPECT_TRUE(Action("actToolButton3")->isEnabled());
}

// A run the command line starts shows in the open window within 5 seconds of its activity
// record, without F5: header, "Devam Eden Is" and the actions; its result once it ends.
TEST_F(PlanWindows, RunOfTheCommandLineShowsInTheOpenWindow) {
    CopyInstallation(D.Env.Bin(), {"quillmark-cli"}, false);
    SavePlans({FolderPlan("ofis", "Ofis", SourceWith("buyuk.bin", 10 * kMB))});
    D.Google.SetDelayMs("upload.chunk", 1500);
    TMainForm& form = OpenMain();
    Select(0);
    EXPECT_EQ(CardText(&form, "CardRunning"), "0");
    auto meta = [&] { return form.findChild<QLabel*>("lblSelectedMeta")->text(); };

    TStartedProgram cli({D.Env.Bin() + "/quillmark-cli", "--google-endpoint", D.Google.BaseUrl(), "run", "ofis"},
                        {"HOME=" + D.Env.Root, "XDG_CONFIG_HOME=" + D.Env.Path("xdg")}, D.Env.Path("cli.out"),
                        D.Env.Path("cli.err"));
    ASSERT_TRUE(cli.Started());
    auto fileSaysRunning = [&] {
        TPlanActivitySnapshot s;
        return D.Env.Activities().TryGetPlanActivity("ofis", s) && s.IsRunning;
    };
    ASSERT_TRUE(WaitUntil(fileSaysRunning, 30000)) << TEngineTestEnv::ReadFile(D.Env.Path("cli.err"));
    ASSERT_TRUE(WaitUntil([&] { return CardText(&form, "CardRunning") == "1" && meta().contains("Calisiyor"); }, 5000))
        << StdStr(meta());
    EXPECT_FALSE(Action("actToolButton2")->isEnabled());
    EXPECT_FALSE(Action("actToolButton3")->isEnabled());
    EXPECT_FALSE(Action("actDeletePlan")->isEnabled());
    EXPECT_TRUE(Action("actToolButton7")->isEnabled());
    SaveWidget(&form, "main_cli_run_seen.png");

    EXPECT_EQ(cli.Wait(), 0) << TEngineTestEnv::ReadFile(D.Env.Path("cli.err"));
    ASSERT_TRUE(WaitUntil([&] { return CardText(&form, "CardRunning") == "0"; }, 5000));
    // The plan file's new result is shown too.
    auto* details = form.findChild<QTreeWidget*>("ListViewVersions");
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < details->topLevelItemCount(); ++i)
            if (details->topLevelItem(i)->text(0) == "Son Durum") return details->topLevelItem(i)->text(1) == "Başarılı";
        return false;
    }, 5000));
    EXPECT_TRUE(Action("actToolButton3")->isEnabled());
    EXPECT_TRUE(Boxes.empty());
}

// The message after a run has the icon of its outcome; a run that skipped something shows its
// status in amber on the last-run card.
TEST_F(PlanWindows, OutcomeIconsOfRuns) {
    const std::string source = SourceWith("a.txt", 10);
    const std::string outside = D.Env.Path("disarida.txt");
    TEngineTestEnv::WriteFile(outside, "disarida");
    struct TCase {
        const char* Name;
        std::function<void(TBackupPlan&)> Arrange;
        QMessageBox::Icon Icon;
        const char* Status;
    };
    const TCase cases[] = {
        {"success", [](TBackupPlan&) {}, QMessageBox::Information, "Başarılı"},
        {"warning: a link out of the tree is skipped",
         [&](TBackupPlan&) { fs::create_symlink(outside, source + "/bag.txt"); }, QMessageBox::Warning,
         "Uyarilarla tamamlandi"},
        {"failure: no source folder", [&](TBackupPlan& p) { p.SourceFolder = D.Env.Path("yok"); },
         QMessageBox::Critical, "Hatalı"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBackupPlan plan = FolderPlan("ofis", "Ofis", source);
        c.Arrange(plan);
        SavePlans({plan});
        TMainForm& form = OpenMain();
        Select(0);
        QSignalSpy finished(&form, &TMainForm::OperationFinished);
        Icons.clear();
        form.ToolButton3Click();
        ASSERT_TRUE(finished.wait(60000));
        ASSERT_EQ(Icons.size(), 1u);
        EXPECT_EQ(Icons[0], c.Icon);
        EXPECT_EQ(StoredPlans().front().LastRun.Status, c.Status);
        QLabel* lastRun = form.findChild<QWidget*>("CardLastRun")->findChild<QLabel*>("lblValue");
        const QColor amber = RgbColor(kWarningAmber);
        EXPECT_EQ(lastRun->palette().color(QPalette::WindowText) == amber, c.Icon == QMessageBox::Warning);
    }
}
