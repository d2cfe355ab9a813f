// quillmark-cli as an operator uses it, on a copied installation: the executable and the shipped
// sql/ folder in a folder of their own, a config/ folder holding plain plans, a plain config.ini
// and a token cache. Runs go to the fake Google in this process over loopback. SQL Server cannot
// run here, so BackupDatabase.sh is the script double; Firebird plans use the shipped script,
// the real gbak and the local Firebird server; failure reports reach a real SMTP server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>

#include "core/uDateTime.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "core/uJson.h"
#include "drive/uGoogleAuth.h"
#include "plans/uBackupPlanJson.h"
#include "support/FakeGoogle.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uEngineTestEnv.h"
#include "support/uFirebirdTestServer.h"
#include "support/uMailTestServers.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

class CliRuns : public ::testing::Test {
protected:
    void SetUp() override {
        // The Firebird server opens databases as its own user, so nothing here is private.
        ::chmod(Root.c_str(), 0755);
        fs::create_directories(Install + "/config");
        fs::create_directories(Root + "/tmp");
        CopyInstallation(Install);
        // SQL Server through the script double.
        TEngineTestEnv::InstallFixture("engine_db_script.sh", Install + "/sql/BackupDatabase.sh");

        TEngineTestEnv::WriteFile(Install + "/config/config.ini",
                                  "[Google]\nClientID=" + std::string(TFakeGoogle::kTestClientID) +
                                      "\nClientSecret=" + TFakeGoogle::kTestClientSecret + "\n"
                                  "[MSSQLBackup]\nEnabled=true\nServer=SQL01\nUserName=sa\nPassword=pw\n"
                                  "BackupOutputDir=" + Root + "/sqlout\n"
                                  "[FirebirdBackup]\nEnabled=true\nServer=127.0.0.1\nPort=3050\nUserName=SYSDBA\n"
                                  "Password=" + std::string(kFirebirdTestPassword) + "\n");
        SaveFakeGoogleTokens(Google, Install + "/config/syc.dat");
    }

    // The plans as a plain file, the form an older version leaves behind.
    void WritePlans(const TBackupPlanArray& plans) {
        TJson arr = TJson::array();
        for (const auto& p : plans) arr.push_back(BackupPlanToStoredJson(p));
        TEngineTestEnv::WriteFile(Install + "/config/backupplans.json", std::string(kUtf8Bom) + WriteJsonAscii(arr));
    }

