#pragma once
#include <QWidget>

#include <string>

#include "core/uFormatSettings.h"
#include "engine/uEngineContext.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"

class QLabel;
class QTimer;
class QTreeWidget;
class TSummaryCard;

// Follows runs live: every plan with its status, four cards, the selected plan's details and its
// recent events. Reads the plan and activity files every 4 seconds (off the UI thread), so runs
// of any process show. Changes nothing. Frees itself when closed.
class TPlanMonitorForm : public QWidget {
    Q_OBJECT
public:
    // A new monitor (each call opens another), owned by the application, shown without blocking.
    static TPlanMonitorForm* OpenMonitor(const TEngineContext& Context, const std::string& InitialPlanID,
                                         const TFormatSettings& Regional = TFormatSettings::FromLocale());

    TPlanMonitorForm(const TEngineContext& Context, const std::string& InitialPlanID, const TFormatSettings& Regional,
                     QWidget* Parent = nullptr);
    ~TPlanMonitorForm() override;

    // Starts a reading of the stores (and of the service state); a reading still out is not
    // started twice.
    void Refresh();
    const std::string& SelectedPlanID() const { return FSelectedPlanID; }
    const TBackupPlanArray& Plans() const { return FPlans; }
    static constexpr int kRefreshIntervalMs = 4000;

signals:
    // A reading of the stores has been placed on the window.
    void Refreshed();

private:
    struct TReading;
    void BuildLayout();
    QWidget* BuildCard(QWidget* parent, const char* name, const QString& caption, int left, QLabel*& value,
                       QLabel*& hint);
    void ApplyReading(const TReading& reading);
    void FillPlanList();
    void ShowRightSide();
    void PlansViewSelectItem();

    TEngineContext FContext;
    TFormatSettings FRegional;
    std::string FConfigDir;
    TBackupPlanArray FPlans;
    TPlanActivitySnapshotArray FActivities;
    std::string FSelectedPlanID;
    std::string FServiceText = "Kontrol ediliyor...";
    bool FReading = false;
    bool FServiceQueryBusy = false;

    QWidget* FHeaderPanel = nullptr;
    QWidget* FLeftPanel = nullptr;
    QWidget* FRightPanel = nullptr;
    QLabel* FListTitle = nullptr;
    QLabel* FDetailsTitle = nullptr;
    QTreeWidget* FPlansView = nullptr;
    QTreeWidget* FDetailsView = nullptr;
    QTreeWidget* FEventsView = nullptr;
    QTimer* FRefreshTimer = nullptr;
    QLabel* FCardStateValue = nullptr;
    QLabel* FCardStateHint = nullptr;
    QLabel* FCardLastRunValue = nullptr;
    QLabel* FCardLastRunHint = nullptr;
    QLabel* FCardUploadValue = nullptr;
    QLabel* FCardUploadHint = nullptr;
    QLabel* FCardServiceValue = nullptr;
    QLabel* FCardServiceHint = nullptr;
};
