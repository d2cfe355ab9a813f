#pragma once
#include "core/uJson.h"
#include "plans/uBackupPlans.h"

// The stored object of one plan: every key, in file order, the password protected.
// Throws when the password cannot be protected.
TJson BackupPlanToStoredJson(const TBackupPlan& plan);
// The same keys and order for showing a plan: "RarPasswordProtected" is replaced by
// "RarPasswordSet" (true/false), so no password, protected or not, leaves the process.
TJson BackupPlanToDisplayJson(const TBackupPlan& plan);
// Reads one stored plan object with every default, fallback and range repair.
// configIniPath: the "config.ini" consulted for a missing database name ("" = none).
// Throws Exception when value is not an object or a protected password cannot be opened.
TBackupPlan BackupPlanFromJson(const TJson& value, const TFormatSettings& regional, const std::string& configIniPath);
