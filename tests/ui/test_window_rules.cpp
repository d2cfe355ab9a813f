// The monitor's and the Drive windows' display rules and the transfer bar, without a display.
#include <gtest/gtest.h>

#include "core/uErrors.h"
#include "core/uText.h"
#include "support/uEngineTestEnv.h"
#include "ui/uDriveFilesModel.h"
#include "ui/uMainWindowModel.h"
#include "ui/uMonitorModel.h"

namespace {

// A fixed "now" that every relative time and monitor view below is measured against, so the
// expected texts do not depend on the wall clock.
const TDateTime kNow = EncodeDateTime(2026, 12, 12, 20, 0, 0);

// Only the plan ID, state text and running flag are set; every other snapshot field keeps its
// default, which the expectations below build on.
TPlanActivitySnapshot Snapshot(const std::string& id, const std::string& state, bool running) {
    TPlanActivitySnapshot s;
    s.PlanID = id;
    s.CurrentState = state;
    s.IsRunning = running;
    return s;
}

// An enabled SQL plan for the database ERP; AutoRun and the schedule fields stay at their defaults
// unless a test sets them.
TBackupPlan Plan(const std::string& id, const std::string& name) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.Enabled = true;
    p.BackupType = "sql";
    p.DatabaseName = "ERP";
    return p;
}

} // namespace

// A run that skipped something is amber wherever its status shows; failures red, success green.
TEST(MonitorRules, RunStatusColours) {
    // Both the Turkish-letter and the ASCII spellings are listed so the colour lookup is checked
    // for each; an empty status and "Calisiyor" must give 0.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"Uyarilarla tamamlandi", kWarningAmber}, {"Uyari", kWarningAmber}, {"Hatalı", 0xB42318u},
        {"Hata", 0xB42318u}, {"Başarılı", 0x2C6B3Au}, {"Tamam", 0x2C6B3Au}, {"", 0u}, {"Calisiyor", 0u}};
    // Streaming the status into the assertion makes a failing case name its input.
    for (const auto& [status, colour] : cases) EXPECT_EQ(RunStatusColor(status), colour) << status;
}

// The table shows the state compared without regard to case ("RUNNING", "Failed"), a known state
// winning over the running flag ("success" while running gives "Tamam"), an empty state falling
// back on the flag, and an unknown state with the flag clear giving "Hazir".
TEST(MonitorRules, StatusWordAndUploadStatus) {
    struct Case {
        std::string state;
        bool running;
        const char* word;
    } words[] = {
        {"RUNNING", false, "Calisiyor"}, {"success", true, "Tamam"}, {"Failed", false, "Hata"},
        {"", true, "Calisiyor"},         {"", false, "Hazir"},       {"other", false, "Hazir"},
        {"warning", false, "Uyari"},
    };
    for (const auto& c : words) EXPECT_EQ(MonitorStatusWord(Snapshot("p", c.state, c.running)), c.word) << c.state;

    TBackupPlan plan = Plan("p", "P");
    TPlanActivitySnapshot s = Snapshot("p", "running", true);
    // With no stage and no backup file in the last run there is nothing to report, so the result
    // is "Yok".
    EXPECT_EQ(MonitorUploadStatus(plan, s), "Yok");
    s.CurrentStage = "Drive UPLOAD";
    // The stage is matched without regard to case, so "Drive UPLOAD" while running reads as an
    // upload in progress.
    EXPECT_EQ(MonitorUploadStatus(plan, s), "Suruyor");
    s.IsRunning = false; // an upload stage left behind by a finished run is no upload in progress
    plan.LastRun.BackupFile = "/y/ERP.bak";
    // Once the run is over, a last-run backup file without a completed upload means the upload is
    // still awaited.
    EXPECT_EQ(MonitorUploadStatus(plan, s), "Bekleniyor");
    plan.LastRun.Status = "HATALI";
    // A failed last run ("HATALI", in upper case) outranks waiting and gives "Hata".
    EXPECT_EQ(MonitorUploadStatus(plan, s), "Hata");
    s.UploadCompleted = true;
    // A completed upload outranks the failed status, so the precedence traced here is completed,
    // then failed, then waiting.
    EXPECT_EQ(MonitorUploadStatus(plan, s), "Tamamlandi");
}

