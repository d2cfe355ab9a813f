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
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

const TDateTime kNow = EncodeDateTime(2026, 3, 10, 14, 30, 0);

// RFC 3339 UTC text of a local moment, as Drive sends modifiedTime.
std::string DriveTime(TDateTime local) {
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
        InitLogger(D.Env.Path("log"));
        Plan.ID = "PLAN-SALES";
        Plan.Name = "";
        Plan.BackupType = "sql";
        Plan.DatabaseName = "Sales";
        Plan.TempDirectory = D.Env.Path("backups");
        fs::create_directories(Plan.TempDirectory);
        Engine = D.MakeEngine();
        Engine->SetClock([] { return kNow; });
    }
    void TearDown() override { ShutdownLogger(); }

    // A local file whose last write lies `age` seconds before kNow.
    void Local(const std::string& name, long long ageSeconds) {
        const std::string path = PathJoin(Plan.TempDirectory, name);
        TEngineTestEnv::WriteFile(path, name);
        const std::time_t t = LocalDateTimeToUnix(kNow) - ageSeconds;
        const timeval times[2] = {{t, 0}, {t, 0}};
        ::utimes(path.c_str(), times);
    }
    std::vector<std::string> LocalNames() const {
        auto names = TEngineTestEnv::ListDir(Plan.TempDirectory);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Log() const { return TEngineTestEnv::ReadFile(D.Env.Path("log/log.txt")); }
    int DriveRequests() const {
        int n = 0;
        for (const auto& r : D.Google.Requests())
            if (StartsWith(r.Path, "/drive/") || StartsWith(r.Path, "/upload/")) ++n;
        return n;
    }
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
};

TEST_F(RetentionTest, LocalRetentionRemovesOnlyThePlansOldBackups) {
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
    Engine->CleanupLocalBackups(Plan);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Other_old.bak", "Sales_dir.bak", "Sales_old.fbk",
                                                      "Sales_old.txt", "Sales_x.failed.bak", "Sales_young.bak"}));
    EXPECT_NE(Log().find("Eski local backup dosyasi temizlendi: " + PathJoin(Plan.TempDirectory, "Sales_old.bak")),
              std::string::npos);
}

TEST_F(RetentionTest, FirebirdPlanKeepsOnlyFbkPattern) {
    Plan.BackupType = "firebird";
    Plan.DatabaseName = "/data/Shop.fdb";
    Plan.LocalBackupRetentionDays = 1;
    const std::string prefix = GetPlanFilePrefix(Plan);
    Local(prefix + "1.fbk", 5 * kDay);
    Local(prefix + "1.bak", 5 * kDay);
    Local(prefix + "x.failed.fbk", 5 * kDay);
    Engine->CleanupLocalBackups(Plan);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{prefix + "1.bak", prefix + "x.failed.fbk"}));
}

TEST_F(RetentionTest, RetentionZeroDisablesLocalAndDriveButNotFailedFiles) {
    Plan.LocalBackupRetentionDays = 0;
    Plan.CleanupFailedFiles = true;
    Plan.FailedFileRetentionHours = 24;
    Local("Sales_old.bak", 400 * kDay);
    Local("Sales_old.failed.bak", 2 * kDay);
    const std::string account = D.Google.SeedFolder("Hesap");
    D.Google.SeedFile("Sales_old.bak", account, "x", DriveTime(IncDay(kNow, -400)));
    D.Google.ClearRequests();
    Engine->CleanupLocalBackups(Plan);
    Engine->CleanupDriveBackups(Plan);
    Engine->CleanupFailedBackups(Plan, "");
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Sales_old.bak"}));
    EXPECT_EQ(DriveRequests(), 0);
    EXPECT_NE(D.Google.FindPath("Hesap/Sales_old.bak"), "");
}

