// Report mail delivery end to end: JSON input files, the mail script run with /bin/sh, a real
// SMTP server (aiosmtpd) and a POP3 responder on loopback, the log lines and the clean-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "reporting/uBackupReportMailer.h"
#include "core/uAppConfig.h"
#include "support/uMailTestServers.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// Script that runs the real SMTP server the tests send to.
const std::string kSinkScript = std::string(QM_FIXTURES_DIR) + "/smtp_sink.py";
// Support address. One test passes it in upper case among the plan addresses to show it is not
// sent to twice.
const std::string kSupport = "destek@ornek.test";

class MailTransport : public ::testing::Test {
protected:
    // Points every place the mail code looks at into FRoot. TMPDIR fixes where MailDir() lands.
    // The executable-folder override makes FRoot/bin "beside the executable". The current folder
    // becomes FRoot/cwd, and the log goes to FRoot/log/log.txt.
    void SetUp() override {
        fs::create_directories(FRoot + "/tmp");
        fs::create_directories(FRoot + "/bin");
        fs::create_directories(FRoot + "/log");
        fs::create_directories(FRoot + "/cwd");
        const char* oldTmp = std::getenv("TMPDIR");
        // nullopt means TMPDIR was unset, so TearDown unsets it again instead of setting it to an
        // empty value.
        FOldTmp = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
        ::setenv("TMPDIR", (FRoot + "/tmp").c_str(), 1);
        SetExecutableDirOverride(FRoot + "/bin");
        Config = std::make_shared<TAppConfig>(TAppConfigRoots{FRoot + "/bin", "", ""});
        FOldCwd = fs::current_path();
        fs::current_path(FRoot + "/cwd");
        InitLogger(FRoot + "/log");
    }

