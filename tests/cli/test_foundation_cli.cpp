// quillmark-cli driven as a real process from a copy in a throw-away folder, the way an
// operator would install it: the data folder, the plan file and config.ini as it leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/uJson.h"
#include "core/uText.h"

#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// These are thin wrappers, so the tests read like plain file operations on the installation
// folder.
std::string ReadAll(const std::string& path) { return TEngineTestEnv::ReadFile(path); }
void WriteAll(const std::string& path, const std::string& data) { TEngineTestEnv::WriteFile(path, data); }

// Each test copies only quillmark-cli into a fresh temporary folder. Its data folder is then
// <tmp>/config, with backupplans.json inside it.
class FoundationCli : public ::testing::Test {
protected:
    void SetUp() override { CopyInstallation(FDir, {"quillmark-cli"}, false); }

    std::string DataDir() const { return FDir + "/config"; }
    std::string PlansFile() const { return DataDir() + "/backupplans.json"; }

    // Runs the copied executable in its own folder.
    TCliRun Run(const std::vector<std::string>& args) const {
        TCliCall call;
        // The working directory is the copy's own folder; the tests expect the data folder to
        // appear under it.
        call.WorkingDir = FDir;
        return RunCli(FExe, args, call);
    }

    // A nonzero exit or unparsable stdout fails the test, but whatever doc holds is still
    // returned, so the caller's checks run and report too.
    TJson RunJson(const std::vector<std::string>& args) const {
        TCliRun r = Run(args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        TJson doc;
        EXPECT_TRUE(TryParseJson(r.Out, doc)) << r.Out;
        return doc;
    }

    TTempDir FTemp{"qm-cli"};
    const std::string FDir = FTemp.Path();
    const std::string FExe = FDir + "/quillmark-cli";
};

// Only 'paths' is run, yet the data folder must exist afterwards, so the CLI creates it when it
// starts.
TEST_F(FoundationCli, CopyInAnEmptyFolderUsesItsConfigSubfolder) {
    TCliRun r = Run({"paths"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find("data: " + DataDir() + "\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("plans: " + PlansFile() + "\n"), std::string::npos) << r.Out;
    EXPECT_TRUE(fs::is_directory(DataDir()));
}

// The hand-written file has only ID and Name. Listing it fills every other field with its default,
// in a fixed key order.
TEST_F(FoundationCli, PlainPlanFileIsListedWithEveryDefaultAndProtectedAfterwards) {
    WriteAll(PlansFile(), R"([{"ID":"{A}","Name":"x"}])");

    const TJson listed = RunJson({"plans", "list", "--json"});
    const TJson expected = TJson::parse(R"([{"ID":"{A}","Name":"x","Description":"","Enabled":false,
        "BackupType":"sql","DatabaseName":"","SourceFolder":"","TempDirectory":"","DriveSubFolder":"",
        "AutoRun":false,"ScheduleType":"periodic","ScheduleTime":"02:00","WeeklyDays":"","IntervalMinutes":60,
        "RunOnServiceStart":false,"UseCompression":true,"UseRarEncryption":false,"RarPasswordSet":false,
        "ReportEmailAddresses":"","DeleteLocalAfterUpload":false,"LocalBackupRetentionDays":0,"UploadRetryCount":2,
        "CleanupFailedFiles":true,"FailedFileRetentionHours":24,"EnableDifferential":false,
        "FullBackupIntervalMinutes":43200,"LastFullBackupAt":"","LastRunAt":"","LastStatus":"","LastMessage":"",
        "LastBackupFile":"","LastVerifiedAt":"","LastVerifyStatus":"","LastVerifyMessage":"","VerifyIntervalDays":7,
        "VerifyFullRestore":false,"RansomGuardPercent":30,"RehashIntervalDays":30}])");
    // ordered_json compares key order too.
    EXPECT_EQ(listed, expected) << listed.dump();

    // The first run also rewrote the file protected: the leading bytes are followed by the
    // 'dpapi:' marker. The second listing reads that protected file back to the same plans.
    EXPECT_TRUE(StartsWith(ReadAll(PlansFile()), "\xEF\xBB\xBF" "dpapi:"));
    EXPECT_EQ(RunJson({"plans", "list", "--json"}), expected);
}

TEST_F(FoundationCli, ShowFindsAPlanWithoutRegardToCaseAndNeverPrintsThePassword) {
    // Two plans exercise case-free lookup, the folder-type display, a semicolon-separated database
    // list and a periodic interval. The first carries a plain RarPassword that must never be
    // echoed.
    WriteAll(PlansFile(), R"([{"ID":"{ABC-1}","Name":"Gece","BackupType":"folder","SourceFolder":"/srv/Ortak",
        "ScheduleType":"daily","ScheduleTime":"03:30","RarPassword":"cokgizli123"},
        {"ID":"{ABC-2}","Name":"Satis","DatabaseName":"Satis;Stok","IntervalMinutes":15}])");

