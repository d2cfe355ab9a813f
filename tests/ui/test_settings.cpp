// The settings dialog on Qt's offscreen platform over a data folder of its own: what it loads
// and stores, its enable rules, the connection tests (the Firebird one against the real local
// server), the service buttons through the fake systemctl, the test mail through a real SMTP
// server, the plans tab, and a screenshot of every tab.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleEndpoints.h"
#include "drive/uHttpClient.h"
#include "reporting/uBackupReportMailer.h"
#include "reporting/uServiceManager.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFirebirdTestServer.h"
#include "support/uMailTestServers.h"
#include "ui/frmSettings.h"
#include "ui/uUiShared.h"

namespace fs = std::filesystem;

// Readable failure messages for Qt strings.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Builds a plan whose fields all differ from the editor's and the store's defaults (interval 90
// against the editor's 60, retry 3 against 0, 48 failed-file hours against 24), so a test can tell
// a value kept from the file apart from one the dialog filled in.
TBackupPlan Plan(const std::string& id, const std::string& name, const std::string& type) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.BackupType = type;
    p.Enabled = true;
    p.IntervalMinutes = 90;
    p.LocalBackupRetentionDays = 5;
    p.UploadRetryCount = 3;
    p.CleanupFailedFiles = true;
    p.FailedFileRetentionHours = 48;
    p.AutoRun = true;
    p.ScheduleType = "daily";
    p.ScheduleTime = "02:00";
    // Only the type "folder" gets a source folder; every other type, "firebird" included, gets the
    // database name, and the plans tab shows whichever is set in edPlanDb.
    if (type == "folder") p.SourceFolder = "/srv/ofis";
    else p.DatabaseName = "ERP";
    return p;
}

} // namespace

// Each test gets a data folder of its own through Env. Message boxes never open: they are recorded
// in Boxes and answered with Answer. Service control goes to fake_systemctl.sh, which the tests
// steer through files in Env's systemctl folder.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger is started over the environment's config folder, which is where OpenLog
        // expects log.txt to be.
        InitLogger(Env.Config().GetConfigDir());
        // The hook records every box and returns Answer, so a question box never blocks. A test
        // that needs Hayir or Evet sets Answer before the click.
        SetMessageBoxHookForTesting([this](const TMessageBoxCall& call) {
            Boxes.push_back(call);
            return Answer;
        });
        // FAKE_SYSTEMCTL_DIR names the folder where the tests drop show.txt, fail_stop and
        // fail_show to choose the script's answers.
        fs::create_directories(Env.Path("systemctl"));
        fs::create_directories(Env.Path("units"));
        ::setenv("FAKE_SYSTEMCTL_DIR", Env.Path("systemctl").c_str(), 1);
        SetServiceControlSettings({std::string(QM_FIXTURES_DIR) + "/fake_systemctl.sh", Env.Path("units")});
        // The default status is not-found, so a plain Open shows the not-installed state, as
        // ServiceButtons expects.
        SetShow("LoadState=not-found\nActiveState=inactive\nSubState=dead\n");
    }
    // The form is destroyed first and the shared worker pool drained before the hooks and the
    // service settings are reset, so no background work of this test is still running when the
    // next test sets them up again.
    void TearDown() override {
        Form.reset();
        UiWorkerPool()->waitForDone();
        QApplication::processEvents();
        SetMessageBoxHookForTesting({});
        SetFileDialogHookForTesting({});
        SetServiceControlSettings({});
        ::unsetenv("FAKE_SYSTEMCTL_DIR");
        ShutdownLogger();
    }

    // show.txt is what the script answers to the status query. A test rewrites it before a button
    // so that the refresh following the operation reads the new state.
    void SetShow(const std::string& text) { TEngineTestEnv::WriteFile(Env.Path("systemctl/show.txt"), text); }
    TAppConfig& Config() { return Env.Config(); }
    // Each call builds a new store over the config folder, so a load sees the file as it is now,
    // including writes made behind the open dialog.
    TBackupPlanStore Store() { return TBackupPlanStore(Config().GetConfigDir()); }

    // Turkish formatting is what gives the decimal comma in the usage label and the day-first date
    // in the plans tab. Open returns only once any service status query started by the constructor
    // has been shown.
    TSettingsForm& Open() {
        Form = std::make_unique<TSettingsForm>(Env.Context, nullptr, TFormatSettings::Turkish());
        WaitForStatus();
        return *Form;
    }
    // Returns at once when no query is running. Because this is a void helper, a timed-out ASSERT
    // ends only the helper and not the calling test.
    void WaitForStatus() {
        if (!Form->ServiceStatusInFlight()) return;
        QSignalSpy shown(Form.get(), &TSettingsForm::ServiceStatusShown);
        ASSERT_TRUE(shown.wait(20000)) << "the service status never came";
    }
    // Clicks a button that starts background work and waits for its answer; returns the box shown.
    TMessageBoxCall ClickAndWait(const char* button) {
        // Cleared first so the box returned is the one this click produced.
        Boxes.clear();
        // The spy exists before the click. The count check below also catches a signal that came
        // before wait() was reached.
        QSignalSpy finished(Form.get(), &TSettingsForm::OperationFinished);
        Get<QPushButton>(button)->click();
        // Busy has to be set synchronously by the click itself, before any background result comes
        // back.
        EXPECT_TRUE(Form->Busy());
        EXPECT_TRUE(finished.count() > 0 || finished.wait(120000)) << button << " never answered";
        // A service operation is followed by a status refresh, so status label checks made after
        // this helper see the state that follows the operation.
        WaitForStatus();
        EXPECT_FALSE(Form->Busy());
        EXPECT_EQ(Boxes.size(), 1u);
        // With no box, a default call is returned so the caller's text and icon checks fail
        // instead of reading an empty vector.
        return Boxes.empty() ? TMessageBoxCall{} : Boxes.front();
    }

    // Looks up any descendant by objectName. A missing name is recorded as a failure together with
    // the name.
    template <class T>
    T* Get(const char* name) {
        T* w = Form->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit* Edit(const char* name) { return Get<QLineEdit>(name); }
    QCheckBox* Check(const char* name) { return Get<QCheckBox>(name); }
    QString Text(const char* label) { return Get<QLabel>(label)->text(); }
    QListWidget* PlanList() { return Get<QListWidget>("lbPlans"); }
    void SelectPlan(int row) { PlanList()->setCurrentRow(row); }
    // The form is shown and events are processed so that the chosen tab is laid out and painted
    // before grab(). mkpath also succeeds when the folder already exists.
    void SaveScreenshot(int tab, const QString& name) {
        Get<QTabWidget>("PageControl1")->setCurrentIndex(tab);
        Form->show();
        QApplication::processEvents();
        QDir().mkpath(QM_SCREENSHOT_DIR);
        ASSERT_TRUE(Form->grab().save(QString(QM_SCREENSHOT_DIR) + "/" + name));
    }

    std::vector<TMessageBoxCall> Boxes;
    // Ok is the answer for plain information boxes. Tests switch it to Yes or No for the delete
    // and disconnect questions.
    QMessageBox::StandardButton Answer = QMessageBox::Ok;
    // Form is declared after Env, so on destruction it goes first and never outlives the
    // environment it was built over.
    TEngineTestEnv Env;
    std::unique_ptr<TSettingsForm> Form;
};

