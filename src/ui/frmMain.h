#pragma once
#include <QMainWindow>

#include <memory>

#include "core/uFormatSettings.h"
#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "ui/uMainWindowModel.h"

class QAction;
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

signals:
    // A background answer has been placed on its card.
    void ServiceStatusShown();
    void DriveQuotaShown();

protected:
    void resizeEvent(QResizeEvent* event) override;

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

    TEngineContext FContext;
    TAppConfig* FConfig = nullptr; // FContext's
    std::unique_ptr<TBackupPlanStore> FPlanStore;
    TBackupPlanArray FPlans;
    TPlanActivitySnapshotArray FActivities; // as last read, for the header and the memo
    int FSelectedPlanIndex = -1;
    bool FOperationRunning = false;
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
