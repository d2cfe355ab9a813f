// What the main window shows, without a display: schedule text, detail rows, header, memo,
// cards, byte sizes, the service card's colours and the Drive card against the fake Google.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "ui/uMainWindowModel.h"

namespace {

// Checks the display rules behind the main window without building any widget: schedule text, byte
// sizes, selection, detail rows, dates, the delete question, header and memo, running counts,
// action states, progress panels, summary counts, and the service and Drive cards. Most tests run
// a table of cases through one expectation each, with the case name or input in the failure
// message. SqlPlan is the filled-in SQL plan the detail-row and date tests start from.
// DriveCardQuery writes a real token cache and sends QueryDriveCard and ProbeGoogle to a
// TFakeGoogle, whose request log shows whether the network was used. The last test aims them at a
// silent local socket and a closed port.
constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;

// Every field the SQL detail rows show is set here, so each row has a known expected value.
TBackupPlan SqlPlan() {
    TBackupPlan p;
    p.ID = "p1";
    p.Name = "Muhasebe";
    p.Enabled = true;
    p.BackupType = "sql";
    // The surrounding spaces and the ';' come out as "ERP, LOGO" in the detail rows and the
    // header.
    p.DatabaseName = " ERP;LOGO ";
    p.AutoRun = true;
    p.ScheduleType = "daily";
    p.ScheduleTime = "02:00";
    p.UseCompression = true;
    p.UseRarEncryption = true;
    p.UploadRetryCount = 3;
    p.LocalBackupRetentionDays = 7;
    p.CleanupFailedFiles = true;
    p.FailedFileRetentionHours = 48;
    p.LastRun.At = EncodeDateTime(2026, 3, 9, 14, 5, 7);
    // A plain literal: the detail rows show it exactly as stored.
    p.LastRun.Status = "Basarili";
    p.LastRun.BackupFile = "/yedek/ERP_FULL.bak";
    return p;
}

} // namespace

// AutoRun off gives "Manuel" whatever the type. Type names match in any letter case. Weekly shows
// only the time, not the days. An "interval" or empty type shows IntervalMinutes, so 90 gives "90
// dk".
TEST(MainWindowRules, ScheduleText) {
    struct TCase {
        bool AutoRun;
        const char* Type;
        const char* Expected;
    };
    const TCase cases[] = {
        {false, "daily", "Manuel"},     {true, "daily", "Gunluk 02:00"}, {true, "DAILY", "Gunluk 02:00"},
        {true, "Weekly", "Haftalik 02:00"}, {true, "interval", "90 dk"}, {true, "", "90 dk"},
    };
    for (const auto& c : cases) {
        TBackupPlan p;
        p.AutoRun = c.AutoRun;
        p.ScheduleType = c.Type;
        p.ScheduleTime = "02:00";
        p.WeeklyDays = "1,3,5";
        p.IntervalMinutes = 90;
        // The message names the type and AutoRun of the failing case.
        EXPECT_EQ(ScheduleText(p), c.Expected) << c.Type << " " << c.AutoRun;
    }
}

// Below 1024 bytes the value stays whole, in B. Larger values get one decimal, with the format's
// decimal separator.
TEST(MainWindowRules, FormatByteSizeUsesTheRegionalSeparator) {
    const TFormatSettings tr = TFormatSettings::Turkish(), en = TFormatSettings::Invariant();
    struct TCase {
        std::int64_t Bytes;
        const char* Turkish;
        const char* English;
    };
    // kMB − 1 = 1048575 bytes is still under 1 MB, so it stays in KB. 1048575 / 1024 ≈ 1023.999
    // rounds to "1024,0 KB". TB is the largest unit: 3 TB gives "3,0 TB".
    const TCase cases[] = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1,0 KB", "1.0 KB"},
        {1536, "1,5 KB", "1.5 KB"},
        {kMB - 1, "1024,0 KB", "1024.0 KB"},
        {5 * kMB + kMB / 2, "5,5 MB", "5.5 MB"},
        {15 * kGB, "15,0 GB", "15.0 GB"},
        {kTB, "1,0 TB", "1.0 TB"},
        {3 * kTB, "3,0 TB", "3.0 TB"},
    };
    for (const auto& c : cases) {
        // The same byte count is formatted under both format settings, and only the separator
        // differs.
        EXPECT_EQ(FormatByteSize(c.Bytes, tr), c.Turkish) << c.Bytes;
        EXPECT_EQ(FormatByteSize(c.Bytes, en), c.English) << c.Bytes;
    }
}