    // Undoes each process-wide change from SetUp, so later tests see the original folders and
    // environment.
    void TearDown() override {
        ShutdownLogger();
        SetExecutableDirOverride("");
        fs::current_path(FOldCwd);
        if (FOldTmp) ::setenv("TMPDIR", FOldTmp->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    std::string MailDir() const {
        // The private mail folder: the temporary folder, then quillmark-<uid>, then the mail
        // subfolder. The tests expect input files, result files and the runtime script there.
        return FRoot + "/tmp/quillmark-" + std::to_string(::getuid()) + "/NorluneCloudBackupMail";
    }

    // Reads the whole log on each call, so counts add up over a test. Tests therefore compare
    // counts, not just presence.
    std::vector<std::string> LogLines(const std::string& containing) const {
        std::string text;
        ReadTextFile(FRoot + "/log/log.txt", text);
        std::vector<std::string> r;
        for (const auto& line : SplitString(text, '\n'))
            if (line.find(containing) != std::string::npos) r.push_back(TrimRight(line));
        return r;
    }

    // Files other than the shared runtime script left in the mail folder.
    std::vector<std::string> LeftoverMailFiles() const {
        std::vector<std::string> r;
        if (!fs::exists(MailDir())) return r;
        for (const auto& e : fs::directory_iterator(MailDir()))
            if (e.path().filename() != "SendBackupReport.runtime.sh") r.push_back(e.path().filename());
        return r;
    }

    // A plain, loopback configuration. The password mixes a colon, a double quote and an
    // apostrophe to test escaping in the JSON file and on the POP3 line. A POP3 port of 0 turns
    // POP-before-SMTP off.
    static TSMTPReportConfig LocalConfig(int smtpPort, int pop3Port) {
        TSMTPReportConfig c;
        c.Enabled = true;
        c.Security = "none";
        c.FromName = "Norlune Cloud Backup";
        c.SupportAddress = kSupport;
        c.Host = "127.0.0.1";
        c.Port = smtpPort;
        c.UserName = "rapor@norlune.test";
        c.Password = "p:w\"x'y";
        c.FromAddress = "rapor@norlune.test";
        c.PopBeforeSmtp = pop3Port > 0;
        c.Pop3Host = "127.0.0.1";
        c.Pop3Port = pop3Port;
        return c;
    }
    // The report mail's server as the settings file of this data folder names it.
    void UseReportMail(const TSMTPReportConfig& c) { Config->SetReportMailSettings(ReportMailSettingsOf(c)); }

    // Installs the recording mail script beside the executable.
    std::string InstallRecordingScript(const std::string& exitCode, const std::string& result) {
        fs::create_directories(FRoot + "/bin/sql");
        // Puts the recording script where the mailer looks beside the executable,
        // bin/sql/SendBackupReport.sh.
        fs::copy_file(std::string(QM_FIXTURES_DIR) + "/record_mail_script.sh", FRoot + "/bin/sql/SendBackupReport.sh");
        fs::create_directories(FRoot + "/bin/capture");
        // The recording script exits with this file's content and writes the result file only when
        // one is supplied.
        WriteFileBytes(FRoot + "/bin/capture/exitcode", exitCode);
        if (!result.empty()) WriteFileBytes(FRoot + "/bin/capture/result", result);
        // The recording script leaves its arguments and copies of the input files in the capture
        // folder, so this path is where the tests read them.
        return FRoot + "/bin/capture";
    }

    TTempDir FTemp{"qm-mailtest"};
    const std::string FRoot = FTemp.Path();
    std::shared_ptr<TAppConfig> Config; // the data folder beside FRoot/bin
    std::optional<std::string> FOldTmp;
    fs::path FOldCwd;
};

TBackupPlan Plan(const std::string& name, const std::string& addresses) {
    TBackupPlan p;
    p.ID = "plan-1";
    p.Name = name;
    p.BackupType = "Full";
    p.DatabaseName = "LOGO";
    p.ReportEmailAddresses = addresses;
    return p;
}

// GTEST_SKIP returns from the function it appears in, so the macro has to be used in the test body
// itself.
#define REQUIRE_SINK(sink)                                                                                           \
    if (!(sink).Available()) GTEST_SKIP() << "SMTP sink: " << (sink).Problem()

} // namespace

TEST_F(MailTransport, FailureReportReachesSupportAndPlanAddressesAfterPopLogin) {
    TSmtpSink sink(kSinkScript);
    REQUIRE_SINK(sink);
    // Greets with +OK and has no scripted replies. The test expects it to receive USER, PASS with
    // the raw password, then QUIT.
    TFakePop3Server pop(std::string("+OK POP3 hazir"), {});
    UseReportMail(LocalConfig(sink.Port(), pop.Port()));

    const TDateTime start = EncodeDateTime(2026, 5, 6, 10, 0, 0);
    // The name holds <, > and & to test HTML escaping, and the message holds CRLF to test line
    // breaks. The end is 3723 s after the start: 1 h 2 min 3 s, shown as 01:02:03.
    SendBackupReport(*Config, Plan("Yedek <A> & Çarşı", " ops@example.com, " + UpperAscii(kSupport) + "; b@example.com "),
                     false, "Disk dolu\r\nikinci satir", IncSecond(start, 3723), start, "/yedek/x.bak");

    EXPECT_EQ(pop.ReceivedLines(),
              (std::vector<std::string>{"USER rapor@norlune.test", "PASS p:w\"x'y", "QUIT"}));
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    // A failure goes to support first, then the plan's addresses. Commas and semicolons both
    // separate addresses, spaces are trimmed, and the upper-case support duplicate is dropped.
    EXPECT_EQ(m.Recipients, (std::vector<std::string>{kSupport, "ops@example.com", "b@example.com"}));
    EXPECT_EQ(m.From, "rapor@norlune.test");
    EXPECT_EQ(m.Subject, "[HATALI] Norlune Cloud Backup - Yedek <A> & Çarşı");
    EXPECT_EQ(m.ContentType, "text/html");
    EXPECT_NE(m.Body.find("Yedek &lt;A&gt; &amp; Çarşı"), std::string::npos);
    EXPECT_NE(m.Body.find("Disk dolu<br>ikinci satir"), std::string::npos);
    EXPECT_NE(m.Body.find(">01:02:03</td>"), std::string::npos);
    EXPECT_NE(m.Raw.find("From: =?UTF-8?B?"), std::string::npos);

    // The script's result JSON is logged as it is, including the server's final reply.
    EXPECT_EQ(LogLines("[INFO ] Mail raporu gonderildi: {\"success\":true,\"message\":\"Mail gonderildi.\","
                       "\"serverReply\":\"250 OK\"}").size(), 1u);
    // No script is installed beside the executable here, so the built-in copy in the mail folder
    // is used, and that is logged.
    EXPECT_EQ(LogLines("Mail scripti uygulama klasorunde bulunamadi. Gecici script kullaniliyor: " + MailDir() +
                       "/SendBackupReport.runtime.sh")
                  .size(),
              1u);
    EXPECT_TRUE(LeftoverMailFiles().empty());
}

TEST_F(MailTransport, SuccessReportGoesOnlyToPlanAddresses) {
    TSmtpSink sink(kSinkScript);
    REQUIRE_SINK(sink);
    UseReportMail(LocalConfig(sink.Port(), 0));

    // With no plan address, a success report is skipped with one info line. Support is not a
    // recipient of success reports.
    SendBackupReport(*Config, Plan("Gunluk", ""), true, "ok", Now(), Now(), "");
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_EQ(LogLines("[INFO ] Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli degil: Gunluk").size(),
              1u);

    SendBackupReport(*Config, Plan("Gunluk", " a@example.com;b@example.com "), true, "ok", Now(), Now(), "");
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{"a@example.com", "b@example.com"}));
    // A success subject starts with a different tag from the failure subject.
    EXPECT_EQ(messages[0].Subject, "[BAŞARILI] Norlune Cloud Backup - Gunluk");
    EXPECT_TRUE(LeftoverMailFiles().empty());
}