TEST_F(Settings, OpensWithTheStoredValues) {
    TMSSQLBackupConfig sql;
    sql.Enabled = true;
    sql.Server = "SRV01\\SQL";
    sql.UserName = "sa";
    // The spaces around the password must survive the load. TamamStores checks that they also
    // survive the save, while the server text is trimmed there.
    sql.Password = " gizli ";
    sql.BackupOutputDir = "/srv/bak";
    sql.TrustServerCertificate = false;
    Config().SetMSSQLBackupConfig(sql);
    Config().SetRootFolderID("root-1");
    Config().SetAuthPort(9191);
    TReportMailSettings mail;
    mail.Enabled = true;
    mail.Server = "smtp.example.com";
    mail.Port = 465;
    // The stored "tls" shows as combo index 1 (checked below), while index 2 is stored as "none"
    // (see TamamStores).
    mail.Security = "tls";
    Config().SetReportMailSettings(mail);
    SetShow("LoadState=loaded\nActiveState=active\nSubState=running\n");

    Open();
    EXPECT_EQ(Form->windowTitle(), "Ayarlar");
    auto* pages = Get<QTabWidget>("PageControl1");
    // The tab order fixed here is the one the plans tests (index 3) and the screenshot names rely
    // on.
    ASSERT_EQ(pages->count(), 6);
    const char* tabs[] = {"Bulut Yedekleme", "SQL Backup", "Firebird Backup", "Yedekleme Planlari",
                          "Servis (systemd)", "Rapor Maili"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pages->tabText(i), tabs[i]);
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(Edit("edRootFolderID")->text(), "root-1");
    EXPECT_EQ(Edit("edAuthPort")->text(), "9191");
    // isVisibleTo is used because the form is never shown in this test; isVisible would be false
    // for every widget.
    EXPECT_TRUE(Edit("edClientID")->isVisibleTo(Form.get()));
    EXPECT_EQ(Edit("edClientSecret")->echoMode(), QLineEdit::Password);
    // No token cache exists, so the account label shows its not-connected text.
    EXPECT_EQ(Text("lblGoogleAccountValue"), "Bagli degil");
    EXPECT_EQ(Edit("edServer")->text(), "SRV01\\SQL");
    EXPECT_EQ(Edit("edPassword")->text(), " gizli ");
    EXPECT_FALSE(Check("chkTrustServerCertificate")->isChecked());
    // Nothing stored for Firebird: the configuration's defaults.
    EXPECT_EQ(Edit("edFBServer")->text(), "localhost");
    EXPECT_EQ(Edit("edFBPort")->text(), "3050");
    EXPECT_EQ(Edit("edFBUserName")->text(), "SYSDBA");
    EXPECT_EQ(Edit("edMailServer")->text(), "smtp.example.com");
    EXPECT_EQ(Edit("edMailPort")->text(), "465");
    EXPECT_EQ(Get<QComboBox>("cmbMailSecurity")->currentIndex(), 1);
    // The expected text is built with BackupServiceStateText, so the check follows that function's
    // wording rather than a copy of it.
    EXPECT_EQ(Text("lblServiceStatusValue"), QStr(BackupServiceStateText(TBackupServiceState::Running)));
    EXPECT_EQ(Text("lblServicePath"), QStr("Servis dosyasi: " + GetServiceExePath()));
}