TEST(MainWindowRules, SelectionAfterReload) {
    // Negative indexes, and indexes equal to or past the count, give −1. An index inside the count
    // is kept.
    EXPECT_EQ(ReconcileSelectedIndex(-5, 3), -1);
    EXPECT_EQ(ReconcileSelectedIndex(-1, 3), -1);
    EXPECT_EQ(ReconcileSelectedIndex(2, 3), 2);
    EXPECT_EQ(ReconcileSelectedIndex(2, 2), -1);
    EXPECT_EQ(ReconcileSelectedIndex(0, 0), -1);

    TBackupPlanArray plans{SqlPlan()};
    TBackupPlan got;
    // The plan is found by index and copied into got.
    EXPECT_TRUE(TryGetSelectedPlan(plans, 0, got));
    EXPECT_EQ(got, plans[0]);
    EXPECT_FALSE(TryGetSelectedPlan(plans, 1, got));
    // A failed lookup resets got to a default plan, even though it held plans[0] just before.
    EXPECT_EQ(got, TBackupPlan{});
    EXPECT_FALSE(TryGetSelectedPlan(plans, -1, got));
}

TEST(MainWindowRules, DetailRowsOfSqlAndFolderPlans) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    // With no plan, there is a single "Durum" row holding a prompt.
    EXPECT_EQ(PlanDetailRows(nullptr, tr),
              (std::vector<TPlanDetailRow>{{"Durum", "Bir gorev secin veya + Yeni ile gorev olusturun."}}));

    // An SQL plan gives these 20 rows in this fixed order.
    const TBackupPlan sql = SqlPlan();
    EXPECT_EQ(PlanDetailRows(&sql, tr), (std::vector<TPlanDetailRow>{
                                            {"Gorev Adi", "Muhasebe"},
                                            {"Backup Turu", "SQL"},
                                            {"Aciklama", "-"},
                                            {"Kaynak", "ERP, LOGO"},
                                            {"Gecici Klasor", "(Genel ayar / SQL varsayilani)"},
                                            {"Bulut Alt Klasoru", "-"},
                                            {"Zamanlama", "Gunluk 02:00"},
                                            {"Servis Acilisinda", "Hayir"},
                                            {"Compression", "Acik"},
                                            {"RAR Sifreleme", "Acik"},
                                            {"Rapor Mail Alicilari", "(Tanimli degil)"},
                                            {"Yereli Sil", "Hayir"},
                                            {"Yerel Saklama", "7 gun"},
                                            {"Upload Retry", "3"},
                                            {"Basarisiz Dosya Temizligi", "Acik (48 saat)"},
                                            {"Son Calisma", "09.03.2026 14:05"},
                                            {"Son Durum", "Basarili"},
                                            {"Son Dosya", "/yedek/ERP_FULL.bak"},
                                            {"Mesaj", "-"},
                                            {"Son Dogrulama", "-"},
                                        }));

    // A folder plan also has 20 rows. Row 4 becomes "Kaynak Klasor", and RAR encryption shows "-"
    // even though it is switched on.
    TBackupPlan folder;
    folder.Name = "Belgeler";
    folder.BackupType = "folder";
    folder.SourceFolder = "/srv/belgeler";
    folder.Description = "Ofis";
    folder.DriveSubFolder = "Ofis";
    folder.UseRarEncryption = true; // not shown for folder plans
    folder.RunOnServiceStart = true;
    folder.DeleteLocalAfterUpload = true;
    folder.ReportEmailAddresses = "bt@example.com";
    folder.LastRun.At = EncodeDateTime(2026, 3, 9); // midnight has its time too
    folder.LastVerify.At = EncodeDateTime(2026, 3, 10);
    folder.LastVerify.Status = "Dogrulandi";
    folder.LastVerify.Message = "Dogrulandi: 20 dosya, 4 KB, bayt bayt karsilastirildi";
    const auto rows = PlanDetailRows(&folder, tr);
    // The size is checked first, so the indexed rows below are in range.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.back(), (TPlanDetailRow{"Son Dogrulama",
                                           "Dogrulandi (10.03.2026 00:00): Dogrulandi: 20 dosya, 4 KB, bayt bayt karsilastirildi"}));
    EXPECT_EQ(rows[1], (TPlanDetailRow{"Backup Turu", "Klasor"}));
    EXPECT_EQ(rows[2], (TPlanDetailRow{"Aciklama", "Ofis"}));
    EXPECT_EQ(rows[3], (TPlanDetailRow{"Kaynak", "/srv/belgeler"}));
    EXPECT_EQ(rows[4], (TPlanDetailRow{"Kaynak Klasor", "/srv/belgeler"}));
    EXPECT_EQ(rows[5], (TPlanDetailRow{"Bulut Alt Klasoru", "Ofis"}));
    EXPECT_EQ(rows[6], (TPlanDetailRow{"Zamanlama", "Manuel"}));
    EXPECT_EQ(rows[7], (TPlanDetailRow{"Servis Acilisinda", "Evet"}));
    EXPECT_EQ(rows[8], (TPlanDetailRow{"Compression", "Kapali"}));
    EXPECT_EQ(rows[9], (TPlanDetailRow{"RAR Sifreleme", "-"}));
    EXPECT_EQ(rows[10], (TPlanDetailRow{"Rapor Mail Alicilari", "bt@example.com"}));
    EXPECT_EQ(rows[11], (TPlanDetailRow{"Yereli Sil", "Evet"}));
    // A retention of zero days shows "Kapali", not "0 gun".
    EXPECT_EQ(rows[12], (TPlanDetailRow{"Yerel Saklama", "Kapali"}));
    EXPECT_EQ(rows[14], (TPlanDetailRow{"Basarisiz Dosya Temizligi", "Kapali"}));
    EXPECT_EQ(rows[15], (TPlanDetailRow{"Son Calisma", "09.03.2026 00:00"}));
}