// 0 stands for no time and shows "-"; under a minute in either direction is "simdi"; then whole
// minutes up to 59, whole hours rounded down (90 minutes gives "1 sa", 1439 gives "23 sa"), then
// days.
TEST(MonitorRules, RelativeTimes) {
    struct Case {
        TDateTime t;
        const char* text;
    } cases[] = {
        {0, "-"},
        {IncSecond(kNow, -59), "simdi"},
        {IncSecond(kNow, 30), "simdi"},
        {IncMinute(kNow, -59), "59 dk"},
        {IncMinute(kNow, -90), "1 sa"},
        {IncMinute(kNow, -1439), "23 sa"},
        {IncDay(kNow, -3), "3 gun"},
        {IncMinute(kNow, 120), "2 sa"}, // a clock ahead of this one: the distance counts
    };
    // The expected text doubles as the case label in a failure message.
    for (const auto& c : cases) EXPECT_EQ(RelativeTimeText(c.t, kNow), c.text) << c.text;
}

// The snapshot ID "BUSY" has to match the plan ID "busy", so activities are paired with plans
// without regard to case; the extra running snapshot "x" belongs to no plan but still counts as an
// active task.
TEST(MonitorRules, PlanRowsAndViewOfAPlan) {
    TBackupPlan never = Plan("never", "Hic");
    TBackupPlan off = Plan("off", "Pasif Plan");
    off.Enabled = false;
    TBackupPlan busy = Plan("busy", "Muhasebe");
    busy.AutoRun = true;
    busy.ScheduleType = "Periodic";
    busy.IntervalMinutes = 30;
    busy.LocalBackupRetentionDays = 5;
    TPlanActivitySnapshot s = Snapshot("BUSY", "running", true);
    s.CurrentStage = "Upload";
    s.LastUpdatedAt = IncMinute(kNow, -90);
    s.LastStartedAt = EncodeDateTime(2026, 12, 12, 18, 25, 0);
    s.ActiveFile = "/yedek/ERP_FULL.bak";
    // The events are stored oldest first; the view is expected to list them in reverse.
    s.RecentEvents = {{IncMinute(kNow, -95), "Basladi", "ilk"}, {IncMinute(kNow, -91), "Upload", "son"}};
    const TPlanActivitySnapshotArray activities{s, Snapshot("x", "", true)};

    // Each row is name, status word and time since the activity's last update: no snapshot gives
    // "Hazir" and "-", a disabled plan "Pasif", and an update 90 minutes before kNow "1 sa".
    EXPECT_EQ(MonitorPlanRows({never, off, busy}, activities, kNow),
              (std::vector<TMonitorPlanRow>{{"Hic", "Hazir", "-"}, {"Pasif Plan", "Pasif", "-"},
                                            {"Muhasebe", "Calisiyor", "1 sa"}}));

    const TFormatSettings fs = TFormatSettings::Turkish();
    // For the busy plan the state hint is the current stage, the upload hint is the active file's
    // name without its folder, and with no recorded last run the last-run value is "-".
    const TMonitorView v = BuildMonitorView(&busy, activities, "Calisiyor", kNow, fs);
    EXPECT_EQ(v.StateValue, "Calisiyor");
    EXPECT_EQ(v.StateHint, "Upload");
    EXPECT_EQ(v.UploadValue, "Suruyor");
    EXPECT_EQ(v.UploadHint, "ERP_FULL.bak");
    EXPECT_EQ(v.LastRunValue, "-");
    EXPECT_EQ(v.ServiceHint, "2 aktif gorev");
    // Returns the value of the details row with the given field, or "<yok>" when no row has it, so
    // an absent row can be asserted.
    auto value = [&](const std::string& field) {
        for (const auto& r : v.Details)
            if (r.Field == field) return r.Value;
        return std::string("<yok>");
    };
    // A periodic schedule shows its interval in minutes, and the start time uses the Turkish
    // day.month.year hour:minute form.
    EXPECT_EQ(value("Zamanlama"), "30 dk");
    EXPECT_EQ(value("Son Baslama"), "12.12.2026 18:25");
    // While the plan runs, the last-result row shows the running word.
    EXPECT_EQ(value("Son Sonuc"), "Calisiyor");
    EXPECT_EQ(value("Yerel Saklama"), "5 gun");
    // With events present the "Hareketler" row is left out; the daily plan below, which has no
    // snapshot, ends with it.
    EXPECT_EQ(value("Hareketler"), "<yok>");
    ASSERT_EQ(v.Events.size(), 2u);
    EXPECT_EQ(v.Events[0].Title, "Upload"); // newest first
    EXPECT_EQ(v.Events[1].Title, "Basladi");

    TBackupPlan daily = Plan("d", "Gunluk");
    daily.AutoRun = true;
    daily.ScheduleType = "daily";
    daily.ScheduleTime = "02:00";
    // No snapshot has the ID "d", so the daily plan shows "Hazir" with the hint "Beklemede", and
    // its schedule is written as type and time, "daily 02:00", in the fourth details row.
    const TMonitorView d = BuildMonitorView(&daily, activities, "Okunamadi", kNow, fs);
    EXPECT_EQ(d.StateValue, "Hazir");
    EXPECT_EQ(d.StateHint, "Beklemede");
    EXPECT_EQ(d.Details.back().Field, "Hareketler");
    EXPECT_EQ(d.Details[3].Value, "daily 02:00");

    // With no plan selected the service text passes through unchanged, the task count comes from
    // the empty activity list, and the details hold a single prompt row.
    const TMonitorView none = BuildMonitorView(nullptr, {}, "Okunamadi", kNow, fs);
    EXPECT_EQ(none.StateHint, "Bir plan secin");
    EXPECT_EQ(none.ServiceValue, "Okunamadi");
    EXPECT_EQ(none.ServiceHint, "0 aktif gorev");
    EXPECT_EQ(none.Details, (std::vector<TMonitorRow>{{"Bilgi", "Soldaki listeden bir plan secin."}}));
}