// Nothing is stored as enabled, so every listed control starts disabled. Clicking the box twice
// must enable them and then disable them again.
TEST_F(Settings, EnableBoxesSwitchTheirTabs) {
    Open();
    struct Case {
        const char* box;
        std::vector<const char*> controls;
    } cases[] = {
        {"chkEnableBackup", {"edServer", "edUserName", "edPassword", "edBackupDir", "btnTestBackup",
                             "chkTrustServerCertificate"}},
        {"chkEnableFirebird",
         {"edFBServer", "edFBPort", "edFBUserName", "edFBPassword", "edFBGBackPath", "edFBBackupDir",
          "btnBrowseFBGBackPath", "btnTestFirebird"}},
        {"chkMailEnabled", {"edMailServer", "edMailPort", "cmbMailSecurity", "edTestMailTo", "btnTestMail"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        for (const char* name : c.controls) EXPECT_FALSE(Get<QWidget>(name)->isEnabled()) << name;
        // click() is used instead of setChecked so the box toggles the way a user's click does.
        Check(c.box)->click();
        for (const char* name : c.controls) EXPECT_TRUE(Get<QWidget>(name)->isEnabled()) << name;
        Check(c.box)->click();
        for (const char* name : c.controls) EXPECT_FALSE(Get<QWidget>(name)->isEnabled()) << name;
    }
}

// Worked values for the save. Root folder " root " is kept as typed. An empty auth port becomes
// 8080. " SRV02 " becomes "SRV02". A blank Firebird server becomes localhost, port "abc" becomes
// 3050 and an empty user becomes SYSDBA. Mail port "x" becomes 587 and security index 2 becomes
// "none".
TEST_F(Settings, TamamStoresEveryTabWithItsDefaults) {
    // The client ID is never typed here. It reaches the config on OK only because the dialog loads
    // it into its edit and writes it back.
    Config().SetClientID("my-client");
    Open();
    Edit("edRootFolderID")->setText(" root ");
    Edit("edAuthPort")->setText("");
    Check("chkEnableBackup")->click();
    Edit("edServer")->setText(" SRV02 ");
    Edit("edPassword")->setText(" p ");
    // setChecked is used because the box's starting state after enabling is not what is tested;
    // only the stored false is.
    Check("chkTrustServerCertificate")->setChecked(false);
    Check("chkEnableFirebird")->click();
    Edit("edFBServer")->setText(" ");
    Edit("edFBPort")->setText("abc");
    Edit("edFBUserName")->setText("");
    Edit("edFBPassword")->setText(" master key ");
    Check("chkMailEnabled")->click();
    Edit("edMailServer")->setText(" smtp.example.com ");
    Edit("edMailPort")->setText("x");
    Get<QComboBox>("cmbMailSecurity")->setCurrentIndex(2);
    Edit("edMailFrom")->setText("yedek@example.com");
    Get<QPushButton>("btnOK")->click();
    EXPECT_EQ(Form->result(), QDialog::Accepted);

    EXPECT_EQ(Config().GetRootFolderID(), " root "); // as typed
    EXPECT_EQ(Config().GetAuthPort(), 8080);
    EXPECT_EQ(Config().GetClientID(), "my-client"); // carried through the hidden edit
    const TMSSQLBackupConfig sql = Config().GetMSSQLBackupConfig();
    EXPECT_TRUE(sql.Enabled);
    EXPECT_EQ(sql.Server, "SRV02");
    EXPECT_EQ(sql.Password, " p ");
    EXPECT_FALSE(sql.TrustServerCertificate);
    const TFirebirdBackupConfig fb = Config().GetFirebirdBackupConfig();
    EXPECT_TRUE(fb.Enabled);
    EXPECT_EQ(fb.Server, "localhost");
    EXPECT_EQ(fb.Port, 3050);
    EXPECT_EQ(fb.UserName, "SYSDBA");
    EXPECT_EQ(fb.Password, " master key ");
    // The raw key reads "3050", so the default is written to the file and is not only filled in
    // when the file is read.
    EXPECT_EQ(Config().ReadString("FirebirdBackup", "Port", ""), "3050");
    const TReportMailSettings mail = Config().GetReportMailSettings();
    EXPECT_TRUE(mail.Enabled);
    EXPECT_EQ(mail.Server, "smtp.example.com");
    EXPECT_EQ(mail.Port, 587);
    EXPECT_EQ(mail.Security, "none");
    EXPECT_EQ(mail.From, "yedek@example.com");
}

// Iptal must leave the configuration as it was before Open.
TEST_F(Settings, IptalStoresNothing) {
    Open();
    Edit("edRootFolderID")->setText("changed");
    Check("chkEnableBackup")->click();
    Get<QPushButton>("btnCancel")->click();
    EXPECT_EQ(Form->result(), QDialog::Rejected);
    EXPECT_EQ(Config().GetRootFolderID(), "");
    EXPECT_FALSE(Config().GetMSSQLBackupConfig().Enabled);
    EXPECT_EQ(Config().ReadString("Google", "ClientID", "<none>"), "<none>");
}

TEST_F(Settings, SqlConnectionTestUsesTheTabAndStoresNothing) {
    // The installed script takes the place of the SQL backup script. echo_dir tells it where to
    // leave the configuration it received, and result.json is the answer it gives.
    TEngineTestEnv::InstallFixture("script_protocol.sh", Env.Bin() + "/sql/BackupDatabase.sh");
    TEngineTestEnv::WriteFile(Env.Bin() + "/sql/echo_dir", Env.Path("echo"));
    Open();
    Check("chkEnableBackup")->click();
    Edit("edServer")->setText("SRV03");
    Edit("edUserName")->setText("sa");
    Edit("edPassword")->setText("pw");
    struct Case {
        const char* result;
        QMessageBox::Icon icon;
        const char* text;
    } cases[] = {
        {R"({"success":true,"message":"SQL Server 2019"})", QMessageBox::Information, "Baglanti basarili: SQL Server 2019"},
        {R"({"success":false,"message":"Login failed"})", QMessageBox::Critical, "Baglanti hatasi: Login failed"},
    };
    // Each case rewrites result.json before the click. A success shows an Information box with the
    // script's message; a failure shows a Critical box.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TEngineTestEnv::WriteFile(Env.Bin() + "/sql/result.json", c.result);
        const TMessageBoxCall box = ClickAndWait("btnTestBackup");
        EXPECT_EQ(box.Text, c.text);
        EXPECT_EQ(box.Icon, c.icon);
        // After each run the button's caption goes back from its busy text.
        EXPECT_EQ(Get<QPushButton>("btnTestBackup")->text(), "Baglantiyi Test Et");
    }
    // The server typed in the tab reached the script, while the stored SQL configuration stays
    // empty.
    EXPECT_NE(TEngineTestEnv::ReadFile(Env.Path("echo/config.json")).find(R"("server":"SRV03")"), std::string::npos);
    EXPECT_EQ(Config().GetMSSQLBackupConfig().Server, "");
}

TEST_F(Settings, FirebirdConnectionTestAgainstTheLocalServer) {
    QM_REQUIRE_FIREBIRD_SERVER();
    // The real SQL scripts from the build are copied in, so this test talks to the local Firebird
    // server without going through a fake script.
    fs::copy(std::string(QM_BIN_DIR) + "/sql", Env.Bin() + "/sql", fs::copy_options::recursive);
    Open();
    Check("chkEnableFirebird")->click();
    Edit("edFBServer")->setText("localhost");
    Edit("edFBPort")->setText("3050");
    Edit("edFBUserName")->setText("SYSDBA");
    Edit("edFBPassword")->setText(kFirebirdTestPassword);
    TMessageBoxCall box = ClickAndWait("btnTestFirebird");
    EXPECT_TRUE(box.Text.startsWith("Firebird baglanti basarili: ")) << StdStr(box.Text);
    EXPECT_EQ(box.Icon, QMessageBox::Information);

    // Only the password changes, so the failing run differs from the passing one in that field
    // alone.
    Edit("edFBPassword")->setText("yanlis");
    box = ClickAndWait("btnTestFirebird");
    EXPECT_TRUE(box.Text.startsWith("Firebird baglanti hatasi: ")) << StdStr(box.Text);
    EXPECT_EQ(box.Icon, QMessageBox::Critical);

    // What was tested stays stored though the dialog is cancelled; the other tabs' edits do not.
    Edit("edRootFolderID")->setText("lost");
    Get<QPushButton>("btnCancel")->click();
    EXPECT_EQ(Config().GetFirebirdBackupConfig().Password, "yanlis");
    EXPECT_TRUE(Config().GetFirebirdBackupConfig().Enabled);
    EXPECT_EQ(Config().GetRootFolderID(), "");
}

TEST_F(Settings, ButtonsWaitWhileATestRuns) {
    // A script that answers only when the test opens its gate.
    const std::string gate = Env.Path("gate");
    // The script takes the value after -ResultPath, polls every 0.05 s until the gate file exists
    // and only then writes a success result, which keeps the operation running for as long as the
    // test needs.
    TEngineTestEnv::WriteFile(Env.Bin() + "/sql/BackupDatabase.sh",
                              "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -ResultPath ] && r=$2; shift; done\n"
                              "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"
                              "printf '{\"success\":true,\"message\":\"tamam\"}' > \"$r\"\n");
    Open();
    Check("chkEnableBackup")->click();
    Edit("edServer")->setText("SRV");
    Edit("edUserName")->setText("sa");
    Form->show();
    QSignalSpy finished(Form.get(), &TSettingsForm::OperationFinished);
    Get<QPushButton>("btnTestBackup")->click();
    // The short wait lets the worker start and the UI settle before the busy state is checked.
    QTest::qWait(200);
    EXPECT_TRUE(Form->Busy());
    EXPECT_EQ(Get<QPushButton>("btnTestBackup")->text(), "Kontrol ediliyor...");
    // While a test runs, every push button in the dialog is disabled.
    for (QPushButton* b : Form->findChildren<QPushButton*>()) EXPECT_FALSE(b->isEnabled()) << StdStr(b->objectName());
    // reject() is ignored while busy: the dialog stays open, and the disabled Tamam gives no
    // Accepted result.
    Form->reject();
    EXPECT_TRUE(Form->isVisible());
    Get<QPushButton>("btnOK")->click(); // disabled: nothing happens
    EXPECT_NE(Form->result(), QDialog::Accepted);

    // Creating the gate file lets the script finish. The spy made before the click then catches
    // the end of the operation.
    TEngineTestEnv::WriteFile(gate, "");
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_FALSE(Form->Busy());
    for (QPushButton* b : Form->findChildren<QPushButton*>()) {
        const QString name = b->objectName();
        // The Google group's Iptal belongs to a sign-in, Baglantiyi Kes to a connected account.
        if (name != "btnTestFirebird" && name != "btnBrowseFBGBackPath" && name != "btnTestMail" &&
            name != "btnGoogleCancel" && name != "btnGoogleDisconnect") {
            EXPECT_TRUE(b->isEnabled()) << StdStr(name);
        }
    }
    EXPECT_FALSE(Get<QPushButton>("btnGoogleDisconnect")->isEnabled()); // no account connected
    EXPECT_FALSE(Get<QPushButton>("btnTestFirebird")->isEnabled()); // its tab is still switched off
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, "Baglanti basarili: tamam");
}

