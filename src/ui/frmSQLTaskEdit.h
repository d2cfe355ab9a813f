#pragma once
#include <QDialog>

#include <array>
#include <string>

#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimeEdit;
class QWidget;

// The modal dialog in which one backup plan is created or edited. It fills its controls from a
// plan record and writes them back into the same record; the caller saves the plan store.
class TSQLTaskEditForm : public QDialog {
    Q_OBJECT
public:
    // Context: the engine's surroundings for the database listing.
    explicit TSQLTaskEditForm(const TEngineContext& Context, QWidget* Owner = nullptr);
    ~TSQLTaskEditForm() override;

    // Loads the plan, shows the dialog modally and writes the controls back into the plan when
    // the user confirms. True exactly when the dialog closed with "Kaydet".
    static bool Execute(const TEngineContext& Context, TBackupPlan& Plan);

    void LoadPlan(const TBackupPlan& plan);
    void SaveToPlan(TBackupPlan& plan) const;
    // True when the controls hold something else than what was loaded (Iptal then asks).
    bool Modified() const;

    // The database listing runs on a worker; the dialog's buttons are disabled meanwhile.
    bool Busy() const { return FBusy; }
    // The scroll box's content, all controls at their places (for screenshots).
    QWidget* Content() const { return FContent; }

signals:
    // The database listing has answered and its result is in the list.
    void DatabasesListed();

public slots:
    void reject() override;

private:
    void BuildControls();
    void ApplyBackupTypeUI();
    void ScheduleTypeChange();
    void ApplyWeeklyDays(const std::string& text);
    std::string EncodeWeeklyDays() const;
    void ApplyDatabaseSelection(const std::string& text);
    std::string SelectedDatabasesText() const;
    void SetDatabaseItems(const std::vector<std::string>& names);
    void BrowseClick();
    void LoadDatabasesClick();
    void SelectAllDatabasesClick();
    void OkClick();
    void SetBusy(bool busy);
    bool HasStoredRarPassword() const;
    TBackupPlan CurrentPlan() const;

    TEngineContext FContext;
    std::string FPlanID;
    // What the password edit never shows: the stored password, kept while the edit stays empty.
    std::string FStoredRarPassword;
    std::string FStoredUnreadableRarPassword;
    bool FBusy = false;
    TBackupPlan FLoaded; // the controls as loaded, for Modified()

    QScrollArea* FScrollBox = nullptr;
    QWidget* FContent = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* lblHint = nullptr;
    QLabel* lblBackupType = nullptr;
    QComboBox* cmbBackupType = nullptr;
    QLineEdit* edtName = nullptr;
    QPlainTextEdit* memDescription = nullptr;
    QLabel* lblTempDirInfo = nullptr;
    QLineEdit* edtTempDir = nullptr;
    QPushButton* btnBrowse = nullptr;
    QLabel* lblDataSource = nullptr;
    QLineEdit* edtDatabase = nullptr;
    QListWidget* clbDatabases = nullptr;
    QPushButton* btnLoadDatabases = nullptr;
    QPushButton* btnSelectAllDatabases = nullptr;
    QLineEdit* edtDriveFolder = nullptr;
    QLabel* lblReportEmails = nullptr;
    QLineEdit* edtReportEmails = nullptr;
    QCheckBox* chkEnabled = nullptr;
    QCheckBox* chkCompression = nullptr;
    QCheckBox* chkDifferential = nullptr;
    QCheckBox* chkDeleteLocal = nullptr;
    QCheckBox* chkRarEncryption = nullptr;
    QLabel* lblFullInterval = nullptr;
    QLineEdit* edtFullInterval = nullptr;
    QComboBox* cmbFullIntervalUnit = nullptr;
    QLabel* lblRarPassword = nullptr;
    QLineEdit* edtRarPassword = nullptr;
    QLineEdit* edtUploadRetry = nullptr;
    QLineEdit* edtLocalRetention = nullptr;
    QCheckBox* chkCleanupFailed = nullptr;
    QLineEdit* edtFailedRetention = nullptr;
    QCheckBox* chkAutoRun = nullptr;
    QCheckBox* chkRunOnStart = nullptr;
    QComboBox* cmbScheduleType = nullptr;
    QLineEdit* edtInterval = nullptr;
    QTimeEdit* timePicker = nullptr;
    std::array<QCheckBox*, 8> FDayChecks{}; // 1 (Paz) .. 7 (Cmt)
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};