// The monitor's service card says what the main window's card says when systemd is missing.
TEST(MonitorRules, ServiceText) {
    using S = TBackupServiceState;
    // When the read succeeded the text passes through; a NoSystemd failure shows kNoSystemdMessage
    // even when its text is empty, and another failure shows "Okunamadi" instead of the raw error.
    const struct {
        bool Ok;
        S State;
        std::string Text, Expected;
    } cases[] = {
        {true, S::Running, "Calisiyor", "Calisiyor"},
        {true, S::NotInstalled, "Kurulu degil", "Kurulu degil"},
        {false, S::NoSystemd, kNoSystemdMessage, kNoSystemdMessage},
        {false, S::NoSystemd, "", kNoSystemdMessage},
        {false, S::Unknown, "Failed to connect to bus", "Okunamadi"},
    };
    for (const auto& c : cases) EXPECT_EQ(MonitorServiceText(c.Ok, c.State, c.Text), c.Expected) << c.Text;
}

// The bar value is in tenths of a percent and held within 0..1000 while the text is not: 425 of
// 1000 gives 42,5% and 425; 2 of 3 is 66,67%, shown as 66,7% with the bar rounded to 667; 1500 of
// 1000 shows 150,0% with a full bar; -5 shows -0,5% with an empty bar; a total of 0 gives
// "hazirlaniyor" and 0 instead of a division.
TEST(TransferRules, PercentAndBar) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    struct Case {
        std::int64_t total, sent;
        TTransferView view;
    } cases[] = {
        {1000, 425, {"Yukleme: 42,5%", 425}},
        {0, 10, {"Yukleme: hazirlaniyor", 0}},
        {1000, 1500, {"Yukleme: 150,0%", 1000}},
        {3, 2, {"Yukleme: 66,7%", 667}},
        {1000, -5, {"Yukleme: -0,5%", 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferProgressView("Yukleme", c.total, c.sent, tr), c.view) << c.view.Text;
}

TEST(DriveFilesRules, SizesRowsAndRevisions) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    // Below 1024 bytes the size is whole bytes; above, KB, MB or GB with one decimal and a Turkish
    // comma. 1048575 bytes is 1023.999 KB, so the unit is chosen before rounding and prints as
    // "1024,0 KB"; GB is the largest unit, so 2 TiB prints as "2048,0 GB".
    EXPECT_EQ(DriveSizeText(1023, tr), "1023 B");
    EXPECT_EQ(DriveSizeText(1048575, tr), "1024,0 KB");
    EXPECT_EQ(DriveSizeText(1048576, tr), "1,0 MB");
    EXPECT_EQ(DriveSizeText(2LL << 40, tr), "2048,0 GB");

    // A relative path of spaces alone falls back on the name; 1536 bytes is "1,5 KB" and the type
    // column is the extension in upper case.
    TDriveFileInfo f;
    f.Name = "db.bak";
    f.RelativePath = "  ";
    f.Size = 1536;
    f.ModifiedTime = EncodeDateTime(2024, 1, 5, 9, 7, 0);
    EXPECT_EQ(DriveFileRow(f, tr), (TDriveFileRow{"db.bak", "1,5 KB", "05.01.2024 09:07", "BAK"}));
    f.Name = "README";
    f.RelativePath = "belgeler/README";
    f.ModifiedTime = 0;
    // A set relative path is shown instead of the name, a zero time shows "-", and a name without
    // an extension has an empty type.
    EXPECT_EQ(DriveFileRow(f, tr), (TDriveFileRow{"belgeler/README", "1,5 KB", "-", ""}));

    // Equal times keep Drive's order (r2 before r3); the newest row gets the highest number.
    const TDateTime t1 = EncodeDateTime(2024, 1, 1), t2 = EncodeDateTime(2024, 2, 1);
    // The fifth field shows as "Evet" or "Hayir" in the revision row; r0 has no time (0).
    std::vector<TDriveRevisionInfo> revs{{"r1", t1, 10, "", false, ""},
                                         {"r2", t2, 20, "", true, ""},
                                         {"r3", t2, 30, "", false, ""},
                                         {"r0", 0, 5, "", false, ""}};
    // The zero time of r0 sorts below every dated revision.
    SortRevisionsNewestFirst(revs);
    std::vector<std::string> order;
    for (const auto& r : revs) order.push_back(r.RevisionID);
    EXPECT_EQ(order, (std::vector<std::string>{"r2", "r3", "r1", "r0"}));
    const auto rows = RevisionRows(revs, tr);
    // r2 is numbered 4 of 4 with its date in Turkish form; r0 is numbered 1 and its zero time
    // shows "-".
    EXPECT_EQ(rows[0], (TRevisionRow{"4", "01.02.2024 00:00", "20 B", "r2", "Evet"}));
    EXPECT_EQ(rows[3], (TRevisionRow{"1", "-", "5 B", "r0", "Hayir"}));

    // The proposed name puts "_rev_" and the revision's time as yyyymmdd_hhmmss before the
    // extension; a revision without a time uses the number passed instead, and a name without an
    // extension gets none.
    EXPECT_EQ(ProposedRevisionFileName("db.bak", revs[0], 4), "db_rev_20240201_000000.bak");
    EXPECT_EQ(ProposedRevisionFileName("db.bak", revs[3], 1), "db_rev_1.bak");
    EXPECT_EQ(ProposedRevisionFileName("README", revs[3], 2), "README_rev_2");
}