// Every POP3 failure case must stop the mail before SMTP is used.
TEST_F(MailTransport, PopBeforeSmtpFailuresStopTheMail) {
    TSmtpSink sink(kSinkScript);
    REQUIRE_SINK(sink);
    struct Case {
        const char* What;
        std::optional<std::string> Greeting;
        std::vector<std::string> Replies;
        std::string Message;
    } cases[] = {
        {"no greeting", std::nullopt, {}, "POP3 sunucusu yanit vermedi."},
        {"greeting refused", std::string("-ERR \"mesgul\" sunucu"), {}, "POP3 giris yaniti basarisiz: -ERR 'mesgul' sunucu"},
        {"user refused", std::string("+OK"), {"-ERR bilinmeyen kullanici"}, "POP3 yaniti basarisiz: -ERR bilinmeyen kullanici"},
        {"password refused", std::string("+OK"), {"+OK", "-ERR \"sifre\" yanlis"}, "POP3 yaniti basarisiz: -ERR 'sifre' yanlis"},
        {"quit refused", std::string("+OK"), {"+OK", "+OK", "-ERR"}, "POP3 yaniti basarisiz: -ERR"},
    };
    int expectedWarnings = 0;
    for (const auto& c : cases) {
        // Each case gets a new fake POP3 server, and the configuration is repointed to its port.
        TFakePop3Server pop(c.Greeting, c.Replies);
        UseReportMail(LocalConfig(sink.Port(), pop.Port()));
        SendBackupReport(*Config, Plan("P", ""), false, "hata", Now(), Now(), "");
        ++expectedWarnings;
        const auto warnings = LogLines("[WARN ] Mail raporu gonderilemedi: ");
        // Warnings add up over the cases, so case k must find exactly k warning lines.
        ASSERT_EQ(warnings.size(), static_cast<size_t>(expectedWarnings)) << c.What;
        // The logged result is the script's result file: valid JSON with the quotes turned into apostrophes.
        const std::string json = warnings.back().substr(warnings.back().find("gonderilemedi: ") + 15);
        TJson result;
        ASSERT_TRUE(TryParseJson(json, result)) << c.What << ": " << json;
        EXPECT_EQ(result["success"], false) << c.What;
        // The expected messages show double quotes from the server turned into apostrophes.
        EXPECT_EQ(result["message"], c.Message) << c.What;
    }
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_TRUE(LeftoverMailFiles().empty());
}

TEST_F(MailTransport, SmtpRefusalIsReportedNotSent) {
    TSmtpSink sink(kSinkScript);
    REQUIRE_SINK(sink);
    UseReportMail(LocalConfig(sink.Port(), 0));
    // The test relies on the sink refusing this recipient. The refusal is logged as a failed send.
    SendBackupReport(*Config, Plan("P", "reject@example.com"), true, "ok", Now(), Now(), "");
    const auto warnings = LogLines("[WARN ] Mail raporu gonderilemedi: {\"success\":false,\"message\":\"SMTP gonderimi basarisiz: ");
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(sink.Messages().empty());

    // Nobody listening at all.
    TSMTPReportConfig closed = LocalConfig(1, 0);
    UseReportMail(closed);
    SendBackupReport(*Config, Plan("P", "a@example.com"), true, "ok", Now(), Now(), "");
    EXPECT_EQ(LogLines("[WARN ] Mail raporu gonderilemedi: {\"success\":false,\"message\":\"SMTP gonderimi basarisiz: ").size(),
              2u);
    EXPECT_TRUE(LeftoverMailFiles().empty());
}

