// Retention: old local backups, old Drive backups (against the fake Google over loopback) and
// old failed files of a plan are removed by age; everything else stays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>

#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uRetention.h"
#include "plans/uBackupPlans.h"
#include "support/uDriveEngineTestEnv.h"
#include "support/uPlanRunTestEnv.h"

namespace fs = std::filesystem;

namespace {

// A fixed "now" for the engine's clock, which SetUp installs, so that every age below is measured
// from it.
const TDateTime kNow = EncodeDateTime(2026, 3, 10, 14, 30, 0);

// RFC 3339 UTC text of a local moment, as Drive sends modifiedTime.
std::string DriveTime(TDateTime local) {
    // The moment is taken as local time, converted to Unix seconds, then printed in UTC with zero
    // milliseconds and a Z suffix.
    const std::time_t t = LocalDateTimeToUnix(local);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log goes under the test environment; Log() reads log/log.txt back, and TearDown
        // shuts the logger so each test starts a fresh one.
        InitLogger(D.Env.Path("log"));
        Plan.ID = "PLAN-SALES";
        Plan.Name = "";
        Plan.BackupType = "sql";
        Plan.DatabaseName = "Sales";
        Plan.TempDirectory = D.Env.Path("backups");
        fs::create_directories(Plan.TempDirectory);
        // The clock is installed before the engine and the retention object are made from it.
        D.Env.Context.SetClock([] { return kNow; });
        Engine = D.MakeEngine();
        Retention = std::make_unique<TRetention>(*Engine);
    }
    void TearDown() override { ShutdownLogger(); }

    // A local file whose last write lies `age` seconds before kNow.
    void Local(const std::string& name, long long ageSeconds) {
        // The file's content is its own name; only its time matters.
        const std::string path = PathJoin(Plan.TempDirectory, name);
        TEngineTestEnv::WriteFile(path, name);
        const std::time_t t = LocalDateTimeToUnix(kNow) - ageSeconds;
        // Both the access and modification times are set, to kNow minus the age.
        const timeval times[2] = {{t, 0}, {t, 0}};
        ::utimes(path.c_str(), times);
    }
    std::vector<std::string> LocalNames() const {
        auto names = TEngineTestEnv::ListDir(Plan.TempDirectory);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Log() const { return TEngineTestEnv::ReadFile(D.Env.Path("log/log.txt")); }
    // Counts only Drive API calls, under /drive/ or /upload/, so other traffic to the fake Google
    // does not count.
    int DriveRequests() const {
        int n = 0;
        for (const auto& r : D.Google.Requests())
            if (StartsWith(r.Path, "/drive/") || StartsWith(r.Path, "/upload/")) ++n;
        return n;
    }
    // A Drive entry with an ID of "id-" plus its name and a given MIME type; other fields keep
    // their defaults.
    static TDriveFileInfo File(const std::string& name, const std::string& mime = "application/octet-stream") {
        TDriveFileInfo f;
        f.FileID = "id-" + name;
        f.Name = name;
        f.MimeType = mime;
        return f;
    }

    static constexpr long long kDay = 86400;
    TDriveEngineTestEnv D;
    TBackupPlan Plan;
    std::unique_ptr<TCloudBackupService> Engine;
    std::unique_ptr<TRetention> Retention;
};

TEST_F(RetentionTest, LocalRetentionRemovesOnlyThePlansOldBackups) {
    // With 7 days, only .bak and .rar files of the Sales_ prefix go, matched regardless of case;
    // failed files, .fbk files, other prefixes, other extensions and directories stay. A file 7
    // days old goes, and one a second younger stays.
    Plan.LocalBackupRetentionDays = 7;
    Local("Sales_old.bak", 10 * kDay);
    Local("Sales_old.RAR", 10 * kDay);
    Local("sales_cutoff.bak", 7 * kDay);  // exactly at the cut-off: removed
    Local("Sales_young.bak", 7 * kDay - 1);
    Local("Sales_x.failed.bak", 30 * kDay);
    Local("Sales_old.fbk", 30 * kDay);  // not a SQL Server backup
    Local("Other_old.bak", 30 * kDay);
    Local("Sales_old.txt", 30 * kDay);
    fs::create_directories(PathJoin(Plan.TempDirectory, "Sales_dir.bak"));
    Retention->CleanupLocalBackups(Plan);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Other_old.bak", "Sales_dir.bak", "Sales_old.fbk",
                                                      "Sales_old.txt", "Sales_x.failed.bak", "Sales_young.bak"}));
    EXPECT_NE(Log().find("Eski local backup dosyasi temizlendi: " + PathJoin(Plan.TempDirectory, "Sales_old.bak")),
              std::string::npos);
}