    // The ID is typed in lower case but matches '{ABC-1}'. Output reports only whether a password
    // is set, never the password or its protected field.
    const TJson one = RunJson({"plans", "show", "{abc-1}", "--json"});
    ASSERT_TRUE(one.is_object());
    EXPECT_EQ(one["ID"], "{ABC-1}");
    EXPECT_EQ(one["RarPasswordSet"], true);
    EXPECT_FALSE(one.contains("RarPasswordProtected"));

    // The human listing shows the label 'Klasor', the source folder and 'daily 03:30'. It also
    // shows 'Satis;Stok' as 'Satis, Stok' and a 15-minute interval as 'periodic 15 dk'.
    TCliRun list = Run({"plans", "list"});
    ASSERT_EQ(list.ExitCode, 0) << list.Err;
    EXPECT_NE(list.Out.find("{ABC-1}"), std::string::npos);
    EXPECT_NE(list.Out.find("Klasor"), std::string::npos);
    EXPECT_NE(list.Out.find("/srv/Ortak"), std::string::npos);
    EXPECT_NE(list.Out.find("daily 03:30"), std::string::npos);
    EXPECT_NE(list.Out.find("Satis, Stok"), std::string::npos);
    EXPECT_NE(list.Out.find("periodic 15 dk"), std::string::npos);

    // Both streams of every display form are searched for the plain password and for the
    // protection marker.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"plans", "list"}, {"plans", "list", "--json"}, {"plans", "show", "{ABC-1}"}, {"plans", "show", "{ABC-1}", "--json"}}) {
        TCliRun r = Run(args);
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ((r.Out + r.Err).find("cokgizli123"), std::string::npos) << args.back();
        EXPECT_EQ((r.Out + r.Err).find("dpapi:"), std::string::npos) << args.back();
    }

    // An unknown plan exits 3; a missing id or an unknown plans verb exits 2.
    TCliRun missing = Run({"plans", "show", "{YOK}"});
    EXPECT_EQ(missing.ExitCode, 3);
    EXPECT_NE(missing.Err.find("Gorev bulunamadi: {YOK}"), std::string::npos) << missing.Err;
    EXPECT_EQ(Run({"plans", "show"}).ExitCode, 2);
    EXPECT_EQ(Run({"plans", "remove", "{ABC-1}"}).ExitCode, 2);
}

