#pragma once
#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/uFormatSettings.h"
#include "engine/uEngineContext.h"
#include "engine/uRunProgress.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "ui/uMainWindowModel.h"

class QAction;
class QFileSystemWatcher;
class QTimer;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QSplitter;
class QToolBar;
class QTreeWidget;
class QWidget;
class TAppConfig;
class TSummaryCard;

// The window the desktop application opens at start: plans, summary cards, the selected plan's
// details and recent activity, the service and Drive storage cards.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // Opens the log and the plan store of the context's data folder and shows the plans. Throws
    // when the plan store cannot be read.
    explicit TMainForm(const TEngineContext& Context, const TFormatSettings& Regional = TFormatSettings::FromLocale(),
                       QWidget* Parent = nullptr);
    ~TMainForm() override;

    void FullRefresh();
    void ReloadPlanList();
    void UpdateSummaryCards();
    void UpdateStatusBar();
    bool TryGetSelectedPlan(TBackupPlan& plan) const;
    int SelectedPlanIndex() const { return FSelectedPlanIndex; }
    const TBackupPlanArray& Plans() const { return FPlans; }
    bool ServiceQueryInFlight() const { return FServiceQueryBusy; }
    bool DriveQueryInFlight() const { return FDriveQueryBusy; }
    int StatusPanelWidth(int index) const;
    bool OperationRunning() const { return FOperationRunning; }
    // Runs started elsewhere (service, command line) show without F5: the data folder is
    // watched, and its plan and activity files are looked at every kStorePollMs as well
    // (a watcher can miss a file replaced by rename).
    static constexpr int kStorePollMs = 2500;
    // Reloads what changed in the plan and activity files since the last look; true when any did.
    bool CheckStores();

    // The actions behind the tool buttons, the menu and the plan list.
    void ToolButton1Click();  // "+ Yeni"
    void ToolButton2Click();  // "Duzenle"
    void ToolButton3Click();  // "Baslat": runs the selected plan on a worker thread
    void ToolButton7Click();  // "Monitor"
    void DeletePlanClick();   // "Sil"
    void DownloadBackupsClick(); // "Indir": downloads the plan's backups on a worker thread
    void RestorePlanClick();     // "Geri Yukle" (Ctrl+Shift+R): the restore dialog for the selected plan
    void ServiceStatusClick();   // "Servis"
    void ListViewFilesDblClick(); // the plan's Drive files window
    void VerifyPlanClick();       // "Dogrula" (menu): the selected plan's restore drill on a worker
    void DriveFilesClick();       // "Bulut Dosyalari..." (Ctrl+Shift+D): the Drive files window

    // The engine's progress events, called on the worker thread: they only queue the counts to
    // the UI thread, where the bar is updated while the window still exists.
    static void HandleUploadProgress(const QPointer<TMainForm>& Window, int Serial, std::int64_t BytesSent,
                                     std::int64_t TotalBytes);
    static void HandleDownloadProgress(const QPointer<TMainForm>& Window, int Serial, std::int64_t BytesSent,
                                       std::int64_t TotalBytes);
    // The whole run's files and bytes (folder plans): the latest report waits in a mailbox, so a
    // burst of reports costs the UI thread one update.
    struct TProgressMailbox {
        std::mutex Lock;
        TRunProgress Latest;
        bool Posted = false;
    };
    static void HandleRunProgress(const QPointer<TMainForm>& Window, const std::shared_ptr<TProgressMailbox>& Mailbox,
                                  int Serial, const TRunProgress& Progress);
    void UpdateRunProgress(int Serial, const TRunProgress& Progress);
    // UI thread only.
    void UpdateTransferProgress(const std::string& Stage, std::int64_t TotalBytes, std::int64_t BytesSent);
    void UpdateTransferProgress(int Serial, const std::string& Stage, std::int64_t TotalBytes, std::int64_t BytesSent);
    void BeginOperation(const std::string& Text);
    void EndOperation();