TEST_F(RetentionTest, FirebirdPlanKeepsOnlyFbkPattern) {
    Plan.BackupType = "firebird";
    Plan.DatabaseName = "/data/Shop.fdb";
    Plan.LocalBackupRetentionDays = 1;
    // The prefix comes from the database path, so the test does not spell it out.
    const std::string prefix = GetPlanFilePrefix(Plan);
    Local(prefix + "1.fbk", 5 * kDay);
    // Worked case: with 1 day of retention, file 2 is 2 days old yet stays as the newest .fbk;
    // file 1 at 5 days goes. The .bak and the failed .fbk are not this Firebird plan's backups.
    Local(prefix + "2.fbk", 2 * kDay);  // the newest backup stays whatever its age
    Local(prefix + "1.bak", 5 * kDay);
    Local(prefix + "x.failed.fbk", 5 * kDay);
    Retention->CleanupLocalBackups(Plan);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{prefix + "1.bak", prefix + "2.fbk", prefix + "x.failed.fbk"}));
}

// Zero days turns off both local and Drive retention; the check is that no Drive request is made
// at all. Failed-file cleanup still removes the 2-day-old failed file past its 24 hours.
TEST_F(RetentionTest, RetentionZeroDisablesLocalAndDriveButNotFailedFiles) {
    Plan.LocalBackupRetentionDays = 0;
    Plan.CleanupFailedFiles = true;
    Plan.FailedFileRetentionHours = 24;
    Local("Sales_old.bak", 400 * kDay);
    Local("Sales_old.failed.bak", 2 * kDay);
    const std::string account = D.Google.SeedFolder("Hesap");
    D.Google.SeedFile("Sales_old.bak", account, "x", DriveTime(IncDay(kNow, -400)));
    D.Google.ClearRequests();
    Retention->CleanupAll(Plan);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Sales_old.bak"}));
    EXPECT_EQ(DriveRequests(), 0);
    EXPECT_NE(D.Google.FindPath("Hesap/Sales_old.bak"), "");
}

TEST_F(RetentionTest, FailedFilesOfEveryPlanByHoursSparingTheJustFailedOne) {
    Plan.CleanupFailedFiles = true;
    Plan.FailedFileRetentionHours = 2;
    // Failed files are cleaned for every prefix (Other_, Shop_) by hours. At exactly 2 hours a
    // file goes, and a second less keeps it.
    Local("Sales_a.failed.bak", 3 * 3600);
    Local("Other_b.failed.rar", 3 * 3600);
    Local("Shop_c.failed.fbk", 2 * 3600);  // exactly at the cut-off: removed
    Local("Sales_young.failed.bak", 2 * 3600 - 1);
    Local("Sales_spared.failed.bak", 3 * 3600);
    Local("Sales_old.bak", 30 * kDay);  // not a failed file
    // The spared path is given in upper case yet still spares Sales_spared.failed.bak, so the
    // comparison ignores case.
    Retention->CleanupFailedBackups(Plan, PathJoin(Plan.TempDirectory, "SALES_SPARED.failed.bak"));
    EXPECT_EQ(LocalNames(),
              (std::vector<std::string>{"Sales_old.bak", "Sales_spared.failed.bak", "Sales_young.failed.bak"}));

    // With the switch off, even a 30-day-old failed file stays.
    Plan.CleanupFailedFiles = false;
    Local("Sales_z.failed.bak", 30 * kDay);
    Retention->CleanupFailedBackups(Plan, "");
    EXPECT_TRUE(FileExists(PathJoin(Plan.TempDirectory, "Sales_z.failed.bak")));
}