TEST_F(MailTransport, SiblingScriptGetsTheInputFilesAndItsExitCodeCounts) {
    const std::string capture = InstallRecordingScript("3", "");
    // The ports are never contacted by the recording script, only written into the config file it
    // receives.
    TSMTPReportConfig config = LocalConfig(2525, 1110);
    config.FromName = "Norlune Çağrı";
    config.ToAddresses = "a@example.com;b@example.com";
    DeliverReportMail(config, "Konu ğ", "<p>Gövde \"x\"</p>");

    // Command line: the three named parameters, the files in the private mail folder.
    std::string argsText;
    ASSERT_TRUE(ReadTextFile(capture + "/args", argsText));
    const auto args = SplitString(TrimRight(argsText), '\n');
    // Three name/value pairs, in the order config, payload, result.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "-ConfigPath");
    EXPECT_EQ(args[2], "-PayloadPath");
    EXPECT_EQ(args[4], "-ResultPath");
    // The writer's PID, then eleven random letters and digits.
    const std::string pid = std::to_string(::getpid());
    // The id follows "smtp_<pid>_": 6 + pid.size() characters. For pid 1234, "smtp_1234_" is 10
    // characters, and the next 11 are the random part.
    const std::string id = pid + "_" + ExtractFileName(args[1]).substr(6 + pid.size(), 11);
    EXPECT_EQ(args[1], MailDir() + "/smtp_" + id + ".json");
    EXPECT_EQ(args[3], MailDir() + "/payload_" + id + ".json");
    // All three files share one id and sit in the private mail folder.
    EXPECT_EQ(args[5], MailDir() + "/result_" + id + ".json");

    std::string configBytes, payloadBytes;
    ASSERT_TRUE(ReadFileBytes(capture + "/config.json", configBytes));
    ASSERT_TRUE(ReadFileBytes(capture + "/payload.json", payloadBytes));
    EXPECT_EQ(configBytes,
              std::string(kUtf8Bom) +
                  "{\"host\":\"127.0.0.1\",\"port\":2525,\"useSSL\":false,\"userName\":\"rapor@norlune.test\","
                  "\"password\":\"p:w\\\"x'y\",\"fromAddress\":\"rapor@norlune.test\",\"fromName\":\"Norlune "
                  "\\u00c7a\\u011fr\\u0131\",\"toAddresses\":\"a@example.com;b@example.com\",\"popBeforeSmtp\":true,"
                  "\"pop3Host\":\"127.0.0.1\",\"pop3Port\":1110,\"security\":\"none\"}");
    EXPECT_EQ(payloadBytes, std::string(kUtf8Bom) +
                                "{\"subject\":\"Konu \\u011f\",\"body\":\"<p>G\\u00f6vde \\\"x\\\"</p>\",\"isHtml\":true}");

    // A nonzero exit without a result file is logged with its exit code.
    EXPECT_EQ(LogLines("[WARN ] Mail raporu gonderilemedi: PowerShell cikis kodu: 3").size(), 1u);
    // The sibling script was used, so the runtime copy was neither made nor logged.
    EXPECT_TRUE(LogLines("Gecici script kullaniliyor").empty());
    EXPECT_TRUE(LeftoverMailFiles().empty());

    // Exit 0 without a result file, then exit 1 with one: the file's text is logged verbatim.
    WriteFileBytes(capture + "/exitcode", "0");
    // Exit 0 with no result file logs a fixed success text.
    DeliverReportMail(config, "s", "b");
    EXPECT_EQ(LogLines("[INFO ] Mail raporu gonderildi: Mail raporu gonderildi.").size(), 1u);
    WriteFileBytes(capture + "/exitcode", "1");
    WriteFileBytes(capture + "/result", "{\"success\":false,\"message\":\"x\"}");
    // With a result file, its text is logged word for word, and the exit code 1 makes it a
    // warning.
    DeliverReportMail(config, "s", "b");
    EXPECT_EQ(LogLines("[WARN ] Mail raporu gonderilemedi: {\"success\":false,\"message\":\"x\"}").size(), 1u);
    EXPECT_TRUE(LeftoverMailFiles().empty());
}

