/*
 * Tests for the store that keeps the list of backup plans in one protected JSON file in a data
 * folder. Each test gets its own temporary folder and its own machine key, and builds a fresh
 * store for every call, so every load and save goes through the file on disk. The tests check that
 * a save and a load give back the same plans, the stored form, the defaults and repairs applied to
 * old or odd fields, and the handling of damaged, foreign-key, unreadable or oversized files. They
 * also check that failed, killed and concurrent writes leave one whole version of the file, and
 * that a run result, a verify result and an edit each write only their own fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uSecureString.h"
#include "core/uText.h"
#include "plans/uBackupPlans.h"
#include "platform/uMachineProtect.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// A thin wrapper kept so the tests read and write raw bytes through the test environment's file
// helpers.
std::string ReadAll(const std::string& path) { return TEngineTestEnv::ReadFile(path); }

void WriteAll(const std::string& path, const std::string& data) { TEngineTestEnv::WriteFile(path, data); }

// A data folder and a throw-away machine key of its own per test.
class PlanStoreTest : public ::testing::Test {
protected:
    // The data folder sits below the temporary root. Machine key files live in sibling folders, so
    // switching machines never touches the plans.
    void SetUp() override {
        FDir = FRoot + "/data";
        fs::create_directories(FDir);
        UseMachine("machine-a");
    }
    void TearDown() override {
        // Clears the process-wide key source so the next test cannot decrypt with this test's key.
        SetMachineKeySource(nullptr);
    }
    // Points protection at the key files of a named machine folder. The same name always reuses
    // the same files, so switching back to "machine-a" restores the first key.
    void UseMachine(const std::string& name) {
        const std::string m = FRoot + "/" + name;
        fs::create_directories(m);
        // The machine-id text starts with the machine name, so "machine-a" and "machine-b" get
        // different ids and therefore different keys.
        WriteFileBytes(m + "/machine-id", name + "0123456789abcdef0123456789\n");
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(m + "/machine.key", m + "/user.key", m + "/machine-id"));
    }
    // A new store on each call carries no state in memory between loads and saves, so every result
    // the tests see comes from the file itself.
    TBackupPlanStore Store() const { return TBackupPlanStore(FDir, TFormatSettings::Turkish()); }
    std::string PlansFile() const { return FDir + "/backupplans.json"; }
    // The decrypted text of the plans file.
    std::string PlainFileText() const {
        // The file begins with a UTF-8 BOM, which is stripped before the "dpapi:" text is
        // decrypted.
        std::string text = StripUtf8Bom(ReadAll(PlansFile()));
        return UnprotectSecret(text);
    }
    // Loads one plan object written as plain JSON, the way an older version left it.
    TBackupPlan LoadOne(const std::string& objectJson) {
        // The array is written plain and without a BOM, which the load also accepts.
        WriteAll(PlansFile(), "[" + objectJson + "]");
        TBackupPlanArray plans = Store().LoadPlans();
        EXPECT_EQ(plans.size(), 1u) << objectJson;
        // Returns an empty plan when the count is wrong, so the caller's checks still run and
        // report what went wrong.
        return plans.empty() ? TBackupPlan{} : plans[0];
    }

    // Every field gets a value other than its default, with quotes, escapes, non-ASCII text and
    // dates, so a round trip shows any field that is lost, reordered or mangled.
    static TBackupPlan FullPlan() {
        TBackupPlan p;
        p.ID = "{0A1B2C3D-0000-4000-8000-00000000AB12}";
        p.Name = "Muhasebe \xC5\x9E" "ube \"merkez\"";
        p.Description = "Satir 1\nSatir 2\t\\ sonu";
        p.Enabled = true;
        p.BackupType = "firebird";
        p.DatabaseName = "/srv/db/muhasebe.fdb";
        p.SourceFolder = "/srv/files";
        p.TempDirectory = "/var/tmp/qm";
        p.DriveSubFolder = "Yedekler/Muhasebe";
        p.AutoRun = false;
        p.ScheduleType = "weekly";
        p.ScheduleTime = "23:45";
        p.WeeklyDays = "1,3,5";
        p.IntervalMinutes = 90;
        p.RunOnServiceStart = true;
        p.UseCompression = false;
        p.UseRarEncryption = true;
        p.RarPassword = "P@r0la \xC3\xA7\xC4\x9F";
        p.ReportEmailAddresses = "a@x.com; b@y.com";
        p.DeleteLocalAfterUpload = true;
        p.LocalBackupRetentionDays = 7;
        p.UploadRetryCount = 5;
        p.CleanupFailedFiles = false;
        p.FailedFileRetentionHours = 48;
        p.EnableDifferential = true;
        p.FullBackupIntervalMinutes = 10080;
        p.LastRun.FullBackupAt = EncodeDateTime(2024, 3, 5, 14, 7, 9);
        p.LastRun.At = EncodeDateTime(2024, 12, 31, 23, 59, 58);
        p.LastRun.Status = "success";
        p.LastRun.Message = "Yedek alindi | yuklendi";
        p.LastRun.BackupFile = "/var/tmp/qm/muhasebe_20241231.fbk";
        p.LastVerify.At = EncodeDateTime(2025, 1, 2, 3, 4, 5);
        p.LastVerify.Status = "Dogrulandi";
        p.LastVerify.Message = "Dogrulandi - muhasebe_20241231.fbk, 1.024 bayt, 3 tablo";
        p.VerifyIntervalDays = 0;
        p.VerifyFullRestore = true;
        p.RansomGuardPercent = 55;
        return p;
    }

    TTempDir FTemp{"qm-plans"};
    const std::string FRoot = FTemp.Path();
    std::string FDir;
};

// The two plans are compared in full after the round trip, and their order must hold as well.
TEST_F(PlanStoreTest, SaveThenLoadGivesTheSamePlansInOrder) {
    TBackupPlan second;
    // A generated ID is used so the test does not depend on a fixed ID format.
    second.ID = TBackupPlanStore::GeneratePlanID();
    second.Name = "ikinci";
    second.BackupType = "sql";
    second.DatabaseName = "A;B";
    second.ScheduleType = "periodic";
    second.ScheduleTime = "02:00";
    second.IntervalMinutes = 60;
    second.FailedFileRetentionHours = 24;
    second.FullBackupIntervalMinutes = 43200;
    const TBackupPlanArray plans{FullPlan(), second};

    Store().SavePlans(plans);
    EXPECT_EQ(Store().LoadPlans(), plans);

    // An empty list is a valid state too, not "no file".
    Store().SavePlans({});
    // After an empty save the file still exists, so "no plans" here is the stored state and not a
    // missing file.
    EXPECT_TRUE(Store().LoadPlans().empty());
    EXPECT_TRUE(FileExists(PlansFile()));
}

TEST_F(PlanStoreTest, StoredFormIsBomProtectedCompactAsciiWithEveryKeyInOrder) {
    Store().SavePlans({FullPlan()});
    const std::string raw = ReadAll(PlansFile());
    // kUtf8Bom is followed at once by the "dpapi:" prefix, so the whole plans text is protected
    // and nothing readable comes before it.
    ASSERT_TRUE(StartsWith(raw, std::string(kUtf8Bom) + "dpapi:"));
    // The search starts at 3, past the BOM, and no line break may follow, so the stored text is
    // one compact line.
    EXPECT_EQ(raw.find_first_of("\r\n", 3), std::string::npos);

    const std::string plain = PlainFileText();
    for (unsigned char c : plain) EXPECT_TRUE(c >= 32 && c < 128) << "non-ASCII byte " << int(c);
    EXPECT_EQ(plain.find(": "), std::string::npos);
    EXPECT_NE(plain.find("\\u015eube"), std::string::npos);

    TJson doc;
    ASSERT_TRUE(TryParseJson(plain, doc));
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 1u);
    std::vector<std::string> keys;
    // The keys are collected in the order the object holds them, so the check covers order as well
    // as presence.
    for (auto it = doc[0].begin(); it != doc[0].end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected{
        "ID", "Name", "Description", "Enabled", "BackupType", "DatabaseName", "SourceFolder", "TempDirectory",
        "DriveSubFolder", "AutoRun", "ScheduleType", "ScheduleTime", "WeeklyDays", "IntervalMinutes",
        "RunOnServiceStart", "UseCompression", "UseRarEncryption", "RarPasswordProtected", "ReportEmailAddresses",
        "DeleteLocalAfterUpload", "LocalBackupRetentionDays", "UploadRetryCount", "CleanupFailedFiles",
        "FailedFileRetentionHours", "EnableDifferential", "FullBackupIntervalMinutes", "LastFullBackupAt",
        "LastRunAt", "LastStatus", "LastMessage", "LastBackupFile", "LastVerifiedAt", "LastVerifyStatus",
        "LastVerifyMessage", "VerifyIntervalDays", "VerifyFullRestore", "RansomGuardPercent", "RehashIntervalDays"};
    // RehashIntervalDays comes last, after RansomGuardPercent, and RarPassword is stored only
    // under RarPasswordProtected.
    EXPECT_EQ(keys, expected);
    const TJson& o = doc[0];
    // Dates are written as "YYYY-MM-DD hh:mm:ss" text and not as numbers.
    EXPECT_EQ(o["LastVerifiedAt"], "2025-01-02 03:04:05");
    EXPECT_TRUE(o["VerifyFullRestore"].is_boolean());
    EXPECT_TRUE(o["RansomGuardPercent"].is_number_integer());
    EXPECT_TRUE(o["Enabled"].is_boolean());
    EXPECT_TRUE(o["IntervalMinutes"].is_number_integer());
    EXPECT_EQ(o["LastFullBackupAt"], "2024-03-05 14:07:09");
    // The password is protected on its own as well, and never stored in the clear.
    const std::string pw = o["RarPasswordProtected"].get<std::string>();
    // The password is sealed on its own inside the already protected file, so it stays sealed in
    // the decrypted plans text too.
    EXPECT_TRUE(IsProtectedSecret(pw));
    EXPECT_EQ(UnprotectSecret(pw), FullPlan().RarPassword);
    EXPECT_EQ(plain.find("P@r0la"), std::string::npos);

    // Empty password and "never" dates are written as empty strings; the type is normalised.
    TBackupPlan bare = FullPlan();
    bare.RarPassword.clear();
    bare.LastRun.At = 0;
    // The padding and upper case are there to show that the type is trimmed and lower-cased on
    // save, not only on load.
    bare.BackupType = "  FOLDER ";
    Store().SavePlans({bare});
    ASSERT_TRUE(TryParseJson(PlainFileText(), doc));
    EXPECT_EQ(doc[0]["RarPasswordProtected"], "");
    EXPECT_EQ(doc[0]["LastRunAt"], "");
    EXPECT_EQ(doc[0]["BackupType"], "folder");
}

TEST_F(PlanStoreTest, ObjectWithOnlyIdAndNameGetsEveryDefault) {
    // Every field except ID and Name is missing, so each one must take its default.
    TBackupPlan p = LoadOne(R"({"ID":"{A}","Name":"x"})");
    TBackupPlan expected;
    expected.ID = "{A}";
    expected.Name = "x";
    // The defaults traced here: type "sql", a "periodic" schedule at "02:00" every 60 minutes, 2
    // upload retries, 24 hours for failed files, and a full backup every 43200 minutes.
    expected.BackupType = "sql";
    expected.ScheduleType = "periodic";
    expected.ScheduleTime = "02:00";
    expected.IntervalMinutes = 60;
    expected.UploadRetryCount = 2;
    expected.FailedFileRetentionHours = 24;
    expected.FullBackupIntervalMinutes = 43200;
    expected.UseCompression = true;
    expected.CleanupFailedFiles = true;
    expected.AutoRun = false;
    // A file of an older version, without the drill and guard fields, gets their defaults.
    expected.VerifyIntervalDays = 7;
    expected.VerifyFullRestore = false;
    expected.RansomGuardPercent = 30;
    expected.LastVerify.At = 0;
    EXPECT_EQ(p, expected);
}

// Json holds the extra members put after the fixed ID and Name, and Check holds the checks for
// that one case.
struct TFieldCase {
    const char* Json; // members added to {"ID":"{A}", ...}
    std::function<void(const TBackupPlan&)> Check;
};

// The cases cover how each kind of field is read. Bools accept only the text or value true, in any
// case. Numbers accept integers or integer text and fall back otherwise. FullBackupIntervalDays is
// converted at 1440 minutes a day, so 7 days gives 10080, and 2000000 days, or 2,880,000,000
// minutes, falls back to 43200. Older keys count only when the newer key is missing or empty.
TEST_F(PlanStoreTest, FieldValuesAreReadWithFallbacksRepairsAndLegacyKeys) {
    const std::vector<TFieldCase> cases = {
        // Booleans: "true" in any case; anything else is false.
        {R"("Enabled":"TRUE")", [](const TBackupPlan& p) { EXPECT_TRUE(p.Enabled); EXPECT_TRUE(p.AutoRun); }},
        {R"("Enabled":1)", [](const TBackupPlan& p) { EXPECT_FALSE(p.Enabled); }},
        {R"("Enabled":true,"AutoRun":false)", [](const TBackupPlan& p) { EXPECT_TRUE(p.Enabled); EXPECT_FALSE(p.AutoRun); }},
        {R"("UseCompression":"no","CleanupFailedFiles":null)",
         [](const TBackupPlan& p) { EXPECT_FALSE(p.UseCompression); EXPECT_FALSE(p.CleanupFailedFiles); }},
        // Numbers: integer text or the row's fallback, then range repair.
        {R"("IntervalMinutes":0)", [](const TBackupPlan& p) { EXPECT_EQ(p.IntervalMinutes, 60); }},
        {R"("IntervalMinutes":"45")", [](const TBackupPlan& p) { EXPECT_EQ(p.IntervalMinutes, 45); }},
        {R"("IntervalMinutes":12.5)", [](const TBackupPlan& p) { EXPECT_EQ(p.IntervalMinutes, 60); }},
        {R"("IntervalMinutes":99999999999)", [](const TBackupPlan& p) { EXPECT_EQ(p.IntervalMinutes, 60); }},
        {R"("UploadRetryCount":-3)", [](const TBackupPlan& p) { EXPECT_EQ(p.UploadRetryCount, 0); }},
        {R"("UploadRetryCount":"abc")", [](const TBackupPlan& p) { EXPECT_EQ(p.UploadRetryCount, 2); }},
        {R"("LocalBackupRetentionDays":-1,"FailedFileRetentionHours":0)",
         [](const TBackupPlan& p) { EXPECT_EQ(p.LocalBackupRetentionDays, 0); EXPECT_EQ(p.FailedFileRetentionHours, 24); }},
        {R"("FullBackupIntervalMinutes":-5)", [](const TBackupPlan& p) { EXPECT_EQ(p.FullBackupIntervalMinutes, 43200); }},
        // Older key for the full-backup interval.
        {R"("FullBackupIntervalDays":7)", [](const TBackupPlan& p) { EXPECT_EQ(p.FullBackupIntervalMinutes, 10080); }},
        {R"("FullBackupIntervalDays":"bir hafta")", [](const TBackupPlan& p) { EXPECT_EQ(p.FullBackupIntervalMinutes, 43200); }},
        {R"("FullBackupIntervalDays":7,"FullBackupIntervalMinutes":120)",
         [](const TBackupPlan& p) { EXPECT_EQ(p.FullBackupIntervalMinutes, 120); }},
        {R"("FullBackupIntervalDays":2000000)", [](const TBackupPlan& p) { EXPECT_EQ(p.FullBackupIntervalMinutes, 43200); }},
        {R"("FullBackupIntervalDays":-2000000)", [](const TBackupPlan& p) { EXPECT_EQ(p.FullBackupIntervalMinutes, 43200); }},
        // Later fields: read when present, their default otherwise.
        {R"("Enabled":false)", [](const TBackupPlan& p) { EXPECT_EQ(p.RehashIntervalDays, 30); }},
        {R"("RehashIntervalDays":7)", [](const TBackupPlan& p) { EXPECT_EQ(p.RehashIntervalDays, 7); }},
        {R"("RehashIntervalDays":0)", [](const TBackupPlan& p) { EXPECT_EQ(p.RehashIntervalDays, 0); }},
        {R"("RehashIntervalDays":-4)", [](const TBackupPlan& p) { EXPECT_EQ(p.RehashIntervalDays, 30); }},
        {R"("RehashIntervalDays":"ayda bir")", [](const TBackupPlan& p) { EXPECT_EQ(p.RehashIntervalDays, 30); }},
        // Text fields.
        {R"("BackupType":"  Folder ","SourceFolder":"/data/My Files")",
         [](const TBackupPlan& p) { EXPECT_EQ(p.BackupType, "folder"); }},
        {R"("BackupType":"mysql")", [](const TBackupPlan& p) { EXPECT_EQ(p.BackupType, "sql"); }},
        {R"("ScheduleType":"","ScheduleTime":"")",
         [](const TBackupPlan& p) { EXPECT_EQ(p.ScheduleType, "periodic"); EXPECT_EQ(p.ScheduleTime, "02:00"); }},
        {R"("Description":"\u00c7ok\nsatir")", [](const TBackupPlan& p) { EXPECT_EQ(p.Description, "\xC3\x87ok\nsatir"); }},
        // Dates: date text, ISO with "T", regional text; unreadable or empty is "never".
        {R"("LastRunAt":"2024-03-05T14:07:09")",
         [](const TBackupPlan& p) { EXPECT_EQ(p.LastRun.At, EncodeDateTime(2024, 3, 5, 14, 7, 9)); }},
        {R"("LastRunAt":" 2024-03-05 14:07:09 ")",
         [](const TBackupPlan& p) { EXPECT_EQ(p.LastRun.At, EncodeDateTime(2024, 3, 5, 14, 7, 9)); }},
        {R"("LastFullBackupAt":"5.3.2024 14:07:09")",
         [](const TBackupPlan& p) { EXPECT_EQ(p.LastRun.FullBackupAt, EncodeDateTime(2024, 3, 5, 14, 7, 9)); }},
        {R"("LastRunAt":"")", [](const TBackupPlan& p) { EXPECT_EQ(p.LastRun.At, 0); }},
        {R"("LastRunAt":"dun aksam")", [](const TBackupPlan& p) { EXPECT_EQ(p.LastRun.At, 0); }},
        // Drill and guard fields: 0 means never / off; values out of range are repaired.
        {R"("VerifyIntervalDays":0,"RansomGuardPercent":0)",
         [](const TBackupPlan& p) { EXPECT_EQ(p.VerifyIntervalDays, 0); EXPECT_EQ(p.RansomGuardPercent, 0); }},
        {R"("VerifyIntervalDays":-1,"RansomGuardPercent":-5)",
         [](const TBackupPlan& p) { EXPECT_EQ(p.VerifyIntervalDays, 7); EXPECT_EQ(p.RansomGuardPercent, 30); }},
        {R"("VerifyIntervalDays":"iki","RansomGuardPercent":250,"VerifyFullRestore":"True")",
         [](const TBackupPlan& p) {
             // "iki" is not an integer, so VerifyIntervalDays takes its default of 7, while 250 is
             // clamped to the upper bound of 100 rather than reset to 30.
             EXPECT_EQ(p.VerifyIntervalDays, 7);
             EXPECT_EQ(p.RansomGuardPercent, 100);
             EXPECT_TRUE(p.VerifyFullRestore);
         }},
        {R"("LastVerifiedAt":"2025-01-02T03:04:05","LastVerifyStatus":"Hatali")",
         [](const TBackupPlan& p) {
             // The verify date uses the same ISO "T" form as the run date.
             EXPECT_EQ(p.LastVerify.At, EncodeDateTime(2025, 1, 2, 3, 4, 5));
             EXPECT_EQ(p.LastVerify.Status, "Hatali");
         }},
        // Keys of older versions.
        {R"("Database":"Eski")", [](const TBackupPlan& p) { EXPECT_EQ(p.DatabaseName, "Eski"); }},
        {R"("DatabaseName":"","Database":"Eski")", [](const TBackupPlan& p) { EXPECT_EQ(p.DatabaseName, "Eski"); }},
        {R"("DatabaseName":"Yeni","Database":"Eski")", [](const TBackupPlan& p) { EXPECT_EQ(p.DatabaseName, "Yeni"); }},
        {R"("RarPassword":"duz")", [](const TBackupPlan& p) { EXPECT_EQ(p.RarPassword, "duz"); }},
        {R"("RarPasswordProtected":"","RarPassword":"duz")", [](const TBackupPlan& p) { EXPECT_EQ(p.RarPassword, ""); }},
        {R"("RarPasswordProtected":"eski-duz")", [](const TBackupPlan& p) { EXPECT_EQ(p.RarPassword, "eski-duz"); }},
        {R"("ReportEmail":"a@b.c")", [](const TBackupPlan& p) { EXPECT_EQ(p.ReportEmailAddresses, "a@b.c"); }},
        {R"("ReportEmail":"a@b.c","ReportEmailAddresses":"")", [](const TBackupPlan& p) { EXPECT_EQ(p.ReportEmailAddresses, ""); }},
    };
    // SCOPED_TRACE tags each failure with the JSON of its case, because all the cases run inside
    // one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Json);
        // Each case becomes {"ID":"{A}","Name":"n",<members>} and is loaded through a plain,
        // unprotected file.
        c.Check(LoadOne(std::string(R"({"ID":"{A}","Name":"n",)") + c.Json + "}"));
    }
}

TEST_F(PlanStoreTest, MissingNameBecomesTheDisplayName) {
    // Without a Name, several databases split on ';' are joined with ", ", a folder plan takes the
    // last folder name (a trailing slash is ignored), and a Firebird path takes the file name
    // without its extension.
    EXPECT_EQ(LoadOne(R"({"ID":"{A}","DatabaseName":"Satis;Stok"})").Name, "Satis, Stok");
    EXPECT_EQ(LoadOne(R"({"ID":"{A}","BackupType":"folder","SourceFolder":"/srv/Ortak Belgeler/"})").Name,
              "Ortak Belgeler");
    EXPECT_EQ(LoadOne(R"({"ID":"{A}","BackupType":"firebird","DatabaseName":"/db/STOK.FDB"})").Name, "STOK");
}

// Each case writes a config.ini whose [MSSQLBackup] Database value is either padded plain text, a
// value protected under this machine key, or a protected-looking value that does not decrypt.
TEST_F(PlanStoreTest, MissingDatabaseNameIsTakenFromConfigIniBesideThePlans) {
    const std::string ini = FDir + "/config.ini";
    struct {
        std::string StoredValue;
        const char* Expected;
    } cases[] = {
        {" EskiVeritabani ", "EskiVeritabani"},
        {ProtectSecret("KorumaliVT"), "KorumaliVT"},
        {"dpapi:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.StoredValue);
        // The Database line under [Other] must be ignored, so only the [MSSQLBackup] section
        // counts.
        WriteAll(ini, "[MSSQLBackup]\nServer=.\\SQL\nDatabase=" + c.StoredValue + "\n[Other]\nDatabase=yanlis\n");
        // The padded value is trimmed, the protected one is decrypted, and the one that cannot be
        // decrypted gives an empty name rather than its raw text.
        EXPECT_EQ(LoadOne(R"({"ID":"{A}","Name":"n","BackupType":"firebird"})").DatabaseName, c.Expected);
        // A name in the plan (or its older key) wins over config.ini.
        EXPECT_EQ(LoadOne(R"({"ID":"{A}","Name":"n","Database":"PlandakiVT"})").DatabaseName, "PlandakiVT");
    }
    fs::remove(ini);
    // With no config.ini and no name in the plan, the database name stays empty.
    EXPECT_EQ(LoadOne(R"({"ID":"{A}","Name":"n"})").DatabaseName, "");
}

TEST_F(PlanStoreTest, PlainFileIsProtectedInPlaceOnFirstLoad) {
    // A plain file with a BOM, like one from an older version, holding a clear-text password under
    // the old key.
    WriteAll(PlansFile(), std::string(kUtf8Bom) + R"([{"ID":"{A}","Name":"x","RarPassword":"gizli"}])");
    const TBackupPlanArray first = Store().LoadPlans();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].RarPassword, "gizli");

    const std::string raw = ReadAll(PlansFile());
    // The first load has rewritten the file in protected form, so the clear password no longer
    // appears in it.
    EXPECT_TRUE(StartsWith(raw, std::string(kUtf8Bom) + "dpapi:"));
    EXPECT_EQ(raw.find("gizli"), std::string::npos);
    // The rewritten file loads to the same plans as the plain one.
    EXPECT_EQ(Store().LoadPlans(), first);
}

// The only ".corrupt-<time>" copies in the data folder.
std::vector<std::string> CorruptCopies(const std::string& dir) {
    // Copies are matched by ".corrupt-" anywhere in the file name and sorted, so the result does
    // not depend on directory order.
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".corrupt-") != std::string::npos) r.push_back(e.path().string());
    std::sort(r.begin(), r.end());
    return r;
}

// A plans file that cannot be parsed or decrypted is never rewritten and never read as "no
// plans": it is moved aside whole under a time-stamped name (an earlier copy is never
// overwritten), and the load says so, with the parser's line and column where there is one.
TEST_F(PlanStoreTest, FileThatCannotBeUnderstoodIsMovedAsideAndReported) {
    Store().SavePlans({FullPlan()});
    // A file that was saved and protected properly, with one character of the tag changed so that
    // decryption fails.
    const std::string damagedBlob = [&] {
        std::string raw = ReadAll(PlansFile());
        // Flipping between 'A' and 'B' always changes the byte, whatever it was before.
        raw[raw.size() - 5] = raw[raw.size() - 5] == 'A' ? 'B' : 'A'; // inside the authentication tag
        return raw;
    }();
    struct Case {
        const char* name;
        std::string stored;
        const char* message; // part of the load's message
    } cases[] = {
        {"plain, missing ]", std::string(kUtf8Bom) + "[{\"ID\":\"{A}\",\n \"Name\":\"x\"}", "satir 2, sutun 13"},
        {"protected, not JSON", std::string(kUtf8Bom) + ProtectSecret("[{\"ID\":"), "satir 1, sutun 8"},
        {"protected, not an array", std::string(kUtf8Bom) + ProtectSecret("{\"ID\":\"{A}\"}"), "dizi degil"},
        {"plain number", "42", "dizi degil"},
        {"damaged blob", damagedBlob, "sifreli veri bozuk"},
        {"random bytes", std::string(kUtf8Bom) + "dpapi:q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEj", "bozuk"},
    };
    std::vector<std::string> kept;
    // The cases run one after another in the same folder, so each one must add exactly one new
    // copy and leave the earlier ones alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(PlansFile(), c.stored);
        try {
            Store().LoadPlans();
            ADD_FAILURE() << "read as a list of plans";
        } catch (const Exception& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
            // Every failure message must also say that the file was moved aside, besides naming
            // the cause.
            EXPECT_NE(m.find("kenara alindi"), std::string::npos) << m;
        }
        // The plans file is gone, which shows it was moved rather than copied.
        EXPECT_FALSE(FileExists(PlansFile()));
        const auto copies = CorruptCopies(FDir);
        ASSERT_EQ(copies.size(), kept.size() + 1) << "an earlier copy was overwritten";
        for (const auto& path : copies)
            if (std::find(kept.begin(), kept.end(), path) == kept.end()) {
                // The copy holds the bytes exactly as they were stored, BOM and protected text
                // included.
                EXPECT_EQ(ReadAll(path), c.stored); // the operator's text, whole
                kept.push_back(path);
            }
        EXPECT_TRUE(Store().LoadPlans().empty()); // the next load starts from no file
    }
    // An empty file holds nothing to keep: no plans, nothing moved.
    WriteAll(PlansFile(), kUtf8Bom);
    EXPECT_TRUE(Store().LoadPlans().empty());
    EXPECT_EQ(CorruptCopies(FDir).size(), kept.size());
}

// Sealed under a key this account does not hold: not damage. The load says so and nothing moves.
TEST_F(PlanStoreTest, FileUnderAnotherKeyIsReportedAndLeftAlone) {
    // The file is sealed under machine-b's key, and loading is then tried with machine-a's key.
    UseMachine("machine-b");
    Store().SavePlans({FullPlan()});
    const std::string foreign = ReadAll(PlansFile());
    UseMachine("machine-a");
    try {
        Store().LoadPlans();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("anahtar bu hesap icin kullanilamiyor"), std::string::npos) << e.what();
    }
    // UpdatePlans fails in the same way before calling the lambda, so the clear() is never saved.
    EXPECT_THROW(Store().UpdatePlans([](TBackupPlanArray& plans) { plans.clear(); }), Exception);
    // Neither failed call rewrites the file or moves it aside.
    EXPECT_EQ(ReadAll(PlansFile()), foreign);
    EXPECT_TRUE(CorruptCopies(FDir).empty());
}

// A file that cannot be read is never "no plans", and nothing is written over it. (Tests run as
// root; a folder where the file should be stands in for a permission error.)
TEST_F(PlanStoreTest, UnreadableFileIsNeverTakenForNoPlans) {
    // A directory at the plans path makes opening the file fail.
    fs::create_directories(PlansFile());
    // Both the load and the update throw EFOpenError and never take the failure for an empty list.
    EXPECT_THROW(Store().LoadPlans(), EFOpenError);
    EXPECT_THROW(Store().UpdatePlans([](TBackupPlanArray&) {}), EFOpenError);
    EXPECT_TRUE(DirectoryExists(PlansFile()));
}

TEST_F(PlanStoreTest, StoreLargerThanTheLimitIsRefused) {
    // The file is valid JSON, an empty array padded with 17 MiB of spaces, so only its size can
    // cause the refusal.
    WriteAll(PlansFile(), "[" + std::string(17 * 1024 * 1024, ' ') + "]");
    try {
        Store().LoadPlans();
        ADD_FAILURE() << "a 17 MiB file was read";
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("cok buyuk"), std::string::npos) << e.what();
    }
    // The refused file is left as it was: 17 MiB plus the two brackets.
    EXPECT_EQ(fs::file_size(PlansFile()), 17u * 1024 * 1024 + 2);
}

// One plan that cannot be read does not take the others down: a field of the wrong JSON type
// makes that plan unusable with a clear message, and a save writes it back as it was found.
// A password that cannot be decrypted leaves the plan loadable, without the password, until a
// new one is entered.
TEST_F(PlanStoreTest, OneUnreadablePlanLeavesTheOthersUsable) {
    UseMachine("machine-b");
    const std::string foreignPassword = ProtectSecret("gizli");
    UseMachine("machine-a");
    // DatabaseName holds an array where text is expected, which makes this one plan unusable.
    const std::string wrongType = R"({"ID":"{B}","Name":"b","DatabaseName":["Sales","HR"]})";
    // The four entries are a good plan, the wrongly typed plan, a bare string, and a plan whose
    // password was sealed under machine-b's key. The whole array is then protected under
    // machine-a's key.
    const std::string plain = "[" + std::string(R"({"ID":"{A}","Name":"a","DatabaseName":"Sales"},)") + wrongType +
                              R"(,"not a plan",{"ID":"{C}","Name":"c","UseRarEncryption":true,"RarPasswordProtected":")" +
                              foreignPassword + R"("}])";
    WriteAll(PlansFile(), std::string(kUtf8Bom) + ProtectSecret(plain));
    TBackupPlanArray plans = Store().LoadPlans();
    // All four entries stay in the list, in order, and none of them is dropped.
    ASSERT_EQ(plans.size(), 4u);
    EXPECT_EQ(plans[0].DatabaseName, "Sales");
    EXPECT_TRUE(plans[0].LoadError.empty());
    EXPECT_EQ(plans[1].ID, "{B}");
    EXPECT_NE(plans[1].LoadError.find("\"DatabaseName\""), std::string::npos) << plans[1].LoadError;
    EXPECT_TRUE(plans[1].DatabaseName.empty());
    // The bare string also becomes an entry, marked by its LoadError.
    EXPECT_FALSE(plans[2].LoadError.empty());
    EXPECT_TRUE(plans[3].LoadError.empty());
    // The password that cannot be decrypted is kept sealed in UnreadableRarPassword, the clear
    // field stays empty, and the reason is shown in LastRun.Message.
    EXPECT_EQ(plans[3].RarPassword, "");
    EXPECT_EQ(plans[3].UnreadableRarPassword, foreignPassword);
    EXPECT_NE(plans[3].LastRun.Message.find("RAR sifresi cozulemedi"), std::string::npos) << plans[3].LastRun.Message;

    // A save keeps what could not be read.
    plans[0].Description = "edited";
    Store().SavePlans(plans);
    TJson doc;
    ASSERT_TRUE(TryParseJson(PlainFileText(), doc));
    ASSERT_EQ(doc.size(), 4u);
    // The unusable plan is written back byte for byte as it was read, key order included, so no
    // data is lost from it.
    EXPECT_EQ(WriteJsonAscii(doc[1]), wrongType);
    EXPECT_EQ(doc[2], "not a plan");
    // The foreign password is saved again as it was, not replaced by the empty clear password.
    EXPECT_EQ(doc[3]["RarPasswordProtected"], foreignPassword);
    EXPECT_EQ(Store().LoadPlans()[0].Description, "edited");

    // Entering the password again replaces the unreadable one.
    plans = Store().LoadPlans();
    // A new clear password takes precedence over the kept sealed one, which is then dropped.
    plans[3].RarPassword = "yeni";
    Store().SavePlans(plans);
    EXPECT_EQ(Store().LoadPlans()[3].RarPassword, "yeni");
    EXPECT_TRUE(Store().LoadPlans()[3].UnreadableRarPassword.empty());
}

// Runs body in a child process; returns its exit status (or 128 + signal).
int RunChild(const std::function<int()>& body) {
    // The child runs body and leaves with _exit, so it runs no atexit handlers and no test
    // framework teardown inherited from the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        // 99 is set before body runs, and 98 marks an exception that body did not catch.
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, so a kill can never be read as
    // a normal exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PlanStoreTest, WriteThatFailsBeforeItsRenameLeavesThePreviousFileIntact) {
    const TBackupPlanArray before{FullPlan()};
    Store().SavePlans(before);
    const std::string previous = ReadAll(PlansFile());

    // The child may write no file larger than 4 KiB, so writing a big plan list stops
    // half-way through the temporary file, the way a full disk would stop it.
    TBackupPlanArray big(200, FullPlan());
    const int rc = RunChild([&] {
        // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with an error instead
        // of killing the child, so the save has to report the failure itself.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        try {
            Store().SavePlans(big);
        } catch (const EInOutError&) {
            // 0 means the save raised EInOutError, and 1 means it returned as if it had succeeded.
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0) << "the save did not report the failed write";
    EXPECT_EQ(ReadAll(PlansFile()), previous);
    EXPECT_EQ(Store().LoadPlans(), before);
    // The failed save removed its partial temporary file.
    for (const auto& e : fs::directory_iterator(FDir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(PlanStoreTest, ProcessKilledWhileSavingLeavesOneWholeVersion) {
    TBackupPlan a = FullPlan();
    TBackupPlan b = FullPlan();
    // A 20000-character message in each of 50 plans makes every save large, so the kill is likely
    // to land in the middle of a write.
    b.LastRun.Message = std::string(20000, 'b');
    const TBackupPlanArray va(50, a), vb(50, b);
    Store().SavePlans(va);

    pid_t pid = ::fork();
    if (pid == 0) {
        // The child saves the two versions in turn forever and only ends when it is killed, so it
        // never reaches the test code below.
        for (int i = 0;; ++i) Store().SavePlans(i % 2 ? va : vb);
    }
    ::usleep(400 * 1000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // Leftover temporary files may remain; the plans file itself is one complete version.
    const TBackupPlanArray loaded = Store().LoadPlans();
    // Whatever moment the kill hit, the file must equal one of the two full lists.
    EXPECT_TRUE(loaded == va || loaded == vb);
}

TEST_F(PlanStoreTest, ConcurrentUpdatesFromTwoProcessesLoseNothing) {
    TBackupPlan counter;
    counter.ID = "{C}";
    counter.Name = "sayac";
    // IntervalMinutes is used as a counter and starts at 1.
    counter.IntervalMinutes = 1;
    Store().SavePlans({counter});

    constexpr int kRounds = 40;
    auto bump = [&] {
        for (int i = 0; i < kRounds; ++i)
            Store().UpdatePlans([](TBackupPlanArray& plans) { plans.at(0).IntervalMinutes += 1; });
        return 0;
    };
    pid_t p1 = ::fork();
    if (p1 == 0) ::_exit(bump());
    pid_t p2 = ::fork();
    if (p2 == 0) ::_exit(bump());
    int s1 = 0, s2 = 0;
    ::waitpid(p1, &s1, 0);
    ::waitpid(p2, &s2, 0);
    ASSERT_TRUE(WIFEXITED(s1) && WEXITSTATUS(s1) == 0);
    ASSERT_TRUE(WIFEXITED(s2) && WEXITSTATUS(s2) == 0);
    // 1 + 2 × 40 = 81, which only holds if none of the 80 updates was lost.
    EXPECT_EQ(Store().LoadPlans().at(0).IntervalMinutes, 1 + 2 * kRounds);
}

TEST_F(PlanStoreTest, UpdateThatThrowsSavesNothing) {
    Store().SavePlans({FullPlan()});
    const std::string previous = ReadAll(PlansFile());
    // The lambda empties the list and then throws, so the store must drop the change and let the
    // exception through.
    EXPECT_THROW(Store().UpdatePlans([](TBackupPlanArray& plans) {
        plans.clear();
        throw Exception("vazgecildi");
    }),
                 Exception);
    EXPECT_EQ(ReadAll(PlansFile()), previous);
}

// Each writer changes only its own group: an edit the definition, a run LastRun, a drill
// LastVerify. Whichever ends last, the other two groups stay as the file held them.
TEST_F(PlanStoreTest, EditRunAndDrillEachWriteOnlyTheirOwnFields) {
    const TBackupPlan original = FullPlan();
    Store().SavePlans({original});

    TPlanLastRun run;
    run.At = EncodeDateTime(2025, 2, 1, 10, 0, 0);
    run.Status = kPlanStatusWarning;
    run.Message = "2 dosya atlandi";
    run.BackupFile = "/var/tmp/qm/yeni.fbk";
    run.FullBackupAt = EncodeDateTime(2025, 2, 1, 9, 0, 0);
    TPlanLastVerify drill;
    drill.At = EncodeDateTime(2025, 2, 2, 4, 0, 0);
    drill.Status = "Hatali";
    drill.Message = "MD5 uyusmuyor";

    // The editor's copy is older than both results.
    TBackupPlan edited = original;
    edited.Name = "Yeni ad";
    edited.IntervalMinutes = 15;
    edited.LastRun = TPlanLastRun{};
    edited.LastVerify = TPlanLastVerify{};

    TBackupPlan afterRun, afterDrill;
    // RecordRunResult returns the stored plan after the update through afterRun, with the run set
    // and the verify result from the file left as it was.
    ASSERT_TRUE(Store().RecordRunResult(original.ID, run, afterRun));
    EXPECT_EQ(afterRun.LastRun, run);
    EXPECT_EQ(afterRun.LastVerify, original.LastVerify);
    ASSERT_TRUE(Store().RecordVerifyResult(original.ID, drill, afterDrill));
    // The drill keeps the run result written just before it, so each recorder reads the current
    // file rather than an older copy.
    EXPECT_EQ(afterDrill.LastRun, run);
    // ApplyPlanEdit merges the editor's copy into the stored plan, and the stored run and verify
    // results survive it.
    Store().UpdatePlans([&](TBackupPlanArray& plans) { plans[0] = ApplyPlanEdit(plans[0], edited); });

    const TBackupPlan stored = Store().LoadPlans().at(0);
    EXPECT_EQ(stored.Name, "Yeni ad");
    EXPECT_EQ(stored.IntervalMinutes, 15);
    // The stored password comes through the edit and the reload unchanged.
    EXPECT_EQ(stored.RarPassword, original.RarPassword);
    EXPECT_EQ(stored.LastRun, run);
    EXPECT_EQ(stored.LastVerify, drill);

    // A run or drill of a plan deleted meanwhile writes nothing.
    TBackupPlan none;
    // An ID that is not in the file returns false, and the file is left exactly as it was.
    EXPECT_FALSE(Store().RecordRunResult("{silinmis}", run, none));
    EXPECT_FALSE(Store().RecordVerifyResult("{silinmis}", drill, none));
    EXPECT_EQ(Store().LoadPlans(), (TBackupPlanArray{stored}));
}

} // namespace