// Whatever the regional settings say (American order, a dot between hours and minutes), every
// window shows dd.mm.yyyy hh:nn.
TEST(MainWindowRules, DatesReadTheSameWhateverTheLocale) {
    // This format uses both separators that differ from the expected output.
    TFormatSettings odd = TFormatSettings::Invariant();
    odd.TimeSeparator = '.';
    odd.DateSeparator = '-';
    const TDateTime when = EncodeDateTime(2026, 3, 9, 7, 5, 59);
    // The seconds (59) are dropped, not rounded, so 07:05:59 shows 07:05. No format settings are
    // passed.
    EXPECT_EQ(DisplayDateTimeText(when), "09.03.2026 07:05");
    // The same three outputs are checked under each of the three format settings.
    for (const TFormatSettings& fs : {TFormatSettings::Turkish(), TFormatSettings::Invariant(), odd}) {
        TBackupPlan p = SqlPlan();
        p.LastRun.At = when;
        // Row 15 is "Son Calisma" in the SQL plan's row order.
        EXPECT_EQ(PlanDetailRows(&p, fs)[15], (TPlanDetailRow{"Son Calisma", "09.03.2026 07:05"}));
        EXPECT_EQ(ComputeSummaryCounts({p}, {}, fs).LastRunText, "09.03.2026 07:05");
        TPlanActivitySnapshot s;
        s.PlanID = p.ID;
        s.RecentEvents = {{when, "Tamamlandi", "x"}};
        // A memo line is the time, the stage and the detail, separated by two spaces each.
        EXPECT_EQ(ActivityMemoLines(&p, &s, fs), std::vector<std::string>{"09.03.2026 07:05  Tamamlandi  x"});
    }
}