// A folder plan has no retention at all, locally or on Drive, even with every switch on.
TEST_F(RetentionTest, FolderPlansAndMissingFoldersHaveNoRetention) {
    TBackupPlan folderPlan = Plan;
    folderPlan.BackupType = "folder";
    folderPlan.SourceFolder = Plan.TempDirectory;
    folderPlan.LocalBackupRetentionDays = 1;
    folderPlan.CleanupFailedFiles = true;
    Local("Sales_old.bak", 30 * kDay);
    Local("Sales_old.failed.bak", 30 * kDay);
    Retention->CleanupAll(folderPlan);
    EXPECT_EQ(LocalNames().size(), 2u);
    EXPECT_EQ(DriveRequests(), 0);

    // For a missing backup folder both cleanups do nothing and do not create it.
    Plan.TempDirectory = D.Env.Path("nowhere");
    Plan.LocalBackupRetentionDays = 1;
    Plan.CleanupFailedFiles = true;
    Retention->CleanupLocalBackups(Plan);
    Retention->CleanupFailedBackups(Plan, "");
    EXPECT_FALSE(fs::exists(Plan.TempDirectory));
}

// Worked case against kNow: Sales_1 (10 days) and Sales_cutoff (exactly 7) go; Sales_2 (7 days
// less a second) stays. Sales_Archive_x goes because no other plan claims a longer prefix here.
TEST_F(RetentionTest, DriveRetentionDeletesOldBackupsOfThePlanOnly) {
    Plan.LocalBackupRetentionDays = 7;
    const std::string account = D.Google.SeedFolder("Hesap");
    const std::string old = DriveTime(IncDay(kNow, -10));
    D.Google.SeedFile("Sales_1.bak", account, "a", old);
    D.Google.SeedFile("Sales_Archive_x.bak", account, "b", old);  // begins with the prefix Sales_
    D.Google.SeedFile("Sales_cutoff.rar", account, "c", DriveTime(IncDay(kNow, -7)));
    D.Google.SeedFile("Sales_2.bak", account, "d", DriveTime(IncSecond(IncDay(kNow, -7), 1)));
    D.Google.SeedFile("Sales_3.failed.bak", account, "e", old);
    D.Google.SeedFile("Sales_4.txt", account, "f", old);
    D.Google.SeedFile("Other_1.bak", account, "g", old);
    // An unreadable time leaves ModifiedTime at 0, and such a file is kept rather than treated as
    // very old.
    D.Google.SeedFile("Sales_5.bak", account, "h", "unreadable time");  // ModifiedTime 0
    D.Google.SeedFolder("Sales_dir.bak", account, old);
    D.Google.SeedFile("Sales_6.bak", D.Google.SeedFolder("Alt", account, old), "i", old);  // not a direct child
    Retention->CleanupDriveBackups(Plan);
    // The tree lists name, size and MD5 per entry; the folder, the nested file, the failed file,
    // the .txt file and Other_1 all survive.
    EXPECT_EQ(D.Google.TreeText(account), "Alt/\n"
                                          "Alt/Sales_6.bak 1 " + FakeGoogleMd5Hex("i") + "\n"
                                          "Other_1.bak 1 " + FakeGoogleMd5Hex("g") + "\n"
                                          "Sales_2.bak 1 " + FakeGoogleMd5Hex("d") + "\n"
                                          "Sales_3.failed.bak 1 " + FakeGoogleMd5Hex("e") + "\n"
                                          "Sales_4.txt 1 " + FakeGoogleMd5Hex("f") + "\n"
                                          "Sales_5.bak 1 " + FakeGoogleMd5Hex("h") + "\n"
                                          "Sales_dir.bak/\n");
    EXPECT_NE(Log().find("Eski Drive backup dosyasi silindi: Sales_Archive_x.bak ("), std::string::npos);
}

TEST_F(RetentionTest, DriveDeletionFailureIsLoggedAndTheRestGoesOn) {
    Plan.LocalBackupRetentionDays = 1;
    const std::string account = D.Google.SeedFolder("Hesap");
    const std::string first = D.Google.SeedFile("Sales_1.bak", account, "a", DriveTime(IncDay(kNow, -5)));
    D.Google.SeedFile("Sales_2.bak", account, "b", DriveTime(IncDay(kNow, -5)));
    D.Google.SeedFile("Sales_3.bak", account, "c", DriveTime(IncHour(kNow, -1)));  // the newest: stays
    // The first delete call answers 500; the other old file is still deleted, and the newest,
    // Sales_3, is never a candidate.
    D.Google.QueueStatuses("files.delete", {500});
    Retention->CleanupDriveBackups(Plan);
    auto left = D.Google.Children(account);
    std::erase_if(left, [](const TFakeGoogle::TFile& f) { return f.Name == "Sales_3.bak"; });
    ASSERT_EQ(left.size(), 1u);
    const std::string failed = left[0].Name;
    // Which old file failed depends on deletion order, so the test takes whichever is left and
    // checks that the log names it with its ID.
    EXPECT_NE(Log().find("Drive backup dosyasi silinemedi: " + failed + " (" + left[0].ID + ")"), std::string::npos);
    EXPECT_TRUE(failed == "Sales_1.bak" ? left[0].ID == first : failed == "Sales_2.bak");
}

