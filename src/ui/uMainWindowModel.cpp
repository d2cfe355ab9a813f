/*
 * Computes, without widgets, what the main window shows: plan detail rows, header and activity
 * text, summary counts, which actions are enabled, the service and Drive cards, transfer progress,
 * and the defaults of a new plan. Most functions are pure formatting over a plan, its activity
 * snapshot or plain numbers. QueryServiceCard, ProbeGoogle and QueryDriveCard make blocking system
 * or network calls, and they turn every outcome, exceptions included, into a card with a state and
 * a button caption. DriveCardRequestFromContext copies out of the engine context every value those
 * Google calls need, so they work from the request alone.
 */
#include "ui/uMainWindowModel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "account/uAccountService.h"
#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uDriveQuotaManager.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uRunProgress.h"

namespace {

// Blank or whitespace-only text shows "-"; non-blank text is returned untrimmed.
std::string OrDash(const std::string& s) { return Trim(s).empty() ? "-" : s; }
const char* YesNo(bool b) { return b ? "Evet" : "Hayir"; }
const char* OnOff(bool b) { return b ? "Acik" : "Kapali"; }

} // namespace

std::string DisplayDateTimeText(TDateTime dt) {
    // Fixed separators: the pattern's ':' is the regional time separator otherwise.
    TFormatSettings fixed = TFormatSettings::Turkish();
    fixed.DateSeparator = '.';
    fixed.TimeSeparator = ':';
    return FormatDateTime("dd.mm.yyyy hh:nn", dt, fixed);
}

// A plan that does not run automatically shows "Manuel" whatever its schedule. ScheduleType is
// matched case-insensitively, and any type other than daily or weekly shows as an interval, e.g.
// 60 → "60 dk".
std::string ScheduleText(const TBackupPlan& plan) {
    if (!plan.AutoRun) return "Manuel";
    if (SameText(plan.ScheduleType, "daily")) return "Gunluk " + plan.ScheduleTime;
    if (SameText(plan.ScheduleType, "weekly")) return "Haftalik " + plan.ScheduleTime;
    return Format("%d dk", plan.IntervalMinutes);
}

std::string PlanListCaption(const TBackupPlan& plan) { return plan.Enabled ? plan.Name : plan.Name + " (Pasif)"; }

// A blank name shows as "(adsiz)", so the question never quotes an empty string.
std::string DeletePlanQuestion(const TBackupPlan& plan) {
    const std::string name = Trim(plan.Name);
    return "'" + (name.empty() ? std::string("(adsiz)") : name) + "' (" + GetPlanTypeDisplayName(plan) + ") silinsin mi?";
}

std::string PlanLastResultText(const TBackupPlan& plan) { return OrDash(plan.LastRun.Status); }

std::string FormatByteSize(std::int64_t bytes, const TFormatSettings& fs) { return FormatTransferBytes(bytes, fs); }

// Any negative index and any index past the end become -1. Example: count 3 keeps index 2 but
// turns index 3 into -1; count 0 turns every index into -1.
int ReconcileSelectedIndex(int selectedIndex, int count) {
    if (selectedIndex < 0) return -1;
    return selectedIndex <= count - 1 ? selectedIndex : -1;
}

// On a miss the out-parameter is reset to a default plan, so the caller never keeps the previous
// one.
bool TryGetSelectedPlan(const TBackupPlanArray& plans, int index, TBackupPlan& plan) {
    if (index >= 0 && static_cast<size_t>(index) < plans.size()) {
        plan = plans[static_cast<size_t>(index)];
        return true;
    }
    plan = TBackupPlan{};
    return false;
}