// Two files named db.bak land side by side; a Drive path makes its folders; a name that
// climbs out of the chosen folder is refused before anything is written.
TEST(DriveFilesRules, UniqueTargetPathKeepsDownloadsInsideTheFolder) {
    // env.Path builds paths inside the test environment's directory, so written files and the
    // refused paths can be checked on disk.
    TEngineTestEnv env;
    const std::string dest = env.Path("indir");
    std::filesystem::create_directories(dest);
    const std::string first = UniqueTargetPath(dest, "db.bak");
    // Nothing exists yet, so the name is used as it is.
    EXPECT_EQ(first, dest + "/db.bak");
    TEngineTestEnv::WriteFile(first, "1");
    // With db.bak present, the counter goes in before the extension.
    EXPECT_EQ(UniqueTargetPath(dest, "db.bak"), dest + "/db_1.bak");
    // A Drive path keeps its folders under dest, and they are created on the way.
    EXPECT_EQ(UniqueTargetPath(dest, "2024/01/db.bak"), dest + "/2024/01/db.bak");
    EXPECT_TRUE(std::filesystem::is_directory(dest + "/2024/01"));
    TEngineTestEnv::WriteFile(dest + "/notlar", "");
    // A name without an extension gets the counter at its end.
    EXPECT_EQ(UniqueTargetPath(dest, "notlar"), dest + "/notlar_1");
    // Parent steps, an absolute path and a path that climbs out after descending all throw.
    for (const char* bad : {"../disari.bak", "/etc/passwd", "2024/../../disari.bak"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(UniqueTargetPath(dest, bad), Exception);
    }
    // "../disari.bak" would have landed here, beside dest; its absence shows the refusal came
    // before any write.
    EXPECT_FALSE(TEngineTestEnv::Exists(env.Path("disari.bak")));
}

namespace {

// Name is the text after the last '/', or the whole path when there is none; the file ID is built
// from the path, so each path gets its own ID.
TDriveFileInfo DriveFile(const std::string& relative, std::int64_t size, TDateTime modified) {
    TDriveFileInfo f;
    f.FileID = "id-" + relative;
    f.RelativePath = relative;
    f.Name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
    f.Size = size;
    f.ModifiedTime = modified;
    return f;
}

// "path (parent path)" per node, so that a wrong parent shows in the failure.
std::vector<std::string> TreeText(const std::vector<TDriveTreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes)
        out.push_back(n.Path + (n.Folder ? "/" : "") + " <" + (n.Parent < 0 ? "" : nodes[n.Parent].Path) + ">");
    return out;
}

} // namespace