TEST_F(RetentionTest, FailedFilesOfEveryPlanByHoursSparingTheJustFailedOne) {
    Plan.CleanupFailedFiles = true;
    Plan.FailedFileRetentionHours = 2;
    Local("Sales_a.failed.bak", 3 * 3600);
    Local("Other_b.failed.rar", 3 * 3600);
    Local("Shop_c.failed.fbk", 2 * 3600);  // exactly at the cut-off: removed
    Local("Sales_young.failed.bak", 2 * 3600 - 1);
    Local("Sales_spared.failed.bak", 3 * 3600);
    Local("Sales_old.bak", 30 * kDay);  // not a failed file
    Engine->CleanupFailedBackups(Plan, PathJoin(Plan.TempDirectory, "SALES_SPARED.failed.bak"));
    EXPECT_EQ(LocalNames(),
              (std::vector<std::string>{"Sales_old.bak", "Sales_spared.failed.bak", "Sales_young.failed.bak"}));

    Plan.CleanupFailedFiles = false;
    Local("Sales_z.failed.bak", 30 * kDay);
    Engine->CleanupFailedBackups(Plan, "");
    EXPECT_TRUE(FileExists(PathJoin(Plan.TempDirectory, "Sales_z.failed.bak")));
}

TEST_F(RetentionTest, FolderPlansAndMissingFoldersHaveNoRetention) {
    TBackupPlan folderPlan = Plan;
    folderPlan.BackupType = "folder";
    folderPlan.SourceFolder = Plan.TempDirectory;
    folderPlan.LocalBackupRetentionDays = 1;
    folderPlan.CleanupFailedFiles = true;
    Local("Sales_old.bak", 30 * kDay);
    Local("Sales_old.failed.bak", 30 * kDay);
    Engine->CleanupLocalBackups(folderPlan);
    Engine->CleanupDriveBackups(folderPlan);
    Engine->CleanupFailedBackups(folderPlan, "");
    EXPECT_EQ(LocalNames().size(), 2u);
    EXPECT_EQ(DriveRequests(), 0);

    Plan.TempDirectory = D.Env.Path("nowhere");
    Plan.LocalBackupRetentionDays = 1;
    Plan.CleanupFailedFiles = true;
    Engine->CleanupLocalBackups(Plan);
    Engine->CleanupFailedBackups(Plan, "");
    EXPECT_FALSE(fs::exists(Plan.TempDirectory));
}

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
    D.Google.SeedFile("Sales_5.bak", account, "h", "unreadable time");  // ModifiedTime 0
    D.Google.SeedFolder("Sales_dir.bak", account, old);
    D.Google.SeedFile("Sales_6.bak", D.Google.SeedFolder("Alt", account, old), "i", old);  // not a direct child
    Engine->CleanupDriveBackups(Plan);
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
    D.Google.QueueStatuses("files.delete", {500});
    Engine->CleanupDriveBackups(Plan);
    const auto left = D.Google.Children(account);
    ASSERT_EQ(left.size(), 1u);
    const std::string failed = left[0].Name;
    EXPECT_NE(Log().find("Drive backup dosyasi silinemedi: " + failed + " (" + left[0].ID + ")"), std::string::npos);
    EXPECT_TRUE(failed == "Sales_1.bak" ? left[0].ID == first : failed == "Sales_2.bak");
}

TEST_F(RetentionTest, DriveRetentionSkipsWhenThePlanFolderCannotBeMade) {
    Plan.Name = "Gunluk Sales";
    Plan.LocalBackupRetentionDays = 1;
    Plan.DriveSubFolder = "Gunluk";
    const std::string account = D.Google.SeedFolder("Hesap");
    D.Google.SeedFile(GetPlanFilePrefix(Plan) + "1.bak", account, "a", DriveTime(IncDay(kNow, -5)));
    D.Google.QueueStatuses("files.create", {403});
    Engine->CleanupDriveBackups(Plan);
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
        {"firebird extension", &sql, File("Sales_1.fbk"), true, true},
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
        EXPECT_EQ(TCloudBackupService::IsBackupFileName(c.Info), c.Backup);
        EXPECT_EQ(TCloudBackupService::IsPlanBackupFile(*c.ForPlan, c.Info), c.PlanOwned);
    }
}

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
    ASSERT_NE(shop.substr(0, 4), depot.substr(0, 4));
    EXPECT_TRUE(TCloudBackupService::IsPlanBackupFile(fb, File(shop)));
    EXPECT_TRUE(TCloudBackupService::IsPlanBackupFile(fb, File(depot)));
    fs::remove(dbDir + "/Shop.fdb");
    EXPECT_FALSE(TCloudBackupService::IsPlanBackupFile(fb, File(shop)));
    EXPECT_TRUE(TCloudBackupService::IsPlanBackupFile(fb, File(depot)));
}

} // namespace
