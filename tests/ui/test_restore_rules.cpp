// The restore dialog's rules without a display: the points in time and folders a plan's Drive
// listing gives, the progress line and the rows of its list, where its file dialogs start.
#include <gtest/gtest.h>

#include "core/uDateTime.h"
#include "ui/uRestoreModel.h"

namespace {

TBackupPlan PlanOf(const std::string& type) {
    TBackupPlan p;
    p.ID = "p";
    p.Name = "P";
    p.BackupType = type;
    p.SourceFolder = "/srv/belgeler";
    p.DatabaseName = "ERP";
    return p;
}

TDriveFileInfo File(const std::string& relative, TDateTime modified, bool folder = false) {
    TDriveFileInfo f;
    f.FileID = "id-" + relative;
    f.RelativePath = relative;
    f.Name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
    f.MimeType = folder ? TGoogleDrive::kFolderMimeType : "application/octet-stream";
    f.ModifiedTime = modified;
    return f;
}

const TDateTime kMon = EncodeDateTime(2026, 3, 2, 9, 15, 42);
const TDateTime kTue = EncodeDateTime(2026, 3, 3, 22, 0, 5);

} // namespace

// Every second at which Drive holds a backup, newest first, with seconds: a point listed at
// 09:15 would leave out the file written at 09:15:42.
TEST(RestoreRules, PointsInTimeFromTheDriveListing) {
    const std::vector<TDriveFileInfo> files = {
        File("a/readme.txt", kMon),       File("b/readme.txt", kTue), File("b/c/readme.txt", kMon),
        File("b", IncDay(kTue, 9), true), File("ERP_FULL.bak", IncDay(kMon, -1)),
        File("ERP.fbk", IncDay(kMon, -2)), File("x.rar", 0),
    };
    struct Case {
        const char* type;
        std::vector<std::string> points;
    } cases[] = {
        {"folder",
         {"simdiki hali", "03.03.2026 22:00:05", "02.03.2026 09:15:42", "01.03.2026 09:15:42", "28.02.2026 09:15:42"}},
        {"firebird", {"en yeni yedek", "28.02.2026 09:15:42"}},
        {"sql", {"en yeni yedek", "01.03.2026 09:15:42"}},
    };
    for (const auto& c : cases) EXPECT_EQ(RestorePoints(PlanOf(c.type), files), c.points) << c.type;

    // A plan with years of runs lists the newest ones only.
    std::vector<TDriveFileInfo> many;
    for (int i = 0; i < 50; ++i) many.push_back(File(std::to_string(i) + ".txt", IncMinute(kMon, i)));
    const auto capped = RestorePoints(PlanOf("folder"), many, 3);
    EXPECT_EQ(capped, (std::vector<std::string>{"simdiki hali", "02.03.2026 10:04:42", "02.03.2026 10:03:42",
                                                "02.03.2026 10:02:42"}));
    EXPECT_EQ(RestorePoints(PlanOf("folder"), {}), std::vector<std::string>{"simdiki hali"});
}