// The delete question names the plan and its kind.
TEST(MainWindowRules, DeleteQuestionPerKind) {
    // The name is trimmed and shown in quotes, followed by the type's label. Types match in any
    // letter case, an empty type counts as SQL, and a blank name becomes "(adsiz)".
    struct Case {
        const char* type;
        const char* name;
        const char* question;
    } cases[] = {
        {"folder", "Ofis Belgeleri", "'Ofis Belgeleri' (Klasor) silinsin mi?"},
        {"sql", "Muhasebe", "'Muhasebe' (SQL) silinsin mi?"},
        {"firebird", " Stok ", "'Stok' (Firebird) silinsin mi?"},
        {"FOLDER", "Arsiv", "'Arsiv' (Klasor) silinsin mi?"},
        {"", "Eski", "'Eski' (SQL) silinsin mi?"}, // a plan of an older file without a type is SQL
        {"sql", "  ", "'(adsiz)' (SQL) silinsin mi?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        TBackupPlan p;
        p.BackupType = c.type;
        p.Name = c.name;
        EXPECT_EQ(DeletePlanQuestion(p), c.question);
    }
}

TEST(MainWindowRules, LastResultColumn) {
    TBackupPlan p;
    // A plan that never ran shows "-". The warning status maps to its own display text.
    EXPECT_EQ(PlanLastResultText(p), "-");
    p.LastRun.Status = kPlanStatusWarning;
    EXPECT_EQ(PlanLastResultText(p), "Uyarilarla tamamlandi");
}

TEST(MainWindowRules, HeaderAndActivityMemo) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    const TBackupPlan p = SqlPlan();
    TPlanActivitySnapshot s;
    s.PlanID = p.ID;

    // Without a plan, the header shows a fixed title and a fixed hint.
    auto none = SelectedPlanHeader(nullptr, nullptr);
    EXPECT_EQ(none.Title, "Plan secilmedi");
    EXPECT_EQ(none.Meta, "Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz.");
    // The meta text is type, sources and schedule joined by one separator. A snapshot whose stage
    // is empty adds nothing, as the next line shows.
    EXPECT_EQ(SelectedPlanHeader(&p, nullptr).Meta, "SQL  \xE2\x80\xA2  ERP, LOGO  \xE2\x80\xA2  Gunluk 02:00");
    EXPECT_EQ(SelectedPlanHeader(&p, &s).Meta, "SQL  \xE2\x80\xA2  ERP, LOGO  \xE2\x80\xA2  Gunluk 02:00");
    s.CurrentStage = "Yukleme";
    // A stage is appended as a fourth part.
    auto h = SelectedPlanHeader(&p, &s);
    EXPECT_EQ(h.Title, "Muhasebe");
    EXPECT_EQ(h.Meta, "SQL  \xE2\x80\xA2  ERP, LOGO  \xE2\x80\xA2  Gunluk 02:00  \xE2\x80\xA2  Yukleme");
    // A run under way says so in the header, with its stage.
    s.IsRunning = true;
    // A running plan adds "Calisiyor: " before the stage; with no stage, the part is just
    // "Calisiyor".
    EXPECT_EQ(SelectedPlanHeader(&p, &s).Meta,
              "SQL  \xE2\x80\xA2  ERP, LOGO  \xE2\x80\xA2  Gunluk 02:00  \xE2\x80\xA2  Calisiyor: Yukleme");
    s.CurrentStage.clear();
    EXPECT_EQ(SelectedPlanHeader(&p, &s).Meta,
              "SQL  \xE2\x80\xA2  ERP, LOGO  \xE2\x80\xA2  Gunluk 02:00  \xE2\x80\xA2  Calisiyor");
    // Puts the snapshot back to idle with a stage before the memo checks.
    s.IsRunning = false;
    s.CurrentStage = "Yukleme";

    using L = std::vector<std::string>;
    // No snapshot gives one fixed line; a snapshot without events gives another.
    EXPECT_EQ(ActivityMemoLines(nullptr, nullptr, tr), L{"Bu plan icin henuz izleme verisi yok."});
    EXPECT_EQ(ActivityMemoLines(&p, nullptr, tr), L{"Bu plan icin henuz izleme verisi yok."});
    EXPECT_EQ(ActivityMemoLines(&p, &s, tr), L{"Bu plan icin henuz hareket kaydi yok."});
    s.RecentEvents = {{EncodeDateTime(2026, 3, 9, 1, 2), "Hazirlaniyor", "ERP"},
                      {EncodeDateTime(2026, 3, 9, 14, 30), "Tamamlandi", "ERP_FULL.bak"}};
    // The two events come out in the opposite order from how they were stored, the later one
    // first.
    EXPECT_EQ(ActivityMemoLines(&p, &s, tr),
              (L{"09.03.2026 14:30  Tamamlandi  ERP_FULL.bak", "09.03.2026 01:02  Hazirlaniyor  ERP"}));
}

