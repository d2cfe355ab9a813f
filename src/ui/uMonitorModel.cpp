/*
 * Turns backup plans and their activity snapshots into the plan monitor's texts: status and upload
 * words, absolute and relative times, the plan list rows, and one plan's cards, detail rows and
 * events. FindPlanSnapshot links a plan to its snapshot by identifier, ignoring case.
 * MonitorPlanRows and BuildMonitorView both use it and fall back to the plan's own last-run record
 * when no snapshot matches. The current time comes in as a parameter, so one refresh can pass the
 * same now to every call.
 */
#include "ui/uMonitorModel.h"

#include "core/uFileUtil.h"
#include "core/uText.h"
#include "ui/uMainWindowModel.h"

namespace {
// Both slash kinds count as separators; a path without one is returned whole, and a path ending in
// a separator gives an empty name.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
} // namespace

// A known CurrentState wins over the IsRunning flag, so "success" with IsRunning true gives
// "Tamam"; the flag decides only for an empty or unknown state.
std::string MonitorStatusWord(const TPlanActivitySnapshot& s) {
    if (SameText(s.CurrentState, "running")) return "Calisiyor";
    if (SameText(s.CurrentState, "success")) return "Tamam";
    if (SameText(s.CurrentState, "warning")) return "Uyari";
    if (SameText(s.CurrentState, "failed")) return "Hata";
    return s.IsRunning ? "Calisiyor" : "Hazir";
}

// The checks run in priority order: a completed upload wins even after a failed run, then a
// running upload stage, then a failure, then a backup file still waiting to be uploaded.
std::string MonitorUploadStatus(const TBackupPlan& plan, const TPlanActivitySnapshot& s) {
    if (s.UploadCompleted) return "Tamamlandi";
    if (s.IsRunning && ContainsText(s.CurrentStage, "upload")) return "Suruyor";
    if (SameText(plan.LastRun.Status, "Hatali") || SameText(s.CurrentState, "failed")) return "Hata";
    if (!plan.LastRun.BackupFile.empty()) return "Bekleniyor";
    return "Yok";
}

// Matches the stored plan status constants and the monitor's short words alike, without regard to
// case; any other text gives 0.
std::uint32_t RunStatusColor(const std::string& Status) {
    if (SameText(Status, kPlanStatusWarning) || SameText(Status, "Uyari")) return kWarningAmber;
    if (SameText(Status, kPlanStatusFailed) || SameText(Status, "Hatali") || SameText(Status, "Hata")) return 0xB42318;
    if (SameText(Status, kPlanStatusSuccess) || SameText(Status, "Tamam")) return 0x2C6B3A;
    return 0;
}

std::string MonitorTimeText(TDateTime t, const TFormatSettings& fs) {
    // Zero or a negative value means the time was never set.
    if (!(t > 0)) return "-";
    (void)fs; // every window shows the same fixed form
    return DisplayDateTimeText(t);
}

std::string RelativeTimeText(TDateTime t, TDateTime now) {
    if (!(t > 0)) return "-";
    // Whole minutes are divided down without rounding: 59 gives "59 dk", 150 gives "2 sa", 3000
    // gives "2 gun".
    const long long m = MinutesBetween(t, now);
    if (m == 0) return "simdi";
    if (m < 60) return IntToStr(m) + " dk";
    if (m < 1440) return IntToStr(m / 60) + " sa";
    return IntToStr(m / 1440) + " gun";
}

// The returned pointer points into activities and is valid only while that array is unchanged;
// with duplicate identifiers the first one wins.
const TPlanActivitySnapshot* FindPlanSnapshot(const TPlanActivitySnapshotArray& activities, const std::string& planID) {
    for (const auto& s : activities)
        if (SameText(s.PlanID, planID)) return &s;
    return nullptr;
}

std::vector<TMonitorPlanRow> MonitorPlanRows(const TBackupPlanArray& plans, const TPlanActivitySnapshotArray& activities,
                                             TDateTime now) {
    std::vector<TMonitorPlanRow> rows;
    rows.reserve(plans.size());
    for (const auto& p : plans) {
        // Without a snapshot, the row shows the plan's enabled flag and its last run time instead.
        if (const TPlanActivitySnapshot* s = FindPlanSnapshot(activities, p.ID))
            rows.push_back({p.Name, MonitorStatusWord(*s), RelativeTimeText(s->LastUpdatedAt, now)});
        else
            rows.push_back({p.Name, p.Enabled ? "Hazir" : "Pasif", RelativeTimeText(p.LastRun.At, now)});
    }
    return rows;
}