TEST_F(Settings, ServiceButtons) {
    Open();
    // With the default not-found answer, the label shows the not-installed state.
    EXPECT_EQ(Text("lblServiceStatusValue"), QStr(BackupServiceStateText(TBackupServiceState::NotInstalled)));

    // No service program beside the executable: the install names the missing file.
    TMessageBoxCall box = ClickAndWait("btnServiceInstall");
    EXPECT_TRUE(box.Text.startsWith("Hata: ")) << StdStr(box.Text);
    EXPECT_NE(box.Text.indexOf(QStr(GetServiceExePath())), -1) << StdStr(box.Text);
    EXPECT_EQ(box.Icon, QMessageBox::Critical);

    // Once an executable exists at the service path, the install can succeed.
    TEngineTestEnv::WriteFile(GetServiceExePath(), "#!/bin/sh\n");
    ::chmod(GetServiceExePath().c_str(), 0755);
    // Written before the click, because the refresh that follows the install reads it and should
    // show Stopped.
    SetShow("LoadState=loaded\nActiveState=inactive\nSubState=dead\n");
    box = ClickAndWait("btnServiceInstall");
    EXPECT_EQ(box.Text, "Servis kuruldu: ");
    EXPECT_EQ(Text("lblServiceStatusValue"), QStr(BackupServiceStateText(TBackupServiceState::Stopped)));

    SetShow("LoadState=loaded\nActiveState=active\nSubState=running\n");
    box = ClickAndWait("btnServiceStart");
    EXPECT_EQ(box.Text, "Servis baslatildi: ");
    EXPECT_EQ(Text("lblServiceStatusValue"), QStr(BackupServiceStateText(TBackupServiceState::Running)));

    // fail_stop makes the stop fail, and its text has to appear in the error box.
    TEngineTestEnv::WriteFile(Env.Path("systemctl/fail_stop"), "Access denied");
    box = ClickAndWait("btnServiceStop");
    EXPECT_TRUE(box.Text.startsWith("Hata: ")) << StdStr(box.Text);
    EXPECT_NE(box.Text.indexOf("Access denied"), -1) << StdStr(box.Text);

    // A status that cannot be read says so on the label.
    TEngineTestEnv::WriteFile(Env.Path("systemctl/fail_show"), "Failed to connect to bus");
    // Refresh opens no box, so it is clicked directly and only the status query is awaited.
    Get<QPushButton>("btnServiceRefresh")->click();
    WaitForStatus();
    EXPECT_TRUE(Text("lblServiceStatusValue").startsWith("Hata: ")) << StdStr(Text("lblServiceStatusValue"));
}

TEST_F(Settings, OpenLogHandsTheLogFileToXdgOpen) {
    // A script named xdg-open placed first on PATH writes its arguments, one per line, to the file
    // "opened".
    const std::string bin = Env.Path("fakebin");
    TEngineTestEnv::WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Env.Path("opened") + "'\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    // A missing PATH is treated as empty, so the restore below always has a value to set.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    Open();
    Get<QPushButton>("btnOpenLog")->click();
    ::setenv("PATH", oldPath.c_str(), 1);
    // The stand-in creates the file before it writes: wait for the whole line.
    for (int i = 0; i < 200 && TEngineTestEnv::ReadFile(Env.Path("opened")).find('\n') == std::string::npos; ++i)
        QTest::qWait(25);
    // The single argument is the log file in the config folder, and no box was shown.
    EXPECT_EQ(TEngineTestEnv::ReadFile(Env.Path("opened")), Config().GetConfigDir() + "/log.txt\n");
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(Settings, GbakPickerStartsBesideTheCurrentPath) {
    std::vector<TFileDialogCall> calls;
    // The first pick returns a gbak path and the second returns an empty string, which the dialog
    // has to treat as a cancel that leaves the edit unchanged.
    SetFileDialogHookForTesting([&](const TFileDialogCall& call) {
        calls.push_back(call);
        return calls.size() == 1 ? QString("/opt/firebird/bin/gbak") : QString();
    });
    Open();
    Check("chkEnableFirebird")->click();
    Get<QPushButton>("btnBrowseFBGBackPath")->click();
    Get<QPushButton>("btnBrowseFBGBackPath")->click();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].PickFolder);
    EXPECT_EQ(calls[0].Title, "gbak dosyasini secin");
    // Worked start folders: the first dialog opens in /usr/bin, and after /opt/firebird/bin/gbak
    // is picked the second opens in that file's folder.
    EXPECT_EQ(calls[0].StartDir, "/usr/bin");
    EXPECT_EQ(calls[1].StartDir, "/opt/firebird/bin");
    EXPECT_EQ(Edit("edFBGBackPath")->text(), "/opt/firebird/bin/gbak");
}