// "Devam Eden Is" during a run of this window: its own operation counts once, before and after
// the activity file shows it; runs of other processes count too.
TEST(MainWindowRules, RunningCountWithTheWindowsOwnOperation) {
    // Plan ids are matched in any letter case: "OFIS" in the file is the window's own "ofis" run.
    TPlanActivitySnapshot mine, other, idle;
    mine.PlanID = "OFIS";
    mine.IsRunning = true;
    other.PlanID = "servis";
    other.IsRunning = true;
    idle.PlanID = "stok";
    struct TCase {
        const char* Name;
        TPlanActivitySnapshotArray Activities;
        bool Own;
        const char* OwnPlan;
        int Expected;
    };
    // The window's own operation counts as one, whether or not the file already lists it. An own
    // operation with no plan, such as a download, adds one on top of the runs in the file.
    // Snapshots that aren't running count nothing.
    const TCase cases[] = {
        {"nothing", {idle}, false, "", 0},
        {"own run not yet in the file", {idle}, true, "ofis", 1},
        {"own run in the file (case apart)", {mine, idle}, true, "ofis", 1},
        {"own run and the service's", {mine, other}, true, "ofis", 2},
        {"own download (no plan run)", {other}, true, "", 2},
        {"the service's alone", {other, idle}, false, "", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(RunningCount(c.Activities, c.Own, c.OwnPlan), c.Expected) << c.Name;
    // PlanIsRunning also matches ids in any letter case, and is false for a plan whose snapshot is
    // not running.
    EXPECT_TRUE(PlanIsRunning({mine}, "ofis"));
    EXPECT_FALSE(PlanIsRunning({mine, idle}, "stok"));
}

// During a run only what would conflict is off.
TEST(MainWindowRules, ActionsDuringARun) {
    struct TCase {
        bool SelectedRunning, Own;
        TMainActionStates Expected;  // Run, Edit, Delete, Download, Restore
    };
    // When the service runs the selected plan, only Download and Restore stay on. When the window
    // runs another plan, only Edit and Delete stay on.
    const TCase cases[] = {
        {false, false, {true, true, true, true, true}},
        {true, true, {false, false, false, false, false}},    // this window runs the selected plan
        {false, true, {false, true, true, false, false}},     // this window runs another plan
        {true, false, {false, false, false, true, true}},     // the service runs the selected plan
    };
    for (const auto& c : cases)
        EXPECT_EQ(MainActionStates(c.SelectedRunning, c.Own), c.Expected) << c.SelectedRunning << c.Own;
}

TEST(MainWindowRules, OutcomeIconsAndProgressPanels) {
    // A successful outcome with an empty status still gets Information.
    EXPECT_EQ(OutcomeIcon(true, kPlanStatusSuccess), TOutcomeIcon::Information);
    EXPECT_EQ(OutcomeIcon(true, ""), TOutcomeIcon::Information);  // a download
    EXPECT_EQ(OutcomeIcon(true, kPlanStatusWarning), TOutcomeIcon::Warning);
    EXPECT_EQ(OutcomeIcon(false, kPlanStatusFailed), TOutcomeIcon::Error);
    // A failed outcome is Error whatever its status says.
    EXPECT_EQ(OutcomeIcon(false, kPlanStatusWarning), TOutcomeIcon::Error);  // an older status

    TRunProgressTexts t;
    t.Files = "12/2000 dosya";
    t.Bytes = "1,0 MB / 40,0 MB";
    t.Speed = "350,0 KB/s";
    t.TimeLeft = "kalan 01:57";
    EXPECT_EQ(ProgressPanels(t), (TProgressPanels{"12/2000 dosya  \xE2\x80\xA2  1,0 MB / 40,0 MB",
                                                  "350,0 KB/s  \xE2\x80\xA2  kalan 01:57"}));
    // With Files empty, the left panel shows the bytes alone, without a separator.
    t.Files.clear();  // one backup file: its bytes alone
    EXPECT_EQ(ProgressPanels(t).Left, "1,0 MB / 40,0 MB");
}

TEST(MainWindowRules, SummaryCountsAndStatusBar) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    // With no plans, every count is zero and the last-run text is "-".
    TSummaryCounts empty = ComputeSummaryCounts({}, {}, tr);
    EXPECT_EQ(empty.Total, 0);
    EXPECT_EQ(empty.Active, 0);
    EXPECT_EQ(empty.Running, 0);
    EXPECT_EQ(empty.LastRunText, "-");

    // b is disabled but has the latest last run. c has no last run (At = 0).
    TBackupPlan a = SqlPlan(), b = SqlPlan(), c = SqlPlan();
    b.Enabled = false;
    b.LastRun.At = EncodeDateTime(2026, 4, 1, 23, 59, 59);
    c.LastRun.At = 0;
    TPlanActivitySnapshot running, done, foreign;
    running.IsRunning = true;
    foreign.PlanID = "another-process";
    foreign.IsRunning = true;
    // "running" has an empty PlanID and "foreign" names no plan in the list, yet both count as
    // running.
    const TSummaryCounts got = ComputeSummaryCounts({a, b, c}, {running, done, foreign}, tr);
    EXPECT_EQ(got.Total, 3);
    EXPECT_EQ(got.Active, 2);
    EXPECT_EQ(got.Running, 2);
    // The latest last run is taken across all plans, disabled ones included.
    EXPECT_EQ(got.LastRunText, "01.04.2026 23:59");

    EXPECT_EQ(StatusBarText(0, 0), "Toplam 0 gorev, aktif 0 gorev");
    EXPECT_EQ(StatusBarText(12, 7), "Toplam 12 gorev, aktif 7 gorev");
    // The cases fit width − 640 with a floor of 220: 1366 − 640 = 726, 860 − 640 = 220, and 300
    // and 0 also give 220.
    EXPECT_EQ(StatusBarMiddleWidth(1366), 726);
    EXPECT_EQ(StatusBarMiddleWidth(860), 220);
    EXPECT_EQ(StatusBarMiddleWidth(300), 220);
    EXPECT_EQ(StatusBarMiddleWidth(0), 220);
}

TEST(MainWindowRules, ServiceCardColoursPerState) {
    const std::string notRunning = "Servis calismiyor: zamanlanmis yedekler yapilmaz.";
    struct TCase {
        bool Ok;
        TBackupServiceState State;
        const char* StateText;
        std::string Title, Text;
        bool Compact;
        std::uint32_t Panel, TitleColor;
    };
    // Not installed and stopped put the state in the title and a fixed warning in the text, with a
    // compact card. Pending, running and unknown states show the state text under a plain title.
    // Cases that share a pair of colours here are expected to look the same.
    const TCase cases[] = {
        {true, TBackupServiceState::NotInstalled, "Kurulu değil", "Servis Durumu: Kurulu değil", notRunning, true,
         0x8A4442, 0xF2D9D7},
        {true, TBackupServiceState::Stopped, "Durduruldu", "Servis Durumu: Durduruldu", notRunning, true, 0x8A4442,
         0xF2D9D7},
        {true, TBackupServiceState::StartPending, "Başlatılıyor", "Servis Durumu", "Başlatılıyor", false, 0xC88100,
         0xFAECD8},
        {true, TBackupServiceState::StopPending, "Durduruluyor", "Servis Durumu", "Durduruluyor", false, 0xC88100,
         0xFAECD8},
        {true, TBackupServiceState::Running, "Çalışıyor", "Servis Durumu", "Çalışıyor", false, 0x2C6B3A, 0xCFE8D7},
        {true, TBackupServiceState::Unknown, "Bilinmiyor", "Servis Durumu", "Bilinmiyor", false, 0x374657, 0xC3CCD8},
        // No systemd: the plain advice, never systemctl's words.
        {false, TBackupServiceState::NoSystemd, "System has not been booted with systemd", "Servis Durumu",
         kNoSystemdMessage, true, 0x8A4442, 0xF2D9D7},
        // Any other failed query.
        {false, TBackupServiceState::Unknown, "systemctl bulunamadi", "Servis Durumu", "Okunamadi", false, 0x374657,
         0xC3CCD8},
    };
    for (const auto& c : cases) {
        // Ok, state and state text are all three inputs; the state text is shown only where these
        // cases expect it.
        const TServiceCardView v = ServiceCardView(c.Ok, c.State, c.StateText);
        EXPECT_EQ(v.Title, c.Title) << c.StateText;
        EXPECT_EQ(v.Text, c.Text) << c.StateText;
        EXPECT_EQ(v.Compact, c.Compact) << c.StateText;
        EXPECT_EQ(v.PanelColor, c.Panel) << c.StateText;
        EXPECT_EQ(v.TitleColor, c.TitleColor) << c.StateText;
    }
}

TEST(MainWindowRules, DriveCardFromStatus) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    // A limit of zero or less means no quota is known, so only the usage is shown, with 0 as the
    // second field.
    EXPECT_EQ(DriveCardFromStatus(0, 5 * kGB, tr), (TDriveCardView{"5,0 GB kullaniliyor", 0, TDriveCardState::Connected, "", ""}));
    EXPECT_EQ(DriveCardFromStatus(-1, 1023, tr), (TDriveCardView{"1023 B kullaniliyor", 0, TDriveCardState::Connected, "", ""}));
    // The second field fits usage × 1000 / limit, truncated: 5 × 1000 / 15 = 333.3 gives 333.
    EXPECT_EQ(DriveCardFromStatus(15 * kGB, 5 * kGB, tr), (TDriveCardView{"5,0 GB / 15,0 GB", 333, TDriveCardState::Connected, "", ""}));
    EXPECT_EQ(DriveCardFromStatus(1000, 1, tr), (TDriveCardView{"1 B / 1000 B", 1, TDriveCardState::Connected, "", ""}));
    // 2000 × 1000 / 1000 would be 2000, but the field is held at 1000. The text still shows usage
    // over limit.
    EXPECT_EQ(DriveCardFromStatus(1000, 2000, tr), (TDriveCardView{"2,0 KB / 1000 B", 1000, TDriveCardState::Connected, "", ""}));
    EXPECT_EQ(DriveCardFromStatus(kTB, 0, tr), (TDriveCardView{"0 B / 1,0 TB", 0, TDriveCardState::Connected, "", ""}));
}