    // Runs the copied executable with the fake Google's address; its own temporary and
    // per-user folders keep it away from everything else on the machine.
    TCliRun Cli(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
        args.insert(args.begin(), {"--google-endpoint", Google.BaseUrl()});
        TCliCall call;
        call.Env = {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"};
        call.Env.insert(call.Env.end(), extraEnv.begin(), extraEnv.end());
        return RunCli(Install + "/quillmark-cli", args, call);
    }

    // Output of a command that prints one JSON document.
    TJson CliJson(const std::vector<std::string>& args) {
        TCliRun r = Cli(args);
        TJson j;
        EXPECT_EQ(r.ExitCode, 0) << ShowRun(r);
        EXPECT_TRUE(TryParseJson(r.Out, j)) << ShowRun(r);
        return j;
    }

    // After a run: the stored plan and the activity record say what the run printed.
    void ExpectRecorded(const std::string& id, bool success, const std::string& message) {
        TJson plan = CliJson({"plans", "show", id, "--json"});
        EXPECT_EQ(plan.value("LastStatus", ""), success ? "Başarılı" : "Hatalı");
        EXPECT_EQ(plan.value("LastMessage", ""), message);
        TJson activity = CliJson({"activity", id, "--json"});
        EXPECT_EQ(activity.value("CurrentState", ""), success ? "success" : "failed");
        EXPECT_EQ(activity.value("CurrentStage", ""), success ? "Tamamlandi" : "Hata");
        EXPECT_EQ(activity.value("IsRunning", true), false);
        EXPECT_EQ(activity.value("UploadCompleted", !success), success);
        EXPECT_EQ(activity.value("LastBackupFile", "?"), plan.value("LastBackupFile", "!"));
    }

    static std::string LastLine(const std::string& text) {
        std::string t = text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        const size_t nl = t.rfind('\n');
        return nl == std::string::npos ? t : t.substr(nl + 1);
    }

    static TBackupPlan Plan(const std::string& id, const std::string& type, const std::string& name) {
        TBackupPlan p;
        p.ID = id;
        p.Name = name;
        p.BackupType = type;
        p.Enabled = true;
        p.UploadRetryCount = 0;
        return p;
    }

    TFakeGoogle Google;
    TTempDir FTemp{"qm-cliruns"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
};

TEST_F(CliRuns, SqlPlanRunsAndItsBackupComesBack) {
    TBackupPlan sql = Plan("sql-gunluk", "sql", "Muhasebe gunluk");
    sql.DatabaseName = "Muhasebe";
    sql.DriveSubFolder = "SQL/Gunluk";
    WritePlans({sql});

    TCliRun run = Cli({"run", "sql-gunluk"});
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    const std::string message = LastLine(run.Out);
    EXPECT_TRUE(StartsWith(message, "Yedek alindi ve Drive'a yuklendi: Muhasebe_")) << ShowRun(run);
    ExpectRecorded("sql-gunluk", true, message);

    TJson plan = CliJson({"plans", "show", "sql-gunluk", "--json"});
    const std::string local = plan.value("LastBackupFile", "");
    ASSERT_EQ(ExtractFileDir(local), Root + "/sqlout");
    const std::string content = TEngineTestEnv::ReadFile(local);
    EXPECT_EQ(content, "backup:Muhasebe\n");
    EXPECT_EQ(Google.TreeText(Google.FindPath("Hesap/SQL/Gunluk")),
              ExtractFileName(local) + " " + std::to_string(content.size()) + " " + FakeGoogleMd5Hex(content) + "\n");

    // The listing names what went up; the download brings it back byte for byte.
    TJson files = CliJson({"drive", "list", "sql-gunluk", "--json"});
    ASSERT_TRUE(files.is_array() && files.size() == 1) << files.dump();
    EXPECT_EQ(files[0].value("Name", ""), ExtractFileName(local));
    EXPECT_EQ(files[0].value("MD5", ""), FakeGoogleMd5Hex(content));
    EXPECT_EQ(files[0].value("Size", std::int64_t{-1}), static_cast<std::int64_t>(content.size()));
    TCliRun down = Cli({"drive", "download", "sql-gunluk", Root + "/geri"});
    ASSERT_EQ(down.ExitCode, 0) << ShowRun(down);
    EXPECT_EQ(TEngineTestEnv::ReadFile(Root + "/geri/" + ExtractFileName(local)), content);

    // A Drive name made to move the cursor and fake a log line shows escaped, on its own line.
    const std::string crafted = "Muhasebe_\x1b[2J\n2026-01-01 00:00:00 [INFO ] sahte.bak";
    const std::string shown = "Muhasebe_\\x1B[2J\\n2026-01-01 00:00:00 [INFO ] sahte.bak";
    Google.SeedFile(crafted, Google.FindPath("Hesap/SQL/Gunluk"), "x");
    TCliRun listed = Cli({"drive", "list", "sql-gunluk"});
    ASSERT_EQ(listed.ExitCode, 0) << ShowRun(listed);
    EXPECT_NE(listed.Out.find(" | " + shown + " | 1 bayt"), std::string::npos) << listed.Out;
    EXPECT_EQ(listed.Out.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(listed.Out.begin(), listed.Out.end(), '\n'), 2) << "one line per file";
    // Such a name is never made a local file; the refusal and the log show it escaped.
    TCliRun refusedDownload = Cli({"drive", "download", "sql-gunluk", Root + "/geri2"});
    EXPECT_EQ(refusedDownload.ExitCode, 1) << ShowRun(refusedDownload);
    EXPECT_NE(refusedDownload.Err.find("indirme reddedildi: \"" + shown + "\""), std::string::npos)
        << ShowRun(refusedDownload);
    EXPECT_EQ(refusedDownload.Err.find('\x1b'), std::string::npos);
    const std::string log = TEngineTestEnv::ReadFile(Install + "/config/log.txt");
    EXPECT_NE(log.find("Drive yedegi indirilemedi: " + shown), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 [INFO ] sahte"), std::string::npos) << "no faked log line";

    TCliRun unknown = Cli({"run", "yok-boyle-plan"});
    EXPECT_EQ(unknown.ExitCode, 3);
    EXPECT_EQ(unknown.Err, "Plan bulunamadı.\n");
    EXPECT_EQ(Cli({"drive", "list", "yok-boyle-plan"}).ExitCode, 3);
    for (const auto& usage : std::vector<std::vector<std::string>>{
             {"run"}, {"run", "a", "b"}, {"drive"}, {"drive", "sil", "sql-gunluk"}, {"drive", "get-revision", "x"}}) {
        TCliRun r = Cli(usage);
        EXPECT_EQ(r.ExitCode, 2) << ShowRun(r);
        EXPECT_NE(r.Err.find("Kullanim: "), std::string::npos) << ShowRun(r);
    }
}

// The shipped SQL Server script with a sqlcmd stand-in on PATH: the connection test, the
// database list and a whole plan run as an operator would start them.
TEST_F(CliRuns, SqlServerThroughTheShippedScript) {
    fs::copy_file(std::string(QM_BIN_DIR) + "/sql/BackupDatabase.sh", Install + "/sql/BackupDatabase.sh",
                  fs::copy_options::overwrite_existing);
    TEngineTestEnv::InstallFixture("fake_sqlcmd.sh", Root + "/stub/sqlcmd");
    const std::vector<std::string> env = {"PATH=" + Root + "/stub:/usr/bin:/bin"};

    TCliRun test = Cli({"test", "sql"}, env);
    EXPECT_EQ(test.ExitCode, 0) << ShowRun(test);
    TCliRun refused = Cli({"test", "sql"}, {env[0], "FAKE_SQLCMD_LOGIN_FAIL=1"});
    EXPECT_EQ(refused.ExitCode, 1) << ShowRun(refused);
    EXPECT_NE(refused.Err.find("Login failed for user 'sa'"), std::string::npos) << ShowRun(refused);

    TCliRun databases = Cli({"databases"}, env);
    EXPECT_EQ(databases.ExitCode, 0) << ShowRun(databases);
    EXPECT_NE(databases.Out.find("Sales\n"), std::string::npos) << ShowRun(databases);
    EXPECT_NE(databases.Out.find("Çarşı\n"), std::string::npos) << ShowRun(databases);

    TBackupPlan plan = Plan("satis", "sql", "Satis");
    plan.DatabaseName = "Sales";
    plan.DriveSubFolder = "SQL";
    WritePlans({plan});
    TCliRun run = Cli({"run", "satis"}, env);
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    ExpectRecorded("satis", true, LastLine(run.Out));
    const std::string local = CliJson({"plans", "show", "satis", "--json"}).value("LastBackupFile", "");
    EXPECT_EQ(TEngineTestEnv::ReadFile(local), "fake backup\n");
    EXPECT_EQ(Google.FileContent(Google.FindPath("Hesap/SQL/" + ExtractFileName(local))), "fake backup\n");
}

TEST_F(CliRuns, FailedRunIsRecordedAndReportedToTheSupportMailbox) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    if (!sink.Available()) GTEST_SKIP() << sink.Problem();
    TFakePop3Server pop3("+OK hazir", {});
    // The operator's own server, as set with "config set ReportMail.*".
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"Enabled", "true"}, {"Server", "127.0.0.1"}, {"Port", std::to_string(sink.Port())},
             {"Security", "none"}, {"UserName", "rapor@ornek.test"}, {"Password", "Posta-Parola"},
             {"From", "rapor@ornek.test"}, {"SupportAddress", "destek@ornek.test"},
             {"PopBeforeSmtpServer", "127.0.0.1"}, {"PopBeforeSmtpPort", std::to_string(pop3.Port())}}) {
        TCliRun set = Cli({"config", "set", "ReportMail." + key, value});
        ASSERT_EQ(set.ExitCode, 0) << ShowRun(set);
    }
    TEngineTestEnv::WriteFile(Install + "/sql/control/Bozuk/backup.json",
                              R"({"success":false,"message":"Yedek alinamadi: disk dolu"})");
    TBackupPlan plan = Plan("sql-bozuk", "sql", "Bozuk & eski");
    plan.DatabaseName = "Bozuk";
    plan.ReportEmailAddresses = "ops@example.com";
    WritePlans({plan});

    TCliRun run = Cli({"run", "sql-bozuk"});
    ASSERT_EQ(run.ExitCode, 1) << ShowRun(run);
    const std::string message = LastLine(run.Err);
    EXPECT_NE(message.find("Yedek alinamadi: disk dolu"), std::string::npos) << ShowRun(run);
    ExpectRecorded("sql-bozuk", false, message);
    EXPECT_EQ(Google.RequestCount("upload.multipart") + Google.RequestCount("upload.init"), 0);

    const auto mails = sink.Messages();
    ASSERT_EQ(mails.size(), 1u) << TEngineTestEnv::ReadFile(Install + "/config/log.txt");
    EXPECT_EQ(mails[0].Recipients, (std::vector<std::string>{"destek@ornek.test", "ops@example.com"}));
    EXPECT_EQ(mails[0].Subject, "[HATALI] Norlune Cloud Backup - Bozuk & eski");
    EXPECT_NE(mails[0].Body.find("Bozuk &amp; eski"), std::string::npos);
    EXPECT_NE(mails[0].Body.find("Yedek alinamadi: disk dolu"), std::string::npos);
    // The POP-before-SMTP login with the configured mailbox.
    EXPECT_EQ(pop3.ReceivedLines(),
              (std::vector<std::string>{"USER rapor@ornek.test", "PASS Posta-Parola", "QUIT"}));

    // "mail test": the server's answer on success, the error and exit 1 otherwise.
    TCliRun test = Cli({"mail", "test", "ops@example.com"});
    EXPECT_EQ(test.ExitCode, 0) << ShowRun(test);
    EXPECT_EQ(test.Out, "Test maili gonderildi. Sunucu yaniti: 250 OK\n");
    ASSERT_EQ(sink.Messages().size(), 2u);
    EXPECT_EQ(sink.Messages()[1].Subject, "Norlune Cloud Backup - Test maili");
    ASSERT_EQ(Cli({"config", "set", "ReportMail.Port", "1"}).ExitCode, 0);
    TCliRun refused = Cli({"mail", "test", "ops@example.com"});
    EXPECT_EQ(refused.ExitCode, 1) << ShowRun(refused);
    EXPECT_TRUE(StartsWith(refused.Err, "Hata: SMTP gonderimi basarisiz: ")) << ShowRun(refused);
    EXPECT_EQ(Cli({"mail", "test"}).ExitCode, 2);
    EXPECT_EQ(Cli({"config", "set", "ReportMail.Security", "ssl"}).ExitCode, 2);
}

