#pragma once
#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "core/uFormatSettings.h"
#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"
#include "ui/uUiOperations.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class TGoogleAuth;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;
class TAppConfig;

// The modal "Ayarlar" dialog: Drive root folder and authorization port, the SQL Server and
// Firebird connections with their tests, the log file, the plans in a compact editor, the
// scheduler service and the report mail server.
class TSettingsForm : public QDialog {
    Q_OBJECT
public:
    // Context: the data folder's configuration and the engine's surroundings for the tests and runs.
    explicit TSettingsForm(const TEngineContext& Context, QWidget* Owner = nullptr,
                           const TFormatSettings& Regional = TFormatSettings::FromLocale());
    ~TSettingsForm() override;

    // A connection test, service action, test mail or plan run is running on a worker.
    bool Busy() const { return FBusy; }
    bool ServiceStatusInFlight() const { return FStatusBusy; }
    // A Google sign-in waits for the browser.
    bool SigningIn() const { return static_cast<bool>(FSignIn); }
    bool GoogleAccountInFlight() const { return FAccountBusy; }
    // Opens on the "Bulut Yedekleme" tab with the "Google Hesabi" group's button focused.
    void ShowGoogleGroup();
    const TBackupPlanArray& Plans() const { return FPlans; }
    int SelectedPlanIndex() const { return FSelectedPlanIndex; }

signals:
    // A background operation has answered and its message has been shown.
    void OperationFinished();
    void ServiceStatusShown();
    // The sign-in has ended (connected, cancelled or failed) and its result is shown.
    void SignInFinished(bool Connected);
    // The account and its Drive usage have been read and shown.
    void GoogleAccountShown();

public slots:
    void reject() override;

private:
    void ScrollTabPages();
    void FormCreate();
    QWidget* BuildCloudTab();
    QWidget* BuildSqlTab();
    QWidget* BuildFirebirdTab();
    QWidget* BuildPlansTab();
    QWidget* BuildServiceTab();
    QWidget* BuildMailTab();

    TMSSQLBackupConfig ReadSqlSettings() const;
    TFirebirdBackupConfig ReadFirebirdSettings() const;
    TReportMailSettings ReadMailSettings() const;
    void ApplyEnableRules();

    void btnOpenLogClick();
    void btnOKClick();
    void btnCancelClick();
    void TestSqlClick();
    void TestFirebirdClick();
    void BrowseGbakClick();
    void TestMailClick();
    void RefreshServiceStatus();
    void GoogleConnectClick();
    void GoogleCancelClick();
    void GoogleDisconnectClick();
    void RefreshGoogleAccount();
    void ShowSignInState(bool active);
    // Stores the typed client and port, as a sign-in uses them; false (and said) when that fails.
    bool StoreGoogleClient();
    void ServiceActionClick(TServiceAction action);

    // Plans tab
    void LoadPlans();
    void FillPlanList();
    void ClearPlanEditor();
    void ShowPlan(int index);
    void PlanListClick();
    void NewPlanClick();
    void DeleteSelectedPlanClick();
    void SavePlanClick();
    void RunPlanClick();

    // Runs work on a worker with every button of the dialog disabled; `busyButton` shows
    // busyText meanwhile. done runs on the UI thread unless the dialog is gone.
    void RunBusy(QPushButton* busyButton, const QString& busyText, std::function<TOperationResult()> work,
                 std::function<void(const TOperationResult&)> done);
    void SetBusy(bool busy);
    void Inform(const QString& text, bool error = false);

    TEngineContext FContext;
    TAppConfig* FConfig = nullptr; // FContext's
    std::unique_ptr<TBackupPlanStore> FPlanStore;
    TBackupPlanArray FPlans;
    int FSelectedPlanIndex = -1;
    TFormatSettings FRegional;
    bool FBusy = false;
    bool FStatusBusy = false;
    bool FAccountBusy = false;
    std::shared_ptr<TGoogleAuth> FSignIn; // the running sign-in, for its Iptal
    std::string FAccountEmail;             // as last read from the token cache