TEST_F(RetentionTest, DriveRetentionSkipsWhenThePlanFolderCannotBeMade) {
    Plan.Name = "Gunluk Sales";
    Plan.LocalBackupRetentionDays = 1;
    Plan.DriveSubFolder = "Gunluk";
    const std::string account = D.Google.SeedFolder("Hesap");
    D.Google.SeedFile(GetPlanFilePrefix(Plan) + "1.bak", account, "a", DriveTime(IncDay(kNow, -5)));
    // A 403 on folder creation means the plan folder under "Gunluk" cannot be made, so no delete
    // is tried even for the 5-day-old file at the account root.
    D.Google.QueueStatuses("files.create", {403});
    Retention->CleanupDriveBackups(Plan);
    EXPECT_EQ(D.Google.Children(account).size(), 1u);
    EXPECT_EQ(D.Google.RequestCount("files.delete"), 0);
    EXPECT_NE(Log().find("Drive retention atlandi; hedef klasor bulunamadi. Plan: Gunluk Sales"), std::string::npos);
}

TEST_F(RetentionTest, WhichDriveFilesArePlanBackups) {
    TBackupPlan sql = Plan;  // database Sales, prefix "Sales_"
    TBackupPlan multi = Plan;
    multi.DatabaseName = "Sales;Stock";
    TBackupPlan folder = Plan;
    folder.BackupType = "folder";
    TBackupPlan fb = Plan;  // Firebird database /db/Sales.fdb, prefix "Sales_"
    fb.BackupType = "firebird";
    fb.DatabaseName = "/db/Sales.fdb";
    // IsBackupFileName judges the entry alone: a .bak, .rar or .fbk extension in any case, not a
    // failed file, not a folder, and with an ID. IsPlanBackupFile also requires a prefix of the
    // plan, matched regardless of case, and the plan's kind: .bak or .rar for SQL Server, .fbk
    // (not .bak) for Firebird. Each database of a semicolon list counts, and folder plans own
    // nothing.
    const struct {
        const char* Trace;
        const TBackupPlan* ForPlan;
        TDriveFileInfo Info;
        bool Backup;     // IsBackupFileName
        bool PlanOwned;  // IsPlanBackupFile
    } cases[] = {
        {"own backup", &sql, File("Sales_20240101.bak"), true, true},
        {"prefix in other case", &sql, File("SALES_1.RAR"), true, true},
        {"archive of the same prefix", &sql, File("Sales_Archive_x.bak"), true, true},
        {"firebird backup is not a SQL Server plan's", &sql, File("Sales_1.fbk"), true, false},
        {"firebird plan, own extension", &fb, File("Sales_1.FBK"), true, true},
        {"firebird plan, SQL Server extension", &fb, File("Sales_1.bak"), true, false},
        {"other plan", &sql, File("Stock_1.bak"), true, false},
        {"failed file", &sql, File("Sales_1.failed.rar"), false, false},
        {"other extension", &sql, File("Sales_1.zip"), false, false},
        {"folder", &sql, File("Sales_1.bak", "application/vnd.google-apps.folder"), false, false},
        {"no id", &sql, [] { auto f = File("Sales_1.bak"); f.FileID.clear(); return f; }(), false, false},
        {"second database", &multi, File("Stock_1.bak"), true, true},
        {"not one of them", &multi, File("Other_1.bak"), true, false},
        {"folder plan", &folder, File("Sales_1.bak"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        EXPECT_EQ(TRetention::IsBackupFileName(c.Info), c.Backup);
        EXPECT_EQ(TRetention::IsPlanBackupFile(*c.ForPlan, c.Info), c.PlanOwned);
    }
}

// A Firebird plan whose DatabaseName is a directory owns the backups of the .fdb files present in
// it at the time of the check.
TEST_F(RetentionTest, FirebirdFolderPlanKnowsOnlyItsPresentDatabases) {
    const std::string dbDir = D.Env.Path("fbdata");
    TEngineTestEnv::WriteFile(dbDir + "/Shop.fdb", "db");
    TEngineTestEnv::WriteFile(dbDir + "/Depot.fdb", "db");
    TBackupPlan fb = Plan;
    fb.BackupType = "firebird";
    fb.DatabaseName = dbDir;
    auto prefixOf = [&](const std::string& file) {
        TBackupPlan copy = fb;
        copy.DatabaseName = file;
        return GetPlanFilePrefix(copy);
    };
    const std::string shop = prefixOf(dbDir + "/Shop.fdb") + "1.fbk";
    const std::string depot = prefixOf(dbDir + "/Depot.fdb") + "1.fbk";
    // The two prefixes differ within four characters, so neither one can be read as the start of
    // the other's backup names.
    ASSERT_NE(shop.substr(0, 4), depot.substr(0, 4));
    EXPECT_TRUE(TRetention::IsPlanBackupFile(fb, File(shop)));
    EXPECT_TRUE(TRetention::IsPlanBackupFile(fb, File(depot)));
    fs::remove(dbDir + "/Shop.fdb");
    // Once Shop.fdb is removed, its backups no longer belong to the plan, while Depot's still do.
    EXPECT_FALSE(TRetention::IsPlanBackupFile(fb, File(shop)));
    EXPECT_TRUE(TRetention::IsPlanBackupFile(fb, File(depot)));
}

TEST_F(RetentionTest, LongerPrefixOfAnotherPlanOwnsTheName) {
    TBackupPlan arsiv = Plan;
    arsiv.DatabaseName = "Sales_Arsiv";
    // With Sales_Arsiv_ in the store, Sales_Arsiv_1.bak belongs to that plan only, though it also
    // starts with Sales_.
    const std::vector<std::string> store = {"Sales_", "Sales_Arsiv_"};
    EXPECT_FALSE(TRetention::IsPlanBackupFile(Plan, File("Sales_Arsiv_1.bak"), store));
    EXPECT_TRUE(TRetention::IsPlanBackupFile(Plan, File("Sales_1.bak"), store));
    EXPECT_TRUE(TRetention::IsPlanBackupFile(arsiv, File("sales_arsiv_1.bak"), store));
    EXPECT_FALSE(TRetention::IsPlanBackupFile(arsiv, File("Sales_1.bak"), store));
    // A multi-database plan: each name's files belong to that name, the longest prefix decides.
    TBackupPlan multi = Plan;
    multi.DatabaseName = "Sales;Sales_Arsiv";
    EXPECT_EQ(TRetention::ClaimingBackupPrefix(multi, "Sales_Arsiv__FULL_1.bak", store), "Sales_Arsiv_");
    EXPECT_EQ(TRetention::ClaimingBackupPrefix(multi, "Sales__DIFF_1.bak", store), "Sales_");
    EXPECT_TRUE(TRetention::IsDifferentialBackupName("Sales_", "Sales__diff_1.bak"));
    EXPECT_FALSE(TRetention::IsDifferentialBackupName("Sales_", "Sales__FULL_1.bak"));
    // The DIFF marker counts only directly after the prefix and "_", in any case; DIFF elsewhere
    // in the name does not.
    EXPECT_FALSE(TRetention::IsDifferentialBackupName("Sales_", "Sales_x_DIFF.bak"));
}

// Local retention keeps whole chains (a full backup and the differentials after it) and never
// the newest one. Names: F = Sales__FULL_<n>.bak, D = Sales__DIFF_<n>.bak; ages in days.
TEST_F(RetentionTest, ChainsGoWholeAndTheNewestChainStays) {
    // Cut-off 7 days. Worked cases: in F40 D20 F10 D9 the first chain's newest member is 20 days
    // old, so all of it goes, while the newest chain stays. In F20 D5 F3 D1 the D5 keeps its chain
    // whole. With only fulls, F30 and F20 go.
    Plan.LocalBackupRetentionDays = 7;
    Plan.EnableDifferential = true;
    struct TItem {
        char Kind;
        int AgeDays;
    };
    const struct {
        const char* Trace;
        std::vector<TItem> Files;
        std::vector<int> Kept;  // indices into Files
    } cases[] = {
        {"the newest full stays with its differentials, whatever their ages",
         {{'F', 40}, {'D', 35}, {'D', 30}}, {0, 1, 2}},
        {"an old chain goes once its newest member passed the cut-off",
         {{'F', 40}, {'D', 20}, {'F', 10}, {'D', 9}}, {2, 3}},
        {"a chain with a differential inside the window stays whole",
         {{'F', 20}, {'D', 5}, {'F', 3}, {'D', 1}}, {0, 1, 2, 3}},
        {"differentials without a full before them go by age",
         {{'D', 30}, {'F', 20}, {'D', 10}}, {1, 2}},
        {"differentials alone: the newest stays",
         {{'D', 30}, {'D', 20}}, {0, 1}},
        {"only fulls: all but the newest go by age",
         {{'F', 30}, {'F', 20}, {'F', 6}}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        // The folder is emptied before each case so files from one case do not affect the next.
        fs::remove_all(Plan.TempDirectory);
        fs::create_directories(Plan.TempDirectory);
        std::vector<std::string> expected;
        for (size_t i = 0; i < c.Files.size(); ++i) {
            const std::string name =
                std::string("Sales__") + (c.Files[i].Kind == 'F' ? "FULL_" : "DIFF_") + std::to_string(i) + ".bak";
            Local(name, c.Files[i].AgeDays * kDay);
            if (std::find(c.Kept.begin(), c.Kept.end(), static_cast<int>(i)) != c.Kept.end()) expected.push_back(name);
        }
        Retention->CleanupLocalBackups(Plan);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(LocalNames(), expected);
    }
}

// Two plans side by side in one backup folder and one Drive folder: plan "Sales" (prefix Sales_)
// and plan "Sales_Arsiv" (prefix Sales_Arsiv_), both in the plan store. Each removes only its
// own old backups.
TEST_F(RetentionTest, PlansWithNestedPrefixesKeepEachOthersBackups) {
    TBackupPlan arsiv = Plan;
    arsiv.ID = "PLAN-ARSIV";
    arsiv.DatabaseName = "Sales_Arsiv";
    Plan.LocalBackupRetentionDays = arsiv.LocalBackupRetentionDays = 7;
    // Both plans are saved to the plan store, which is where retention learns the other plan's
    // longer prefix.
    TBackupPlanStore(D.Env.Config().GetConfigDir()).SavePlans({Plan, arsiv});
    const std::string account = D.Google.SeedFolder("Hesap");
    for (const std::string name : {"Sales_1.bak", "Sales_Arsiv_1.bak"}) {
        Local(name, 20 * kDay);
        D.Google.SeedFile(name, account, name, DriveTime(IncDay(kNow, -20)));
    }
    for (const std::string name : {"Sales_2.bak", "Sales_Arsiv_2.bak"}) {
        Local(name, kDay);
        D.Google.SeedFile(name, account, name, DriveTime(IncDay(kNow, -1)));
    }
    auto driveNames = [&] {
        std::vector<std::string> names;
        for (const auto& f : D.Google.Children(account)) names.push_back(f.Name);
        std::sort(names.begin(), names.end());
        return names;
    };

    // Sales removes only its own 20-day-old file, locally and on Drive, and leaves Sales_Arsiv_1
    // for the other plan.
    Retention->CleanupLocalBackups(Plan);
    Retention->CleanupDriveBackups(Plan);
    const std::vector<std::string> afterSales = {"Sales_2.bak", "Sales_Arsiv_1.bak", "Sales_Arsiv_2.bak"};
    EXPECT_EQ(LocalNames(), afterSales);
    EXPECT_EQ(driveNames(), afterSales);

    Retention->CleanupLocalBackups(arsiv);
    Retention->CleanupDriveBackups(arsiv);
    const std::vector<std::string> afterBoth = {"Sales_2.bak", "Sales_Arsiv_2.bak"};
    EXPECT_EQ(LocalNames(), afterBoth);
    EXPECT_EQ(driveNames(), afterBoth);

    // The listing of plan Sales no longer shows the other plan's files either.
    std::vector<TDriveFileInfo> listed;
    std::string message;
    // The Drive listing of a plan uses the same ownership rule, so it shows only Sales_2.
    ASSERT_TRUE(Engine->ListPlanDriveBackups(Plan, listed, message)) << message;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "Sales_2.bak");
}

// A SQL Server plan "Shop" and a Firebird plan on /db/Shop.fdb share the prefix Shop_ and the
// Drive folder: the extension tells whose backups they are.
TEST_F(RetentionTest, SqlServerAndFirebirdPlansOfOnePrefixKeepEachOthersBackups) {
    Plan.DatabaseName = "Shop";
    Plan.LocalBackupRetentionDays = 7;
    TBackupPlan fb = Plan;
    fb.ID = "PLAN-FB";
    fb.BackupType = "firebird";
    fb.DatabaseName = "/db/Shop.fdb";
    // Both plans yield the prefix Shop_; only the extension separates their backups.
    ASSERT_EQ(GetPlanFilePrefix(fb), GetPlanFilePrefix(Plan));
    const std::string account = D.Google.SeedFolder("Hesap");
    for (const std::string name : {"Shop_1.bak", "Shop_1.fbk"})
        D.Google.SeedFile(name, account, name, DriveTime(IncDay(kNow, -20)));
    for (const std::string name : {"Shop_2.bak", "Shop_2.fbk"})
        D.Google.SeedFile(name, account, name, DriveTime(IncDay(kNow, -1)));
    // The SQL Server plan deletes the old .bak and not the old .fbk; the Firebird plan then
    // deletes the old .fbk, and both 1-day-old files stay.
    Retention->CleanupDriveBackups(Plan);
    EXPECT_EQ(D.Google.FindPath("Hesap/Shop_1.bak"), "");
    EXPECT_NE(D.Google.FindPath("Hesap/Shop_1.fbk"), "");
    Retention->CleanupDriveBackups(fb);
    EXPECT_EQ(D.Google.FindPath("Hesap/Shop_1.fbk"), "");
    EXPECT_NE(D.Google.FindPath("Hesap/Shop_2.bak"), "");
    EXPECT_NE(D.Google.FindPath("Hesap/Shop_2.fbk"), "");
}

TEST_F(RetentionTest, NothingIsDeletedWhenThePlanStoreCannotBeRead) {
    Plan.LocalBackupRetentionDays = 7;
    Local("Sales_1.bak", 20 * kDay);
    Local("Sales_2.bak", kDay);
    const std::string account = D.Google.SeedFolder("Hesap");
    D.Google.SeedFile("Sales_1.bak", account, "a", DriveTime(IncDay(kNow, -20)));
    D.Google.SeedFile("Sales_2.bak", account, "b", DriveTime(IncDay(kNow, -1)));
    // A plan file that is a folder: it exists but cannot be read.
    fs::create_directories(PathJoin(D.Env.Config().GetConfigDir(), "backupplans.json"));
    Retention->CleanupLocalBackups(Plan);
    Retention->CleanupDriveBackups(Plan);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Sales_1.bak", "Sales_2.bak"}));
    EXPECT_EQ(D.Google.Children(account).size(), 2u);
}

// Whole runs through the engine on simulated days: the script double stamps each backup with
// its day, the engine's clock and the fake Google's clock follow the simulated day, and the
// local file's time is set to it, so retention sees the ages a real schedule would make.
class RetentionScheduleTest : public TPlanRunTest {
protected:
    // Day 0 is 2026-01-01 02:00; each later day adds whole days to it.
    static TDateTime Day(int day) { return IncDay(EncodeDateTime(2026, 1, 1, 2, 0, 0), day); }
    static std::string Stamp(int day) { return Format("_%02d", day); }

    // One scheduled run on `day`; keeps LastFullBackupAt as the plan runner does.
    bool RunOn(TBackupPlan& plan, int day) {
        const TDateTime now = Day(day);
        // The offset makes the fake Google's clock read the simulated day, so the times it records
        // match that day.
        Google.SetClockOffsetSeconds(static_cast<std::int64_t>(LocalDateTimeToUnix(now)) - std::time(nullptr));
        // The stamp control makes the script double name the backup with "_" and the two-digit
        // day.
        Control(plan.DatabaseName, "stamp", Stamp(day));
        // A backup is made on its day: Drive takes the file's time as its modifiedTime.
        Control(plan.DatabaseName, "mtime", std::to_string(LocalDateTimeToUnix(now)));
        Env.Context.SetClock([now] { return now; });
        auto engine = MakeEngine();
        // The kind is asked before the run; only a successful run that was due for a full records
        // the full's time in the plan, which the next run then reads.
        const bool dueForFull = engine->GetBackupType(plan) == "Full";
        Path.clear();
        Message.clear();
        const bool ok = engine->BackupPlan(plan, Path, Message);
        if (ok) {
            if (dueForFull) plan.LastRun.FullBackupAt = now;
            const std::time_t t = LocalDateTimeToUnix(now);
            const timeval times[2] = {{t, 0}, {t, 0}};
            ::utimes(Path.c_str(), times);
        }
        return ok;
    }
    std::vector<std::string> LocalBackups() const {
        auto names = TEngineTestEnv::ListDir(SqlConfig.BackupOutputDir);
        std::sort(names.begin(), names.end());
        return names;
    }
    // A folder that does not exist reads as no backups.
    std::vector<std::string> DriveBackups(const std::string& folder) const {
        std::vector<std::string> names;
        const std::string id = Google.FindPath(folder);
        if (!id.empty())
            for (const auto& f : Google.Children(id)) names.push_back(f.Name);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Extra names are allowed; only the wanted ones must all be present.
    static bool Holds(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
        for (const auto& w : wanted)
            if (std::find(names.begin(), names.end(), w) == names.end()) return false;
        return true;
    }
};

// Full backups every 30 days, a differential on the other days, 7 days of retention: on every
// day the newest full backup and every differential after it are there, locally and on Drive.
TEST_F(RetentionScheduleTest, FortyDaysOfFullAndDifferentialBackupsStayRestorableEveryDay) {
    TBackupPlan plan = SqlPlan("Sales");
    plan.EnableDifferential = true;
    // 30 × 1440 minutes is 30 days: fulls on days 0 and 30, differentials on the rest.
    plan.FullBackupIntervalMinutes = 30 * 1440;
    plan.LocalBackupRetentionDays = 7;
    std::vector<std::string> chain;  // the newest full backup and the differentials after it
    for (int day = 0; day < 40; ++day) {
        SCOPED_TRACE("day " + std::to_string(day));
        const bool full = day % 30 == 0;
        ASSERT_TRUE(RunOn(plan, day)) << Message;
        const std::string name = std::string("Sales__") + (full ? "FULL" : "DIFF") + Stamp(day) + ".bak";
        ASSERT_EQ(ExtractFileName(Path), name);
        // A full starts a new chain, so the expected set resets to it.
        if (full) chain.clear();
        chain.push_back(name);
        EXPECT_TRUE(Holds(LocalBackups(), chain)) << JoinStrings(LocalBackups(), " ");
        EXPECT_TRUE(Holds(DriveBackups("Hesap/Gunluk"), chain)) << JoinStrings(DriveBackups("Hesap/Gunluk"), " ");
    }
    // The first chain has gone as a whole; nothing of the second one has.
    std::sort(chain.begin(), chain.end());
    // By day 39 the first chain's newest member, day 29's differential, is 10 days old, past 7, so
    // only FULL_30 and DIFF_31 to DIFF_39 remain.
    EXPECT_EQ(LocalBackups(), chain);
    EXPECT_EQ(DriveBackups("Hesap/Gunluk"), chain);
}

// Backups that keep failing (say, a changed password) never let retention eat the last good one.
TEST_F(RetentionScheduleTest, TenFailingRunsInARowKeepTheLastGoodBackup) {
    TBackupPlan plan = SqlPlan("Sales");
    plan.LocalBackupRetentionDays = 3;
    for (int day = 0; day < 3; ++day) ASSERT_TRUE(RunOn(plan, day)) << Message;
    // Without differentials the name is the prefix plus the stamp, so day 2's backup is
    // Sales__02.bak.
    const std::string lastGood = "Sales_" + Stamp(2) + ".bak";
    // The script double now answers every backup with a login failure.
    Control("Sales", "backup.json", R"({"success":false,"message":"Login failed for user 'sa'."})");
    for (int day = 3; day < 13; ++day) {
        SCOPED_TRACE("day " + std::to_string(day));
        EXPECT_FALSE(RunOn(plan, day));
        // By day 12 the last good file is 10 days old, past the 3-day cut-off, yet it stays as the
        // newest backup.
        EXPECT_TRUE(Holds(LocalBackups(), {lastGood})) << JoinStrings(LocalBackups(), " ");
        EXPECT_TRUE(Holds(DriveBackups("Hesap/Gunluk"), {lastGood}));
    }
    // Older good backups did age out.
    EXPECT_EQ(LocalBackups(), std::vector<std::string>{lastGood});
    EXPECT_EQ(DriveBackups("Hesap/Gunluk"), std::vector<std::string>{lastGood});
}

} // namespace