TEST_F(CliRuns, WithoutAMailServerNothingIsSentAndTheRunSaysSo) {
    TEngineTestEnv::WriteFile(Install + "/sql/control/Bozuk/backup.json",
                              R"({"success":false,"message":"Yedek alinamadi: disk dolu"})");
    TBackupPlan plan = Plan("sql-bozuk", "sql", "Bozuk");
    plan.DatabaseName = "Bozuk";
    plan.ReportEmailAddresses = "ops@example.com";
    WritePlans({plan});
    TCliRun run = Cli({"run", "sql-bozuk"});
    EXPECT_EQ(run.ExitCode, 1) << ShowRun(run);
    const std::string log = TEngineTestEnv::ReadFile(Install + "/config/log.txt");
    size_t count = 0;
    for (size_t p = log.find("Rapor maili ayarlanmamis"); p != std::string::npos;
         p = log.find("Rapor maili ayarlanmamis", p + 1))
        ++count;
    EXPECT_EQ(count, 1u) << log;
    EXPECT_EQ(log.find("Mail raporu gonder"), std::string::npos) << log;

    TCliRun test = Cli({"mail", "test", "ops@example.com"});
    EXPECT_EQ(test.ExitCode, 1);
    EXPECT_EQ(test.Err, "Hata: Rapor maili ayarlanmamis. config.ini [ReportMail] bolumunde Enabled=true, Server ve "
                        "From ayarlanmali.\n");
}

