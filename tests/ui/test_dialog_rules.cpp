// The plan editor's and the settings dialog's rules without a display: encodings, the order of
// the editor's checks, the settings read-back defaults and the plans tab's checks and repairs.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ui/uPlanEditorModel.h"
#include "ui/uSettingsModel.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// Builds an SQL-type input (TypeIndex 0) that passes every editor check. Each case of
// EveryProblemOfOneSaveIsReported starts from it and changes only the fields under test, so an
// expected empty list means those changes alone are accepted. Changing a value here can add a
// problem to every case.
TPlanEditorInput ValidSqlInput() {
    TPlanEditorInput in;
    in.TypeIndex = 0;
    in.Name = "Muhasebe";
    in.SelectedDatabases = "ERP";
    // An empty TempDir raises nothing for the SQL type. The firebird case shows that type 2
    // reports it as a missing backup folder.
    in.TempDir = "";
    in.ScheduleIndex = 0;
    // The period is checked only for ScheduleIndex 0; the daily case blanks it with no problem.
    in.Interval = "60";
    in.LocalRetention = "0";
    in.UploadRetry = "2";
    in.CleanupFailed = true;
    in.FailedRetention = "24";
    in.FullInterval = "30";
    in.ReportEmails = "bt@firma.com; yonetim@firma.com";
    return in;
}

} // namespace