    QTabWidget* PageControl1 = nullptr;
    QWidget* FCloudTab = nullptr;
    QWidget* FBackupTab = nullptr;
    QWidget* FFirebirdTab = nullptr;
    QWidget* FPlansTab = nullptr;
    QWidget* FServiceTab = nullptr;
    QWidget* FMailTab = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    QLineEdit* edClientID = nullptr;
    QLineEdit* edClientSecret = nullptr;
    QLineEdit* edRootFolderID = nullptr;
    QLineEdit* edAuthPort = nullptr;
    QPushButton* btnOpenLog = nullptr;
    QGroupBox* grpGoogle = nullptr;
    QLabel* lblGoogleAccountValue = nullptr;
    QLabel* lblGoogleUsageValue = nullptr;
    QLabel* lblGoogleSignIn = nullptr;
    QPushButton* btnGoogleConnect = nullptr;
    QPushButton* btnGoogleDisconnect = nullptr;
    QPushButton* btnGoogleCancel = nullptr;

    QCheckBox* chkEnableBackup = nullptr;
    QLineEdit* edServer = nullptr;
    QLineEdit* edUserName = nullptr;
    QLineEdit* edPassword = nullptr;
    QLineEdit* edBackupDir = nullptr;
    QCheckBox* chkTrustServerCertificate = nullptr;
    QPushButton* btnTestBackup = nullptr;

    QCheckBox* chkEnableFirebird = nullptr;
    QLineEdit* edFBServer = nullptr;
    QLineEdit* edFBPort = nullptr;
    QLineEdit* edFBUserName = nullptr;
    QLineEdit* edFBPassword = nullptr;
    QLineEdit* edFBGBackPath = nullptr;
    QPushButton* btnBrowseFBGBackPath = nullptr;
    QLineEdit* edFBBackupDir = nullptr;
    QPushButton* btnTestFirebird = nullptr;

    QListWidget* lbPlans = nullptr;
    QPushButton* btnNewPlan = nullptr;
    QPushButton* btnDeletePlan = nullptr;
    QPushButton* btnSavePlan = nullptr;
    QPushButton* btnRunPlan = nullptr;
    QLabel* lblPlanDb = nullptr;
    QLineEdit* edPlanName = nullptr;
    QLineEdit* edPlanDb = nullptr;
    QLineEdit* edPlanDrive = nullptr;
    QLineEdit* edPlanInterval = nullptr;
    QLineEdit* edPlanRetention = nullptr;
    QCheckBox* chkPlanEnabled = nullptr;
    QCheckBox* chkPlanRunOnStart = nullptr;
    QCheckBox* chkPlanCompression = nullptr;
    QCheckBox* chkPlanDeleteLocal = nullptr;
    QLabel* lblPlanLastRun = nullptr;
    QLabel* lblPlanLastStatus = nullptr;
    QLabel* lblPlanLastFile = nullptr;
    QPlainTextEdit* memPlanMessage = nullptr;

    QLabel* lblServiceStatusValue = nullptr;
    QLabel* lblServicePath = nullptr;
    QPushButton* btnServiceRefresh = nullptr;
    QPushButton* btnServiceInstall = nullptr;
    QPushButton* btnServiceUninstall = nullptr;
    QPushButton* btnServiceStart = nullptr;
    QPushButton* btnServiceStop = nullptr;

    QCheckBox* chkMailEnabled = nullptr;
    QLineEdit* edMailServer = nullptr;
    QLineEdit* edMailPort = nullptr;
    QComboBox* cmbMailSecurity = nullptr;
    QLineEdit* edMailUserName = nullptr;
    QLineEdit* edMailPassword = nullptr;
    QLineEdit* edMailFrom = nullptr;
    QLineEdit* edMailSupport = nullptr;
    QLineEdit* edPopServer = nullptr;
    QLineEdit* edPopPort = nullptr;
    QLineEdit* edTestMailTo = nullptr;
    QPushButton* btnTestMail = nullptr;
};