std::vector<TPlanDetailRow> PlanDetailRows(const TBackupPlan* plan, const TFormatSettings& /*fs*/) {
    // Without a plan the view gets a single hint row instead of the detail list.
    if (!plan) return {{"Durum", "Bir gorev secin veya + Yeni ile gorev olusturun."}};
    const TBackupPlan& p = *plan;
    const bool folder = IsFolderPlan(p);
    std::vector<TPlanDetailRow> rows;
    rows.push_back({"Gorev Adi", p.Name});
    rows.push_back({"Backup Turu", GetPlanTypeDisplayName(p)});
    rows.push_back({"Aciklama", OrDash(p.Description)});
    rows.push_back({"Kaynak", GetPlanSourceText(p)});
    // Folder plans show their source folder and "-" for RAR encryption. Other plans show their
    // temporary folder, or a note that the general setting applies when it is blank.
    if (folder)
        rows.push_back({"Kaynak Klasor", OrDash(p.SourceFolder)});
    else
        rows.push_back({"Gecici Klasor",
                        Trim(p.TempDirectory).empty() ? "(Genel ayar / SQL varsayilani)" : p.TempDirectory});
    rows.push_back({"Bulut Alt Klasoru", OrDash(p.DriveSubFolder)});
    rows.push_back({"Zamanlama", ScheduleText(p)});
    rows.push_back({"Servis Acilisinda", YesNo(p.RunOnServiceStart)});
    rows.push_back({"Compression", OnOff(p.UseCompression)});
    rows.push_back({"RAR Sifreleme", folder ? "-" : OnOff(p.UseRarEncryption)});
    rows.push_back({"Rapor Mail Alicilari",
                    Trim(p.ReportEmailAddresses).empty() ? "(Tanimli degil)" : p.ReportEmailAddresses});
    rows.push_back({"Yereli Sil", YesNo(p.DeleteLocalAfterUpload)});
    // Zero or negative retention days show "Kapali".
    rows.push_back({"Yerel Saklama",
                    p.LocalBackupRetentionDays > 0 ? Format("%d gun", p.LocalBackupRetentionDays) : "Kapali"});
    rows.push_back({"Upload Retry", IntToStr(p.UploadRetryCount)});
    rows.push_back({"Basarisiz Dosya Temizligi",
                    p.CleanupFailedFiles ? Format("Acik (%d saat)", p.FailedFileRetentionHours) : "Kapali"});
    rows.push_back({"Son Calisma", p.LastRun.At > 0 ? DisplayDateTimeText(p.LastRun.At) : "-"});
    rows.push_back({"Son Durum", OrDash(p.LastRun.Status)});
    rows.push_back({"Son Dosya", OrDash(p.LastRun.BackupFile)});
    rows.push_back({"Mesaj", OrDash(p.LastRun.Message)});
    // The restore drill's outcome: the evidence that the backup on Drive restores.
    std::string verify = "-";
    // Only a drill with a time is shown. The text is the status, then the time in parentheses,
    // then the message after a colon when there is one.
    if (p.LastVerify.At > 0) {
        verify = OrDash(p.LastVerify.Status) + " (" + DisplayDateTimeText(p.LastVerify.At) + ")";
        if (!Trim(p.LastVerify.Message).empty()) verify += ": " + p.LastVerify.Message;
    }
    rows.push_back({"Son Dogrulama", verify});
    return rows;
}

TSelectedHeader SelectedPlanHeader(const TBackupPlan* plan, const TPlanActivitySnapshot* activity) {
    // A running plan appends "Calisiyor", with its stage when it has one. An idle plan with a
    // leftover stage appends only that stage.
    if (!plan) return {"Plan secilmedi", "Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz."};
    static const std::string kSep = "  \xE2\x80\xA2  "; // two spaces, U+2022, two spaces
    std::string meta = GetPlanTypeDisplayName(*plan) + kSep + GetPlanDisplayName(*plan) + kSep + ScheduleText(*plan);
    if (activity && activity->IsRunning)
        meta += kSep + (activity->CurrentStage.empty() ? std::string("Calisiyor") : "Calisiyor: " + activity->CurrentStage);
    else if (activity && !activity->CurrentStage.empty())
        meta += kSep + activity->CurrentStage;
    return {plan->Name, meta};
}

std::vector<std::string> ActivityMemoLines(const TBackupPlan* plan, const TPlanActivitySnapshot* activity,
                                           const TFormatSettings& /*fs*/) {
    // A missing plan or snapshot gives one hint, and a snapshot without events gives another.
    if (!plan || !activity) return {"Bu plan icin henuz izleme verisi yok."};
    std::vector<std::string> lines;
    // The events are walked in reverse, so the last stored event heads the memo.
    for (auto it = activity->RecentEvents.rbegin(); it != activity->RecentEvents.rend(); ++it)
        lines.push_back(DisplayDateTimeText(it->Timestamp) + "  " + it->Title + "  " + it->Details);
    if (lines.empty()) lines.push_back("Bu plan icin henuz hareket kaydi yok.");
    return lines;
}

// Active counts enabled plans, and Running counts snapshots marked running. The last-run text is
// the latest LastRun.At over all plans, or "-" when none has run.
TSummaryCounts ComputeSummaryCounts(const TBackupPlanArray& plans, const TPlanActivitySnapshotArray& activities,
                                    const TFormatSettings& /*fs*/) {
    TSummaryCounts c;
    c.Total = static_cast<int>(plans.size());
    TDateTime last = 0;
    for (const auto& p : plans) {
        if (p.Enabled) ++c.Active;
        last = std::max(last, p.LastRun.At);
    }
    for (const auto& a : activities)
        if (a.IsRunning) ++c.Running;
    c.LastRunText = last > 0 ? DisplayDateTimeText(last) : "-";
    return c;
}