TMonitorView BuildMonitorView(const TBackupPlan* plan, const TPlanActivitySnapshotArray& activities,
                              const std::string& serviceText, TDateTime now, const TFormatSettings& fs) {
    // Counts running snapshots of every plan, not only the selected one, for the service card's
    // hint.
    int active = 0;
    for (const auto& s : activities)
        if (s.IsRunning) ++active;
    TMonitorView v;
    v.ServiceValue = serviceText;
    v.ServiceHint = Format("%d aktif gorev", active);
    // With no plan selected, only the service card carries real values.
    if (!plan) {
        v.StateValue = "-";
        v.StateHint = "Bir plan secin";
        v.LastRunValue = v.LastRunHint = v.UploadValue = v.UploadHint = "-";
        v.Details.push_back({"Bilgi", "Soldaki listeden bir plan secin."});
        return v;
    }
    const TBackupPlan& p = *plan;
    const TPlanActivitySnapshot* found = FindPlanSnapshot(activities, p.ID);
    // A missing snapshot becomes a default-constructed one, so the code below reads its fields
    // without null checks and its defaults decide the status word.
    const TPlanActivitySnapshot s = found ? *found : TPlanActivitySnapshot{};
    // The snapshot's completion time is used when set; otherwise the plan's own last run time is
    // used.
    const TDateTime lastRun = s.LastCompletedAt > 0 ? s.LastCompletedAt : p.LastRun.At;
    const std::string status = MonitorStatusWord(s);
    const std::string upload = MonitorUploadStatus(p, s);

    v.StateValue = status;
    v.StateHint = s.CurrentStage.empty() ? "Beklemede" : s.CurrentStage;
    v.LastRunValue = MonitorTimeText(lastRun, fs);
    v.LastRunHint = RelativeTimeText(lastRun, now);
    v.UploadValue = upload;
    v.UploadHint = !s.ActiveFile.empty()       ? FileNameOf(s.ActiveFile)
                   : !p.LastRun.BackupFile.empty() ? FileNameOf(p.LastRun.BackupFile)
                                               : "-";

    // Unlike the main window's ScheduleText, daily and weekly plans show the raw type and time,
    // e.g. "daily 02:00".
    std::string schedule;
    if (!p.AutoRun)
        schedule = "Manuel";
    else if (SameText(p.ScheduleType, "periodic"))
        schedule = Format("%d dk", p.IntervalMinutes);
    else
        schedule = p.ScheduleType + " " + p.ScheduleTime;

    // Several rows take one source first and fall back to the other: the backup file and last
    // result come first from the plan, the message first from the snapshot.
    v.Details = {
        {"Plan", p.Name},
        {"Backup Turu", GetPlanTypeDisplayName(p)},
        {"Kaynak", GetPlanSourceText(p)},
        {"Zamanlama", schedule},
        {"Anlik Asama", OrDash(s.CurrentStage)},
        {"Son Baslama", MonitorTimeText(s.LastStartedAt, fs)},
        {"Son Tamamlanma", MonitorTimeText(lastRun, fs)},
        {"Upload Durumu", upload},
        {"Aktif Dosya", OrDash(s.ActiveFile)},
        {"Son Backup Dosyasi", !p.LastRun.BackupFile.empty() ? p.LastRun.BackupFile : OrDash(s.LastBackupFile)},
        {"Son Sonuc", !p.LastRun.Status.empty() ? p.LastRun.Status : status},
        {"Mesaj", !s.LastMessage.empty() ? s.LastMessage : OrDash(p.LastRun.Message)},
        {"Yerel Saklama",
         p.LocalBackupRetentionDays > 0 ? Format("%d gun", p.LocalBackupRetentionDays) : std::string("Kapali")},
        {"Servis Durumu", serviceText},
    };
    if (s.RecentEvents.empty()) v.Details.push_back({"Hareketler", "Bu plan icin henuz hareket kaydi yok."});
    // Walking RecentEvents backwards puts the newest event first, assuming the store appends in
    // time order.
    for (auto it = s.RecentEvents.rbegin(); it != s.RecentEvents.rend(); ++it)
        v.Events.push_back({MonitorTimeText(it->Timestamp, fs), it->Title, it->Details});
    return v;
}

std::string MonitorServiceText(bool queryOk, TBackupServiceState state, const std::string& stateText) {
    // NoSystemd is checked before queryOk, so a machine without systemd gets its sentence even
    // when the query failed.
    if (state == TBackupServiceState::NoSystemd) return kNoSystemdMessage;
    return queryOk ? stateText : "Okunamadi";
}