// Random bytes behind the prefix: the command says the file was put aside (where to), the file
// is kept whole under its time-stamped name, and the next listing starts from no plans.
TEST_F(FoundationCli, PlanFileThatCannotBeDecryptedIsMovedAsideAndReported) {
    // 48 random bytes, a multiple of 3, so every group below reads i, i+1 and i+2 within range.
    std::string random(48, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(random.data(), static_cast<std::streamsize>(random.size()));
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < random.size(); i += 3) {
        // Three bytes make a 24-bit value, split into four 6-bit indices from bit 18 down. The 48
        // bytes give 16 groups and a 64-character string with no padding.
        unsigned v = (unsigned char)random[i] << 16 | (unsigned char)random[i + 1] << 8 | (unsigned char)random[i + 2];
        for (int s = 18; s >= 0; s -= 6) b64 += kB64[(v >> s) & 63];
    }
    const std::string content = "dpapi:" + b64;
    WriteAll(PlansFile(), content);

    // The run exits 1, and stderr names the new path: the plan file path plus '.corrupt-' and a
    // stamp.
    TCliRun r = Run({"plans", "list", "--json"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("kenara alindi: " + PlansFile() + ".corrupt-"), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(PlansFile()));
    std::string aside;
    // The moved file is found by its prefix, since the stamp after '.corrupt-' is not known in
    // advance.
    for (const auto& e : fs::directory_iterator(DataDir()))
        if (e.path().filename().string().starts_with("backupplans.json.corrupt-")) aside = e.path().string();
    // The moved file keeps every byte that was written.
    EXPECT_EQ(ReadAll(aside), content);
    // With the file gone, the next run starts from an empty array and exits 0.
    EXPECT_EQ(RunJson({"plans", "list", "--json"}), TJson::array());
}

// One plan whose password cannot be decrypted is listed (without its password, with a message);
// the file is protected, never moved aside or emptied.
TEST_F(FoundationCli, PlanWhosePasswordCannotBeOpenedIsListedWithoutIt) {
    // The first plan's protected password cannot be opened; the second plan has no password at
    // all.
    WriteAll(PlansFile(), R"([{"ID":"{A}","Name":"x","RarPasswordProtected":"dpapi:AAAAAAAAAAAAAAAAAAAAAAAA"},)"
                          R"({"ID":"{B}","Name":"y"}])");
    const TJson plans = RunJson({"plans", "list", "--json"});
    ASSERT_EQ(plans.size(), 2u);
    // The unreadable password is reported as not set and flagged on its own, with a message in
    // LastMessage, instead of failing the whole file.
    EXPECT_EQ(plans[0].value("RarPasswordSet", true), false);
    EXPECT_EQ(plans[0].value("RarPasswordUnreadable", false), true);
    EXPECT_NE(plans[0].value("LastMessage", "").find("RAR sifresi cozulemedi"), std::string::npos) << plans[0];
    EXPECT_EQ(plans[1].value("ID", ""), "{B}");
    // The file ends up protected, and no '.corrupt' entry appears in the data folder.
    EXPECT_TRUE(StartsWith(ReadAll(PlansFile()), "\xEF\xBB\xBF" "dpapi:"));
    for (const auto& e : fs::directory_iterator(DataDir()))
        EXPECT_EQ(e.path().filename().string().find(".corrupt"), std::string::npos) << e.path();
}

TEST_F(FoundationCli, PlainConfigValueIsProtectedAfterOneRunAndStillReadable) {
    // A plain Server value containing a backslash is written before the first run.
    WriteAll(DataDir() + "/config.ini", "[MSSQLBackup]\nServer=db.local\\SQL2019\n");
    // Any command protects plain values when it starts, so 'paths' is enough here.
    ASSERT_EQ(Run({"paths"}).ExitCode, 0);

    const std::string ini = ReadAll(DataDir() + "/config.ini");
    // The value is now stored protected, and the plain host name is gone from the file.
    EXPECT_NE(ini.find("Server=dpapi:"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("db.local"), std::string::npos) << ini;

    TCliRun get = Run({"config", "get", "MSSQLBackup.Server"});
    EXPECT_EQ(get.ExitCode, 0) << get.Err;
    // Trim drops the trailing newline; the backslash must come back unchanged.
    EXPECT_EQ(Trim(get.Out), "db.local\\SQL2019");
}

} // namespace