int RunningCount(const TPlanActivitySnapshotArray& activities, bool ownOperation, const std::string& ownPlanID) {
    int running = 0;
    for (const auto& a : activities)
        if (a.IsRunning) ++running;
    // The window's own operation adds one, unless the activities already report its plan as
    // running; that avoids counting it twice. With an empty plan ID it always adds one. Example: P
    // is reported running and the own operation is for P → 1; if it is for Q → 2.
    if (ownOperation && (ownPlanID.empty() || !PlanIsRunning(activities, ownPlanID))) ++running;
    return running;
}

bool PlanIsRunning(const TPlanActivitySnapshotArray& activities, const std::string& planID) {
    for (const auto& a : activities)
        if (a.IsRunning && SameText(a.PlanID, planID)) return true;
    return false;
}

// Run needs both the selected plan idle and no operation of the window's own. Edit and delete
// depend only on the selected plan; download and restore only on the own operation.
TMainActionStates MainActionStates(bool selectedRunning, bool ownOperation) {
    TMainActionStates s;
    s.Run = !selectedRunning && !ownOperation;
    s.Edit = s.Delete = !selectedRunning;
    s.Download = s.Restore = !ownOperation;
    return s;
}

// A failed outcome is an error whatever the status; only a successful one can show the warning
// icon.
TOutcomeIcon OutcomeIcon(bool ok, const std::string& lastStatus) {
    if (!ok) return TOutcomeIcon::Error;
    return lastStatus == kPlanStatusWarning ? TOutcomeIcon::Warning : TOutcomeIcon::Information;
}

TProgressPanels ProgressPanels(const TRunProgressTexts& t) {
    static const std::string kSep = "  \xE2\x80\xA2  ";
    // The file count is optional; without it the first panel shows only the bytes.
    return {t.Files.empty() ? t.Bytes : t.Files + kSep + t.Bytes, t.Speed + kSep + t.TimeLeft};
}

std::string StatusBarText(int total, int active) { return Format("Toplam %d gorev, aktif %d gorev", total, active); }

// The middle panel gets what is left after 640, but never less than 220: a width of 1000 gives
// 360, and 800 gives 220.
int StatusBarMiddleWidth(int barWidth) { return std::max(220, barWidth - 640); }

TServiceCardView ServiceCardView(bool queryOk, TBackupServiceState state, const std::string& stateText) {
    TServiceCardView v;
    // NoSystemd is checked before queryOk, so its message shows even when the query reported
    // failure.
    if (state == TBackupServiceState::NoSystemd) {
        v.Text = kNoSystemdMessage;
        v.Compact = true;
        v.PanelColor = 0x8A4442;
        v.TitleColor = 0xF2D9D7;
        return v;
    }
    // A failed query shows "Okunamadi" with the view's default colours and title.
    if (!queryOk) {
        v.Text = "Okunamadi";
        return v;
    }
    v.Text = stateText;
    // Not installed and stopped move the state into the title and show the not-running text.
    // Pending and running only set colours, and Unknown keeps the defaults.
    switch (state) {
    case TBackupServiceState::NotInstalled:
    case TBackupServiceState::Stopped:
        // The state goes to the title; the card says what it means for the schedules.
        v.Title = "Servis Durumu: " + stateText;
        v.Text = kServiceNotRunningText;
        v.Compact = true;
        v.PanelColor = 0x8A4442;
        v.TitleColor = 0xF2D9D7;
        break;
    case TBackupServiceState::StartPending:
    case TBackupServiceState::StopPending:
        v.PanelColor = 0xC88100;
        v.TitleColor = 0xFAECD8;
        break;
    case TBackupServiceState::Running:
        v.PanelColor = 0x2C6B3A;
        v.TitleColor = 0xCFE8D7;
        break;
    case TBackupServiceState::Unknown:
    case TBackupServiceState::NoSystemd:
        break;
    }
    return v;
}

TServiceCardView QueryServiceCard() {
    // state starts as Unknown, so a query that sets nothing falls to the default card.
    TBackupServiceState state = TBackupServiceState::Unknown;
    std::string text;
    const bool ok = QueryBackupServiceStatus(state, text);
    return ServiceCardView(ok, state, text);
}