// Folders come from the files' paths (nested, same names in several folders, a Drive folder
// without files), each before what lies below it; a folder adds up its files and takes the
// newest time; a flat listing stays flat.
TEST(DriveFilesRules, TreeFromTheRelativePaths) {
    // The input is four files in nested and flat paths, plus an empty Drive folder "bos" that is
    // marked as a folder only by its MIME type.
    const TDateTime jan = EncodeDateTime(2024, 1, 2, 10, 0, 0), may = EncodeDateTime(2024, 5, 1, 8, 0, 0);
    TDriveFileInfo empty = DriveFile("bos", 0, 0);
    empty.MimeType = TGoogleDrive::kFolderMimeType;
    const auto nodes = DriveFileTree({DriveFile("a/readme.txt", 10, jan), DriveFile("b/c/readme.txt", 5, may),
                                      DriveFile("b/readme.txt", 7, jan), DriveFile("kok.txt", 1, jan), empty});
    // Here the nodes follow the input order with each folder placed before the first node inside
    // it, so "bos", given last, comes last.
    EXPECT_EQ(TreeText(nodes), (std::vector<std::string>{"a/ <>", "a/readme.txt <a>", "b/ <>", "b/c/ <b>",
                                                         "b/c/readme.txt <b/c>", "b/readme.txt <b>", "kok.txt <>",
                                                         "bos/ <>"}));
    // Folder "b" adds up its files including the nested one, 7 + 5 = 12, and takes the newest
    // time, may from b/c/readme.txt.
    EXPECT_EQ(nodes[2].Size, 12);
    EXPECT_EQ(nodes[2].Modified, may);
    // A file node's FileIndex is its position in the input list (b/c/readme.txt was second, index
    // 1); a folder's is -1.
    EXPECT_EQ(nodes[4].FileIndex, 1);
    EXPECT_EQ(nodes[2].FileIndex, -1);
    // The type is the extension in upper case.
    EXPECT_EQ(nodes[6].Type, "TXT");

    // Without '/' in any path no folders appear, and the input order is kept rather than sorted.
    const auto flat = DriveFileTree({DriveFile("db_FULL.bak", 9, jan), DriveFile("db_DIFF.bak", 3, may)});
    EXPECT_EQ(TreeText(flat), (std::vector<std::string>{"db_FULL.bak <>", "db_DIFF.bak <>"}));
}

