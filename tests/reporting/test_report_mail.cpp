// The report mail's content: recipients, subject, HTML body and the built-in SMTP account.
#include <gtest/gtest.h>

#include "core/uFormatSettings.h"
#include "core/uText.h"
#include "reporting/uBackupReportMailer.h"

namespace {

// The name contains <, > and & so tests can tell the escaped HTML body apart from the plain-text
// subject.
TBackupPlan SamplePlan() {
    TBackupPlan p;
    p.ID = "p1";
    p.Name = "Muhasebe <Ana> & Yedek";
    p.BackupType = "Full";
    p.DatabaseName = "LOGO";
    p.ReportEmailAddresses = "ops@example.com";
    return p;
}

// Turkish format settings produce the dd.mm.yyyy dates the HTML tests expect; file and plan take
// defaults because most tests vary only the times and message.
std::string Html(bool success, const std::string& message, TDateTime finished, TDateTime started,
                 const std::string& file = "/yedek/a.bak", const TBackupPlan& plan = SamplePlan()) {
    return BuildReportHtml(plan, success, message, finished, started, file, TFormatSettings::Turkish());
}

// The search resumes at p + 1, so overlapping matches count: "aa" occurs twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

// The text of the first <td> after the given label cell text.
std::string ValueAfterLabel(const std::string& html, const std::string& label) {
    // Matching ">label</td>" finds only a cell whose whole text is the label.
    size_t p = html.find(">" + label + "</td>");
    // The sentinel text makes a failed lookup show up in the assertion output.
    if (p == std::string::npos) return "<missing label>";
    p = html.find("<td", p);
    // Skips the attributes of the next <td so the value starts right after its closing '>'.
    p = html.find('>', p) + 1;
    return html.substr(p, html.find("</td>", p) - p);
}

} // namespace