// The whole query: token cache, Drive client and capacity check against the fake Google.
class DriveCardQuery : public ::testing::Test {
protected:
    // Each test logs into its own env's config directory, and TearDown shuts the logger down
    // again.
    void SetUp() override { InitLogger(Env.Config().GetConfigDir()); }
    void TearDown() override { ShutdownLogger(); }
    TDriveCardRequest Request() {
        TDriveCardRequest r;
        r.ClientID = "client";
        r.ClientSecret = "secret";
        // This is the same cache path SaveToken writes, so a saved token is found here.
        r.TokenCachePath = Env.Config().GetGoogleTokenCachePath();
        // All requests go to the fake Google.
        r.Endpoints = Google.Endpoints();
        r.Format = TFormatSettings::Turkish();
        return r;
    }
    // A token cache of the account "hesap@ornek.test"; by default a valid access token.
    void SaveToken(std::string access = "", const std::string& refresh = "", TDateTime expires = 0) {
        // Built with the fake's endpoints, so tokens it issues are ones the fake recognises.
        TGoogleAuth auth("client", "secret", 0, false, Google.Endpoints());
        // An empty access argument is replaced by a token the fake has issued, which makes it
        // valid.
        if (access.empty()) access = Google.IssueAccessToken();
        // An expiry of 0 or less means two hours from now.
        auth.SetTokenData({access, refresh, expires > 0 ? expires : IncHour(Now(), 2), "hesap@ornek.test"});
        auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    }
    TEngineTestEnv Env;
    TFakeGoogle Google;
};