// BarPosition is in tenths of a percent, clamped to 0–1000. Example: 5 GiB used of 15 GiB → 33.33%
// → 333. Without a limit, BarPosition is left unset and only the used amount is shown.
TDriveCardView DriveCardFromStatus(std::int64_t limitBytes, std::int64_t usedBytes, const TFormatSettings& fs) {
    TDriveCardView v;
    if (limitBytes > 0) {
        double percent = static_cast<double>(usedBytes) * 100.0 / static_cast<double>(limitBytes);
        percent = std::clamp(percent, 0.0, 100.0);
        v.BarPosition = static_cast<int>(std::lround(percent * 10.0));
        v.Text = FormatByteSize(usedBytes, fs) + " / " + FormatByteSize(limitBytes, fs);
    } else {
        v.Text = FormatByteSize(usedBytes, fs) + " kullaniliyor";
    }
    return v;
}

TDriveCardRequest DriveCardRequestFromContext(const TEngineContext& context) {
    TAppConfig& cfg = context.Config();
    TDriveCardRequest r;
    // The same client as the engine's: the account profile's override first, values trimmed.
    context.ResolveOAuthClient(r.ClientID, r.ClientSecret);
    r.AuthPort = cfg.GetAuthPort();
    r.TokenCachePath = cfg.GetGoogleTokenCachePath();
    r.RootFolderID = Trim(cfg.GetRootFolderID());
    r.Endpoints = context.Endpoints();
    r.AccountService = context.SharedAccountService();
    // The locale format is read when the request is built, not when the card is drawn.
    r.Format = TFormatSettings::FromLocale();
    return r;
}

// A blank reason reads "yanit yok"; any other reason is trimmed.
std::string UnreachableText(const std::string& reason) {
    return "Google'a ulasilamiyor: " + (Trim(reason).empty() ? std::string("yanit yok") : Trim(reason));
}

namespace {
TDriveCardView AuthInvalidCard(const std::string& account) {
    return {kGoogleAuthInvalidMessage, 0, TDriveCardState::AuthInvalid, account, "Yeniden Baglan"};
}
TDriveCardView UnreachableCard(const std::string& account, const std::string& reason) {
    return {UnreachableText(reason), 0, TDriveCardState::Unreachable, account, "Tekrar Dene"};
}
} // namespace

namespace {
// A client whose every request gives up after the window's limit, once.
void UseWindowLimits(TGoogleAuth& auth, TGoogleDrive& drive, int timeoutSeconds) {
    // A limit of zero or less becomes 1 second, so no request waits without a limit.
    const long limit = std::max(1, timeoutSeconds);
    auth.SetNetworkTimeouts(limit, limit);
    drive.SetConnectTimeoutSeconds(limit);
    drive.SetStallLimit(1, limit);
    // One attempt: the operator has "Tekrar Dene".
    TDriveRetryPolicy once = drive.RetryPolicy();
    once.MaxAttempts = 1;
    once.TotalWaitMs = 0;
    drive.SetRetryPolicy(once);
}

TDriveCardView FailureCard(const TDriveFailure& failure, const std::string& account) {
    if (failure.Kind == TDriveFailureKind::AuthInvalid) return AuthInvalidCard(account);
    if (failure.Kind == TDriveFailureKind::Unreachable) return UnreachableCard(account, failure.Error);
    // Failure kinds other than AuthInvalid and Unreachable give a generic card with a retry
    // caption.
    return {"Okunamadi", 0, TDriveCardState::Failed, account, "Tekrar Dene"};
}
} // namespace

// Follows the same steps as QueryDriveCard up to reading the storage quota. The quota only proves
// that Google answers: its amounts are discarded, and a success card carries just the account.
TDriveCardView ProbeGoogle(const TDriveCardRequest& request) {
    std::string account;
    try {
        TGoogleAuth auth(request.ClientID, request.ClientSecret, request.AuthPort, false, request.Endpoints);
        auth.LoadTokens(request.TokenCachePath);
        TTokenData tokens;
        // Without an OAuth client or cached token data there is nothing to check, and this card
        // offers no button caption.
        if (!auth.HasClientID() || !auth.TryGetTokenData(tokens))
            return {"Google hesabi bagli degil.", 0, TDriveCardState::NotConnected, "", ""};
        account = tokens.AccountEmail;
        TGoogleDrive drive(auth, request.Endpoints);
        UseWindowLimits(auth, drive, request.TimeoutSeconds);
        // An empty token means that getting a valid token failed; the recorded refresh failure
        // picks the auth, unreachable or generic card.
        if (auth.GetValidToken().empty()) return FailureCard(auth.LastRefreshFailure(), account);
        TDriveStorageQuota quota;
        const TDriveResult read = drive.GetStorageQuota(quota);
        if (!read) return FailureCard(read.Failure, account);
        return {"", 0, TDriveCardState::Connected, account, ""};
    } catch (const std::exception& e) {
        LogException("Google'a erisim denetlenemedi", &e);
        TDriveFailure failure;
        // The exception is classified by its kind. account may already be set here, so the card
        // still names the account.
        failure.Kind = DriveFailureKindOf(e);
        return FailureCard(failure, account);
    }
}

