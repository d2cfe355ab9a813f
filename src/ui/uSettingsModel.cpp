/*
 * Reads the settings dialog's tabs into configuration records and builds a plan from the plans
 * tab's compact editor. Number edits go through EditInt with a default, and texts are trimmed
 * while passwords are kept as typed. BuildPlanFromEditor starts from the selected plan or a new
 * one, checks the fields and fills missing values before it hands the plan back.
 */
#include "ui/uSettingsModel.h"

#include "core/uText.h"
#include "ui/uMainWindowModel.h"
#include "ui/uPlanEditorModel.h"

// " 9090 " gives 9090; an empty or non-numeric text gives 8080.
int AuthPortFromText(const std::string& text) { return EditInt(text, 8080); }

TMSSQLBackupConfig ReadSqlSettings(const TSqlTabInput& in) {
    TMSSQLBackupConfig c;
    c.Enabled = in.Enabled;
    c.Server = Trim(in.Server);
    c.UserName = Trim(in.UserName);
    c.Password = in.Password;
    c.BackupOutputDir = Trim(in.BackupDir);
    c.TrustServerCertificate = in.TrustServerCertificate;
    return c;
}

TFirebirdBackupConfig ReadFirebirdSettings(const TFirebirdTabInput& in) {
    TFirebirdBackupConfig c;
    c.Enabled = in.Enabled;
    c.Server = Trim(in.Server);
    if (c.Server.empty()) c.Server = "localhost";
    c.Port = EditInt(in.Port, 3050);
    c.UserName = Trim(in.UserName);
    if (c.UserName.empty()) c.UserName = "SYSDBA";
    c.Password = in.Password;
    c.GBackPath = Trim(in.GBackPath);
    c.BackupOutputDir = Trim(in.BackupDir);
    return c;
}

// Compared after trimming and lower-casing, so " TLS " gives 1, while "starttls" and any unknown
// text fall to 0.
int MailSecurityIndex(const std::string& security) {
    const std::string s = LowerAscii(Trim(security));
    if (s == "tls") return 1;
    if (s == "none") return 2;
    return 0;
}

// Any index other than 1 and 2, including -1 for no selection, gives "starttls".
std::string MailSecurityFromIndex(int index) {
    if (index == 1) return "tls";
    if (index == 2) return "none";
    return "starttls";
}

TReportMailSettings ReadMailSettings(const TMailTabInput& in) {
    TReportMailSettings m;
    m.Enabled = in.Enabled;
    m.Server = Trim(in.Server);
    m.Port = EditInt(in.Port, 587);
    m.Security = MailSecurityFromIndex(in.SecurityIndex);
    m.UserName = Trim(in.UserName);
    m.Password = in.Password;
    m.From = Trim(in.From);
    m.SupportAddress = Trim(in.SupportAddress);
    m.PopBeforeSmtpServer = Trim(in.PopServer);
    m.PopBeforeSmtpPort = EditInt(in.PopPort, 110);
    return m;
}

bool BuildPlanFromEditor(const TBackupPlanArray& plans, int selectedIndex, const TPlanTabInput& in, TBackupPlan& plan,
                         std::string& error) {
    error.clear();
    TBackupPlan p;
    // An index outside plans, such as -1 for no selection, makes a new plan with a fresh ID.
    if (selectedIndex >= 0 && selectedIndex < static_cast<int>(plans.size())) {
        p = plans[static_cast<size_t>(selectedIndex)];
    } else {
        p.ID = TBackupPlanStore::GeneratePlanID();
        p.BackupType = "sql";
    }
    // The store writes an unreadable plan back as it found it; edits to it would be lost unseen.
    if (!p.LoadError.empty()) {
        error = p.LoadError;
        return false;
    }
    const bool folder = IsFolderPlan(p);
    const std::string name = Trim(in.Name);
    const std::string db = Trim(in.Db);
    // The defaults are chosen to fail the checks: a non-numeric interval reads 0 and a non-numeric
    // retention reads -1. A retention of 0 passes.
    const int interval = EditInt(in.Interval, 0);
    const int retention = EditInt(in.Retention, -1);
    // Only the first failing check's message is kept.
    if (name.empty()) error = "Plan adi zorunlu.";
    else if (db.empty()) error = folder ? "Kaynak klasor zorunlu." : "Veritaban adi zorunlu.";
    else if (interval <= 0) error = "Aralik dakika degeri 0'dan buyuk olmali.";
    else if (retention < 0) error = "Yerel saklama gun degeri 0 veya daha buyuk olmali.";
    if (!error.empty()) return false;

    p.Name = name;
    // The Db edit holds a folder plan's source folder. Such plans have compression and local
    // deletion forced off, and the other field is cleared so a plan never holds both.
    if (folder) {
        p.SourceFolder = db;
        p.DatabaseName.clear();
        p.UseCompression = false;
        p.DeleteLocalAfterUpload = false;
    } else {
        p.DatabaseName = db;
        p.SourceFolder.clear();
        p.UseCompression = in.Compression;
        p.DeleteLocalAfterUpload = in.DeleteLocal;
    }
    p.DriveSubFolder = Trim(in.Drive);
    p.IntervalMinutes = interval;
    p.LocalBackupRetentionDays = retention;
    p.Enabled = in.Enabled;
    p.RunOnServiceStart = in.RunOnStart;
    // Fills values a stored plan may lack. A negative retry count becomes 2, and cleanup turned
    // off with 0 hours becomes cleanup after 24 hours.
    if (p.UploadRetryCount < 0) p.UploadRetryCount = 2;
    if (!p.CleanupFailedFiles && p.FailedFileRetentionHours == 0) {
        p.CleanupFailedFiles = true;
        p.FailedFileRetentionHours = 24;
    }
    // plan is written only on success; on failure it keeps its earlier contents.
    plan = p;
    return true;
}

std::string PlanLastRunText(const TBackupPlan& plan, const TFormatSettings& /*fs*/) {
    // The format settings are not used; a LastRun.At of 0 or less means there has been no run yet.
    if (plan.LastRun.At > 0) return "Son calisma: " + DisplayDateTimeText(plan.LastRun.At);
    return "Son calisma: -";
}
