// quillmark-cli plans add|set|delete|export and schedule, run as a real process on a data
// folder of its own: what they store, and that bad input is refused with the file untouched.
#include <gtest/gtest.h>

#include "core/uAppConfig.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "plans/uBackupPlans.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace {

// Each test copies quillmark-cli into the engine test environment's bin folder and reads plans
// from the config folder that environment reports. The CLI process and TBackupPlanStore must agree
// on that folder for Plans() to see what the CLI wrote.
class PlansEditCli : public ::testing::Test {
protected:
    void SetUp() override {
        CopyInstallation(Env.Bin(), {"quillmark-cli"}, false);
        Dir = Env.Config().GetConfigDir();
    }
    TCliRun Cli(const std::vector<std::string>& args) { return RunCli(Env.Bin() + "/quillmark-cli", args); }
    // in.json is overwritten each time, so every add reads only the JSON given here.
    TCliRun AddJson(const std::string& json) {
        TEngineTestEnv::WriteFile(Env.Path("in.json"), json);
        return Cli({"plans", "add", "--json", Env.Path("in.json")});
    }
    // Plans are read through the store, not through the CLI, so what was actually stored is
    // compared.
    TBackupPlanArray Plans() { return TBackupPlanStore(Dir).LoadPlans(); }
    // These are raw bytes, used to show that refused commands leave the file byte-for-byte
    // unchanged.
    std::string PlanFileBytes() { return TEngineTestEnv::ReadFile(Dir + "/backupplans.json"); }

    TEngineTestEnv Env;
    std::string Dir;
};

TEST_F(PlansEditCli, AddStoresPlansWithTheTabsRepairs) {
    // The input mixes padded text, mixed-case enum values and an unpadded time. It also has
    // out-of-range counters, repeated and unsorted week days, and a database name on a folder
    // plan.
    const TCliRun r = AddJson(R"([
      {"Name":" Gece SQL ","DatabaseName":" Muhasebe ","Enabled":true,"AutoRun":true,"ScheduleType":"Daily",
       "ScheduleTime":"2:30","UseRarEncryption":true,"RarPassword":"gizli","UploadRetryCount":-1,
       "CleanupFailedFiles":false,"FailedFileRetentionHours":0},
      {"ID":"klasor-1","Name":"Belgeler","BackupType":" Folder ","SourceFolder":"/srv/belgeler ",
       "DatabaseName":"eski","UseCompression":true,"DeleteLocalAfterUpload":true,"ScheduleType":"weekly",
       "WeeklyDays":" 6, 2,2","DriveSubFolder":" Yedek/Belge "}])");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const TBackupPlanArray plans = Plans();
    ASSERT_EQ(plans.size(), 2u);

    const TBackupPlan& sql = plans[0];
    // An ID is generated when none is given: 36 GUID characters plus two braces make 38.
    EXPECT_EQ(sql.ID.size(), 38u);  // a new {GUID}
    EXPECT_EQ(sql.ID.front(), '{');
    // One 'Plan eklendi' line is printed per plan, in input order, with the stored ID and trimmed
    // name.
    EXPECT_EQ(r.Out, "Plan eklendi: " + sql.ID + " (Gece SQL)\nPlan eklendi: klasor-1 (Belgeler)\n");
    // Everything not set stays at its default. The repairs seen are trimming, lowercasing
    // ScheduleType and '2:30' becoming '02:30'. UploadRetryCount -1 returns to 2, and
    // FailedFileRetentionHours 0 returns to 24 with CleanupFailedFiles true.
    TBackupPlan expected;
    expected.ID = sql.ID;
    expected.Name = "Gece SQL";
    expected.Enabled = expected.AutoRun = true;
    expected.BackupType = "sql";
    expected.DatabaseName = "Muhasebe";
    expected.ScheduleType = "daily";
    expected.ScheduleTime = "02:30";
    expected.IntervalMinutes = 60;
    expected.UseCompression = true;
    expected.UseRarEncryption = true;
    expected.RarPassword = "gizli";
    expected.UploadRetryCount = 2;
    expected.CleanupFailedFiles = true;
    expected.FailedFileRetentionHours = 24;
    expected.FullBackupIntervalMinutes = 43200;
    EXPECT_EQ(sql, expected);

    const TBackupPlan& folder = plans[1];
    // For the folder plan, BackupType is trimmed and lowercased, SourceFolder loses its trailing
    // space and DatabaseName is cleared. Compression and delete-after-upload come out off, ' 6,
    // 2,2' is sorted and deduplicated to '2,6', and AutoRun stays false because the input did not
    // set it.
    EXPECT_EQ(std::make_tuple(folder.BackupType, folder.SourceFolder, folder.DatabaseName, folder.UseCompression,
                              folder.DeleteLocalAfterUpload, folder.WeeklyDays, folder.DriveSubFolder,
                              folder.AutoRun),
              std::make_tuple(std::string("folder"), std::string("/srv/belgeler"), std::string(), false, false,
                              std::string("2,6"), std::string("Yedek/Belge"), false));
}

