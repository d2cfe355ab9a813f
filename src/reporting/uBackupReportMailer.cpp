/*
 * Builds and sends the report mails for backup and restore runs, and the settings test mail. Mail
 * settings from the application config become an SMTP configuration, which must pass a
 * completeness check before anything is sent. Recipients depend on the outcome: success goes only
 * to the plan's addresses, failure also to the support address. The report body is HTML with every
 * free-text field escaped. Delivery runs an external shell script that receives the configuration
 * (password included) and the payload through exchange files in a private temp folder and writes a
 * result file that is read back. Report errors are caught and logged, never passed back to the run
 * that produced them.
 */
#include "reporting/uBackupReportMailer.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uRestore.h"
#include "engine/uScriptHost.h"
#include "platform/uPlatform.h"
#include "core/uAppConfig.h"

namespace {

std::string FormatReportTime(TDateTime dt, const TFormatSettings& fs) {
    // Written as !(dt > 0) so zero, negative and NaN times all print "-".
    if (!(dt > 0)) return "-";
    return FormatDateTime("dd.mm.yyyy hh:nn:ss", dt, fs);
}

std::string FormatDuration(TDateTime startedAt, TDateTime finishedAt) {
    // Missing times or a start after the end give "-" rather than a negative duration.
    if (!(startedAt > 0) || !(finishedAt > 0) || startedAt > finishedAt) return "-";
    const long long total = SecondsBetween(startedAt, finishedAt);
    // Hours are not wrapped at 24: 3725 seconds gives "01:02:05", 90000 seconds gives "25:00:00".
    return Format("%.2lld:%.2lld:%.2lld", total / 3600, (total / 60) % 60, total % 60);
}

// Adds the ";"/","-separated parts of source to list, skipping blanks and repeats.
void AddAddresses(std::vector<std::string>& list, const std::string& source) {
    // Commas become semicolons first, so "a@x, b@x;;A@X" splits into "a@x", "b@x", "", "A@X"; the
    // blank is skipped and A@X is kept or dropped as SameText judges it against a@x.
    std::string normalized = ReplaceAll(Trim(source), ",", ";");
    for (const auto& part : SplitString(normalized, ';')) {
        std::string address = Trim(part);
        if (address.empty()) continue;
        bool known = false;
        for (const auto& existing : list)
            if (SameText(existing, address)) known = true;
        if (!known) list.push_back(address);
    }
}

} // namespace

TSMTPReportConfig GetReportSmtpConfig(const TAppConfig& appConfig) {
    const TReportMailSettings m = appConfig.GetReportMailSettings();
    TSMTPReportConfig c;
    c.Enabled = m.Enabled;
    c.Host = m.Server;
    c.Port = m.Port;
    c.Security = m.Security;
    // Both "starttls" and "tls" set UseSSL; the script also gets Security itself to tell them
    // apart.
    c.UseSSL = m.Security != "none";
    c.UserName = m.UserName;
    c.Password = m.Password;
    c.FromAddress = m.From;
    c.FromName = "Norlune Cloud Backup";
    // POP-before-SMTP is switched on only by a non-empty POP server name; the port alone does
    // nothing.
    c.PopBeforeSmtp = !m.PopBeforeSmtpServer.empty();
    c.Pop3Host = m.PopBeforeSmtpServer;
    c.Pop3Port = m.PopBeforeSmtpPort;
    c.SupportAddress = m.SupportAddress;
    return c;
}

// Recipients are chosen per mail (and checked there), so they are no part of "configured".
bool IsReportSmtpConfigured(const TSMTPReportConfig& c) {
    // Any Security value other than the three the script knows makes the whole configuration
    // unusable rather than falling back to one of them.
    if (!c.Enabled || Trim(c.Host).empty() || c.Port <= 0) return false;
    if (c.Security != "starttls" && c.Security != "tls" && c.Security != "none") return false;
    if (c.PopBeforeSmtp && (Trim(c.Pop3Host).empty() || c.Pop3Port <= 0)) return false;
    return !Trim(c.FromAddress).empty();
}

