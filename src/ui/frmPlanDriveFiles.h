#pragma once
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uFormatSettings.h"
#include "drive/uGoogleDrive.h"
#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class TCloudBackupService;

// What the Drive files and revisions windows share: the header with its status line, the list,
// the bottom panel with its buttons and a progress bar, and Drive work on a worker thread whose
// progress and answer come back to this window (and are dropped once it has been closed).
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
    // Runs `work` with an engine of its own on a worker; `progress` (may be empty) receives the
    // engine's download progress on the UI thread; `done` gets the result on the UI thread.
    template <class R>
    void RunDriveWork(std::function<R(TCloudBackupService&, const std::function<void(const QString&)>&)> work,
                      std::function<void(R)> done);
    void SetBusy(bool busy);
    virtual void UpdateButtons() = 0;
    void resizeEvent(QResizeEvent* event) override;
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

private:
    void ShowProgress(std::int64_t sent, std::int64_t total);
};

// The backup files of one plan on Drive; downloads one file or all of them (a folder plan's
// tree with its folders) into a chosen folder, never over an existing file.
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
    // The restore dialog for this plan.
    void RestoreClick();

private:
    void FillList();
    void UpdateButtons() override;

    TBackupPlan FPlan;
    std::vector<TDriveFileInfo> FFiles;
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
    static TDriveFileRevisionsForm* OpenForFile(const TEngineContext& Context, const TDriveFileInfo& FileInfo,
                                                const TFormatSettings& Regional = TFormatSettings::FromLocale());
    TDriveFileRevisionsForm(const TEngineContext& Context, const TDriveFileInfo& FileInfo,
                            const TFormatSettings& Regional);

    const std::vector<TDriveRevisionInfo>& Revisions() const { return FRevisions; }
    void RefreshRevisions();
    void DownloadRevisionClick();

private:
    void FillList();
    void UpdateButtons() override;

    TDriveFileInfo FFileInfo;
    std::vector<TDriveRevisionInfo> FRevisions;
    QPushButton* FDownloadButton = nullptr;
    QPushButton* FRefreshButton = nullptr;
};