TDriveCardView QueryDriveCard(const TDriveCardRequest& request) {
    std::string account;
    try {
        TGoogleAuth auth(request.ClientID, request.ClientSecret, request.AuthPort, false, request.Endpoints);
        auth.LoadTokens(request.TokenCachePath);
        TTokenData tokens;
        // Without an OAuth client nothing can be asked of Google.
        if (!auth.HasClientID() || !auth.TryGetTokenData(tokens))
            return {"Bagli degil", 0, TDriveCardState::NotConnected, "", "Hesabi Bagla"};
        account = tokens.AccountEmail;
        // A window says within seconds that Google cannot be reached; runs keep their own limits.
        TGoogleDrive drive(auth, request.Endpoints);
        UseWindowLimits(auth, drive, request.TimeoutSeconds);
        if (auth.GetValidToken().empty()) {
            TDriveCardView v = FailureCard(auth.LastRefreshFailure(), account);
            // Only the generic failure is logged here.
            if (v.State == TDriveCardState::Failed) LogWarn("Drive kota karti: erisim tokeni alinamadi");
            return v;
        }
        TDriveCapacityStatus status;
        std::string error;
        TDriveFailure failure;
        TBuiltinAccountService builtin;
        // When the request carries no account service, a built-in one on the stack serves this
        // single call.
        IAccountService& accounts = request.AccountService ? *request.AccountService : builtin;
        if (!GetDriveCapacityStatus(drive, accounts, request.RootFolderID, status, error, &failure)) {
            LogWarnFmt("Drive kota karti: %s", error.c_str());
            return FailureCard(failure, account);
        }
        TDriveCardView v = DriveCardFromStatus(status.LimitBytes, status.UsedBytes, request.Format);
        // The account is added afterwards because DriveCardFromStatus works from byte counts
        // alone.
        v.Account = account;
        return v;
    } catch (const std::exception& e) {
        LogException("Drive kota karti guncellenemedi", &e);
        // An exception classified as AuthInvalid gives the reconnect card. Any other exception,
        // including ones not derived from std::exception, falls through to the "Okunamadi" retry
        // card.
        if (DriveFailureKindOf(e) == TDriveFailureKind::AuthInvalid) return AuthInvalidCard(account);
    } catch (...) {
        LogException("Drive kota karti guncellenemedi", nullptr);
    }
    return {"Okunamadi", 0, TDriveCardState::Failed, account, "Tekrar Dene"};
}

TTransferView TransferProgressView(const std::string& stage, std::int64_t total, std::int64_t sent,
                                   const TFormatSettings& fs) {
    // A total of zero shows a preparing text instead of dividing by zero.
    if (total == 0) return {stage + ": hazirlaniyor", 0};
    const double ratio = static_cast<double>(sent) / static_cast<double>(total);
    // Example: 512 of 2048 bytes → ratio 0.25 → "25,0%" with a comma decimal separator, and
    // position 250 on a 0–1000 bar.
    const long long position = std::llround(ratio * 1000.0);
    return {stage + ": " + FormatFixed(ratio * 100.0, 1, fs) + "%", static_cast<int>(std::clamp(position, 0LL, 1000LL))};
}

// A new plan is an enabled SQL backup run every 60 minutes, compressed, with the local copy
// deleted after upload, two upload retries and cleanup of failed files after 24 hours.
// ScheduleTime is preset, although ScheduleText shows it only for the daily and weekly types.
TBackupPlan NewPlanDefaults() {
    TBackupPlan p;
    p.Enabled = true;
    p.BackupType = "sql";
    p.AutoRun = true;
    p.ScheduleType = "periodic";
    p.ScheduleTime = "02:00";
    p.IntervalMinutes = 60;
    p.RunOnServiceStart = true;
    p.UseCompression = true;
    p.UseRarEncryption = false;
    p.DeleteLocalAfterUpload = true;
    p.LocalBackupRetentionDays = 0;
    p.UploadRetryCount = 2;
    p.CleanupFailedFiles = true;
    p.FailedFileRetentionHours = 24;
    return p;
}