TEST_F(PlansEditCli, BadInputIsRefusedAndChangesNothing) {
    // A stored plan with ID 'var' lets the duplicate-ID row clash with it in other case.
    ASSERT_EQ(AddJson(R"({"ID":"var","Name":"Var olan","DatabaseName":"Db"})").ExitCode, 0);
    const std::string before = PlanFileBytes();
    struct TBad {
        const char* Json;
        const char* Error;
    };
    // The rows cover unknown fields, wrong JSON types, range and required-field rules, and enum
    // and time formats. They also cover an existing ID, a bad plan inside an array, a repeated ID
    // within one file, a non-object entry and broken JSON.
    const TBad cases[] = {
        {R"({"Name":"x","DatabaseName":"Db","Colour":"red"})", "Bilinmeyen alan: Colour"},
        {R"({"Name":"x","DatabaseName":"Db","Enabled":"yes"})", "Enabled alani icin true/false bekleniyor: \"yes\""},
        {R"({"Name":"x","DatabaseName":"Db","IntervalMinutes":1.5})", "IntervalMinutes alani icin tam sayi bekleniyor"},
        {R"({"Name":"x","DatabaseName":7})", "DatabaseName alani icin metin bekleniyor: 7"},
        {R"({"Name":"x","DatabaseName":"Db","IntervalMinutes":0})", "Aralik dakika degeri 0'dan buyuk olmali."},
        {R"({"Name":"x","DatabaseName":"Db","LocalBackupRetentionDays":-1})",
         "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
        {R"({"Name":" ","DatabaseName":" "})", "Plan adi zorunlu."},
        {R"({"Name":"x","DatabaseName":" "})", "Veritaban adi zorunlu."},
        {R"({"Name":"x","BackupType":"folder"})", "Kaynak klasor zorunlu."},
        {R"({"Name":"x","DatabaseName":"Db","BackupType":"oracle"})", "BackupType 'sql', 'firebird' veya 'folder'"},
        {R"({"Name":"x","DatabaseName":"Db","ScheduleType":"hourly"})", "ScheduleType 'periodic', 'daily' veya"},
        {R"({"Name":"x","DatabaseName":"Db","ScheduleTime":"25:00"})", "ScheduleTime 'ss:dd' biciminde"},
        {R"({"Name":"x","DatabaseName":"Db","WeeklyDays":"1,8"})", "WeeklyDays 1 (Pazar) ile 7 (Cumartesi)"},
        {R"({"Name":"x","DatabaseName":"Db","ScheduleType":"weekly"})", "en az bir gun secilmeli"},
        {R"({"Name":"x","DatabaseName":"Db","LastRunAt":"dun"})", "LastRunAt alani gecerli bir tarih degil"},
        {R"({"ID":"VAR","Name":"x","DatabaseName":"Db"})", "Bu ID ile bir plan zaten var: VAR"},
        {R"([{"Name":"iyi","DatabaseName":"Db"},{"Name":"kotu","DatabaseName":"Db","Enabled":1}])",
         "Plan 2: Enabled alani icin true/false bekleniyor"},
        {R"([{"ID":"a","Name":"x","DatabaseName":"Db"},{"ID":"A","Name":"y","DatabaseName":"Db"}])",
         "Dosyada ayni ID iki kez var"},
        {R"([1])", "Plan 1: Her plan bir JSON nesnesi olmali."},
        {R"({"Name":"x",)", "gecerli JSON degil"},
    };
    // Every row exits 1 and leaves the file unchanged. A bad second plan ('Plan 2', counted from
    // 1) refuses the whole array, so the good first plan is not stored either.
    for (const TBad& c : cases) {
        const TCliRun r = AddJson(c.Json);
        EXPECT_EQ(r.ExitCode, 1) << c.Json;
        EXPECT_NE(r.Err.find(c.Error), std::string::npos) << c.Json << "\n" << r.Err;
        EXPECT_EQ(PlanFileBytes(), before) << c.Json;
    }
    // A missing input file is a file error (exit 1), while omitting --json is a usage error (exit
    // 2); neither one writes.
    const TCliRun missing = Cli({"plans", "add", "--json", Env.Path("yok.json")});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_NE(missing.Err.find("Dosya okunamadi"), std::string::npos);
    EXPECT_EQ(Cli({"plans", "add"}).ExitCode, 2);
    EXPECT_EQ(PlanFileBytes(), before);
}

TEST_F(PlansEditCli, SetChangesFieldsOrRefusesWithTheFileUntouched) {
    ASSERT_EQ(AddJson(R"({"ID":"p1","Name":"Gece","DatabaseName":"Db","Enabled":true})").ExitCode, 0);
    // The plan ID and field names match without regard to case ('P1', 'autorun'), and one argument
    // may hold a value with a space.
    TCliRun r = Cli({"plans", "set", "P1", "autorun=true", "ScheduleType=weekly", "WeeklyDays=1,7",
                     "ScheduleTime=23:05", "Description=iki kelime", "IntervalMinutes=15"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // The message shows the ID as stored, not as typed.
    EXPECT_EQ(r.Out, "Plan guncellendi: p1 (Gece)\n");
    TBackupPlan p = Plans().at(0);
    EXPECT_EQ(std::make_tuple(p.AutoRun, p.ScheduleType, p.WeeklyDays, p.ScheduleTime, p.Description,
                              p.IntervalMinutes),
              std::make_tuple(true, std::string("weekly"), std::string("1,7"), std::string("23:05"),
                              std::string("iki kelime"), 15));

    const std::string before = PlanFileBytes();
    struct TBad {
        const char* Args;
        int ExitCode;
        const char* Error;
    };
    // Exit 1 means a rejected value or a read-only field, 3 an unknown plan, and 2 an argument
    // without '=' or no field at all.
    const TBad cases[] = {
        {"p1 Renk=mavi", 1, "Bilinmeyen alan: Renk"},
        {"p1 Enabled=evet", 1, "Enabled alani icin true/false bekleniyor: evet"},
        {"p1 IntervalMinutes=on", 1, "IntervalMinutes alani icin tam sayi bekleniyor: on"},
        {"p1 IntervalMinutes=-5", 1, "Aralik dakika degeri 0'dan buyuk olmali."},
        {"p1 ID=yeni", 1, "ID alani degistirilemez."},
        {"p1 LastStatus=ok", 1, "LastStatus alani degistirilemez."},
        {"p1 Enabled=false WeeklyDays=", 1, "en az bir gun secilmeli"},
        {"yok Enabled=true", 3, "Plan bulunamadi: yok"},
        {"p1 Enabled", 2, "Alan=Deger bekleniyor: Enabled"},
        {"p1", 2, "en az bir Alan=Deger"},
    };
    for (const TBad& c : cases) {
        std::vector<std::string> args{"plans", "set"};
        // Arguments are split on single spaces, so 'WeeklyDays=' arrives as an empty value. The
        // plan is weekly now, so that row is refused and its 'Enabled=false' is not applied
        // either.
        for (const auto& w : SplitString(c.Args, ' ')) args.push_back(w);
        r = Cli(args);
        EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Args << "\n" << r.Err;
        EXPECT_NE(r.Err.find(c.Error), std::string::npos) << c.Args << "\n" << r.Err;
        EXPECT_EQ(PlanFileBytes(), before) << c.Args;
    }
}

TEST_F(PlansEditCli, DeleteAndExportRoundTripWithoutPasswords) {
    // Plan 'a' carries a password, and both plans are added in one call.
    ASSERT_EQ(AddJson(R"([{"ID":"a","Name":"A","DatabaseName":"Db","UseRarEncryption":true,"RarPassword":"S3cr3t!"},
                          {"ID":"b","Name":"B","BackupType":"folder","SourceFolder":"/srv"}])").ExitCode, 0);
    const TCliRun exported = Cli({"plans", "export"});
    ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
    // The export holds neither the plain password nor its protected form, only RarPasswordSet.
    EXPECT_EQ(exported.Out.find("S3cr3t!"), std::string::npos);
    EXPECT_EQ(exported.Out.find("dpapi:"), std::string::npos);
    TJson arr;
    ASSERT_TRUE(TryParseJson(exported.Out, arr));
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(arr[0].value("RarPasswordSet", false), true);
    const TCliRun compact = Cli({"plans", "export", "--json"});
    // With --json the plans print as one ASCII JSON text plus a newline, equal to the array parsed
    // from the default export.
    EXPECT_EQ(compact.Out, WriteJsonAscii(arr) + "\n");

    // An unknown id exits 3. Below, 'A' still deletes plan 'a' because ids match without regard to
    // case.
    EXPECT_EQ(Cli({"plans", "delete", "nope"}).ExitCode, 3);
    const TBackupPlanArray before = Plans();
    for (const char* id : {"A", "b"}) {
        const TCliRun del = Cli({"plans", "delete", id});
        EXPECT_EQ(del.ExitCode, 0) << del.Err;
    }
    EXPECT_TRUE(Plans().empty());

    // Reading the export back gives the same plans, except the password that never left.
    ASSERT_EQ(AddJson(exported.Out).ExitCode, 0);
    TBackupPlanArray expected = before;
    expected[0].RarPassword.clear();
    EXPECT_EQ(Plans(), expected);
}

TEST_F(PlansEditCli, ScheduleShowsEveryPlansNextRun) {
    // Three plans: one enabled and never run, one disabled, and one daily with a last run stamped
    // in 2099.
    ASSERT_EQ(AddJson(R"([{"ID":"hep","Name":"Hep","DatabaseName":"Db","Enabled":true,"AutoRun":true},
                          {"ID":"kapali","Name":"Kapali","DatabaseName":"Db","Enabled":false},
                          {"ID":"gunluk","Name":"Gunluk","DatabaseName":"Db","Enabled":true,"AutoRun":true,
                           "ScheduleType":"daily","ScheduleTime":"03:15","LastRunAt":"2099-01-01 00:00:00"}])")
                  .ExitCode,
              0);
    const TCliRun human = Cli({"schedule"});
    ASSERT_EQ(human.ExitCode, 0) << human.Err;
    // Human lines read 'ID | Name | schedule | next run'. A never-run plan is due now and a
    // disabled one never runs, each shown with its reason.
    EXPECT_NE(human.Out.find("hep | Hep | periodic 60 dk | simdi (Plan daha once hic calismamis.)\n"),
              std::string::npos) << human.Out;
    EXPECT_NE(human.Out.find("kapali | Kapali | periodic 60 dk | calismaz: Plan devre disi.\n"), std::string::npos)
        << human.Out;
    const TCliRun json = Cli({"schedule", "--json"});
    TJson arr;
    ASSERT_TRUE(TryParseJson(json.Out, arr)) << json.Out;
    ASSERT_EQ(arr.size(), 3u);
    // A last run stamped far in the future is not trusted: the next 03:15 from now.
    const std::string next = arr[2].value("NextRunAt", "");
    EXPECT_TRUE(EndsWith(next, " 03:15:00")) << next;
    // The string comparison puts the next run before any 2099 stamp, so the stored last run did
    // not push it out.
    EXPECT_LT(next, std::string("2099"));
    // An undeclared option is still refused with exit 2.
    EXPECT_EQ(Cli({"schedule", "--bogus"}).ExitCode, 2);
}

// count is in pieces, so Repeat("ş", 3) holds three characters but six UTF-8 bytes.
std::string Repeat(const std::string& piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Text fields have caps in characters (a Turkish letter counts once); longer text is refused with
// the field's name and the plan file stays as it was.
TEST_F(PlansEditCli, TextFieldsLongerThanTheirCapAreRefused) {
    ASSERT_EQ(AddJson(R"({"ID":"p1","Name":"Gece","DatabaseName":"Db"})").ExitCode, 0);
    struct TCap {
        const char* Key;
        size_t Max;
        bool Folder; // the field belongs to a folder plan
    };
    // The caps are counted in characters. Folder selects a folder plan, so SourceFolder is the
    // required field that gets filled.
    const TCap caps[] = {
        {"Name", 200, false},          {"Description", 4000, false},          {"DatabaseName", 4096, false},
        {"SourceFolder", 4096, true},  {"TempDirectory", 4096, false},        {"DriveSubFolder", 4096, false},
        {"ReportEmailAddresses", 4000, false}, {"RarPassword", 127, false},   {"LastMessage", 4000, false},
        {"ScheduleTime", 200, false},
    };
    for (const TCap& c : caps) {
        SCOPED_TRACE(c.Key);
        const std::string before = PlanFileBytes();
        // Builds one valid plan with ID 'cap' whose c.Key field holds length characters. The
        // required DatabaseName or SourceFolder is set first and overwritten when it is itself the
        // field under test.
        auto plan = [&](size_t length) {
            TJson p = TJson::object();
            p["ID"] = "cap";
            p["Name"] = "Sinir";
            p["BackupType"] = c.Folder ? "folder" : "sql";
            p[c.Folder ? "SourceFolder" : "DatabaseName"] = "/srv/db";
            // The schedule time is checked as a time after its length: blanks pass as "00:00".
            p[c.Key] = std::string(c.Key) == "ScheduleTime" ? std::string(length, ' ') : Repeat("ş", length);
            return WriteJsonAscii(p);
        };
        // One character over the cap: for Name that is 201 'ş', or 402 bytes. It is refused with
        // the field name and its cap, and the file must not change.
        const TCliRun over = AddJson(plan(c.Max + 1));
        EXPECT_EQ(over.ExitCode, 1) << over.Err;
        EXPECT_NE(over.Err.find(std::string(c.Key) + " alani en fazla " + std::to_string(c.Max) + " karakter"),
                  std::string::npos)
            << over.Err.substr(0, 300);
        EXPECT_EQ(PlanFileBytes(), before);
        // ScheduleTime is checked only above its cap; every other field must also be accepted at
        // exactly its cap.
        if (std::string(c.Key) == "ScheduleTime") continue;
        const TCliRun at = AddJson(plan(c.Max));
        EXPECT_EQ(at.ExitCode, 0) << at.Err.substr(0, 300);
        // Deleting 'cap' frees the ID for the next field's plans.
        EXPECT_EQ(Cli({"plans", "delete", "cap"}).ExitCode, 0);
    }

    // plans set: the fields given are capped, those stored (a long run message) are not input.
    const std::string before = PlanFileBytes();
    // Values given to set are capped in characters too: 201 'a' exceed Name's 200 and 4001 'ğ'
    // exceed Description's 4000. 801 lone 0x80 bytes are refused for Name as well.
    for (const std::string& field : {"Name=" + Repeat("a", 201), "Description=" + Repeat("ğ", 4001),
                                     "Name=" + std::string(801, '\x80')}) {
        const TCliRun r = Cli({"plans", "set", "p1", field});
        EXPECT_EQ(r.ExitCode, 1) << r.Err.substr(0, 300);
        EXPECT_NE(r.Err.find("karakter olabilir"), std::string::npos) << r.Err.substr(0, 300);
        EXPECT_EQ(PlanFileBytes(), before);
    }
    TBackupPlanArray plans = Plans();
    // 14,000 characters are written straight through the store, beyond the 4000 cap that add
    // enforces.
    plans[0].LastRun.Message = Repeat("Drive yaniti. ", 1000);
    TBackupPlanStore(Dir).SavePlans(plans);
    // Setting an unrelated field succeeds and keeps the long stored message as it was, because
    // only the given fields are checked.
    const TCliRun set = Cli({"plans", "set", "p1", "Enabled=true"});
    EXPECT_EQ(set.ExitCode, 0) << set.Err;
    EXPECT_EQ(Plans()[0].LastRun.Message, plans[0].LastRun.Message);

    // The name that once made every command refuse the plan file: 17 MiB.
    const TCliRun huge = AddJson(R"({"Name":")" + std::string(17 * 1024 * 1024, 'n') + R"(","DatabaseName":"Db"})");
    EXPECT_EQ(huge.ExitCode, 1);
    EXPECT_NE(huge.Err.find("Dosya cok buyuk"), std::string::npos) << huge.Err.substr(0, 300);
    const TCliRun large = AddJson(R"({"Name":")" + std::string(15 * 1024 * 1024, 'n') + R"(","DatabaseName":"Db"})");
    EXPECT_EQ(large.ExitCode, 1);
    EXPECT_NE(large.Err.find("Name alani en fazla 200 karakter"), std::string::npos) << large.Err.substr(0, 300);
    // After both refusals the plan file is still readable.
    EXPECT_EQ(Cli({"plans", "list"}).ExitCode, 0);
}

// Plans at every cap still add up: the plan file stops at the size every reader takes, the
// refused add leaves it as it was, and at the limit it is still read and a delete makes room.
TEST_F(PlansEditCli, PlanFileStopsAtItsLimitAndADeleteStillWorks) {
    // Characters beyond the first 65,536 are the longest in the file: 12 bytes of JSON each.
    const std::string clef = "\xF0\x9D\x84\x9E";
    // Each plan fills nearly every text field with the 4-byte character: 190 + 4096 × 4 + 4000 × 4
    // = 32,574 of them, about 390,888 bytes of input JSON at 12 bytes each. IDs run from b<from>
    // to b<from+count-1>.
    auto plansJson = [&](int from, int count) {
        TJson arr = TJson::array();
        for (int i = from; i < from + count; ++i) {
            TJson p = TJson::object();
            p["ID"] = "b" + std::to_string(i);
            p["Name"] = Repeat(clef, 190) + std::to_string(i);
            p["DatabaseName"] = Repeat(clef, 4096);
            for (const char* key : {"TempDirectory", "DriveSubFolder", "LastBackupFile"}) p[key] = Repeat(clef, 4096);
            for (const char* key : {"Description", "ReportEmailAddresses", "LastMessage", "LastVerifyMessage"})
                p[key] = Repeat(clef, 4000);
            arr.push_back(p);
        }
        return WriteJsonAscii(arr);
    };
    int added = 0;
    TCliRun refused;
    // Batches of 8 approach the limit quickly. Once an 8-batch is refused the remaining 8s are
    // skipped, and plans are added one at a time until a single plan is refused.
    for (int batch : {8, 8, 8, 8, 8, 1, 1, 1, 1, 1, 1, 1, 1}) {
        if (refused.ExitCode == 1 && batch == 8) continue;
        const std::string before = PlanFileBytes();
        const TCliRun r = AddJson(plansJson(added, batch));
        if (r.ExitCode == 0) {
            added += batch;
            continue;
        }
        refused = r;
        EXPECT_EQ(r.ExitCode, 1) << r.Err.substr(0, 300);
        // A refused add leaves the file exactly as before.
        EXPECT_EQ(PlanFileBytes(), before);
        if (batch == 1) break;
    }
    // If every batch fit, the plans never reached the size limit and the checks below would have
    // nothing to show.
    ASSERT_EQ(refused.ExitCode, 1) << "the plans never reached the limit";
    EXPECT_NE(refused.Err.find("en fazla 16 MiB"), std::string::npos) << refused.Err.substr(0, 300);
    EXPECT_NE(refused.Err.find("plans delete"), std::string::npos) << refused.Err.substr(0, 300);
    const size_t full = PlanFileBytes().size();
    // The file at its limit is at most 16 MiB but above 15 MiB, so the last refusal came from the
    // size cap and not from an earlier failure.
    EXPECT_LE(full, static_cast<size_t>(16 * 1024 * 1024));
    EXPECT_GT(full, static_cast<size_t>(15 * 1024 * 1024)) << "one more plan did not fit";

    // A file at the limit is still read by both the CLI and the store, with every added plan
    // present.
    TCliRun r = Cli({"plans", "list"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err.substr(0, 300);
    EXPECT_EQ(Plans().size(), static_cast<size_t>(added));
    // Deleting works at the limit and shrinks the file, after which one more plan (b1000) fits
    // again.
    r = Cli({"plans", "delete", "b0"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err.substr(0, 300);
    EXPECT_EQ(Plans().size(), static_cast<size_t>(added - 1));
    EXPECT_LT(PlanFileBytes().size(), full);
    r = AddJson(plansJson(1000, 1));
    EXPECT_EQ(r.ExitCode, 0) << r.Err.substr(0, 300);
}

} // namespace