// The support address comes first, then the plan's, with repeats removed, so a failure reaches
// support even when the plan lists no addresses.
std::string BuildFailureRecipients(const std::string& supportAddress, const std::string& planAddresses) {
    std::vector<std::string> list;
    AddAddresses(list, supportAddress);
    AddAddresses(list, planAddresses);
    std::string joined = JoinStrings(list, ";");
    while (!joined.empty() && joined.back() == ';') joined.pop_back();
    return joined;
}

std::string BuildReportSubject(const TBackupPlan& plan, bool success, bool warning) {
    // A warning is only reported with success; a failed run's subject ignores warnings.
    if (success && warning) return "[UYARILARLA TAMAMLANDI] Norlune Cloud Backup - " + plan.Name;
    return std::string(success ? "[BAŞARILI] Norlune Cloud Backup - " : "[HATALI] Norlune Cloud Backup - ") +
           plan.Name;
}

std::string HtmlEscape(const std::string& text) {
    // The ampersand is replaced first; doing it later would turn the entities made by the other
    // replacements into "&amp;lt;" and the like.
    std::string r = ReplaceAll(text, "&", "&amp;");
    r = ReplaceAll(r, "<", "&lt;");
    r = ReplaceAll(r, ">", "&gt;");
    r = ReplaceAll(r, "\"", "&quot;");
    r = ReplaceAll(r, "'", "&#39;");
    // Only CRLF pairs become line breaks; a lone "\n" stays as it is and renders as a space.
    return ReplaceAll(r, "\r\n", "<br>");
}