TEST_F(MailTransport, ScriptLookupOrderAndRuntimeCopy) {
    const std::string runtime = MailDir() + "/SendBackupReport.runtime.sh";
    const std::string sibling = FRoot + "/bin/sql/SendBackupReport.sh";
    // A script in the current folder is never used: root started from /tmp would run it.
    fs::create_directories(FRoot + "/cwd/sql");
    // A script under the current folder exists but must be ignored in favour of the runtime copy.
    WriteFileBytes(FRoot + "/cwd/sql/SendBackupReport.sh", "exit 0\n");
    EXPECT_EQ(FindMailScript(), runtime);

    // Beside the executable only when nobody but root or this user can change it.
    struct TCase {
        const char* Name;
        unsigned FileMode;
        unsigned FolderMode;
        bool OtherOwner; // owned by another account (needs root to set up)
        bool Used;
    };
    // Only file modes without group or other write, in a folder without them, are accepted. Every
    // refused case falls back to the runtime copy.
    const TCase cases[] = {
        {"owner-only", 0644, 0755, false, true},
        {"read-only", 0555, 0755, false, true},
        {"group-writable file", 0664, 0755, false, false},
        {"world-writable file", 0646, 0755, false, false},
        {"group-writable folder", 0644, 0775, false, false},
        {"world-writable folder", 0644, 0777, false, false},
        {"another user's file", 0644, 0755, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Changing a file's owner needs root, so that case is skipped otherwise.
        if (c.OtherOwner && ::geteuid() != 0) continue;
        fs::remove_all(FRoot + "/bin/sql");
        fs::create_directories(FRoot + "/bin/sql");
        WriteFileBytes(sibling, "exit 0\n");
        ASSERT_EQ(::chmod(sibling.c_str(), c.FileMode), 0);
        ASSERT_EQ(::chmod((FRoot + "/bin/sql").c_str(), c.FolderMode), 0);
        if (c.OtherOwner) {
            // Hands the file to another account.
            ASSERT_EQ(::chown(sibling.c_str(), 65534, 65534), 0);
        }
        // Count before the call. A refused script must add exactly one warning naming it; an
        // accepted one adds none.
        const size_t warnings = LogLines("[WARN ] Script dosyasi guvenli degil").size();
        EXPECT_EQ(FindMailScript(), c.Used ? sibling : runtime);
        EXPECT_EQ(LogLines("[WARN ] Script dosyasi guvenli degil: " + sibling + " (").size(),
                  warnings + (c.Used ? 0u : 1u));
    }
    fs::remove_all(FRoot + "/bin/sql");
    fs::remove_all(FRoot + "/cwd/sql");
    // Baseline for the runtime-script messages before the two calls below.
    const size_t runtimeWarnings = LogLines("Gecici script kullaniliyor").size();

    // Built-in copy: written once with exactly the built-in text, reused while unchanged.
    EXPECT_EQ(FindMailScript(), runtime);
    std::string text;
    ASSERT_TRUE(ReadFileBytes(runtime, text));
    EXPECT_EQ(text, GetBuiltinMailScript());
    struct stat first {};
    ASSERT_EQ(::stat(runtime.c_str(), &first), 0);
    EXPECT_EQ(FindMailScript(), runtime);
    struct stat second {};
    ASSERT_EQ(::stat(runtime.c_str(), &second), 0);
    // Same inode: the unchanged copy was reused, not replaced by a new file.
    EXPECT_EQ(first.st_ino, second.st_ino); // not rewritten
    // Both calls log the runtime-script message, not only the one that wrote the copy.
    EXPECT_EQ(LogLines("[WARN ] Mail scripti uygulama klasorunde bulunamadi. Gecici script kullaniliyor: " + runtime).size(),
              runtimeWarnings + 2u);

    // A changed copy is replaced by the built-in text.
    WriteFileBytes(runtime, "echo tampered\n");
    // A copy whose text differs is rewritten with the built-in text before it is used.
    EXPECT_EQ(FindMailScript(), runtime);
    ASSERT_TRUE(ReadFileBytes(runtime, text));
    EXPECT_EQ(text, GetBuiltinMailScript());
}

TEST_F(MailTransport, UnusableTempFolderIsLoggedNotRaised) {
    // A regular file where the temporary folder should be: nothing can be created below it.
    WriteFileBytes(FRoot + "/blocker", "x");
    ::setenv("TMPDIR", (FRoot + "/blocker").c_str(), 1);
    UseReportMail(LocalConfig(2525, 0));
    // SendBackupReport catches the failure and logs it as an error. DeliverReportMail, called
    // directly, throws EInOutError.
    EXPECT_NO_THROW(SendBackupReport(*Config, Plan("P", ""), false, "hata", Now(), Now(), ""));
    EXPECT_EQ(LogLines("[ERROR] Mail raporu gonderme hatasi").size(), 1u);
    EXPECT_THROW(DeliverReportMail(LocalConfig(2525, 0), "s", "b"), EInOutError);
}

// config.ini [ReportMail] is where the mail's server comes from; off by default.
TEST_F(MailTransport, SettingsFileDecidesWhetherAndWhereMailGoes) {
    // Nothing set: no mail attempted, one line in the log, nothing written to the mail folder.
    SendBackupReport(*Config, Plan("P", "ops@example.com"), false, "hata", Now(), Now(), "");
    // With nothing set, one info line is logged and no send is attempted. The mail folder is not
    // even created.
    EXPECT_EQ(LogLines("[INFO ] Rapor maili ayarlanmamis").size(), 1u);
    EXPECT_TRUE(LogLines("Mail raporu gonder").empty());
    EXPECT_FALSE(fs::exists(MailDir()));

    TSmtpSink sink(kSinkScript);
    REQUIRE_SINK(sink);
    TAppConfig& cfg = *Config;
    cfg.WriteString("ReportMail", "Server", "127.0.0.1");
    cfg.WriteString("ReportMail", "Port", std::to_string(sink.Port()));
    cfg.WriteString("ReportMail", "Security", "none");
    cfg.WriteString("ReportMail", "From", "rapor@ornek.test");
    cfg.WriteString("ReportMail", "Password", "Gizli-Parola-9");
    // Every key but Enabled is set. Without Enabled, nothing is sent and the same info line is
    // logged again.
    cfg.WriteString("ReportMail", "SupportAddress", kSupport);
    // Set up but not switched on: still nothing.
    SendBackupReport(*Config, Plan("P", "ops@example.com"), false, "hata", Now(), Now(), "");
    EXPECT_EQ(LogLines("[INFO ] Rapor maili ayarlanmamis").size(), 2u);
    EXPECT_TRUE(sink.Messages().empty());

    cfg.WriteString("ReportMail", "Enabled", "true");
    const TSMTPReportConfig c = GetReportSmtpConfig(*Config);
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Host, "127.0.0.1");
    EXPECT_EQ(c.Port, sink.Port());
    EXPECT_EQ(c.Security, "none");
    // Security "none" gives UseSSL false.
    EXPECT_FALSE(c.UseSSL);
    EXPECT_EQ(c.FromAddress, "rapor@ornek.test");
    EXPECT_EQ(c.Password, "Gizli-Parola-9");
    EXPECT_EQ(c.SupportAddress, kSupport);
    EXPECT_FALSE(c.PopBeforeSmtp);
    std::string ini;
    ASSERT_TRUE(ReadTextFile(cfg.GetConfigFilePath(), ini));
    // The written password must not appear as plain text in the settings file.
    EXPECT_EQ(ini.find("Gizli-Parola"), std::string::npos) << "the password is stored protected";

    SendBackupReport(*Config, Plan("P", "ops@example.com"), false, "hata", Now(), Now(), "");
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{kSupport, "ops@example.com"}));
    // No new "not set up" line once the mail is configured and sent.
    EXPECT_EQ(LogLines("[INFO ] Rapor maili ayarlanmamis").size(), 2u);

    // Defaults of the keys not set.
    cfg.WriteString("ReportMail", "Port", "");
    cfg.WriteString("ReportMail", "Security", "");
    // Setting only a POP3 server switches POP-before-SMTP on, with its port defaulting to 110.
    cfg.WriteString("ReportMail", "PopBeforeSmtpServer", "pop.ornek.test");
    const TSMTPReportConfig d = GetReportSmtpConfig(*Config);
    // An empty Port falls back to 587 and an empty Security to starttls.
    EXPECT_EQ(d.Port, 587);
    EXPECT_EQ(d.Security, "starttls");
    EXPECT_TRUE(d.PopBeforeSmtp);
    EXPECT_EQ(d.Pop3Host, "pop.ornek.test");
    EXPECT_EQ(d.Pop3Port, 110);
}

