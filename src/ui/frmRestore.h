#pragma once
#include <QDialog>
#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uFormatSettings.h"
#include "engine/uEngineContext.h"
#include "engine/uRestore.h"
#include "plans/uBackupPlans.h"
#include "ui/uRestoreModel.h"

class QButtonGroup;
class QComboBox;
class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTreeWidget;

// The restore of a plan from Drive: plan, point in time, what, where, the conflict policy; a
// preview (TRestore's dry run) and the restore itself, both on a worker, with progress and a
// stop of its own that the engine honours between files and pieces. A restore that follows its
// preview keeps the preview's rows and shows each one's state as it goes. The Drive listing
// that fills the point-in-time and folder lists runs on a worker too.
class TRestoreForm : public QDialog {
    Q_OBJECT
public:
    // Opens the dialog modal to the application without waiting for it (deleted on close).
    static TRestoreForm* Open(const TEngineContext& Context, const TBackupPlanArray& Plans, int SelectedIndex,
                              const TFormatSettings& Regional, QWidget* Parent);
    TRestoreForm(const TEngineContext& Context, const TBackupPlanArray& Plans, int SelectedIndex,
                 const TFormatSettings& Regional, QWidget* Parent = nullptr);
    ~TRestoreForm() override;

    // The options the controls make now; false with the message the dialog would show.
    bool BuildOptions(bool DryRun, TRestoreOptions& Options, std::string& Error) const;
    TRestoreChoices Choices() const;
    // A folder plan's subfolder chosen from elsewhere (the Drive window's tree); "" leaves the whole plan.
    void SetSubFolder(const std::string& Path);
    const TBackupPlan* CurrentPlan() const;
    bool Busy() const { return FBusy; }
    bool Listing() const { return FListing; }
    const TRestoreResult& LastResult() const { return FLastResult; }

    void PreviewClick();
    void RestoreClick();
    void CancelClick();
    void BrowseClick();
    // "...": the subfolder from a tree of the plan's Drive folders.
    void PickFolderClick();

signals:
    // The Drive listing of the chosen plan has filled the lists.
    void ListingFinished();
    // A preview or a restore has ended; its result is LastResult().
    void WorkFinished(bool DryRun, bool Ok);
    void ProgressShown(const QString& Text, int Position);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void BuildLayout();
    void PlanChanged();
    void UpdateControls();
    void StartListing();
    void Start(bool dryRun);
    void AddItems(const std::vector<TRestoreItem>& items);
    void ShowProgress(const TRestoreProgress& progress);
    void ShowWritingRow();
    void SetRowState(int row, TRestoreRowState state);
    void Finish(bool dryRun, const TRestoreResult& result);

    TEngineContext FContext;
    TMSSQLBackupConfig FSqlConfig;
    TBackupPlanArray FPlans;
    TFormatSettings FRegional;
    bool FBusy = false;
    bool FListing = false;
    bool FStopAsked = false;
    bool FCloseWhenDone = false;
    bool FDryRun = false;
    std::shared_ptr<std::atomic<bool>> FStop; // the running work's own stop
    std::string FPreviewKey;                  // the options of the preview the list shows, "" none
    std::vector<std::string> FPreviewPaths;   // its rows' Drive paths
    TRestoreRowTracker FRows;
    int FWritingRow = -1;
    int FListingSerial = 0;
    int FShownItems = 0;
    QElapsedTimer FClock;
    TRestoreResult FLastResult;

    QComboBox* cbPlan = nullptr;
    QComboBox* cbPoint = nullptr;
    QLabel* lblListing = nullptr;
    QGroupBox* gbWhat = nullptr;
    QRadioButton* rbWhole = nullptr;
    QRadioButton* rbSubFolder = nullptr;
    QComboBox* cbSubFolder = nullptr;
    QPushButton* btnPickFolder = nullptr;
    QRadioButton* rbDatabase = nullptr;
    QComboBox* cbDatabase = nullptr;
    QGroupBox* gbWhere = nullptr;
    QRadioButton* rbNewFolder = nullptr;
    QRadioButton* rbOriginal = nullptr;
    QRadioButton* rbOtherFolder = nullptr;
    QLineEdit* edFolder = nullptr;
    QPushButton* btnBrowse = nullptr;
    QRadioButton* rbNewDatabase = nullptr;
    QLineEdit* edNewDatabase = nullptr;
    QLabel* lblConflict = nullptr;
    QComboBox* cbConflict = nullptr;
    QCheckBox* chkReplace = nullptr;
    QTreeWidget* lvItems = nullptr;
    QLabel* lblSummary = nullptr;
    QProgressBar* pbRestore = nullptr;
    QLabel* lblProgress = nullptr;
    QPushButton* btnPreview = nullptr;
    QPushButton* btnRestore = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnClose = nullptr;
};