std::string BuildReportHtml(const TBackupPlan& plan, bool success, const std::string& message, TDateTime finishedAt,
                            TDateTime startedAt, const std::string& backupFile, const TFormatSettings& fs,
                            const TRunWarnings* warnings, const TReportOperation* operation) {
    // The warning state is recomputed here from the pointer, so a null warnings pointer or an
    // empty list shows a plain success.
    const bool warning = success && warnings && warnings->Any();
    const std::string statusText = warning ? "Uyarilarla tamamlandi" : success ? "Basarili" : "Basarisiz";
    const std::string statusColor = warning ? "#d97706" : success ? "#16a34a" : "#dc2626";
    const std::string statusIcon = warning ? "!" : success ? "&#10003;" : "&#10007;";
    const std::string name = HtmlEscape(plan.Name);
    // For an operation report the type reads like "Kind (plan type)"; backup reports show the plan
    // type alone.
    const std::string type = HtmlEscape(operation ? operation->Kind + " (" + GetPlanTypeDisplayName(plan) + ")"
                                                  : GetPlanTypeDisplayName(plan));
    const std::string start = FormatReportTime(startedAt, fs);
    const std::string end = FormatReportTime(finishedAt, fs);
    const std::string duration = FormatDuration(startedAt, finishedAt);
    const std::string source = HtmlEscape(GetPlanSourceText(plan));
    // Blank references and messages print "-" so the table cell is never empty.
    const std::string backupRef = HtmlEscape(Trim(backupFile).empty() ? std::string("-") : backupFile);
    const std::string messageText = HtmlEscape(Trim(message).empty() ? std::string("-") : message);

    // Shared attributes for every layout table; the cell-style strings below keep the header, data
    // and detail rows consistent.
    const std::string table = "role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\"";
    const std::string th = "<td style=\"padding:11px;border:1px solid #d7e8f1;\">";
    const std::string td = "<td style=\"padding:12px;border:1px solid #e5edf3;\">";
    const std::string detailValue = "<td style=\"padding:10px;border:1px solid #e5edf3;\">";
    const std::string detailLabel =
        "<td style=\"padding:10px;background:#f8fafc;border:1px solid #e5edf3;font-weight:700;\">";

    std::string h;
    h.reserve(6000);
    h += "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"></head>\n";
    h += "<body style=\"margin:0;padding:0;background:#f3f7fb;font-family:Segoe UI,Arial,sans-serif;color:#1f2937;\">\n";
    h += "<table width=\"100%\" " + table + " style=\"background:#f3f7fb;padding:28px 0;\">\n<tr><td align=\"center\">\n";
    h += "<table width=\"920\" " + table + " style=\"max-width:920px;background:#ffffff;border:1px solid #d8e4ef;\">\n";
    // Logo
    h += "<tr><td align=\"center\" style=\"padding:22px 20px 10px 20px;font-size:34px;font-weight:700;"
         "letter-spacing:.3px;color:#1f76b7;\">nor<span style=\"color:#64748b;\">lune</span></td></tr>\n";
    // Banner
    h += "<tr><td style=\"background:#e4f5fb;padding:30px 34px;\">"
         "<div style=\"font-size:14px;color:#475569;margin-bottom:8px;\">Norlune Yedekleme Bildirimi</div>"
         "<div style=\"font-size:28px;font-weight:700;color:#25364a;\">Norlune Cloud Backup Gorev Raporu</div>"
         "</td></tr>\n";
    // Content
    h += "<tr><td style=\"padding:34px;\">\n";
    // Header row: plan name on the left, the coloured status icon and text on the right.
    h += "<table width=\"100%\" " + table + ">\n<tr>"
         "<td style=\"font-size:20px;font-weight:700;color:#111827;padding-bottom:18px;\">" + name + "</td>"
         "<td align=\"right\" style=\"padding-bottom:18px;\">"
         "<span style=\"display:inline-block;border:2px solid " + statusColor + ";color:" + statusColor +
         ";border-radius:999px;width:30px;height:30px;line-height:28px;text-align:center;font-weight:700;"
         "font-size:18px;\">" + statusIcon + "</span>"
         "<span style=\"display:inline-block;margin-left:8px;font-weight:700;color:" + statusColor + ";\">" +
         statusText + "</span></td></tr>\n</table>\n";
    h += "<table width=\"100%\" " + table + " style=\"border-collapse:collapse;font-size:14px;\">\n";
    h += "<tr style=\"background:#e4f5fb;color:#334155;font-weight:700;\">" + th + "Gorev Adi</td>" + th + "Tur</td>" +
         th + "Baslama Tarihi</td>" + th + "Bitis Tarihi</td>" + th + "Sure</td>" + th + "Durum</td></tr>\n";
    h += "<tr>" + td + name + "</td>" + td + type + "</td>" + td + start + "</td>" + td + end + "</td>" + td +
         duration + "</td><td style=\"padding:12px;border:1px solid #e5edf3;color:" + statusColor +
         ";font-weight:700;\">" + statusText + "</td></tr>\n</table>\n";
    h += "<table width=\"100%\" " + table + " style=\"margin-top:22px;border-collapse:collapse;font-size:14px;\">\n";
    h += "<tr><td style=\"width:180px;padding:10px;background:#f8fafc;border:1px solid #e5edf3;font-weight:700;\">"
         "Kaynak</td>" + detailValue + source + "</td></tr>\n";
    // An operation can rename the reference row, e.g. a restore shows its target there instead of
    // a backup file.
    h += "<tr>" + detailLabel + HtmlEscape(operation ? operation->ReferenceLabel : std::string("Yedek Referansi")) +
         "</td>" + detailValue + backupRef + "</td></tr>\n";
    h += "<tr>" + detailLabel + "Mesaj</td>" + detailValue + messageText + "</td></tr>\n";
    // Each label and value pair an operation supplies becomes one extra detail row, escaped like
    // the rest.
    if (operation)
        for (const auto& [label, value] : operation->Rows)
            h += "<tr>" + detailLabel + HtmlEscape(label) + "</td>" + detailValue + HtmlEscape(value) + "</td></tr>\n";
    // The restore evidence rides along with every report once the plan has been drilled.
    if (plan.LastVerify.At > 0)
        h += "<tr>" + detailLabel + "Geri Yukleme Dogrulamasi</td>" + detailValue +
             HtmlEscape(FormatReportTime(plan.LastVerify.At, fs) + " - " +
                        (plan.LastVerify.Status.empty() ? std::string("-") : plan.LastVerify.Status) + ": " +
                        (Trim(plan.LastVerify.Message).empty() ? std::string("-") : plan.LastVerify.Message)) +
             "</td></tr>\n";
    h += "</table>\n";
    if (warning) {
        // What was left out, so that someone can act on it without opening the log.
        std::string names;
        for (const std::string& n : warnings->Names) names += "<li>" + HtmlEscape(n) + "</li>";
        // With Total 250 and 20 names listed, this adds "... ve 230 oge daha"; when all names are
        // listed it adds nothing.
        const std::string more =
            warnings->Total > static_cast<int>(warnings->Names.size())
                ? Format("<div>... ve %d oge daha (tamami log.txt dosyasinda).</div>",
                         warnings->Total - static_cast<int>(warnings->Names.size()))
                : std::string();
        h += "<div style=\"margin-top:24px;padding:16px 18px;background:#fffbeb;border-left:4px solid #d97706;"
             "color:#78350f;\"><div style=\"font-weight:700;margin-bottom:6px;\">Atlananlar</div><div>" +
             HtmlEscape(warnings->Summary()) + "</div>" +
             Format("<div style=\"margin-top:6px;\">Ilk %d atlanan:</div><ul>", static_cast<int>(warnings->Names.size())) +
             names + "</ul>" + more + "</div>\n";
    }
    // A failure repeats the message in its own highlighted block under the details.
    if (!success) {
        h += "<div style=\"margin-top:24px;padding:16px 18px;background:#fff1f2;border-left:4px solid #dc2626;"
             "color:#7f1d1d;\"><div style=\"font-weight:700;margin-bottom:6px;\">Hata Mesaji</div>" +
             messageText + "</div>\n";
    }
    h += "<div style=\"text-align:center;margin-top:34px;\"><span style=\"display:inline-block;background:#178dbb;"
         "color:#ffffff;padding:12px 26px;font-weight:700;\">Norlune Cloud Backup</span></div>\n";
    h += "</td></tr>\n";
    // Footer
    h += "<tr><td align=\"center\" style=\"padding:18px;color:#94a3b8;font-size:12px;\">"
         "Bu e-posta otomatik olarak olusturuldu.</td></tr>\n";
    h += "</table>\n</td></tr>\n</table>\n</body>\n</html>\n";
    return h;
}