// STARTTLS and implicit TLS against a real server with a certificate made for the test, and a
// login that the server checks.
TEST_F(MailTransport, EncryptedConnectionsAndTheLogin) {
    TTestCertificate cert;
    if (!cert.Available()) GTEST_SKIP() << "openssl could not make a test certificate";
    const char* oldBundle = std::getenv("CURL_CA_BUNDLE");
    // Saves CURL_CA_BUNDLE so it can be restored or unset after the loop.
    const std::optional<std::string> savedBundle = oldBundle ? std::optional<std::string>(oldBundle) : std::nullopt;
    ::setenv("CURL_CA_BUNDLE", cert.CertFile().c_str(), 1); // the test's own certificate authority
    struct TCase {
        const char* Name;
        const char* ServerTls;
        const char* Security;
        const char* Password;
        bool Sent;
        const char* ErrorPart;
    };
    // In the two failing cases the answer must contain the given reply code. The password has
    // non-ASCII letters and quotes so the login tests escaping.
    const TCase cases[] = {
        {"starttls", "starttls", "starttls", "Doğru \"parola\" 1", true, ""},
        {"implicit tls", "implicit", "tls", "Doğru \"parola\" 1", true, ""},
        {"wrong password", "starttls", "starttls", "yanlis", false, "535"},
        {"plain text to a server that wants STARTTLS", "starttls", "none", "Doğru \"parola\" 1", false, "530"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSmtpSink::TOptions options;
        options.Tls = c.ServerTls;
        options.CertFile = cert.CertFile();
        options.KeyFile = cert.KeyFile();
        options.User = "rapor@ornek.test";
        options.Password = "Doğru \"parola\" 1";
        // Each case starts its own sink in the case's TLS mode, with the login it checks.
        TSmtpSink sink(kSinkScript, options);
        REQUIRE_SINK(sink);
        TSMTPReportConfig config = LocalConfig(sink.Port(), 0);
        config.Security = c.Security;
        // UseSSL is set for every security mode other than "none".
        config.UseSSL = std::string(c.Security) != "none";
        config.UserName = "rapor@ornek.test";
        config.Password = c.Password;
        UseReportMail(config);
        std::string answer;
        // answer holds the server's reply on success, or the failure text.
        EXPECT_EQ(SendTestMail(*Config, "ops@example.com", answer), c.Sent) << answer;
        const auto messages = sink.Messages();
        if (c.Sent) {
            EXPECT_EQ(answer, "250 OK");
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"ops@example.com"});
            EXPECT_EQ(messages[0].Subject, "Norlune Cloud Backup - Test maili");
        } else {
            EXPECT_TRUE(StartsWith(answer, "SMTP gonderimi basarisiz: ")) << answer;
            EXPECT_NE(answer.find(c.ErrorPart), std::string::npos) << answer;
            EXPECT_TRUE(messages.empty());
        }
        // Input and result files are cleaned up whether or not the send worked.
        EXPECT_TRUE(LeftoverMailFiles().empty());
    }
    // Restores the bundle variable or unsets it, so later tests see the original.
    if (savedBundle) ::setenv("CURL_CA_BUNDLE", savedBundle->c_str(), 1);
    else ::unsetenv("CURL_CA_BUNDLE");
}

TEST(MailScript, BuiltInTextIsTheShippedScript) {
    std::string shipped, besideCli;
    ASSERT_TRUE(ReadFileBytes(std::string(QM_SOURCE_DIR) + "/sql/SendBackupReport.sh", shipped));
    // The built-in text must equal the script in the source tree byte for byte, and so must the
    // copy placed beside the command-line program.
    EXPECT_EQ(GetBuiltinMailScript(), shipped);
    ASSERT_TRUE(ReadFileBytes(std::string(QM_BIN_DIR) + "/sql/SendBackupReport.sh", besideCli));
    EXPECT_EQ(besideCli, shipped);
}