TEST_F(DriveCardQuery, ThreeOutcomes) {
    using S = TDriveCardState;
    // There is no token cache yet: the card says not connected, and no request reaches the fake.
    EXPECT_EQ(QueryDriveCard(Request()), (TDriveCardView{"Bagli degil", 0, S::NotConnected, "", "Hesabi Bagla"}));
    EXPECT_EQ(Google.Requests().size(), 0u);

    SaveToken();
    Google.SetQuota(4 * kGB, kGB);
    // Of the 4 GB limit, 1 GB is used: 1 × 1000 / 4 = 250.
    EXPECT_EQ(QueryDriveCard(Request()), (TDriveCardView{"1,0 GB / 4,0 GB", 250, S::Connected, "hesap@ornek.test", ""}));
    Google.SetQuota(kGB, 2 * kGB);
    // Usage over the limit is held at 1000.
    EXPECT_EQ(QueryDriveCard(Request()), (TDriveCardView{"2,0 GB / 1,0 GB", 1000, S::Connected, "hesap@ornek.test", ""}));
    Google.SetQuota(-1, 3 * kMB);
    // An unknown limit (−1) shows only the usage.
    EXPECT_EQ(QueryDriveCard(Request()), (TDriveCardView{"3,0 MB kullaniliyor", 0, S::Connected, "hesap@ornek.test", ""}));

    // A refusal (a passing 5xx would be tried again by the Drive client).
    Google.QueueStatuses("about", {403});
    // The account from the cache is still named, and the action offers a retry.
    EXPECT_EQ(QueryDriveCard(Request()), (TDriveCardView{"Okunamadi", 0, S::Failed, "hesap@ornek.test", "Tekrar Dene"}));

    // A token without an OAuth client (none built in, none set) is not used.
    Google.ClearRequests();
    TDriveCardRequest noClient = Request();
    // A client id of only a space counts as none: the saved token is ignored, and no request is
    // sent.
    noClient.ClientID = " ";
    EXPECT_EQ(QueryDriveCard(noClient), (TDriveCardView{"Bagli degil", 0, S::NotConnected, "", "Hesabi Bagla"}));
    EXPECT_EQ(Google.Requests().size(), 0u);
}

