#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uAppConfig.h"
#include "reporting/uBackupReportMailer.h"
#include "uTestProcess.h"

// The [ReportMail] settings from which GetReportSmtpConfig gives back Mail (its recipients and
// sender name aside): tests point the report mail at their server through their settings file.
inline TReportMailSettings ReportMailSettingsOf(const TSMTPReportConfig& Mail) {
    TReportMailSettings m;
    m.Enabled = Mail.Enabled;
    m.Server = Mail.Host;
    m.Port = Mail.Port;
    m.Security = Mail.Security;
    m.UserName = Mail.UserName;
    m.Password = Mail.Password;
    m.From = Mail.FromAddress;
    m.SupportAddress = Mail.SupportAddress;
    m.PopBeforeSmtpServer = Mail.PopBeforeSmtp ? Mail.Pop3Host : std::string();
    m.PopBeforeSmtpPort = Mail.Pop3Port;
    return m;
}

// A POP3 responder on 127.0.0.1 and a free port. It sends the greeting (none, and closes,
// when Greeting is nullopt), then answers each line it receives with the next scripted reply
// (the last reply repeats; "+OK" when there are none) and closes after "QUIT".
class TFakePop3Server {
public:
    TFakePop3Server(std::optional<std::string> Greeting, std::vector<std::string> Replies);
    ~TFakePop3Server();
    TFakePop3Server(const TFakePop3Server&) = delete;
    TFakePop3Server& operator=(const TFakePop3Server&) = delete;

    int Port() const { return FPort; }
    std::vector<std::string> ReceivedLines() const;
    int Connections() const { return FConnections; }

private:
    void Serve();
    void Talk(int Fd);

    std::optional<std::string> FGreeting;
    std::vector<std::string> FReplies;
    int FListenFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    mutable std::mutex FMutex;
    std::vector<std::string> FReceived;
    std::thread FThread;
};

// A real SMTP server (aiosmtpd, tests/fixtures/smtp_sink.py) run as a child process. Each
// accepted message is decoded by Python's mail parser and kept in a private folder.
class TSmtpSink {
public:
    struct TMessage {
        std::string From;
        std::vector<std::string> Recipients; // envelope recipients
        std::string Subject;                 // decoded
        std::string ContentType;
        std::string Body; // decoded
        std::string Raw;
    };

    struct TOptions {
        std::string Tls; // "", "starttls" or "implicit"
        std::string CertFile, KeyFile;
        std::string User, Password; // a required login when User is not empty
    };
    // SinkScript: the path of tests/fixtures/smtp_sink.py.
    explicit TSmtpSink(const std::string& SinkScript, const TOptions& Options = {});
    ~TSmtpSink();
    TSmtpSink(const TSmtpSink&) = delete;
    TSmtpSink& operator=(const TSmtpSink&) = delete;

    // False (with the reason) when Python's aiosmtpd is not installed or the server did not come up.
    bool Available() const { return FPort > 0; }
    const std::string& Problem() const { return FProblem; }
    int Port() const { return FPort; }
    std::vector<TMessage> Messages() const;

private:
    TTempDir FTemp{"qm-smtpsink"};
    std::string FDir = FTemp.Path();
    int FPid = -1;
    int FPort = 0;
    std::string FProblem;
};

// Points the report mail of a data folder at the sink (plain SMTP on loopback); false when no
// sink could be started here.
inline bool SendReportMailTo(TAppConfig& Config, const TSmtpSink& Sink) {
    if (!Sink.Available()) return false;
    TSMTPReportConfig smtp;
    smtp.Enabled = true;
    smtp.Host = "127.0.0.1";
    smtp.Port = Sink.Port();
    smtp.FromAddress = "rapor@norlune.test";
    smtp.Security = "none";
    Config.SetReportMailSettings(ReportMailSettingsOf(smtp));
    return true;
}

// A self-signed certificate for 127.0.0.1 made with the openssl program in a private folder
// (removed with the object). Empty paths when openssl is missing or failed.
class TTestCertificate {
public:
    TTestCertificate();
    TTestCertificate(const TTestCertificate&) = delete;
    TTestCertificate& operator=(const TTestCertificate&) = delete;
    bool Available() const { return !FCert.empty(); }
    const std::string& CertFile() const { return FCert; }
    const std::string& KeyFile() const { return FKey; }

private:
    TTempDir FDir{"qm-testcert"};
    std::string FCert, FKey;
};