TEST_F(Settings, TestMailGoesThroughTheTypedServer) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    // Without a working SMTP sink the test is skipped, and the reason is shown.
    if (!sink.Available()) GTEST_SKIP() << "SMTP sink: " << sink.Problem();
    Open();
    Check("chkMailEnabled")->click();
    Edit("edMailServer")->setText("127.0.0.1");
    Edit("edMailPort")->setText(QString::number(sink.Port()));
    // Index 2 is the "none" security setting (see TamamStores), so the mail goes to the sink as
    // plain SMTP.
    Get<QComboBox>("cmbMailSecurity")->setCurrentIndex(2);
    Edit("edMailFrom")->setText("yedek@ornek.test");
    Edit("edTestMailTo")->setText("bt@ornek.test");
    TMessageBoxCall box = ClickAndWait("btnTestMail");
    EXPECT_EQ(box.Icon, QMessageBox::Information) << StdStr(box.Text);
    EXPECT_TRUE(box.Text.startsWith("Test maili gonderildi. Sunucu yaniti: ")) << StdStr(box.Text);
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // Exactly one message arrived, addressed only to the typed recipient.
    EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"bt@ornek.test"});

    // No recipient: the transport's own message, nothing sent.
    Edit("edTestMailTo")->setText(" ");
    box = ClickAndWait("btnTestMail");
    EXPECT_EQ(box.Text, "Hata: Alici mail adresi bos.");
    EXPECT_EQ(sink.Messages().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The plans tab

TEST_F(Settings, PlansTabShowsAPlanAndClearsOnEmptySpace) {
    TBackupPlan sql = Plan("p-sql", "Muhasebe", "sql");
    // The run ended at second 41, but the label below shows only hours and minutes.
    sql.LastRun.At = EncodeDateTime(2026, 3, 9, 2, 0, 41);
    sql.LastRun.Status = "Basarili";
    sql.LastRun.BackupFile = "ERP_FULL.bak";
    sql.LastRun.Message = "Yedek Drive'a yuklendi.";
    Store().SavePlans({sql, Plan("p-folder", "Ofis", "folder")});
    Open();
    // Right after Open no plan is selected, so the editor shows its defaults, interval 60 among
    // them.
    ASSERT_EQ(PlanList()->count(), 2);
    EXPECT_EQ(PlanList()->item(1)->text(), "Ofis");
    EXPECT_EQ(Text("lblPlanDb"), "Veritaban Ad:");
    EXPECT_EQ(Edit("edPlanInterval")->text(), "60");

    // Selecting a row fills the editor from that plan. For an sql plan the label switches to the
    // database wording.
    SelectPlan(0);
    EXPECT_EQ(Form->SelectedPlanIndex(), 0);
    EXPECT_EQ(Text("lblPlanDb"), "Veritaban Adi:");
    EXPECT_EQ(Edit("edPlanDb")->text(), "ERP");
    EXPECT_EQ(Edit("edPlanInterval")->text(), "90");
    EXPECT_EQ(Edit("edPlanRetention")->text(), "5");
    EXPECT_EQ(Text("lblPlanLastRun"), "Son calisma: 09.03.2026 02:00");
    EXPECT_EQ(Text("lblPlanLastStatus"), "Durum: Basarili");
    EXPECT_EQ(Text("lblPlanLastFile"), "Son dosya: ERP_FULL.bak");
    EXPECT_EQ(Get<QPlainTextEdit>("memPlanMessage")->toPlainText(), "Yedek Drive'a yuklendi.");
    // A folder plan switches the label to the source folder wording, and a plan that has never run
    // shows "-" for its last run and status.
    SelectPlan(1);
    EXPECT_EQ(Text("lblPlanDb"), "Kaynak Klasoru:");
    EXPECT_EQ(Edit("edPlanDb")->text(), "/srv/ofis");
    EXPECT_EQ(Text("lblPlanLastRun"), "Son calisma: -");
    EXPECT_EQ(Text("lblPlanLastStatus"), "Durum: -");

    // A click below the last entry selects nothing and clears the editor.
    Form->show();
    Get<QTabWidget>("PageControl1")->setCurrentIndex(3);
    QTest::mouseClick(PlanList()->viewport(), Qt::LeftButton, {}, QPoint(20, 300));
    EXPECT_EQ(Form->SelectedPlanIndex(), -1);
    EXPECT_EQ(Edit("edPlanDb")->text(), "");
    EXPECT_EQ(Text("lblPlanDb"), "Veritaban Ad:");
}

TEST_F(Settings, PlansTabCreatesAPlanWithItsDefaults) {
    Open();
    // Yeni clears the editor for a plan that is not yet in the file.
    Get<QPushButton>("btnNewPlan")->click();
    Edit("edPlanName")->setText(" Gece ");
    // The database text is stored as typed, semicolon included, while the name is trimmed.
    Edit("edPlanDb")->setText("ERP;LOGO");
    Edit("edPlanInterval")->setText("30");
    Edit("edPlanRetention")->setText("7");
    Get<QPushButton>("btnSavePlan")->click();
    // A successful save reports with a single box.
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, "Plan kaydedildi.");

    const TBackupPlanArray stored = Store().LoadPlans();
    ASSERT_EQ(stored.size(), 1u);
    const TBackupPlan& p = stored[0];
    EXPECT_EQ(p.Name, "Gece");
    EXPECT_EQ(p.BackupType, "sql");
    EXPECT_EQ(p.DatabaseName, "ERP;LOGO");
    EXPECT_FALSE(p.AutoRun);
    EXPECT_EQ(p.ScheduleType, "periodic"); // saved empty; the store reads that as periodic
    EXPECT_EQ(p.UploadRetryCount, 0);
    EXPECT_TRUE(p.CleanupFailedFiles);
    EXPECT_EQ(p.FailedFileRetentionHours, 24);
    EXPECT_EQ(p.IntervalMinutes, 30);
    EXPECT_EQ(p.LocalBackupRetentionDays, 7);
    // These flags are all on for a new plan, while AutoRun is off and the retry count is 0.
    EXPECT_TRUE(p.Enabled && p.RunOnServiceStart && p.UseCompression && p.DeleteLocalAfterUpload);
    // The list is refilled without a selection, the editor back to its defaults.
    ASSERT_EQ(PlanList()->count(), 1);
    EXPECT_EQ(PlanList()->currentRow(), -1);
    EXPECT_EQ(Form->SelectedPlanIndex(), -1);
    EXPECT_EQ(Text("lblPlanDb"), "Veritaban Ad:");
    EXPECT_EQ(Edit("edPlanName")->text(), "");
    EXPECT_EQ(Edit("edPlanInterval")->text(), "60");
}