void SendBackupReport(const TAppConfig& appConfig, const TBackupPlan& plan, bool success, const std::string& message,
                      TDateTime finishedAt, TDateTime startedAt, const std::string& backupFile,
                      const TRunWarnings* warnings) {
    // The subject and the body derive the warning state the same way, so they always agree.
    SendPlanReport(appConfig, plan, success, BuildReportSubject(plan, success, warnings && warnings->Any()), message,
                   finishedAt, startedAt, backupFile, warnings);
}

std::string BuildRestoreDrillSubject(const TBackupPlan& plan, bool success) {
    return std::string(success ? "[DOGRULANDI] Norlune Cloud Backup - " : "[DOGRULAMA HATALI] Norlune Cloud Backup - ") +
           plan.Name;
}

std::string BuildRestoreSubject(const TBackupPlan& plan, const TRestoreResult& result) {
    // Ok is tested before Stopped, so a result marked both reads as successful.
    const char* verdict = result.Ok ? "BASARILI" : result.Stopped ? "YARIDA KALDI" : "HATALI";
    return std::string("[GERI YUKLEME ") + verdict + "] Norlune Cloud Backup - " + plan.Name;
}

TReportOperation RestoreReportOperation(const TRestoreResult& result) {
    const TRestoreCounts& c = result.Counts;
    TReportOperation op;
    op.Kind = "Geri Yukleme";
    op.ReferenceLabel = "Hedef";
    op.Rows.emplace_back("Sonuc", result.Ok ? "Tamamlandi" : result.Stopped ? "Yarida kaldi" : "Basarisiz");
    // Files written counts new, overwritten and kept-both files; bytes are also shown in MiB, e.g.
    // 5242880 bytes as 5.0 MB.
    op.Rows.emplace_back("Dosya / Bayt",
                         Format("%d dosya yazildi, %lld bayt (%.1f MB)", c.Written + c.Overwritten + c.KeptBoth,
                                static_cast<long long>(c.Bytes), static_cast<double>(c.Bytes) / 1048576.0));
    op.Rows.emplace_back("Ayrinti", Format("%d yeni, %d uzerine yazildi, %d ikisi de tutuldu, %d ayni (dokunulmadi), "
                                           "%d alinmadi, %d reddedildi, %d hata",
                                           c.Written, c.Overwritten, c.KeptBoth, c.Identical, c.LeftOut, c.Refused,
                                           c.Failed));
    return op;
}

