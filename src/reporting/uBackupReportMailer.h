#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uDateTime.h"
#include "core/uFormatSettings.h"
#include "engine/uRunWarnings.h"
#include "plans/uBackupPlans.h"

class TAppConfig;
struct TRestoreResult;

// A report of something else than a plan run (a restore): its kind in the "Tur" column, the label
// of the reference row, and rows of its own after the message.
struct TReportOperation {
    std::string Kind;                                       // "Geri Yukleme"
    std::string ReferenceLabel = "Yedek Referansi";         // "Hedef" for a restore
    std::vector<std::pair<std::string, std::string>> Rows;  // label, plain text value
};

// SMTP settings of the report mail: the operator's own server from config.ini [ReportMail].
struct TSMTPReportConfig {
    bool Enabled = false;
    std::string Host;
    int Port = 0;
    bool UseSSL = false;
    std::string UserName;
    std::string Password;
    std::string FromAddress;
    std::string FromName;
    std::string ToAddresses; // ";" or "," separated
    bool PopBeforeSmtp = false;
    std::string Pop3Host;
    int Pop3Port = 0;
    std::string Security = "starttls"; // "starttls", "tls" (implicit TLS) or "none"; UseSSL follows it
    std::string SupportAddress;        // first recipient of failure reports; empty: none
};

// Sends the report of one run. Mail problems are logged, never raised.
// Warnings: a successful run that skipped something ("Uyarilarla tamamlandi", its count per
// reason and the first skipped names in the mail); null for a clean run.
void SendBackupReport(const TAppConfig& Config, const TBackupPlan& Plan, bool Success, const std::string& Message,
                      TDateTime FinishedAt, TDateTime StartedAt, const std::string& BackupFile,
                      const TRunWarnings* Warnings = nullptr);

// The same report with its own subject (a restore drill's): recipients and skips as above.
void SendPlanReport(const TAppConfig& Config, const TBackupPlan& Plan, bool Success, const std::string& Subject,
                    const std::string& Message, TDateTime FinishedAt, TDateTime StartedAt,
                    const std::string& BackupFile, const TRunWarnings* Warnings = nullptr,
                    const TReportOperation* Operation = nullptr);
// The report of a restore (not of a preview), to the same recipients as a run's: kind "Geri
// Yukleme", the result, files and bytes written, the target.
void SendRestoreReport(const TAppConfig& Config, const TBackupPlan& Plan, const TRestoreResult& Result,
                       TDateTime StartedAt, TDateTime FinishedAt);
// "[GERI YUKLEME BASARILI|HATALI|YARIDA KALDI] Norlune Cloud Backup - <name>".
std::string BuildRestoreSubject(const TBackupPlan& Plan, const TRestoreResult& Result);
// The rows of a restore's report (result, files and bytes, target).
TReportOperation RestoreReportOperation(const TRestoreResult& Result);
// "[DOGRULANDI] Norlune Cloud Backup - <name>" or "[DOGRULAMA HATALI] Norlune Cloud Backup - <name>".
std::string BuildRestoreDrillSubject(const TBackupPlan& Plan, bool Success);

// The [ReportMail] settings of config.ini.
TSMTPReportConfig GetReportSmtpConfig(const TAppConfig& Config);

bool IsReportSmtpConfigured(const TSMTPReportConfig& Config);
std::string BuildReportSubject(const TBackupPlan& Plan, bool Success, bool Warning = false);
// Dates use the regional time separator of fs.
std::string BuildReportHtml(const TBackupPlan& Plan, bool Success, const std::string& Message, TDateTime FinishedAt,
                            TDateTime StartedAt, const std::string& BackupFile,
                            const TFormatSettings& Settings = TFormatSettings::FromLocale(),
                            const TRunWarnings* Warnings = nullptr, const TReportOperation* Operation = nullptr);
// The support address first, then the plan's addresses; each once (case-insensitive), ";"-joined.
std::string BuildFailureRecipients(const std::string& SupportAddress, const std::string& PlanAddresses);
std::string HtmlEscape(const std::string& Text);

// Mail transport: writes the SMTP settings and the message as JSON files into the private
// temporary folder, runs the mail script with /bin/sh and logs its result. The outcome is
// logged, not returned; failures to write or delete the files raise EInOutError.
void DeliverReportMail(const TSMTPReportConfig& Config, const std::string& Subject, const std::string& HtmlBody);
// "mail test": a short message to address through the configured server. True when it was
// sent; answer holds the server's reply (or "Mail gonderildi.") or the error.
bool SendTestMail(const TAppConfig& Config, const std::string& Address, std::string& Answer);
// sql/SendBackupReport.sh beside the executable when root or this user owns it and nobody
// else can write it, else the built-in copy written as SendBackupReport.runtime.sh into the mail temporary folder.
std::string FindMailScript();
// The interpreter of the mail script.
std::string GetMailShellPath();
// Name of the mail files' folder below the private temporary folder.
std::string GetMailTempFolderName();
// The temporary folder of the mail files (created when missing); raises EInOutError.
std::string GetMailTempDir();
// The built-in mail script: the same text as the shipped sql/SendBackupReport.sh.
const std::string& GetBuiltinMailScript();