// The unit index runs 0 minutes, 1 hours, 2 days, and the largest unit that divides evenly wins.
// 120 gives {2,1} and 2880 gives {2,2}, but 90 is not a whole number of hours and stays {90,0}.
// Zero lands in days, and -60 gives {-1,1}.
TEST(PlanEditorRules, FullIntervalLoadsInTheLargestWholeUnit) {
    struct Case {
        int minutes;
        TFullInterval shown;
    } cases[] = {{90, {90, 0}}, {120, {2, 1}}, {2880, {2, 2}}, {0, {0, 2}}, {1440, {1, 2}}, {61, {61, 0}},
                 {-60, {-1, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        EXPECT_EQ(FullIntervalFromMinutes(c.minutes), c.shown);
    }
}

// The trimmed number is multiplied by the unit's size, so " 2 " in hours is 120. Text that does
// not parse, including "1.5" and "", becomes 30 before scaling, so "" in hours is 1800 and "1.5"
// in days is 43200. 99999999 days does not fit an int and yields INT_MAX.
TEST(PlanEditorRules, FullIntervalSavesNumberTimesUnit) {
    struct Case {
        const char* text;
        int unit;
        int minutes;
    } cases[] = {
        {"90", 0, 90},    {" 2 ", 1, 120},  {"2", 2, 2880}, {"2", -1, 2880}, // no unit counts as days
        {"x", 0, 30},     {"", 1, 1800},    {"1.5", 2, 43200},               // not a number: 30
        {"99999999", 2, INT_MAX},                                             // held, not wrapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.unit));
        EXPECT_EQ(FullIntervalToMinutes(c.text, c.unit), c.minutes);
    }
}

// Pieces are comma-separated and trimmed, and only 1 to 7 are kept, so "9" and "x" are dropped.
// The checks are indexed by the day number itself, with index 0 unused here.
TEST(PlanEditorRules, WeekDaysDecodeLeniently) {
    TWeekDayChecks checks = DecodeWeekDayChecks(" 1 , 7 ,9,x");
    EXPECT_EQ(EncodeWeeklyDays(checks), "1,7");
    EXPECT_TRUE(checks[1]);
    EXPECT_TRUE(checks[7]);
    for (int n = 2; n <= 6; ++n) EXPECT_FALSE(checks[static_cast<size_t>(n)]);
    // Encoding lists the checked days in ascending order, so order and duplicates in the stored
    // text are lost: "6,2,4,2" becomes "2,4,6".
    EXPECT_EQ(EncodeWeeklyDays(DecodeWeekDayChecks("6,2,4,2")), "2,4,6");
    EXPECT_EQ(EncodeWeeklyDays(DecodeWeekDayChecks("  ")), "");
    // Out-of-range numbers alone give an empty encoding, the same as blank text.
    EXPECT_EQ(EncodeWeeklyDays(DecodeWeekDayChecks("0,-1,8")), "");
}

TEST(PlanEditorRules, DatabaseSelection) {
    // Stored entries stay as they are, empty ones included.
    EXPECT_EQ(StoredDatabaseItems("ERP; LOGO;;x"), (std::vector<std::string>{"ERP", " LOGO", "", "x"}));
    EXPECT_TRUE(StoredDatabaseItems("").empty());

    // The list holds both "ERP" and "erp" so the first-match rule shows: typed "erp" checks index
    // 1 and leaves index 2 unchecked.
    const std::vector<std::string> items{"master", "ERP", "erp", "Logo"};
    // Case-insensitive, first match only, line breaks as separators, unknown names dropped.
    EXPECT_EQ(DatabaseSelectionChecks(items, "erp\r\nLOGO\nGone; "), (std::vector<bool>{false, true, false, true}));
    // Checked items are joined with ';' and no spaces. The fallback text is used only when nothing
    // is checked.
    EXPECT_EQ(SelectedDatabasesText(items, {false, true, false, true}, "ignored"), "ERP;Logo");
    // Nothing checked: the fallback edit's trimmed text.
    EXPECT_EQ(SelectedDatabasesText(items, {false, false, false, false}, " ERP;OLD "), "ERP;OLD");
}

// Empty text, an hour of 25 or non-numeric text all give 02:00. A single-digit hour like "7:05" is
// accepted.
TEST(PlanEditorRules, ScheduleTimeFallsBackToTwoOClock) {
    struct Case {
        const char* text;
        int hour, minute;
    } cases[] = {{"23:45", 23, 45}, {"7:05", 7, 5}, {"", 2, 0}, {"25:00", 2, 0}, {"abc", 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outputs start at -1 so each case shows the function writes hour and minute, even on
        // the fallback.
        int h = -1, m = -1;
        ScheduleTimeFromText(c.text, h, m);
        EXPECT_EQ(h, c.hour);
        EXPECT_EQ(m, c.minute);
    }
    // Both parts are zero-padded to two digits.
    EXPECT_EQ(ScheduleTimeText(7, 5), "07:05");
}

// One save shows every problem at once, in the order of the form's fields.
TEST(PlanEditorRules, EveryProblemOfOneSaveIsReported) {
    // A real folder and a real file are made so the folder-type checks for a missing source, a
    // source that is a file, and a readable source touch the filesystem.
    TTempDir dir("qm-editor");
    const std::string source = dir.Path() + "/kaynak";
    const std::string file = dir.Path() + "/dosya.txt";
    fs::create_directories(source);
    std::ofstream(file) << "x";
    using Problems = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(TPlanEditorInput&)> change;
        Problems problems;
    } cases[] = {
        {"all good", [](TPlanEditorInput&) {}, {}},
        {"blank name, no databases and a zero period together",
         [](TPlanEditorInput& in) {
             in.Name = "  ";
             in.SelectedDatabases = "";
             in.Interval = "0";
         },
         {"Gorev adi zorunlu.", "En az bir veritabani secin.", "Periyot (dakika) 1 ile 525600 arasinda olmali."}},
        {"rar without password",
         [](TPlanEditorInput& in) {
             // A password of spaces counts as none.
             in.RarEncryption = true;
             in.RarPassword = "   ";
         },
         {"RAR sifreleme icin parola girin."}},
        {"rar with a stored password and an empty edit",
         [](TPlanEditorInput& in) {
             in.RarEncryption = true;
             // With HasStoredRarPassword set, the empty password edit passes.
             in.HasStoredRarPassword = true;
         },
         {}},
        {"folder without source; only SQL plans need a password",
         [](TPlanEditorInput& in) {
             // Folder plans read TempDir as their source. Neither the empty database list nor the
             // unprotected encryption is reported for them.
             in.TypeIndex = 1;
             in.SelectedDatabases = "";
             in.RarEncryption = true;
         },
         {"Kaynak klasor zorunlu."}},
        {"folder whose source is missing",
         [&](TPlanEditorInput& in) {
             in.TypeIndex = 1;
             // The message repeats the path as it was entered.
             in.TempDir = source + "/yok";
         },
         {"Kaynak klasor bulunamadi: " + source + "/yok"}},
        {"folder whose source is a file",
         [&](TPlanEditorInput& in) {
             in.TypeIndex = 1;
             in.TempDir = file;
         },
         {"Kaynak klasor bir klasor degil: " + file}},
        {"folder with a readable source; its report list and .bak clean-up are not its own",
         [&](TPlanEditorInput& in) {
             in.TypeIndex = 1;
             // The spaces around the path are trimmed before the filesystem check. The bad report
             // address and the zero clean-up hours would fail an SQL plan, but neither is checked
             // for folder plans.
             in.TempDir = " " + source + " ";
             in.ReportEmails = "bozuk";
             in.FailedRetention = "0";
         },
         {}},
        {"firebird without path, without folder",
         [](TPlanEditorInput& in) {
             // Firebird reports the empty folder before the empty database path.
             in.TypeIndex = 2;
             in.SelectedDatabases = "";
         },
         {"Backup klasoru zorunlu.", "Firebird veritabani yolu zorunlu."}},
        {"report addresses: every wrong one named, in the order typed",
         [](TPlanEditorInput& in) {
             // Both ';' and ',' separate addresses, and an address with a space inside is invalid.
             // Each bad one is listed in the order typed, joined by ", ", under the plural
             // heading; a single bad address gets the singular heading below.
             in.ReportEmails = "bt@firma.com; yonetim firma.com,muhasebe@firma ; @firma.com;a@b..com;ok@x.com.tr";
         },
         {"Gecersiz rapor mail adresleri: yonetim firma.com, muhasebe@firma, @firma.com, a@b..com"}},
        {"one wrong address",
         [](TPlanEditorInput& in) { in.ReportEmails = "bt@firma.com;bt@@firma.com"; },
         {"Gecersiz rapor mail adresi: bt@@firma.com"}},
        {"empty pieces between separators are no addresses",
         [](TPlanEditorInput& in) { in.ReportEmails = " ; bt@firma.com ;; "; }, {}},
        {"numbers that are no numbers",
         [](TPlanEditorInput& in) {
             // The numeric messages always come in this order: retry, local retention, clean-up
             // hours, period. An empty field gets its own message instead of the not-a-number one.
             // Trailing text as in "7 gun" or a fraction rejects the whole value.
             in.UploadRetry = "iki";
             in.LocalRetention = "7 gun";
             in.FailedRetention = "";
             in.Interval = "1.5";
         },
         {"Ek upload deneme sayisi bir sayi olmali: 'iki'.", "Yerel saklama suresi (gun) bir sayi olmali: '7 gun'.",
          "Temizlik suresi (saat) bos birakilamaz.", "Periyot (dakika) bir sayi olmali: '1.5'."}},
        {"numbers out of range",
         [](TPlanEditorInput& in) {
             // The ranges are retry 0 to 100, local retention 0 to 3650 days, clean-up 1 to 8760
             // hours and period 1 to 525600 minutes. Each value here sits one step outside its
             // range.
             in.UploadRetry = "-1";
             in.LocalRetention = "3651";
             in.FailedRetention = "0";
             in.Interval = "525601";
         },
         {"Ek upload deneme sayisi 0 ile 100 arasinda olmali.", "Yerel saklama suresi (gun) 0 ile 3650 arasinda olmali.",
          "Temizlik suresi (saat) 1 ile 8760 arasinda olmali.", "Periyot (dakika) 1 ile 525600 arasinda olmali."}},
        {"the ends of the ranges pass",
         [](TPlanEditorInput& in) {
             in.UploadRetry = "0";
             // Spaces around a number are allowed.
             in.LocalRetention = " 3650 ";
             in.FailedRetention = "8760";
             in.Interval = "1";
         },
         {}},
        {"a number larger than an int is no number",
         [](TPlanEditorInput& in) { in.UploadRetry = "99999999999"; },
         {"Ek upload deneme sayisi bir sayi olmali: '99999999999'."}},
        {"full-backup period only with differential backups, in range of its unit",
         [](TPlanEditorInput& in) {
             // With Differential off, the full-backup period is not read at all.
             in.FullInterval = "x";
             in.Differential = false;
         },
         {}},
        {"full-backup period of 366 days",
         [](TPlanEditorInput& in) {
             in.Differential = true;
             in.FullInterval = "366";
             // In days the full-backup period runs 1 to 365.
             in.FullIntervalUnit = 2;
         },
         {"Tam yedek periyodu 1 ile 365 arasinda olmali."}},
        {"full-backup period in hours",
         [](TPlanEditorInput& in) {
             in.Differential = true;
             in.FullInterval = "abc";
             in.FullIntervalUnit = 1;
         },
         {"Tam yedek periyodu bir sayi olmali: 'abc'."}},
        {"no clean-up, hours do not matter",
         [](TPlanEditorInput& in) {
             // With clean-up off, its hours field is not checked.
             in.CleanupFailed = false;
             in.FailedRetention = "";
         },
         {}},
        {"daily ignores the period",
         [](TPlanEditorInput& in) {
             in.ScheduleIndex = 1;
             in.Interval = "";
         },
         {}},
        {"weekly without a day", [](TPlanEditorInput& in) { in.ScheduleIndex = 2; },
         {"Haftalik zamanlama icin en az bir gun secin."}},
        {"weekly with a day",
         [](TPlanEditorInput& in) {
             // AnyDayChecked stands for the day boxes, and weekly scheduling needs it set.
             in.ScheduleIndex = 2;
             in.AnyDayChecked = true;
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh input per case keeps one case's changes out of the next.
        TPlanEditorInput in = ValidSqlInput();
        c.change(in);
        EXPECT_EQ(PlanEditorProblems(in), c.problems);
        // The message box gets them one per line.
        std::string joined;
        // Builds the expected text: the problems joined by "\n", empty when there are none.
        for (const auto& p : c.problems) joined += (joined.empty() ? "" : "\n") + p;
        EXPECT_EQ(ValidatePlanEditor(in), joined);
    }
}

TEST(SettingsRules, ReadBackDefaultsAndTrimming) {
    // The port is the trimmed text as an integer, or 8080 when it does not parse whole, so "80a"
    // gives 8080.
    EXPECT_EQ(AuthPortFromText(""), 8080);
    EXPECT_EQ(AuthPortFromText(" 9090 "), 9090);
    EXPECT_EQ(AuthPortFromText("80a"), 8080);

    // Server, user and output folder are trimmed, but the password keeps its spaces.
    const TMSSQLBackupConfig sql = ReadSqlSettings({true, " SRV\\SQL ", " sa ", " p w ", " /srv/bak ", false});
    EXPECT_TRUE(sql.Enabled);
    EXPECT_EQ(sql.Server, "SRV\\SQL");
    EXPECT_EQ(sql.UserName, "sa");
    EXPECT_EQ(sql.Password, " p w ");
    EXPECT_EQ(sql.BackupOutputDir, "/srv/bak");
    EXPECT_FALSE(sql.TrustServerCertificate);

    // Blank server, unparsable port and empty user fall back to localhost, 3050 and SYSDBA. The
    // password is kept as typed and the gbak path is trimmed.
    const TFirebirdBackupConfig fb = ReadFirebirdSettings({false, "  ", "abc", "", " key ", " /usr/bin/gbak ", ""});
    EXPECT_EQ(fb.Server, "localhost");
    EXPECT_EQ(fb.Port, 3050);
    EXPECT_EQ(fb.UserName, "SYSDBA");
    EXPECT_EQ(fb.Password, " key ");
    EXPECT_EQ(fb.GBackPath, "/usr/bin/gbak");
    // A valid port survives the trimming, as with the SQL fields.
    EXPECT_EQ(ReadFirebirdSettings({true, "fb", " 3051 ", "u", "", "", ""}).Port, 3051);

    TMailTabInput mail;
    mail.Server = " smtp.example.com ";
    // An unparsable SMTP port falls back to 587 and an empty POP port to 110.
    mail.Port = "x";
    mail.PopPort = "";
    mail.Password = " s ";
    mail.SecurityIndex = 2;
    const TReportMailSettings m = ReadMailSettings(mail);
    EXPECT_EQ(m.Server, "smtp.example.com");
    EXPECT_EQ(m.Port, 587);
    EXPECT_EQ(m.PopBeforeSmtpPort, 110);
    EXPECT_EQ(m.Password, " s ");
    EXPECT_EQ(m.Security, "none");
    // The three names round-trip through their indexes. Lookup trims and ignores case, and unknown
    // names map to index 0, "starttls".
    for (const char* s : {"starttls", "tls", "none"}) EXPECT_EQ(MailSecurityFromIndex(MailSecurityIndex(s)), s);
    EXPECT_EQ(MailSecurityIndex("TLS "), 1);
    EXPECT_EQ(MailSecurityIndex("unknown"), 0);
}

TEST(SettingsRules, PlansTabBuildsANewPlanWithItsDefaultsAndRepairs) {
    // The four flags map, going by the checks below, to Enabled, RunOnServiceStart, UseCompression
    // and DeleteLocalAfterUpload.
    TPlanTabInput in{" Gece ", " ERP ", " Yedek ", " 30 ", "7", false, true, true, false};
    TBackupPlan plan;
    std::string error;
    // An empty list with index -1 builds a new plan. It gets a non-empty ID, type "sql" and
    // trimmed text fields, and the fields the tab does not show take defaults: no auto-run, no
    // schedule type, retry 0, clean-up on for 24 hours.
    ASSERT_TRUE(BuildPlanFromEditor({}, -1, in, plan, error)) << error;
    EXPECT_FALSE(plan.ID.empty());
    EXPECT_EQ(plan.BackupType, "sql");
    EXPECT_EQ(plan.Name, "Gece");
    EXPECT_EQ(plan.DatabaseName, "ERP");
    EXPECT_EQ(plan.DriveSubFolder, "Yedek");
    EXPECT_EQ(plan.IntervalMinutes, 30);
    EXPECT_EQ(plan.LocalBackupRetentionDays, 7);
    EXPECT_FALSE(plan.Enabled);
    EXPECT_TRUE(plan.RunOnServiceStart);
    EXPECT_TRUE(plan.UseCompression);
    EXPECT_FALSE(plan.DeleteLocalAfterUpload);
    EXPECT_FALSE(plan.AutoRun);
    EXPECT_EQ(plan.ScheduleType, "");
    EXPECT_EQ(plan.UploadRetryCount, 0);
    EXPECT_TRUE(plan.CleanupFailedFiles);
    EXPECT_EQ(plan.FailedFileRetentionHours, 24);
}

// Editing a stored folder plan keeps its ID and every field the tab does not show. The tab's
// second text field goes to SourceFolder, trimmed, and DatabaseName is cleared.
TEST(SettingsRules, PlansTabKeepsWhatItDoesNotShow) {
    TBackupPlan folder;
    folder.ID = "f1";
    folder.BackupType = "folder";
    folder.SourceFolder = "/old";
    folder.DatabaseName = "stale";
    folder.UseCompression = true;
    folder.DeleteLocalAfterUpload = true;
    folder.UploadRetryCount = -3;
    folder.CleanupFailedFiles = false;
    folder.FailedFileRetentionHours = 5; // kept: only a zero is repaired
    folder.AutoRun = true;
    folder.ScheduleType = "weekly";
    folder.WeeklyDays = "2";
    folder.ReportEmailAddresses = "bt@example.com";

    TBackupPlan plan;
    std::string error;
    // All four flags are true here, yet compression and delete-after-upload come out false for the
    // folder plan.
    ASSERT_TRUE(BuildPlanFromEditor({folder}, 0, {"Belgeler", " /srv/belgeler ", "", "60", "0", true, true, true, true},
                                    plan, error));
    EXPECT_EQ(plan.ID, "f1");
    EXPECT_EQ(plan.SourceFolder, "/srv/belgeler");
    EXPECT_EQ(plan.DatabaseName, "");
    EXPECT_FALSE(plan.UseCompression); // folder plans never, whatever the boxes say
    EXPECT_FALSE(plan.DeleteLocalAfterUpload);
    // A negative retry count is repaired to 2.
    EXPECT_EQ(plan.UploadRetryCount, 2);
    EXPECT_FALSE(plan.CleanupFailedFiles);
    EXPECT_EQ(plan.FailedFileRetentionHours, 5);
    EXPECT_TRUE(plan.AutoRun);
    EXPECT_EQ(plan.ScheduleType, "weekly");
    EXPECT_EQ(plan.WeeklyDays, "2");
    EXPECT_EQ(plan.ReportEmailAddresses, "bt@example.com");
}

TEST(SettingsRules, PlansTabChecks) {
    TBackupPlan folder;
    folder.ID = "f1";
    folder.BackupType = "folder";
    TBackupPlan broken;
    broken.ID = "b1";
    broken.LoadError = "Gorev okunamadi: x. Gorev duzeltilene kadar calistirilmaz.";
    const TBackupPlanArray plans{folder, broken};
    // Each case must fail with exactly one message and leave the output plan unchanged. Unlike the
    // editor, this path stops at the first problem: the first case also has a zero interval and a
    // negative retention, but only the name is reported. "0" and "abc" share one message, as do
    // "-2" and "yedi".
    struct Case {
        int index;
        TPlanTabInput in;
        const char* message;
    } cases[] = {
        {-1, {" ", "", "", "0", "-1"}, "Plan adi zorunlu."},
        {-1, {"A", " ", "", "60", "0"}, "Veritaban adi zorunlu."},
        {0, {"A", "", "", "60", "0"}, "Kaynak klasor zorunlu."},
        {-1, {"A", "ERP", "", "0", "0"}, "Aralik dakika degeri 0'dan buyuk olmali."},
        {-1, {"A", "ERP", "", "abc", "0"}, "Aralik dakika degeri 0'dan buyuk olmali."},
        {-1, {"A", "ERP", "", "60", "-2"}, "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
        {-1, {"A", "ERP", "", "60", "yedi"}, "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
        // An index beyond the list is a new plan.
        {7, {"A", "", "", "60", "0"}, "Veritaban adi zorunlu."},
        // A plan the store could not read is written back as it was found: editing it would be lost.
        {1, {"A", "ERP", "", "60", "0"}, "Gorev okunamadi: x. Gorev duzeltilene kadar calistirilmaz."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TBackupPlan plan;
        plan.Name = "untouched";
        std::string error;
        // The Name check below proves the output plan is not written when building fails.
        EXPECT_FALSE(BuildPlanFromEditor(plans, c.index, c.in, plan, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(plan.Name, "untouched");
    }
}

TEST(SettingsRules, LastRunText) {
    TBackupPlan p;
    // A plan that never ran shows a dash.
    EXPECT_EQ(PlanLastRunText(p, TFormatSettings::Turkish()), "Son calisma: -");
    // The seconds are dropped from the text.
    p.LastRun.At = EncodeDateTime(2026, 3, 9, 14, 5, 7);
    // The same on every locale's settings.
    EXPECT_EQ(PlanLastRunText(p, TFormatSettings::Turkish()), "Son calisma: 09.03.2026 14:05");
    // Invariant settings give the same text as Turkish ones, so the layout does not follow the
    // locale.
    EXPECT_EQ(PlanLastRunText(p, TFormatSettings::Invariant()), "Son calisma: 09.03.2026 14:05");
}