void SendRestoreReport(const TAppConfig& appConfig, const TBackupPlan& plan, const TRestoreResult& result,
                       TDateTime startedAt, TDateTime finishedAt) {
    const TReportOperation op = RestoreReportOperation(result);
    SendPlanReport(appConfig, plan, result.Ok, BuildRestoreSubject(plan, result), result.Message, finishedAt,
                   startedAt, result.Target, nullptr, &op);
}

void SendPlanReport(const TAppConfig& appConfig, const TBackupPlan& plan, bool success, const std::string& subject,
                    const std::string& message, TDateTime finishedAt, TDateTime startedAt,
                    const std::string& backupFile, const TRunWarnings* warnings, const TReportOperation* operation) {
    // A report problem must never turn a finished run into an error for the runner.
    try {
        // Settings are read anew for every report, so a config change applies to the next mail
        // without a restart.
        TSMTPReportConfig config = GetReportSmtpConfig(appConfig);
        if (!IsReportSmtpConfigured(config)) {
            // Off or incomplete: no mail is attempted and the run's verdict stays as it is.
            LogInfo("Rapor maili ayarlanmamis");
            return;
        }
        std::string recipients;
        // A successful run sends mail only when the plan lists addresses; a failed run always
        // tries, with the support address added.
        if (success) {
            recipients = Trim(plan.ReportEmailAddresses);
            if (recipients.empty()) {
                LogInfoFmt("Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli degil: %s",
                           plan.Name.c_str());
                return;
            }
        } else {
            recipients = BuildFailureRecipients(config.SupportAddress, plan.ReportEmailAddresses);
        }
        config.ToAddresses = recipients;
        // Still empty when neither the support nor the plan addresses hold a usable entry.
        if (Trim(config.ToAddresses).empty()) {
            LogWarnFmt("Mail raporu atlandi; alici mail adresi bulunamadi: %s", plan.Name.c_str());
            return;
        }
        // Dates in the body follow the machine's locale settings.
        DeliverReportMail(config, subject, BuildReportHtml(plan, success, message, finishedAt, startedAt, backupFile,
                                                               TFormatSettings::FromLocale(), warnings, operation));
    } catch (const std::exception& e) {
        LogException("Mail raporu gonderme hatasi", &e);
    } catch (...) {
        LogException("Mail raporu gonderme hatasi", nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// Transport

namespace {

// The folder name under the private temp folder; start-up clean-up also empties it through
// GetMailTempFolderName.
const char* const kMailTempFolder = "NorluneCloudBackupMail";
const char* const kSiblingScript = "sql/SendBackupReport.sh";
const char* const kRuntimeScript = "SendBackupReport.runtime.sh";

std::string ReadResultText(const std::string& path, bool& exists) {
    std::string text;
    // exists is false when the file is missing or cannot be read; text is then empty.
    exists = FileExists(path) && ReadTextFile(path, text);
    return Trim(text);
}

} // namespace

const std::string& GetBuiltinMailScript() {
    // Built once on first use from the string literal in the included file; later calls return the
    // same object.
    static const std::string script =
#include "reporting/uBuiltinMailScript.inc"
        ;
    return script;
}

std::string GetMailShellPath() { return TScriptHost::ShellPath(); }

std::string GetMailTempFolderName() { return kMailTempFolder; }

std::string GetMailTempDir() {
    std::string base, error;
    // Throws when the private temp folder cannot be found or made, so callers never get a folder
    // outside it.
    if (!GetPrivateTempDir(base, error)) throw EInOutError(error);
    const std::string dir = PathJoin(base, kMailTempFolder);
    if (!ForceDirectories(dir)) throw EInOutError("Mail gecici klasoru olusturulamadi: " + dir);
    return dir;
}

std::string FindMailScript() {
    // Only the script beside the executable, and only when nobody but root or this user can
    // change it: it runs with our rights and reads the mailbox password. The current folder is
    // never searched (root started from /tmp would run any user's script there).
    const std::string besideExe = PathJoin(GetExecutableDir(), kSiblingScript);
    // A script beside the executable that fails the trust check is logged and skipped, not run.
    if (FileExists(besideExe)) {
        std::string error;
        if (IsTrustedScript(besideExe, error)) return besideExe;
        LogWarn(error);
    }
    const std::string runtime = PathJoin(GetMailTempDir(), kRuntimeScript);
    std::string current;
    // The runtime copy is rewritten only when missing, unreadable or different from the built-in
    // text, so edits to it are undone on the next mail.
    if (!(FileExists(runtime) && ReadTextFile(runtime, current) && current == GetBuiltinMailScript())) {
        // Written without a byte order mark: a shell would take it for part of the first line.
        WriteFileAtomic(runtime, GetBuiltinMailScript(), 0600);
    }
    LogWarnFmt("Mail scripti uygulama klasorunde bulunamadi. Gecici script kullaniliyor: %s", runtime.c_str());
    return runtime;
}

namespace {

// One run of the mail script. sent: exit code 0; text: the result file's content, or the
// exit-code text when there is none. Start failures raise; input file problems raise
// EInOutError.
bool RunMailScript(const TSMTPReportConfig& config, const std::string& subject, const std::string& htmlBody,
                   std::string& text, bool& raised, std::string& error) {
    // raised tells the caller that the error is already logged and held in error.
    raised = false;
    // Called only for its side effect: a folder that cannot be made throws here, before any file
    // with the password exists.
    GetMailTempDir(); // made here, so that a folder that cannot be made is reported as the mail's
    try {
        // curl and perl get the mailbox password: checked before it is written anywhere.
        std::vector<std::string> tools{"jq", "curl"};
        // perl is needed only for POP-before-SMTP, so it is demanded only then.
        if (config.PopBeforeSmtp) tools.emplace_back("perl");
        TScriptHost::CheckedToolsOnPath(tools);
    } catch (const std::exception& e) {
        raised = true;
        error = e.what();
        LogException("Mail raporu gonderme hatasi", &e);
        return false;
    }
    // The exchange deletes the files on every way out: the configuration holds the password.
    TScriptExchange files(kMailTempFolder, "smtp");

    // Keys the script reads; the password is written in clear, which is why the exchange files are
    // deleted on every path out.
    TJson smtp = TJson::object();
    smtp["host"] = config.Host;
    smtp["port"] = config.Port;
    smtp["useSSL"] = config.UseSSL;
    smtp["userName"] = config.UserName;
    smtp["password"] = config.Password;
    smtp["fromAddress"] = config.FromAddress;
    smtp["fromName"] = config.FromName;
    smtp["toAddresses"] = config.ToAddresses;
    smtp["popBeforeSmtp"] = config.PopBeforeSmtp;
    smtp["pop3Host"] = config.Pop3Host;
    smtp["pop3Port"] = config.Pop3Port;
    smtp["security"] = config.Security;
    // Free text (a plan name in the subject, the report's lines) goes as it is: the mail script
    // hands it to curl as data, never to a shell.
    files.WriteConfig(smtp, false);

    TJson payload = TJson::object();
    payload["subject"] = subject;
    payload["body"] = htmlBody;
    payload["isHtml"] = true;
    // The body goes as a JSON string, so HTML and quotes need no shell quoting.
    files.WritePayload(&payload, false);

    bool sent = false;
    try {
        const std::string shell = GetMailShellPath();
        const std::string script = FindMailScript();
        // Checked before starting so a missing or non-executable shell gives a clear message with
        // the system error.
        if (::access(shell.c_str(), X_OK) != 0)
            throw Exception("Mail raporu icin PowerShell baslatilamadi: " + shell + ": " + std::strerror(errno));
        int exitCode = -1;
        std::string startError;
        // A start failure is treated as exit code -1, i.e. not sent.
        if (!TScriptHost::StartScript(script, "", files, exitCode, startError)) exitCode = -1;
        bool hasResult = false;
        // The result file, when present, is what the caller sees; otherwise a fixed text or the
        // exit code stands in.
        text = ReadResultText(files.ResultPath(), hasResult);
        sent = exitCode == 0;
        if (!hasResult) text = sent ? "Mail raporu gonderildi." : "PowerShell cikis kodu: " + IntToStr(exitCode);
    } catch (const std::exception& e) {
        raised = true;
        error = e.what();
        LogException("Mail raporu gonderme hatasi", &e);
    }
    std::string undeleted;
    int deleteError = 0;
    // Deletion is checked after the run, so even a sent mail ends in an exception when the
    // password file is left behind.
    if (!files.DeleteNow(undeleted, deleteError))
        throw EInOutError("Gecici mail dosyasi silinemedi: " + undeleted + ": " + std::strerror(deleteError));
    return sent;
}

} // namespace

void DeliverReportMail(const TSMTPReportConfig& config, const std::string& subject, const std::string& htmlBody) {
    std::string text, error;
    bool raised = false;
    const bool sent = RunMailScript(config, subject, htmlBody, text, raised, error);
    // Already logged inside RunMailScript; logging again here would duplicate it.
    if (raised) return;
    if (sent)
        LogInfoFmt("Mail raporu gonderildi: %s", text.c_str());
    else
        LogWarnFmt("Mail raporu gonderilemedi: %s", text.c_str());
}

bool SendTestMail(const TAppConfig& appConfig, const std::string& address, std::string& answer) {
    answer.clear();
    TSMTPReportConfig config = GetReportSmtpConfig(appConfig);
    // The test uses the same completeness check as the reports, so a passing test means reports
    // will be attempted.
    if (!IsReportSmtpConfigured(config)) {
        answer = "Rapor maili ayarlanmamis. config.ini [ReportMail] bolumunde Enabled=true, Server ve From "
                 "ayarlanmali.";
        return false;
    }
    // Only one trimmed address, taken as is; it is not split or merged with the support address.
    config.ToAddresses = Trim(address);
    if (config.ToAddresses.empty()) {
        answer = "Alici mail adresi bos.";
        return false;
    }
    const std::string body =
        "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"></head>\n<body>"
        "<p>Norlune Cloud Backup rapor maili ayarlari calisiyor.</p></body>\n</html>\n";
    std::string text, error;
    bool raised = false;
    const bool sent = RunMailScript(config, "Norlune Cloud Backup - Test maili", body, text, raised, error);
    if (raised) {
        answer = error;
        return false;
    }
    TJson result;
    // When the result is JSON, the server's reply is preferred after a send, then the script's
    // message, then the raw text; text that is not JSON is shown as it is.
    if (TryParseJson(text, result) && result.is_object()) {
        const auto reply = result.find("serverReply");
        const auto message = result.find("message");
        if (sent && reply != result.end() && reply->is_string() && !reply->get<std::string>().empty())
            answer = reply->get<std::string>();
        else if (message != result.end() && message->is_string())
            answer = message->get<std::string>();
        else
            answer = text;
    } else {
        answer = text;
    }
    // The raw result text is logged whatever part of it was returned as the answer.
    if (sent) LogInfoFmt("Test maili gonderildi: %s", text.c_str());
    else LogWarnFmt("Test maili gonderilemedi: %s", text.c_str());
    return sent;
}
