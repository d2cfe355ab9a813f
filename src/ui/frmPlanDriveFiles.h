#pragma once
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uFormatSettings.h"
#include "drive/uGoogleDrive.h"
#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"
#include "ui/uDriveFilesModel.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class TCloudBackupService;

// What the Drive files and revisions windows share: the header with its status line, the list,
// the bottom panel with its buttons and a progress bar, and Drive work on a worker thread whose
// progress and answer come back to this window (and are dropped once it has been closed).
// Closing (Kapat, Escape, the title bar) during a download or a drill asks whether to stop it:
// the window goes only once the work has stopped, so nothing runs on unseen.
class TDriveWindowBase : public QWidget {
    Q_OBJECT
public:
    ~TDriveWindowBase() override;
    bool Busy() const { return FBusy; }
    QString StatusText() const;
    QTreeWidget* List() const { return FListView; }

signals:
    // A listing or a download has finished and its result is on the window.
    void WorkFinished();

protected:
    TDriveWindowBase(const TEngineContext& Context, const TFormatSettings& Regional, const QString& Caption,
                     const QSize& Size, const QString& Title, const QString& InitialStatus);
    void SetStatus(const QString& text);
    QPushButton* AddButton(const char* name, const QString& caption, int left, int width);
    // "Kapat", anchored to the right edge at (window width - rightOffset).
    void AddCloseButton(int rightOffset);
    // Runs `work` with an engine of its own on a worker; the engine's download progress goes to
    // the progress bar; `done` gets the result on the UI thread. With a `stoppable` name ("Indirme"),
    // closing the window asks whether to stop the work (this window's own stop, at the next piece).
    template <class R>
    void RunDriveWork(std::function<R(TCloudBackupService&, const std::function<void(const QString&)>&)> work,
                      std::function<void(R)> done, const char* stoppable = nullptr);
    void SetBusy(bool busy);
    virtual void UpdateButtons() = 0;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    int SelectedRow() const;

    TEngineContext FContext;
    TFormatSettings FRegional;
    TMSSQLBackupConfig FSqlConfig; // read on the UI thread, handed to each worker's engine
    bool FBusy = false;

    QWidget* FHeaderPanel = nullptr;
    QLabel* FInfoLabel = nullptr;
    QLabel* FStatusLabel = nullptr;
    QTreeWidget* FListView = nullptr;
    QWidget* FBottomPanel = nullptr;
    QPushButton* FCloseButton = nullptr;
    QProgressBar* FProgress = nullptr;
    int FCloseRightOffset = 160;
    std::shared_ptr<std::atomic<bool>> FStop; // the running work's stop; null when it has none
    QString FStoppable;                       // what runs, for the question on closing
    bool FCloseWhenDone = false;

private:
    void ShowProgress(std::int64_t sent, std::int64_t total);
};

// The backup files of one plan on Drive, a folder plan's as the tree of its folders, sortable by
// every column and filtered by name as the operator types ("Ara:"); downloads one file or all of
// them (a folder plan's tree with its folders) into a chosen folder, never over an existing
// file; opens the restore dialog (on the selected folder) and runs the plan's restore drill.
class TPlanDriveFilesForm : public TDriveWindowBase {
    Q_OBJECT
public:
    static TPlanDriveFilesForm* OpenForPlan(const TEngineContext& Context, const TBackupPlan& Plan,
                                            const TFormatSettings& Regional = TFormatSettings::FromLocale());
    // Copies the plan, builds the controls and starts the first listing.
    TPlanDriveFilesForm(const TEngineContext& Context, const TBackupPlan& Plan, const TFormatSettings& Regional);

    const std::vector<TDriveFileInfo>& Files() const { return FFiles; }
    void RefreshFiles();
    void DownloadSelectedClick();
    void DownloadAllClick();
    void RevisionsClick();
    // The restore dialog for this plan, on the selected folder (or the selected file's) when one is.
    void RestoreClick();
    // "Dogrula": the plan's restore drill now, as `quillmark-cli verify` runs it.
    void VerifyClick();
    void SetFilter(const QString& Text);
    // The folder the selection names: a folder row, or the folder of a file row; "" at the top.
    std::string SelectedFolder() const;
    const TBackupPlan& Plan() const { return FPlan; }

signals:
    // A drill has ended and its result is in the stored plan.
    void PlanVerified(const QString& PlanID, bool Ok);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void FillList();
    void ApplyFilter();
    void UpdateButtons() override;

    TBackupPlan FPlan;
    std::vector<TDriveFileInfo> FFiles;
    std::vector<TDriveTreeNode> FNodes;
    QLabel* FFilterLabel = nullptr;
    QLineEdit* FFilterEdit = nullptr;
    QPushButton* FVerifyButton = nullptr;
    QString FListedStatus; // the listing's status line, back when the filter is cleared
    bool FFiltered = false;
    QPushButton* FDownloadButton = nullptr;
    QPushButton* FDownloadAllButton = nullptr;
    QPushButton* FRevisionsButton = nullptr;
    QPushButton* FRefreshButton = nullptr;
    QPushButton* FRestoreButton = nullptr;
};

// The stored revisions of one Drive file, newest first; saves a chosen revision to a file.
class TDriveFileRevisionsForm : public TDriveWindowBase {
    Q_OBJECT
public:
    // StartDir: where its save dialog opens (the plan's folder).
    static TDriveFileRevisionsForm* OpenForFile(const TEngineContext& Context, const TDriveFileInfo& FileInfo,
                                                const TFormatSettings& Regional = TFormatSettings::FromLocale(),
                                                const std::string& StartDir = "");
    TDriveFileRevisionsForm(const TEngineContext& Context, const TDriveFileInfo& FileInfo,
                            const TFormatSettings& Regional, const std::string& StartDir = "");

    const std::vector<TDriveRevisionInfo>& Revisions() const { return FRevisions; }
    void RefreshRevisions();
    void DownloadRevisionClick();

private:
    void FillList();
    void UpdateButtons() override;

    TDriveFileInfo FFileInfo;
    std::string FStartDir;
    std::vector<TDriveRevisionInfo> FRevisions;
    QPushButton* FDownloadButton = nullptr;
    QPushButton* FRefreshButton = nullptr;
};
