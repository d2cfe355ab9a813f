#pragma once
// What the plan monitor shows, computed without Qt: status words, upload status, relative
// times, the plan rows, the cards, the detail rows and the events.
#include <cstdint>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "core/uFormatSettings.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "reporting/uServiceManager.h"

// "Calisiyor", "Tamam", "Uyari", "Hata" or "Hazir".
std::string MonitorStatusWord(const TPlanActivitySnapshot& snapshot);
// "Tamamlandi", "Suruyor", "Hata", "Bekleniyor" or "Yok".
std::string MonitorUploadStatus(const TBackupPlan& plan, const TPlanActivitySnapshot& snapshot);
// Text colour (RGB) of a run status, the plan's LastStatus or a monitor status word: amber for
// "Uyarilarla tamamlandi" / "Uyari", red for failures, green for success; 0 = the default colour.
inline constexpr std::uint32_t kWarningAmber = 0xC88100;
std::uint32_t RunStatusColor(const std::string& Status);
// "-" for no time, else the regional short date and the time.
std::string MonitorTimeText(TDateTime t, const TFormatSettings& fs);
// "-", "simdi", "<m> dk", "<h> sa" or "<d> gun" between t and now.
std::string RelativeTimeText(TDateTime t, TDateTime now);
// The service card's value from a systemctl query: its state text, the main window's sentence
// when the machine has no systemd, else "Okunamadi".
std::string MonitorServiceText(bool queryOk, TBackupServiceState state, const std::string& stateText);
// The first snapshot of the plan (identifiers without regard to case); null when none.
const TPlanActivitySnapshot* FindPlanSnapshot(const TPlanActivitySnapshotArray& activities, const std::string& planID);

struct TMonitorPlanRow {
    std::string Name;
    std::string Status;
    std::string Updated;
    bool operator==(const TMonitorPlanRow&) const = default;
};
std::vector<TMonitorPlanRow> MonitorPlanRows(const TBackupPlanArray& plans, const TPlanActivitySnapshotArray& activities,
                                             TDateTime now);

struct TMonitorRow {
    std::string Field;
    std::string Value;
    bool operator==(const TMonitorRow&) const = default;
};
struct TMonitorEventRow {
    std::string Time;
    std::string Title;
    std::string Details;
    bool operator==(const TMonitorEventRow&) const = default;
};
// The right side of the monitor for one plan (null: none selected).
struct TMonitorView {
    std::string StateValue, StateHint;
    std::string LastRunValue, LastRunHint;
    std::string UploadValue, UploadHint;
    std::string ServiceValue, ServiceHint;
    std::vector<TMonitorRow> Details;
    std::vector<TMonitorEventRow> Events; // newest first
};
TMonitorView BuildMonitorView(const TBackupPlan* plan, const TPlanActivitySnapshotArray& activities,
                              const std::string& serviceText, TDateTime now, const TFormatSettings& fs);