// Each case leaves the name and database valid so that only the interval or the retention check
// can fail.
TEST_F(Settings, PlansTabChecksShowInAnInformationBox) {
    Open();
    struct Case {
        const char* interval;
        const char* retention;
        const char* message;
    } cases[] = {
        {"0", "0", "Aralik dakika degeri 0'dan buyuk olmali."},
        {"sik", "0", "Aralik dakika degeri 0'dan buyuk olmali."},
        {"60", "-1", "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
        {"60", "yedi", "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Boxes.clear();
        Edit("edPlanName")->setText("A");
        Edit("edPlanDb")->setText("ERP");
        Edit("edPlanInterval")->setText(c.interval);
        Edit("edPlanRetention")->setText(c.retention);
        Get<QPushButton>("btnSavePlan")->click();
        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].Text, c.message);
        EXPECT_EQ(Boxes[0].Icon, QMessageBox::Information);
    }
    // None of the rejected saves reached the file.
    EXPECT_TRUE(Store().LoadPlans().empty());
}

TEST_F(Settings, PlansTabSavesIntoTheFileAsItIsNow) {
    Store().SavePlans({Plan("p-folder", "Ofis", "folder"), Plan("p-sql", "Muhasebe", "sql")});
    Open();
    // Meanwhile the scheduler service records a run of the folder plan.
    Store().UpdatePlans([](TBackupPlanArray& plans) {
        plans[0].LastRun.Status = "Basarili";
        plans[0].LastRun.At = EncodeDateTime(2026, 3, 10, 4, 0, 0);
    });
    SelectPlan(0);
    // The path is trimmed when saved.
    Edit("edPlanDb")->setText(" /srv/yeni ");
    Check("chkPlanCompression")->setChecked(true);
    Check("chkPlanDeleteLocal")->setChecked(true);
    Get<QPushButton>("btnSavePlan")->click();

    const TBackupPlanArray stored = Store().LoadPlans();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].SourceFolder, "/srv/yeni");
    EXPECT_FALSE(stored[0].UseCompression); // a folder plan never compresses, whatever the box says
    // Delete-local is also stored false for the folder plan, although its box was checked.
    EXPECT_FALSE(stored[0].DeleteLocalAfterUpload);
    EXPECT_EQ(stored[0].LastRun.Status, "Basarili"); // the service's result survives the save
    EXPECT_EQ(stored[0].ScheduleType, "daily");  // what the tab does not show is kept
    EXPECT_EQ(stored[0].UploadRetryCount, 3);
    EXPECT_EQ(stored[1].Name, "Muhasebe");
}

TEST_F(Settings, PlansTabDeletesOnlyAfterYes) {
    Store().SavePlans({Plan("p1", "Bir", "sql"), Plan("p2", "Iki", "sql")});
    Open();
    // Sil with no selection asks no question and deletes nothing.
    Get<QPushButton>("btnDeletePlan")->click(); // nothing selected: no question
    EXPECT_TRUE(Boxes.empty());

    SelectPlan(1);
    Answer = QMessageBox::No;
    Get<QPushButton>("btnDeletePlan")->click();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, "Secili plani silmek istediginize emin misiniz?");
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::Question);
    // The question offers Evet and Hayir, and Hayir (No) leaves both plans in the file.
    EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(Store().LoadPlans().size(), 2u);

    Answer = QMessageBox::Yes;
    Get<QPushButton>("btnDeletePlan")->click();
    const TBackupPlanArray stored = Store().LoadPlans();
    ASSERT_EQ(stored.size(), 1u);
    // Row 1 was selected, so p2 is removed and p1 remains. The list is then refilled with no
    // selection.
    EXPECT_EQ(stored[0].ID, "p1");
    EXPECT_EQ(PlanList()->count(), 1);
    EXPECT_EQ(Form->SelectedPlanIndex(), -1);
}

TEST_F(Settings, RunNowGoesThroughTheRunner) {
    Store().SavePlans({Plan("p1", "Bir", "sql")});
    Open();
    // Without a selection the click starts no background work.
    Get<QPushButton>("btnRunPlan")->click(); // nothing selected: nothing happens
    EXPECT_FALSE(Form->Busy());
    SelectPlan(0);
    // The run looks at the file and not at the dialog's copy, so a plan removed since Open makes
    // it fail with "Plan bulunamadı."
    Store().SavePlans({}); // gone from the file since the dialog opened
    const TMessageBoxCall box = ClickAndWait("btnRunPlan");
    EXPECT_EQ(box.Text, "Hata: Plan bulunamadı.");
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
    EXPECT_EQ(Get<QPushButton>("btnRunPlan")->text(), "Simdi Calistir");
}

// A folder plan run for real: the runner uploads to the fake Google off the UI thread, and the tab
// keeps showing the values from before the run.
TEST_F(Settings, RunNowRunsTheSelectedPlan) {
    TFakeGoogle google;
    Env.Context.SetEndpoints(google.Endpoints());
    Config().SetClientID(TFakeGoogle::kTestClientID);
    Config().SetClientSecret(TFakeGoogle::kTestClientSecret);
    {
        TGoogleAuth auth("", "", 0, false, google.Endpoints());
        TTokenData token;
        token.AccessToken = google.IssueAccessToken();
        token.RefreshToken = google.IssueRefreshToken();
        token.ExpiresAt = IncHour(Now(), 2);
        auth.SetTokenData(token);
        auth.SaveTokens(Config().GetGoogleTokenCachePath());
    }
    TEngineTestEnv::WriteFile(Env.Path("src/notlar.txt"), "notlar");
    TBackupPlan folder = Plan("p-folder", "Belgeler", "folder");
    folder.SourceFolder = Env.Path("src");
    folder.DriveSubFolder = "Belgeler";
    Store().SavePlans({folder});
    Open();
    SelectPlan(0);
    // The runner works off the UI thread, and ClickAndWait returns once its box arrives.
    const TMessageBoxCall box = ClickAndWait("btnRunPlan");
    EXPECT_TRUE(box.Text.startsWith("Yedekleme baslatildi: ")) << StdStr(box.Text);
    EXPECT_EQ(box.Icon, QMessageBox::Information);
    const TBackupPlan stored = Store().LoadPlans().at(0);
    EXPECT_GT(stored.LastRun.At, 0);
    // The box carries the message that the run recorded in the file.
    EXPECT_EQ(box.Text, QStr("Yedekleme baslatildi: " + stored.LastRun.Message));
    EXPECT_EQ(Text("lblPlanLastRun"), "Son calisma: -");
    EXPECT_EQ(Form->Plans().at(0).LastRun.At, 0);
}