// Sorting as a view asks it: sizes and times as numbers (the texts "900 B" / "1,9 MB" and
// "31.12.2023" / "02.01.2024" would sort the other way), names without regard to case or
// Turkish letters, folders above files in both directions.
TEST(DriveFilesRules, SortingByEveryColumn) {
    // Builds a top-level node whose Name and Path are the same text.
    auto node = [](const char* name, bool folder, std::int64_t size, TDateTime t, const char* type) {
        TDriveTreeNode n;
        n.Name = n.Path = name;
        n.Folder = folder;
        n.Size = size;
        n.Modified = t;
        n.Type = type;
        return n;
    };
    // Sizes and dates are picked so their texts would sort opposite to their values, and the
    // folders carry the largest size and both the oldest and the newest date, so folders-first
    // cannot pass by accident.
    const std::vector<TDriveTreeNode> nodes = {
        node("b.txt", false, 900, EncodeDateTime(2023, 12, 31), "TXT"),
        node("a.bak", false, 2000000, EncodeDateTime(2024, 1, 2), "BAK"),
        node("Çizelge.txt", false, 50, EncodeDateTime(2024, 6, 1), "TXT"),
        node("Raporlar", true, 99999999, EncodeDateTime(2022, 1, 1), ""),
        node("arsiv", true, 1, EncodeDateTime(2025, 1, 1), ""),
    };
    // In every case the two folders stay above the three files; names compare as if "Raporlar"
    // were lower case and "Ç" were "C", so "arsiv" precedes "Raporlar" and "Çizelge.txt" follows
    // "b.txt".
    struct Case {
        TDriveColumn column;
        bool descending;
        std::vector<std::string> order;
    } cases[] = {
        {TDriveColumn::Name, false, {"arsiv", "Raporlar", "a.bak", "b.txt", "Çizelge.txt"}},
        {TDriveColumn::Name, true, {"Raporlar", "arsiv", "Çizelge.txt", "b.txt", "a.bak"}},
        {TDriveColumn::Size, false, {"arsiv", "Raporlar", "Çizelge.txt", "b.txt", "a.bak"}},
        {TDriveColumn::Size, true, {"Raporlar", "arsiv", "a.bak", "b.txt", "Çizelge.txt"}},
        {TDriveColumn::Modified, false, {"Raporlar", "arsiv", "b.txt", "a.bak", "Çizelge.txt"}},
        {TDriveColumn::Modified, true, {"arsiv", "Raporlar", "Çizelge.txt", "a.bak", "b.txt"}},
        {TDriveColumn::Type, false, {"arsiv", "Raporlar", "a.bak", "b.txt", "Çizelge.txt"}},
    };
    for (const auto& c : cases) {
        std::vector<TDriveTreeNode> sorted = nodes;
        // What a view does: ascending by the answer, descending by the reversed one.
        std::stable_sort(sorted.begin(), sorted.end(), [&](const TDriveTreeNode& a, const TDriveTreeNode& b) {
            // Swapping the operands alone would also put files above folders; the last argument
            // tells DriveNodeLess the comparison is reversed so it can keep folders on top.
            return c.descending ? DriveNodeLess(b, a, c.column, true) : DriveNodeLess(a, b, c.column, false);
        });
        std::vector<std::string> names;
        for (const auto& n : sorted) names.push_back(n.Name);
        // The column number and direction label a failing case.
        EXPECT_EQ(names, c.order) << static_cast<int>(c.column) << (c.descending ? " descending" : " ascending");
    }
}

// The filter: part of a name, any case, with or without Turkish letters; a matching folder
// shows all below it; the folders above a match show; blank shows everything.
TEST(DriveFilesRules, FilterByName) {
    const TDateTime t = EncodeDateTime(2024, 1, 2);
    // The tree holds the folders Raporlar and Raporlar/2024 above their files, and names with
    // Turkish dotted, dotless and accented letters.
    const auto nodes = DriveFileTree({DriveFile("Raporlar/2024/Özet Çizelge.txt", 1, t),
                                      DriveFile("Raporlar/notlar.txt", 1, t), DriveFile("ISTANBUL.txt", 1, t),
                                      DriveFile("ığdır.txt", 1, t), DriveFile("b.txt", 1, t)});
    // Returns the paths of the visible nodes in tree order; DriveTreeVisible gives one flag per
    // node.
    auto shown = [&](const std::string& filter) {
        std::vector<std::string> out;
        const auto visible = DriveTreeVisible(nodes, filter);
        for (size_t i = 0; i < nodes.size(); ++i)
            if (visible[i]) out.push_back(nodes[i].Path);
        return out;
    };
    const std::vector<std::string> all = shown("");
    EXPECT_EQ(all.size(), nodes.size());
    // A filter of spaces alone counts as blank, so the filter is trimmed before use.
    EXPECT_EQ(shown("   "), all);
    // "ozet" and "ÖZET ÇİZ" both find "Özet Çizelge.txt", so letters are folded before matching,
    // an inner space stays part of the pattern, and the folders above a match show; "2024" and
    // "rapor" match folders and show all below them; "igdir" reaches "ığdır" through the dotless
    // i, and "istanbul" reaches "ISTANBUL".
    struct Case {
        const char* filter;
        std::vector<std::string> shown;
    } cases[] = {
        {"ozet", {"Raporlar", "Raporlar/2024", "Raporlar/2024/Özet Çizelge.txt"}},
        {"ÖZET ÇİZ", {"Raporlar", "Raporlar/2024", "Raporlar/2024/Özet Çizelge.txt"}},
        {"2024", {"Raporlar", "Raporlar/2024", "Raporlar/2024/Özet Çizelge.txt"}},
        {"rapor", {"Raporlar", "Raporlar/2024", "Raporlar/2024/Özet Çizelge.txt", "Raporlar/notlar.txt"}},
        {"istanbul", {"ISTANBUL.txt"}},
        {"igdir", {"ığdır.txt"}},
        {" b.t ", {"b.txt"}},
        {"yok", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.filter), c.shown) << c.filter;
}
