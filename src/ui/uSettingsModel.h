#pragma once
// The settings dialog's read-back rules and its plans tab's checks, without Qt.
#include <string>

#include "core/uAppConfig.h"
#include "core/uFormatSettings.h"
#include "plans/uBackupPlans.h"

// The authorization port edit: its trimmed text as a number, 8080 when it is not one.
int AuthPortFromText(const std::string& text);

struct TSqlTabInput {
    bool Enabled = false;
    std::string Server, UserName, Password, BackupDir;
    bool TrustServerCertificate = true;
};
// Server, user and folder trimmed, the password as typed.
TMSSQLBackupConfig ReadSqlSettings(const TSqlTabInput& in);

struct TFirebirdTabInput {
    bool Enabled = false;
    std::string Server, Port, UserName, Password, GBackPath, BackupDir;
};
// Empty server "localhost", port 3050 when not a number, empty user "SYSDBA", password as typed.
TFirebirdBackupConfig ReadFirebirdSettings(const TFirebirdTabInput& in);

// Security list: 0 "starttls", 1 "tls", 2 "none".
int MailSecurityIndex(const std::string& security);
std::string MailSecurityFromIndex(int index);
struct TMailTabInput {
    bool Enabled = false;
    std::string Server, Port, UserName, Password, From, SupportAddress, PopServer, PopPort;
    int SecurityIndex = 0;
};
// Texts trimmed except the password; ports 587 and 110 when not numbers.
TReportMailSettings ReadMailSettings(const TMailTabInput& in);

// The plans tab's compact editor.
struct TPlanTabInput {
    std::string Name, Db, Drive, Interval, Retention;
    bool Enabled = true, RunOnStart = true, Compression = true, DeleteLocal = true;
};
// BuildPlanFromEditor: the selected plan (or a new "sql" plan) with the editor's fields, checked
// and repaired. False with the Turkish message of the first failing check.
bool BuildPlanFromEditor(const TBackupPlanArray& plans, int selectedIndex, const TPlanTabInput& in, TBackupPlan& plan,
                         std::string& error);

// "Son calisma: " + date and time in the regional short date and long time, or "Son calisma: -".
std::string PlanLastRunText(const TBackupPlan& plan, const TFormatSettings& fs);