// ---------------------------------------------------------------------------------------------
// The "Google Hesabi" group: the sign-in `quillmark-cli auth` makes, run from the dialog against
// the fake Google, the test acting as the browser on the address the dialog would open.

class GoogleGroup : public Settings {
protected:
    // The context points at this fixture's fake Google. The test reads the address the dialog
    // would open from BrowserFile.
    void SetUp() override {
        Settings::SetUp();
        Env.Context.SetEndpoints(Google.Endpoints());
        ::setenv("QUILLMARK_TEST_BROWSER_URL_FILE", BrowserFile().c_str(), 1);
    }
    // The browser thread is joined first, since a joinable std::thread that is destroyed ends the
    // program.
    void TearDown() override {
        if (Browser.joinable()) Browser.join();
        ::unsetenv("QUILLMARK_TEST_BROWSER_URL_FILE");
        Settings::TearDown();
    }
    std::string BrowserFile() { return Env.Path("browser-url.txt"); }
    void TypeClient() {
        // The spaces around the ID check that the sign-in uses it trimmed.
        Edit("edClientID")->setText(QString(" ") + TFakeGoogle::kTestClientID + " ");
        Edit("edClientSecret")->setText(TFakeGoogle::kTestClientSecret);
        Edit("edAuthPort")->setText("0"); // any free port
    }
    // The address the dialog hands to the browser, once its listener runs.
    std::string WaitForBrowserUrl() {
        // Polls for up to 20 s, processing events so the dialog's listener can start and write its
        // address. It returns empty on timeout, and callers assert on that.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            std::string url = Trim(TEngineTestEnv::ReadFile(BrowserFile()));
            if (!url.empty()) return url;
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    void WaitForAccount() {
        // Same pattern as WaitForStatus, but for the account and quota query.
        if (!Form->GoogleAccountInFlight()) return;
        QSignalSpy shown(Form.get(), &TSettingsForm::GoogleAccountShown);
        ASSERT_TRUE(shown.wait(20000)) << "the account was never shown";
    }
    // Writes the token cache the way a finished sign-in would.
    void SaveTokens(const TTokenData& data) {
        TGoogleAuth auth("", "", 0, false, Google.Endpoints());
        auth.SetTokenData(data);
        auth.SaveTokens(Config().GetGoogleTokenCachePath());
    }
    TTokenData StoredTokens() {
        // Reading the cache back needs no endpoints, so the default ones are used.
        TGoogleAuth auth("", "", 0, false);
        auth.LoadTokens(Config().GetGoogleTokenCachePath());
        return auth.TokenData();
    }

    TFakeGoogle Google;
    std::thread Browser;
};

TEST_F(GoogleGroup, SignsInThroughTheListenerAndShowsTheAccount) {
    Google.SetClient(TFakeGoogle::kTestClientID, TFakeGoogle::kTestClientSecret);
    // Worked usage: 15 GiB total and 3 GiB used, with the Turkish decimal comma, give "3,0 GB /
    // 15,0 GB" below.
    Google.SetQuota(15LL << 30, 3LL << 30);
    Open();
    TypeClient();
    QSignalSpy finished(Form.get(), &TSettingsForm::SignInFinished);
    Get<QPushButton>("btnGoogleConnect")->click();
    // While signing in, Baglan and Tamam are disabled and the group's Iptal is shown.
    EXPECT_TRUE(Form->SigningIn());
    EXPECT_TRUE(Text("lblGoogleSignIn").startsWith("Tarayicida Google hesabinizi secin"));
    EXPECT_TRUE(Get<QPushButton>("btnGoogleCancel")->isVisibleTo(Form.get()));
    EXPECT_FALSE(Get<QPushButton>("btnGoogleConnect")->isEnabled());
    EXPECT_FALSE(Get<QPushButton>("btnOK")->isEnabled());

    const std::string url = WaitForBrowserUrl();
    ASSERT_TRUE(StartsWith(url, "http://127.0.0.1:")) << url;
    EXPECT_TRUE(EndsWith(url, "/start")) << "the browser gets no secret of the sign-in: " << url;
    // The browser: /start, Google's consent page, the redirect back to the dialog's listener.
    THttpResponse page;
    // The request runs on its own thread because it blocks through the redirects, while the UI
    // thread has to keep handling the listener inside the spy's wait. page is read only after the
    // join.
    Browser = std::thread([&] {
        THttpRequest req;
        req.Url = url;
        THttpClient().Execute(req, page);
    });
    ASSERT_TRUE(finished.count() > 0 || finished.wait(30000)) << "the sign-in never ended";
    Browser.join();
    // The signal's first argument is true for a completed sign-in.
    EXPECT_EQ(finished.front().at(0).toBool(), true) << Text("lblGoogleSignIn").toStdString();
    EXPECT_NE(page.Body.find("Yetkilendirme tamamlandi"), std::string::npos) << page.Body;
    EXPECT_FALSE(Form->SigningIn());
    EXPECT_EQ(Text("lblGoogleSignIn"), QString("Google hesabi baglandi: ") + TFakeGoogle::kDefaultAccountEmail);
    EXPECT_EQ(Text("lblGoogleAccountValue"), TFakeGoogle::kDefaultAccountEmail);
    WaitForAccount();
    EXPECT_EQ(Text("lblGoogleUsageValue"), "3,0 GB / 15,0 GB");
    EXPECT_TRUE(Get<QPushButton>("btnGoogleDisconnect")->isEnabled());
    EXPECT_TRUE(Get<QPushButton>("btnOK")->isEnabled());
    // The client it signed in with is stored as the installation's, and used trimmed.
    EXPECT_EQ(Trim(Config().GetClientID()), TFakeGoogle::kTestClientID);
    // The token request sent to Google carried the trimmed client ID.
    EXPECT_EQ(Google.LastTokenRequest()["client_id"], TFakeGoogle::kTestClientID);
    const TTokenData stored = StoredTokens();
    EXPECT_FALSE(stored.RefreshToken.empty());
    EXPECT_EQ(stored.AccountEmail, TFakeGoogle::kDefaultAccountEmail);
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(GoogleGroup, IptalStopsTheListenerAndStoresNothing) {
    Open();
    TypeClient();
    QSignalSpy finished(Form.get(), &TSettingsForm::SignInFinished);
    Get<QPushButton>("btnGoogleConnect")->click();
    const std::string url = WaitForBrowserUrl();
    ASSERT_FALSE(url.empty());
    // Escape is the group's Iptal while the browser is awaited: the dialog stays.
    QTest::keyClick(Form.get(), Qt::Key_Escape);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(20000)) << "Iptal did not end the sign-in";
    EXPECT_EQ(finished.front().at(0).toBool(), false);
    EXPECT_EQ(Text("lblGoogleSignIn"), "Baglanti iptal edildi.");
    EXPECT_TRUE(Boxes.empty()) << "a cancel is no error";
    EXPECT_FALSE(Get<QPushButton>("btnGoogleCancel")->isVisibleTo(Form.get()));
    EXPECT_TRUE(Get<QPushButton>("btnGoogleConnect")->isEnabled());
    // A cancelled sign-in writes no token cache.
    EXPECT_FALSE(fs::exists(Config().GetGoogleTokenCachePath()));
    // The listener is gone: the browser's address answers nothing.
    THttpRequest req;
    req.Url = url;
    THttpResponse res;
    // The request fails outright because no listener remains, and Google never received a token
    // request.
    EXPECT_FALSE(THttpClient().Execute(req, res)) << res.Status;
    EXPECT_EQ(Google.RequestCount("token"), 0);
}

TEST_F(GoogleGroup, WithoutAClientNothingListensAndTheBoxSaysWhatToSet) {
    Open();
    // With no client ID, the connect stops before any listener starts.
    Get<QPushButton>("btnGoogleConnect")->click();
    EXPECT_FALSE(Form->SigningIn());
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(Boxes[0].Text, QStr(TGoogleAuth::MissingClientMessage()));
    // No browser address was ever written.
    EXPECT_FALSE(fs::exists(BrowserFile()));
}

TEST_F(GoogleGroup, BaglantiyiKesAsksNamingTheAccountAndForgetsTheToken) {
    SaveTokens({Google.IssueAccessToken(), Google.IssueRefreshToken(), IncHour(Now(), 2), "muhasebe@ornek.test"});
    Config().SetClientID(TFakeGoogle::kTestClientID);
    // A total of -1 with 5 MiB used shows as usage alone, "5,0 MB kullaniliyor", with no total.
    Google.SetQuota(-1, 5LL << 20);
    Open();
    EXPECT_EQ(Text("lblGoogleAccountValue"), "muhasebe@ornek.test");
    WaitForAccount();
    EXPECT_EQ(Text("lblGoogleUsageValue"), "5,0 MB kullaniliyor");

    Answer = QMessageBox::No;
    // The question names the stored account. Hayir (No) keeps the token cache.
    Get<QPushButton>("btnGoogleDisconnect")->click();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::Question);
    EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(Boxes[0].Text.contains("'muhasebe@ornek.test'")) << Boxes[0].Text.toStdString();
    EXPECT_TRUE(fs::exists(Config().GetGoogleTokenCachePath())) << "Hayir keeps the sign-in";

