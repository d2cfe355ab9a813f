#pragma once
// What the main window shows, computed without Qt so it can be tested without a display.
// The window only places these results into its controls.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/uFormatSettings.h"
#include "drive/uGoogleEndpoints.h"
#include "engine/uEngineContext.h"
#include "engine/uRunProgress.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "reporting/uServiceManager.h"

// "Manuel", "Gunluk 02:00", "Haftalik 02:00" or "<n> dk".
std::string ScheduleText(const TBackupPlan& plan);

// The plan list's first column: the name, with " (Pasif)" for a disabled plan.
std::string PlanListCaption(const TBackupPlan& plan);

// Size with one decimal and the regional decimal separator: "1023 B", "1,0 KB", "1,0 TB".
std::string FormatByteSize(std::int64_t bytes, const TFormatSettings& fs);

// The remembered selection after a reload with `count` items: kept when still in range, else -1.
int ReconcileSelectedIndex(int selectedIndex, int count);

// True and a copy of plans[index] when the index is in range; false and a zeroed plan otherwise.
bool TryGetSelectedPlan(const TBackupPlanArray& plans, int index, TBackupPlan& plan);

struct TPlanDetailRow {
    std::string Field;
    std::string Value;
    bool operator==(const TPlanDetailRow&) const = default;
};
// Rows of the detail table; plan == nullptr gives the single "Durum" row.
std::vector<TPlanDetailRow> PlanDetailRows(const TBackupPlan* plan, const TFormatSettings& fs);

struct TSelectedHeader {
    std::string Title;
    std::string Meta;
};
// activity == nullptr when the plan has no activity snapshot. A running plan's meta ends with
// "Calisiyor: <stage>".
TSelectedHeader SelectedPlanHeader(const TBackupPlan* plan, const TPlanActivitySnapshot* activity);

// The activity memo's lines, newest first; a single explanatory line when there is nothing to show.
std::vector<std::string> ActivityMemoLines(const TBackupPlan* plan, const TPlanActivitySnapshot* activity,
                                           const TFormatSettings& fs);

struct TSummaryCounts {
    int Total = 0;
    int Active = 0;
    int Running = 0;
    std::string LastRunText = "-";
};
TSummaryCounts ComputeSummaryCounts(const TBackupPlanArray& plans, const TPlanActivitySnapshotArray& activities,
                                    const TFormatSettings& fs);

// "Devam Eden Is": the runs the activity file shows, and this window's own operation (a run
// not yet in the file, or a download) when the file does not show it running.
int RunningCount(const TPlanActivitySnapshotArray& activities, bool ownOperation, const std::string& ownPlanID);
// True when the activity file shows the plan running (in any process).
bool PlanIsRunning(const TPlanActivitySnapshotArray& activities, const std::string& planID);

// Which plan actions the window offers: during a run only what would conflict with it is off
// (another run or a download from this window; editing or deleting the plan that runs).
struct TMainActionStates {
    bool Run = false, Edit = false, Delete = false, Download = false, Restore = false;
    bool operator==(const TMainActionStates&) const = default;
};
// With no plan selected the actions stay on and say to select one.
TMainActionStates MainActionStates(bool selectedRunning, bool ownOperation);

// The icon of the message box after a run, download or restore.
enum class TOutcomeIcon { Information, Warning, Error };
// ok with the plan's LastStatus "Uyarilarla tamamlandi" is a warning.
TOutcomeIcon OutcomeIcon(bool ok, const std::string& lastStatus);

// The status bar's outer panels during a transfer: files and bytes (left), throughput and time
// left (right).
struct TProgressPanels {
    std::string Left, Right;
    bool operator==(const TProgressPanels&) const = default;
};
TProgressPanels ProgressPanels(const TRunProgressTexts& texts);

// "Toplam %d gorev, aktif %d gorev".
std::string StatusBarText(int total, int active);
// Width of the status bar's middle panel: the bar's width minus 640, never below 220.
int StatusBarMiddleWidth(int barWidth);

// The service card's words and colours (RGB) for a query result.
struct TServiceCardView {
    std::string Text;
    std::uint32_t PanelColor = 0x374657;
    std::uint32_t TitleColor = 0xC3CCD8;
};
TServiceCardView ServiceCardView(bool queryOk, TBackupServiceState state, const std::string& stateText);
// Runs the status query (systemctl; may block) and turns it into the card's view.
TServiceCardView QueryServiceCard();

// The Drive storage card: label text and bar position (0..1000).
struct TDriveCardView {
    std::string Text;
    int BarPosition = 0;
    bool operator==(const TDriveCardView&) const = default;
};
TDriveCardView DriveCardFromStatus(std::int64_t limitBytes, std::int64_t usedBytes, const TFormatSettings& fs);

// Everything the Drive card's query needs, read from the configuration on the UI thread.
struct TDriveCardRequest {
    std::string ClientID;
    std::string ClientSecret;
    int AuthPort = 0;
    std::string TokenCachePath;
    std::string RootFolderID;
    TGoogleEndpoints Endpoints;
    TFormatSettings Format;
    std::shared_ptr<IAccountService> AccountService; // the account quota's source; null: the built-in one
};
TDriveCardRequest DriveCardRequestFromContext(const TEngineContext& Context);
// Loads the token cache and asks Drive for the capacity (network; may block). Never throws:
// no token gives "Bagli degil", a failed query or an exception "Okunamadi" (the exception is logged).
TDriveCardView QueryDriveCard(const TDriveCardRequest& request);

// The transfer bar for one progress report: "<stage>: 42,5%" and the bar position (0..1000);
// "<stage>: hazirlaniyor" at 0 while the total is not known.
struct TTransferView {
    std::string Text;
    int Position = 0;
    bool operator==(const TTransferView&) const = default;
};
TTransferView TransferProgressView(const std::string& stage, std::int64_t totalBytes, std::int64_t bytesSent,
                                   const TFormatSettings& fs);

// The record "+ Yeni" hands to the plan editor.
TBackupPlan NewPlanDefaults();