// A point in time typed as the windows show dates or as the command line takes it; "hh:nn" is
// the whole minute, a listed entry its exact second.
TEST(RestoreRules, TypedPointsInTime) {
    const struct {
        const char* text;
        bool ok;
        TDateTime at;
    } cases[] = {
        {"01.03.2026 14:30", true, EncodeDateTime(2026, 3, 1, 14, 30, 59, 999)},
        {"02.03.2026 09:15:42", true, kMon},
        {"  1.3.2026 14:30:00 ", true, EncodeDateTime(2026, 3, 1, 14, 30, 0)},
        {"2026-03-02 09:15:42", true, kMon},
        {"2026-03-01 14:30", true, EncodeDateTime(2026, 3, 1, 14, 30, 59, 999)},
        {"01.03.2026", false, 0},
        {"31.02.2026 10:00", false, 0},
        {"01.13.2026 10:00", false, 0},
        {"-1.03.2026 10:00", false, 0},
        {"03/01/2026 14:30", false, 0},
        {"dun", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        TDateTime at = 0;
        ASSERT_EQ(ParseRestorePoint(c.text, at), c.ok) << c.text;
        if (c.ok) {
            EXPECT_NEAR(at, c.at, 0.01 / 86400.0) << c.text;
        }
    }
    // Every listed entry reads back as its own second.
    for (const std::string& p : RestorePoints(PlanOf("folder"), {File("a.txt", kTue)})) {
        if (p == kRestorePointCurrent) continue;
        TDateTime at = 0;
        ASSERT_TRUE(ParseRestorePoint(p, at)) << p;
        EXPECT_NEAR(at, kTue, 0.01 / 86400.0) << p;
    }
}

TEST(RestoreRules, SubfoldersOfTheTree) {
    const std::vector<TDriveFileInfo> files = {
        File("top.txt", kMon), File("a/x.txt", kMon), File("b/c/d/readme.txt", kMon), File("e/f", kMon, true),
        File("Özel Klasör/ş.txt", kMon),
    };
    EXPECT_EQ(RestoreSubFolders(files), (std::vector<std::string>{"a", "b", "b/c", "b/c/d", "e", "e/f", "Özel Klasör"}));
}

TEST(RestoreRules, ProgressLineWithSpeedAndTimeLeft) {
    constexpr std::int64_t kMB = 1024 * 1024;
    const TFormatSettings tr = TFormatSettings::Turkish();
    struct Case {
        TRestoreProgress p;
        double seconds;
        const char* text;
        int position;
    } cases[] = {
        // Nothing measured yet: no speed, no guess.
        {{0, 10, 0, 10 * kMB}, 0.0, "0 / 10 dosya, 0 B / 10,0 MB", 0},
        {{3, 10, 2 * kMB, 10 * kMB}, 0.5, "3 / 10 dosya, 2,0 MB / 10,0 MB", 200},
        {{5, 10, 5 * kMB, 10 * kMB}, 5.0, "5 / 10 dosya, 5,0 MB / 10,0 MB - 1,0 MB/sn - kalan 00:05", 500},
        {{1, 2, kMB, 4096 * kMB}, 1.0, "1 / 2 dosya, 1,0 MB / 4,0 GB - 1,0 MB/sn - kalan 1:08:15", 0},
        {{2, 2, 10 * kMB, 10 * kMB}, 4.0, "2 / 2 dosya, 10,0 MB / 10,0 MB - 2,5 MB/sn - kalan 00:00", 1000},
        // Empty files only: the bar follows the files.
        {{3, 4, 0, 0}, 2.0, "3 / 4 dosya, 0 B / 0 B", 750},
        {{0, 0, 0, 0}, 2.0, "0 / 0 dosya, 0 B / 0 B", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RestoreProgressText(c.p, c.seconds, tr), c.text);
        EXPECT_EQ(RestoreProgressPosition(c.p), c.position) << c.text;
    }
}

TEST(RestoreRules, ListRows) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    TRestoreItem keep;
    keep.Action = TRestoreItem::TAction::KeepBoth;
    keep.RelativePath = "b/ad\tsekmeli.txt";
    keep.LocalPath = "/srv/geri/b/ad\tsekmeli_geri_20260302-091542.txt";
    keep.Reason = "yerel dosya farkli; ikisi de tutuluyor";
    keep.Size = 2048;
    EXPECT_EQ(RestoreItemRow(keep, tr),
              (TRestoreItemRow{"b/ad\\tsekmeli.txt", "ikisi de tutulur", "2,0 KB",
                               "/srv/geri/b/ad\\tsekmeli_geri_20260302-091542.txt (yerel dosya farkli; ikisi de "
                               "tutuluyor)"}));
    TRestoreItem refused;
    refused.Action = TRestoreItem::TAction::Refused;
    refused.RelativePath = "..";
    refused.Reason = "dosya adi hedefin disina cikabilir";
    EXPECT_EQ(RestoreItemRow(refused, tr), (TRestoreItemRow{"..", "reddedildi", "0 B", refused.Reason}));
}