TEST_F(CliRuns, FolderPlanShowsProgressAndKeepsRevisions) {
    const std::string docs = Root + "/belgeler";
    TEngineTestEnv::WriteFile(docs + "/notlar.txt", "ilk hali\n");
    std::string big(20 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    TEngineTestEnv::WriteFile(docs + "/buyuk.bin", big);
    const std::string medium = big.substr(0, 6 * 1024 * 1024);
    TEngineTestEnv::WriteFile(docs + "/arsiv/orta.bin", medium);
    TEngineTestEnv::WriteFile(docs + "/eski/orta2.bin", medium);
    TBackupPlan plan = Plan("klasor", "folder", "Belgeler");
    plan.SourceFolder = docs;
    plan.DriveSubFolder = "Belgeler";
    WritePlans({plan});

    // Slowed chunks: the run lasts a few seconds, so lines come between the first and the last.
    Google.SetDelayMs("upload.chunk", 700);
    const auto started = std::chrono::steady_clock::now();
    TCliRun run = Cli({"run", "klasor"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Google.SetDelayMs("upload.chunk", 0);
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    ExpectRecorded("klasor", true, LastLine(run.Out));
    // Standard error is no terminal here: plain lines of the whole run (files, bytes, pace, time
    // left), the first at the walk, at most one a second, the last at the end; no per-file lines.
    EXPECT_EQ(run.Err.find('\r'), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("Yukleme: %"), std::string::npos) << run.Err;
    const std::regex line(
        R"(Ilerleme: (\d+)/4 dosya \| ([\d.,]+ [KMG]?B) / 32[.,]0 MB \| ([\d.,]+ [KMG]?B/s|- KB/s) \| kalan ([\d:]+|-))");
    std::vector<std::smatch> lines;
    for (std::sregex_iterator it(run.Err.begin(), run.Err.end(), line), end; it != end; ++it) lines.push_back(*it);
    ASSERT_GE(lines.size(), 3u) << run.Err;
    EXPECT_LE(static_cast<double>(lines.size()), seconds + 2) << run.Err;
    EXPECT_EQ(lines.front()[1], "0") << run.Err;
    EXPECT_EQ(lines.front()[2], "0 B") << run.Err;
    EXPECT_EQ(lines.back()[1], "4") << run.Err;
    EXPECT_TRUE(lines.back()[2] == "32,0 MB" || lines.back()[2] == "32.0 MB") << run.Err;
    EXPECT_EQ(lines.back()[4], "00:00") << run.Err;
    // In between, the pace is known and the files only go forwards.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_NE(lines[i][3], "- KB/s") << run.Err;
        EXPECT_GE(std::stoi(lines[i][1]), std::stoi(lines[i - 1][1])) << run.Err;
    }
    EXPECT_EQ(Google.FileContent(Google.FindPath("Hesap/Belgeler/buyuk.bin")), big);
    EXPECT_EQ(Google.FileContent(Google.FindPath("Hesap/Belgeler/arsiv/orta.bin")), medium);

    // The Drive client's per-request and per-chunk lines stay out of the log unless asked for.
    const std::string logPath = Install + "/config/log.txt";
    EXPECT_EQ(TEngineTestEnv::ReadFile(logPath).find("[DEBUG]"), std::string::npos);
    TCliRun level = Cli({"config", "set", "Log.Level", "DEBUG"});
    ASSERT_EQ(level.ExitCode, 0) << ShowRun(level);

    // A changed file replaces the Drive content; the former content stays a revision.
    TEngineTestEnv::WriteFile(docs + "/notlar.txt", "ikinci hali\n");
    run = Cli({"run", "klasor"});
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    EXPECT_NE(TEngineTestEnv::ReadFile(logPath).find("[DEBUG] Drive update HTTP 200"), std::string::npos);
    const std::string notesID = Google.FindPath("Hesap/Belgeler/notlar.txt");
    ASSERT_NE(notesID, "");
    TJson files = CliJson({"drive", "list", "klasor", "--json"});
    bool listed = false;
    for (const auto& f : files)
        if (f.value("FileID", "") == notesID) listed = true;
    EXPECT_TRUE(listed) << files.dump();

    TJson revisions = CliJson({"drive", "revisions", notesID, "--json"});
    ASSERT_TRUE(revisions.is_array() && revisions.size() == 2) << revisions.dump();
    for (size_t i = 0; i < 2; ++i) {
        const std::string path = Root + "/surum" + std::to_string(i) + ".txt";
        TCliRun get = Cli({"drive", "get-revision", notesID, revisions[i].value("RevisionID", ""), path});
        ASSERT_EQ(get.ExitCode, 0) << ShowRun(get);
        EXPECT_EQ(TEngineTestEnv::ReadFile(path), i == 0 ? "ilk hali\n" : "ikinci hali\n");
    }
    // A file Drive does not know: the listing failed, which is not "no revisions".
    TCliRun none = Cli({"drive", "revisions", "yok-boyle-dosya"});
    EXPECT_EQ(none.ExitCode, 1) << ShowRun(none);
    EXPECT_EQ(none.Out, "");
    EXPECT_EQ(none.Err, "Drive surum listesi alinamadi. (HTTP 404, notFound)\n");
    TCliRun badRevision = Cli({"drive", "get-revision", notesID, "yok-boyle-surum", Root + "/x.txt"});
    EXPECT_EQ(badRevision.ExitCode, 1) << ShowRun(badRevision);
    EXPECT_FALSE(TEngineTestEnv::Exists(Root + "/x.txt"));

    // Every file read again on request: nothing changed, nothing sent.
    const int uploads = Google.RequestCount("upload.media") + Google.RequestCount("upload.multipart") +
                        Google.RequestCount("upload.init");
    run = Cli({"run", "klasor", "--rehash"});
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    EXPECT_EQ(LastLine(run.Out), "4 dosya kontrol edildi: 0 yeni, 0 guncellendi, 4 degismemis.");
    EXPECT_EQ(Google.RequestCount("upload.media") + Google.RequestCount("upload.multipart") +
                  Google.RequestCount("upload.init"),
              uploads);
}

TEST_F(CliRuns, FirebirdPlanThroughGbakAndTheLocalServer) {
    QM_REQUIRE_FIREBIRD_SERVER();
    const std::string db = Root + "/data/shop.fdb";
    ASSERT_TRUE(CreateFirebirdTestDatabase(db));
    TCliRun test = Cli({"test", "firebird"});
    EXPECT_EQ(test.ExitCode, 0) << ShowRun(test);

    TBackupPlan plan = Plan("fb", "firebird", "Magaza");
    plan.DatabaseName = db;
    plan.TempDirectory = Root + "/fbout";
    plan.DriveSubFolder = "Firebird";
    WritePlans({plan});

    TCliRun run = Cli({"run", "fb"});
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    ExpectRecorded("fb", true, LastLine(run.Out));
    TJson stored = CliJson({"plans", "show", "fb", "--json"});
    const std::string fbk = stored.value("LastBackupFile", "");
    ASSERT_TRUE(StartsWith(ExtractFileName(fbk), "shop_") && EndsWith(fbk, ".fbk")) << fbk;
    const std::string content = TEngineTestEnv::ReadFile(fbk);
    ASSERT_GT(content.size(), 1000u);

    TCliRun down = Cli({"drive", "download", "fb", Root + "/geri"});
    ASSERT_EQ(down.ExitCode, 0) << ShowRun(down);
    EXPECT_EQ(TEngineTestEnv::ReadFile(Root + "/geri/" + ExtractFileName(fbk)), content);
    // gbak itself reads the backup that came back.
    const std::string restored = Root + "/data/restored.fdb";
    const int gbak = RunProcess({"/usr/bin/env", "ISC_USER=SYSDBA", std::string("ISC_PASSWORD=") + kFirebirdTestPassword,
                                 "gbak", "-rep", Root + "/geri/" + ExtractFileName(fbk), "127.0.0.1/3050:" + restored});
    EXPECT_EQ(gbak, 0);
}

} // namespace