// Only a CR LF pair becomes <br>; a lone LF or CR stays as it is, an existing entity is escaped
// again, and non-ASCII text passes through untouched.
TEST(HtmlEscape, ReplacesMarkupCharactersAndCrLfOnly) {
    struct Case {
        std::string In, Out;
    } cases[] = {
        {"a & b", "a &amp; b"},
        {"<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
        {"it's", "it&#39;s"},
        {"&lt;", "&amp;lt;"}, // escaped once, not interpreted
        {"bir\r\niki", "bir<br>iki"},
        {"yalniz\nLF\rCR", "yalniz\nLF\rCR"},
        {"Çalışıyor", "Çalışıyor"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HtmlEscape(c.In), c.Out) << c.In;
}

// The support address comes first; entries split on ';' and ',', are trimmed, empty ones are
// dropped, and duplicates are removed case-insensitively, keeping the first spelling, including an
// upper-case repeat of the support address itself.
TEST(ReportRecipients, FailureMailsSupportFirstAndEachAddressOnce) {
    const std::string support = "destek@ornek.test";
    struct Case {
        std::string PlanAddresses, Expected;
    } cases[] = {
        {"", support},
        {"   ", support},
        {"ops@example.com", support + ";ops@example.com"},
        {" a@x.com , " + UpperAscii(support) + "; b@y.com;;A@X.COM,", support + ";a@x.com;b@y.com"},
        {";,;", support},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildFailureRecipients(support, c.PlanAddresses), c.Expected) << c.PlanAddresses;
    // Without a support address only the plan's own addresses remain.
    EXPECT_EQ(BuildFailureRecipients("", " a@x.com ; b@y.com,A@X.COM"), "a@x.com;b@y.com");
    EXPECT_EQ(BuildFailureRecipients("", ""), "");
}

// The subject keeps the raw name because it is plain text, not HTML.
TEST(ReportSubject, CarriesVerdictAndUnescapedName) {
    const TBackupPlan plan = SamplePlan();
    EXPECT_EQ(BuildReportSubject(plan, true), "[BAŞARILI] Norlune Cloud Backup - Muhasebe <Ana> & Yedek");
    EXPECT_EQ(BuildReportSubject(plan, false), "[HATALI] Norlune Cloud Backup - Muhasebe <Ana> & Yedek");
}

// The name must appear escaped exactly twice and never raw; 05:06:07 to 06:08:10 gives the
// duration 01:02:03.
TEST(ReportHtml, EscapesPlanNameAndFormatsTimes) {
    const TDateTime start = EncodeDateTime(2026, 3, 4, 5, 6, 7);
    const TDateTime end = EncodeDateTime(2026, 3, 4, 6, 8, 10); // 1 h 2 min 3 s later
    const std::string html = Html(true, "Yedek tamamlandi.", end, start);
    EXPECT_EQ(html.find("Muhasebe <Ana>"), std::string::npos);
    EXPECT_EQ(Count(html, "Muhasebe &lt;Ana&gt; &amp; Yedek"), 2u); // title and summary row
    EXPECT_NE(html.find(">04.03.2026 05:06:07</td>"), std::string::npos);
    EXPECT_NE(html.find(">04.03.2026 06:08:10</td>"), std::string::npos);
    EXPECT_NE(html.find(">01:02:03</td>"), std::string::npos);
    EXPECT_EQ(ValueAfterLabel(html, "Yedek Referansi"), "/yedek/a.bak");
    EXPECT_EQ(ValueAfterLabel(html, "Mesaj"), "Yedek tamamlandi.");
}

// A zero start or end, or a start after the end, shows "-"; hours are not wrapped at 24, so
// 27*3600+59 seconds prints as 27:00:59.
TEST(ReportHtml, DurationEdgeCases) {
    const TDateTime start = EncodeDateTime(2026, 1, 1, 0, 0, 0);
    struct Case {
        TDateTime Start, End;
        std::string StartText, Duration;
    } cases[] = {
        {0, start, "-", "-"},                                              // never started
        {start, 0, "01.01.2026 00:00:00", "-"},                            // never finished
        {IncSecond(start, 5), start, "01.01.2026 00:00:05", "-"},          // start after end
        {start, IncSecond(start, 27 * 3600 + 59), "01.01.2026 00:00:00", "27:00:59"}, // hours beyond 24
        {start, start, "01.01.2026 00:00:00", "00:00:00"},
    };
    for (const auto& c : cases) {
        const std::string html = Html(true, "x", c.End, c.Start);
        // Summary row cells: name, type, start, end, duration.
        const std::string cell = "<td style=\"padding:12px;border:1px solid #e5edf3;\">";
        std::vector<std::string> cells;
        for (size_t p = html.find(cell); p != std::string::npos; p = html.find(cell, p + 1)) {
            size_t b = p + cell.size();
            cells.push_back(html.substr(b, html.find("</td>", b) - b));
        }
        ASSERT_EQ(cells.size(), 5u);
        EXPECT_EQ(cells[2], c.StartText);
        EXPECT_EQ(cells[4], c.Duration) << c.StartText;
    }
}

// The failure message appears escaped twice, in its row and in the red error box, with CR LF
// turned into <br>; the success mail has no box and no red colour at all.
TEST(ReportHtml, FailureShowsErrorBoxWithMultiLineMessage) {
    const std::string failed = Html(false, "Birinci satir\r\nIkinci \"satir\"", Now(), Now());
    const std::string expected = "Birinci satir<br>Ikinci &quot;satir&quot;";
    EXPECT_EQ(ValueAfterLabel(failed, "Mesaj"), expected);
    const std::string box = "<div style=\"margin-top:24px;padding:16px 18px;background:#fff1f2;border-left:4px solid "
                            "#dc2626;color:#7f1d1d;\"><div style=\"font-weight:700;margin-bottom:6px;\">Hata Mesaji"
                            "</div>" + expected + "</div>";
    EXPECT_NE(failed.find(box), std::string::npos);
    EXPECT_NE(failed.find("&#10007;"), std::string::npos);
    EXPECT_NE(failed.find("color:#dc2626;font-weight:700;\">Basarisiz</td>"), std::string::npos);

    const std::string ok = Html(true, "Tamam", Now(), Now());
    EXPECT_EQ(ok.find("Hata Mesaji"), std::string::npos);
    EXPECT_EQ(ok.find("#dc2626"), std::string::npos);
    EXPECT_NE(ok.find("&#10003;"), std::string::npos);
    EXPECT_NE(ok.find("color:#16a34a;font-weight:700;\">Basarili</td>"), std::string::npos);
}

// A message or file reference of only spaces and CR LF counts as blank and shows "-".
TEST(ReportHtml, BlankMessageAndFileShowDash) {
    const std::string html = Html(false, "  \r\n ", Now(), Now(), "   ");
    EXPECT_EQ(ValueAfterLabel(html, "Yedek Referansi"), "-");
    EXPECT_EQ(ValueAfterLabel(html, "Mesaj"), "-");
}

TEST(ReportHtml, BlocksAppearInOrderWithTheirStyles) {
    const std::string html = Html(false, "hata", Now(), Now());
    const char* blocks[] = {
        "<!DOCTYPE html>",
        "<meta charset=\"utf-8\">",
        "<body style=\"margin:0;padding:0;background:#f3f7fb;font-family:Segoe UI,Arial,sans-serif;color:#1f2937;\">",
        "width=\"100%\" role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:#f3f7fb;padding:28px 0;\"",
        "width=\"920\" role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" "
        "style=\"max-width:920px;background:#ffffff;border:1px solid #d8e4ef;\"",
        "style=\"padding:22px 20px 10px 20px;font-size:34px;font-weight:700;letter-spacing:.3px;color:#1f76b7;\">"
        "nor<span style=\"color:#64748b;\">lune</span>",
        "<td style=\"background:#e4f5fb;padding:30px 34px;\">",
        "<div style=\"font-size:14px;color:#475569;margin-bottom:8px;\">Norlune Yedekleme Bildirimi</div>",
        "<div style=\"font-size:28px;font-weight:700;color:#25364a;\">Norlune Cloud Backup Gorev Raporu</div>",
        "<td style=\"padding:34px;\">",
        "<td style=\"font-size:20px;font-weight:700;color:#111827;padding-bottom:18px;\">",
        "<td align=\"right\" style=\"padding-bottom:18px;\">",
        "style=\"display:inline-block;border:2px solid #dc2626;color:#dc2626;border-radius:999px;width:30px;"
        "height:30px;line-height:28px;text-align:center;font-weight:700;font-size:18px;\">&#10007;",
        "style=\"display:inline-block;margin-left:8px;font-weight:700;color:#dc2626;\">Basarisiz",
        "style=\"border-collapse:collapse;font-size:14px;\"",
        "<tr style=\"background:#e4f5fb;color:#334155;font-weight:700;\"><td style=\"padding:11px;border:1px solid "
        "#d7e8f1;\">Gorev Adi</td>",
        ">Tur</td>", ">Baslama Tarihi</td>", ">Bitis Tarihi</td>", ">Sure</td>", ">Durum</td>",
        "style=\"margin-top:22px;border-collapse:collapse;font-size:14px;\"",
        "<td style=\"width:180px;padding:10px;background:#f8fafc;border:1px solid #e5edf3;font-weight:700;\">Kaynak",
        "<td style=\"padding:10px;background:#f8fafc;border:1px solid #e5edf3;font-weight:700;\">Yedek Referansi",
        "<td style=\"padding:10px;background:#f8fafc;border:1px solid #e5edf3;font-weight:700;\">Mesaj",
        "Hata Mesaji",
        "<div style=\"text-align:center;margin-top:34px;\"><span style=\"display:inline-block;background:#178dbb;"
        "color:#ffffff;padding:12px 26px;font-weight:700;\">Norlune Cloud Backup</span>",
        "<td align=\"center\" style=\"padding:18px;color:#94a3b8;font-size:12px;\">Bu e-posta otomatik olarak "
        "olusturuldu.</td>",
        "</body>",
        "</html>",
    };
    size_t pos = 0;
    // Each block must start at or after the position where the previous one was found, so the test
    // checks both presence and order.
    for (const char* block : blocks) {
        const size_t found = html.find(block, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << block;
        pos = found;
    }
    // Every table in the mail must carry the presentation layout attributes.
    EXPECT_EQ(Count(html, "role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\""), Count(html, "<table"));
}

TEST(ReportSmtpConfig, ConfiguredRule) {
    TSMTPReportConfig c;
    c.Enabled = true;
    c.Host = "mail.ornek.test";
    c.Port = 587;
    c.Security = "starttls";
    c.FromAddress = "rapor@ornek.test";
    c.PopBeforeSmtp = true;
    c.Pop3Host = "mail.ornek.test";
    c.Pop3Port = 110;
    // The baseline is a full configuration; each case below changes one field on a copy of it.
    EXPECT_TRUE(IsReportSmtpConfigured(c));

    struct Case {
        const char* What;
        void (*Change)(TSMTPReportConfig&);
        // A POP3 host and port are required only when POP-before-SMTP is on; security accepts
        // "starttls" and "tls" but not "ssl"; recipients and user name are not required.
        bool Configured;
    } cases[] = {
        {"disabled", [](TSMTPReportConfig& x) { x.Enabled = false; }, false},
        {"blank host", [](TSMTPReportConfig& x) { x.Host = "  "; }, false},
        {"port 0", [](TSMTPReportConfig& x) { x.Port = 0; }, false},
        {"no pop3 host", [](TSMTPReportConfig& x) { x.Pop3Host = ""; }, false},
        {"no pop3 host, pop off", [](TSMTPReportConfig& x) { x.Pop3Host = ""; x.PopBeforeSmtp = false; }, true},
        {"pop3 port 0", [](TSMTPReportConfig& x) { x.Pop3Port = 0; }, false},
        {"no sender", [](TSMTPReportConfig& x) { x.FromAddress = ""; }, false},
        {"unknown security", [](TSMTPReportConfig& x) { x.Security = "ssl"; }, false},
        {"implicit tls", [](TSMTPReportConfig& x) { x.Security = "tls"; }, true},
        {"no recipient yet (chosen per mail)", [](TSMTPReportConfig& x) { x.ToAddresses = " "; }, true},
        {"no user name", [](TSMTPReportConfig& x) { x.UserName = ""; }, true},
    };
    for (const auto& tc : cases) {
        TSMTPReportConfig x = c;
        tc.Change(x);
        EXPECT_EQ(IsReportSmtpConfigured(x), tc.Configured) << tc.What;
    }
}