TEST(RestoreRules, FileDialogsStartInThePlansFolder) {
    TBackupPlan firebird = PlanOf("firebird");
    firebird.DatabaseName = "/var/lib/firebird/data/muhasebe.fdb";
    struct Case {
        TBackupPlan plan;
        const char* start;
    } cases[] = {
        {PlanOf("folder"), "/srv/belgeler"},
        {firebird, "/var/lib/firebird/data"},
        {PlanOf("sql"), "/yedek/sql"},
    };
    for (const auto& c : cases) EXPECT_EQ(PlanStartFolder(c.plan, " /yedek/sql "), c.start) << c.plan.BackupType;
}

namespace {

TRestoreItem Reported(const std::string& path, TRestoreItem::TAction action) {
    TRestoreItem item;
    item.RelativePath = path;
    item.Action = action;
    return item;
}

} // namespace

// The rows of a restore that follows its preview: each waits, the first waiting one is being
// written, a reported file finishes its own row (two Drive files of one name: in turn), a file
// the preview did not list gets a row at the end; the summary counts what is left waiting too.
TEST(RestoreRules, RowStatesDuringARestore) {
    using A = TRestoreItem::TAction;
    using S = TRestoreRowState;
    struct Case {
        A action;
        S state;
        const char* text;
    } states[] = {
        {A::Write, S::Done, "tamam"},         {A::Overwrite, S::Done, "tamam"},  {A::KeepBoth, S::Done, "tamam"},
        {A::SkipIdentical, S::Skipped, "atlandi"}, {A::LeftOut, S::Skipped, "atlandi"},
        {A::Refused, S::Failed, "hata"},      {A::Failed, S::Failed, "hata"},
    };
    for (const auto& c : states) {
        EXPECT_EQ(RestoreRowStateOf(c.action), c.state) << c.text;
        EXPECT_STREQ(RestoreRowStateText(RestoreRowStateOf(c.action)), c.text);
    }
    EXPECT_STREQ(RestoreRowStateText(S::Waiting), "bekliyor");
    EXPECT_STREQ(RestoreRowStateText(S::Writing), "yaziliyor");

    TRestoreRowTracker rows;
    rows.Start({"a/x.txt", "a/ayni.txt", "b/y.txt", "b/y.txt", "c/z.txt"});
    EXPECT_EQ(rows.Writing(), 0);
    EXPECT_EQ(rows.Summary(), "5 bekliyor");
    struct Step {
        TRestoreItem item;
        int row;
        int writingAfter;
    } steps[] = {
        {Reported("a/x.txt", A::Write), 0, 1},
        {Reported("a/ayni.txt", A::SkipIdentical), 1, 2},
        {Reported("b/y.txt", A::Write), 2, 3},
        {Reported("b/y.txt", A::KeepBoth), 3, 4},
        {Reported("yeni.txt", A::Failed), 5, 4},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(rows.Finish(s.item), s.row) << s.item.RelativePath;
        EXPECT_EQ(rows.Writing(), s.writingAfter) << s.item.RelativePath;
    }
    EXPECT_EQ(rows.State(3), S::Done);
    EXPECT_EQ(rows.State(5), S::Failed);
    EXPECT_EQ(rows.Rows(), 6);
    // Stopped here: what never came stays waiting.
    EXPECT_EQ(rows.Summary(), "3 tamam, 1 atlandi, 1 hata, 1 bekliyor");
    EXPECT_EQ(rows.Finish(Reported("c/z.txt", A::LeftOut)), 4);
    EXPECT_EQ(rows.Writing(), -1);

    // Without a preview every row is a reported file.
    rows.Start({});
    EXPECT_EQ(rows.Writing(), -1);
    EXPECT_EQ(rows.Summary(), "0 dosya");
    EXPECT_EQ(rows.Finish(Reported("a.txt", A::Write)), 0);
    EXPECT_EQ(rows.Summary(), "1 tamam");
}