// Google refuses the refresh token (401 or invalid_grant): the card says to sign in again and
// offers "Yeniden Baglan"; the Drive windows' probe says the same.
TEST_F(DriveCardQuery, RefusedSignInAsksToReconnect) {
    using S = TDriveCardState;
    // Both refusals must give exactly this view, from both QueryDriveCard and ProbeGoogle.
    const TDriveCardView refused{kGoogleAuthInvalidMessage, 0, S::AuthInvalid, "hesap@ornek.test", "Yeniden Baglan"};
    const struct {
        const char* Trace;
        std::function<void()> Refuse;
    } cases[] = {
        {"invalid_grant", [this] { Google.RevokeAllTokens(); }},
        {"401 of the token endpoint", [this] { Google.QueueStatuses("token", {401, 401}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        // Clears the previous case's revocation or queued statuses before the next case.
        Google.ClearFaults();
        // The token expired an hour ago, so it has to be refreshed before any Drive call.
        SaveToken("expired", Google.IssueRefreshToken(), IncHour(Now(), -1));
        c.Refuse();
        EXPECT_EQ(QueryDriveCard(Request()), refused);
        EXPECT_EQ(ProbeGoogle(Request()), refused);
        // The refusal is found at the token step, so the Drive "about" request is never made.
        EXPECT_EQ(Google.RequestCount("about"), 0);
    }
    // A refresh that works is no refusal: the probe finds Google there.
    Google.ClearFaults();
    SaveToken("expired", Google.IssueRefreshToken(), IncHour(Now(), -1));
    // A working refresh makes the probe report Connected with an empty text.
    EXPECT_EQ(ProbeGoogle(Request()), (TDriveCardView{"", 0, S::Connected, "hesap@ornek.test", ""}));
}

// No answer from Google: said within the window's limit (here one second), with "Tekrar Dene";
// a server that takes the connection and never answers, and a port nobody listens on.
TEST_F(DriveCardQuery, UnreachableGoogleIsSaidWithinTheLimit) {
    SaveToken();
    // Bound to loopback with port 0 (a is zero-initialised), so the kernel picks a free port;
    // getsockname reads it back.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // No accept is ever called, so the connection succeeds and the request then waits until the
    // one-second limit.
    ASSERT_EQ(::listen(silent, 8), 0); // the kernel completes connections; nobody ever answers
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string silentBase = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The second base, port 1 on loopback, is expected to refuse the connection at once.
    for (const std::string& base : {silentBase, std::string("http://127.0.0.1:1")}) {
        SCOPED_TRACE(base);
        TDriveCardRequest r = Request();
        r.Endpoints = TGoogleEndpoints::WithBase(base);
        r.TimeoutSeconds = 1;
        // Both calls run, each against the same one-second limit, before the loop checks their
        // views.
        for (const TDriveCardView& v : {QueryDriveCard(r), ProbeGoogle(r)}) {
            EXPECT_EQ(v.State, TDriveCardState::Unreachable);
            EXPECT_TRUE(StartsWith(v.Text, "Google'a ulasilamiyor: ")) << v.Text;
            EXPECT_GT(v.Text.size(), std::string("Google'a ulasilamiyor: ").size()) << "the reason is named";
            EXPECT_EQ(v.Action, "Tekrar Dene");
            EXPECT_EQ(v.Account, "hesap@ornek.test");
        }
    }
    ::close(silent);
}