    Answer = QMessageBox::Yes;
    Get<QPushButton>("btnGoogleDisconnect")->click();
    // Evet (Yes) deletes the cache and resets the account and usage labels and the button.
    EXPECT_FALSE(fs::exists(Config().GetGoogleTokenCachePath()));
    EXPECT_EQ(Text("lblGoogleAccountValue"), "Bagli degil");
    EXPECT_EQ(Text("lblGoogleUsageValue"), "-");
    EXPECT_FALSE(Get<QPushButton>("btnGoogleDisconnect")->isEnabled());
}

// A refused refresh (day 8 of a testing client) and an unreachable Google, in the group's words.
TEST_F(GoogleGroup, RefusedSignInAndUnreachableGoogleAreSaid) {
    Config().SetClientID(TFakeGoogle::kTestClientID);
    // The access token expired an hour ago, so the account query has to refresh, and after
    // RevokeAllTokens the fake Google refuses.
    SaveTokens({"expired", Google.IssueRefreshToken(), IncHour(Now(), -1), "muhasebe@ornek.test"});
    Google.RevokeAllTokens();
    Open();
    WaitForAccount();
    EXPECT_EQ(Text("lblGoogleUsageValue"),
              "Google baglantisi gecersiz; \"Google Hesabini Bagla\" ile yeniden baglanin.");
    // The account name still comes from the cache although the refresh failed.
    EXPECT_EQ(Text("lblGoogleAccountValue"), "muhasebe@ornek.test");
    // The form is destroyed so the next Open builds a new one over the changed endpoints.
    Form.reset();

    // Nothing listens where Google should be: said at once, with curl's reason.
    Env.Context.SetEndpoints(TGoogleEndpoints::WithBase("http://127.0.0.1:1"));
    SaveTokens({"expired", "refresh", IncHour(Now(), -1), "muhasebe@ornek.test"});
    Open();
    WaitForAccount();
    EXPECT_TRUE(Text("lblGoogleUsageValue").startsWith("Google'a ulasilamiyor: "))
        << Text("lblGoogleUsageValue").toStdString();
}

// ---------------------------------------------------------------------------------------------

TEST_F(Settings, Screenshots) {
    TBackupPlan sql = Plan("p-sql", "Muhasebe SQL", "sql");
    sql.LastRun.At = EncodeDateTime(2026, 3, 9, 2, 0, 41);
    sql.LastRun.Status = "Basarili";
    sql.LastRun.BackupFile = "ERP_FULL_20260309_020000.bak";
    sql.LastRun.Message = "Yedek Drive'a yuklendi.";
    // One plan of each type, sql, folder and firebird, so the list shows them all.
    Store().SavePlans({sql, Plan("p-folder", "Ofis Belgeleri", "folder"), Plan("p-fb", "Stok Firebird", "firebird")});
    TMSSQLBackupConfig cfg;
    cfg.Enabled = true;
    cfg.Server = "SRV01\\SQLEXPRESS";
    cfg.UserName = "sa";
    cfg.Password = "gizli";
    cfg.BackupOutputDir = "/var/opt/mssql/backup";
    Config().SetMSSQLBackupConfig(cfg);
    TReportMailSettings mail;
    mail.Enabled = true;
    mail.Server = "smtp.firma.com";
    mail.UserName = "yedek@firma.com";
    mail.Password = "x";
    mail.From = "yedek@firma.com";
    Config().SetReportMailSettings(mail);
    Open();
    // The first plan is selected so the plans tab shot shows a filled editor with its last run.
    SelectPlan(0);
    const char* names[] = {"settings_cloud.png", "settings_sql.png", "settings_firebird.png",
                           "settings_plans.png", "settings_service.png", "settings_mail.png"};
    // Index i of names matches tab i in the order checked by OpensWithTheStoredValues.
    for (int i = 0; i < 6; ++i) SaveScreenshot(i, names[i]);
}