signals:
    // A background answer has been placed on its card.
    void ServiceStatusShown();
    void DriveQuotaShown();
    // The transfer bar has shown a progress report.
    void TransferProgressShown(const QString& Text, int Position);
    // A run or a download has ended and its message has been shown.
    void OperationFinished(bool Success, const QString& Message);
    // A change of the plan or activity file has been shown.
    void StoresReloaded();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildLayout();
    QWidget* BuildHeroPanel();
    QWidget* BuildToolBar();
    QWidget* BuildSummaryPanel();
    QWidget* BuildBody();
    QWidget* BuildTransferPanel();
    void BuildStatusBar();
    void BuildMenu();
    void AppendExtraToolButtons();

    void ShowPlanDetails();
    void UpdateSelectedHeader();
    void UpdateActivityMemo();
    const TPlanActivitySnapshot* FindActivity(const std::string& planID) const;
    void UpdateServiceStatusCard();
    void UpdateDriveQuotaCard();
    void ApplyServiceCard(const TServiceCardView& view);
    void ApplyDriveCard(const TDriveCardView& view);

    void ToolButton4Click();
    void ToolButton6Click();
    void ListViewFilesSelectItem();
    void miExitClick();
    void OpenDriveFilesWindow(const TBackupPlan& Plan);
    void ShowInfo(const QString& text);
    void ShowError(const std::exception& e);
    void UpdateActionStates();
    bool SelectedPlanRunning() const;
    void ShowProgressPanels(const TRunProgress& progress);
    void LiveRefresh(bool plansChanged);
    // ok with a warning status (the run skipped something) shows the warning icon.
    void FinishOperation(bool ok, const std::string& message, const std::string& failurePrefix,
                         const std::function<void()>& refresh, const std::string& planID = std::string());
    QAction* Action(const char* name) const;
    static void QueueProgress(const QPointer<TMainForm>& window, int serial, const char* stage, std::int64_t sent,
                              std::int64_t total);
    void BuildStoreWatch();

    TEngineContext FContext;
    TAppConfig* FConfig = nullptr; // FContext's
    std::unique_ptr<TBackupPlanStore> FPlanStore;
    TBackupPlanArray FPlans;
    TPlanActivitySnapshotArray FActivities; // as last read, for the header and the memo
    int FSelectedPlanIndex = -1;
    bool FOperationRunning = false;
    std::string FOperationPlanID; // the plan of this window's run or download
    int FOperationSerial = 0;     // progress of an earlier operation is not shown on a new one
    bool FRunProgressSeen = false;
    TRunProgressMeter FMeter;
    bool FLiveRefresh = false; // a refresh from the watch: the service and Drive cards are not asked again
    struct TFileMark {
        bool Exists = false;
        long long Size = 0, ModifiedNs = 0, Inode = 0;
        bool operator==(const TFileMark&) const = default;
    };
    TFileMark FPlansMark, FActivityMark;
    bool FMarksTaken = false;
    QFileSystemWatcher* FWatcher = nullptr;
    QTimer* FPollTimer = nullptr;
    QTimer* FWatchDelay = nullptr;
    bool FCloseWhenDone = false; // the user closed the window while an operation ran
    TFormatSettings FRegional;
    bool FServiceQueryBusy = false;
    bool FDriveQueryBusy = false;

    QToolBar* FToolBar = nullptr;
    QTreeWidget* ListViewFiles = nullptr;
    QTreeWidget* ListViewVersions = nullptr;
    QPlainTextEdit* MemoActivity = nullptr;
    TSummaryCard* CardTotal = nullptr;
    TSummaryCard* CardActive = nullptr;
    TSummaryCard* CardRunning = nullptr;
    TSummaryCard* CardLastRun = nullptr;
    TSummaryCard* CardDriveQuota = nullptr;
    QProgressBar* ProgressDriveQuota = nullptr;
    QLabel* lblSelectedPlan = nullptr;
    QLabel* lblSelectedMeta = nullptr;
    QWidget* PanelServiceStatus = nullptr;
    QLabel* lblServiceStatusTitle = nullptr;
    QLabel* lblServiceStatusValue = nullptr;
    QWidget* PanelTransfer = nullptr;
    QLabel* lblTransferProgress = nullptr;
    QProgressBar* ProgressTransfer = nullptr;
    QWidget* FStatusPanels = nullptr;
    QLabel* FStatusPanel[3] = {nullptr, nullptr, nullptr};
    QSplitter* FSplitter = nullptr;
};
