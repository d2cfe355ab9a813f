#pragma once
// The plan editor's encodings and checks, without Qt: the dialog places their results into its
// controls and reads its controls into TPlanEditorInput.
#include <array>
#include <string>
#include <vector>

// Backup type list: 0 "SQL", 1 "Klasor", 2 "Firebird".
int BackupTypeIndex(const std::string& backupType);
std::string BackupTypeFromIndex(int index);
// Schedule type list: 0 "Periyodik", 1 "Gunluk", 2 "Haftalik".
int ScheduleTypeIndex(const std::string& scheduleType);
std::string ScheduleTypeFromIndex(int index);

// The trimmed text as an integer, or def when it is not one.
int EditInt(const std::string& text, int def);

// Full-backup period: a number and a unit (0 "Dakika", 1 "Saat", 2 "Gün").
struct TFullInterval {
    int Number = 0;
    int UnitIndex = 2;
    bool operator==(const TFullInterval&) const = default;
};
TFullInterval FullIntervalFromMinutes(int minutes);
// Number text (30 when not a number) times the unit; no unit (-1) counts as days.
int FullIntervalToMinutes(const std::string& numberText, int unitIndex);

// Week-day boxes 1 (Paz, Sunday) to 7 (Cmt, Saturday); index 0 is unused.
using TWeekDayChecks = std::array<bool, 8>;
TWeekDayChecks DecodeWeekDayChecks(const std::string& weeklyDays);
std::string EncodeWeeklyDays(const TWeekDayChecks& checks);

// The check list's items for a stored DatabaseName: one per ";"-separated entry, untrimmed.
std::vector<std::string> StoredDatabaseItems(const std::string& databaseName);
// Which items a selection text checks: line breaks count as ";", each trimmed piece checks the
// first item equal to it without regard to case; pieces without an item are dropped.
std::vector<bool> DatabaseSelectionChecks(const std::vector<std::string>& items, const std::string& text);
// The checked items in list order joined by ";"; with none checked, the trimmed fallback text.
std::string SelectedDatabasesText(const std::vector<std::string>& items, const std::vector<bool>& checks,
                                  const std::string& fallback);

// "hh:nn" of the picker; the stored text as hour and minute, 02:00 when it does not parse.
void ScheduleTimeFromText(const std::string& text, int& hour, int& minute);
std::string ScheduleTimeText(int hour, int minute);

// What "Kaydet" checks, as the controls hold it.
struct TPlanEditorInput {
    int TypeIndex = 0;
    std::string Name;
    std::string SelectedDatabases; // SelectedDatabasesText
    bool RarEncryption = false;
    std::string RarPassword;
    bool HasStoredRarPassword = false; // an empty password edit keeps the stored one
    std::string TempDir;               // a folder plan's source folder
    std::string Database;              // the Firebird path edit
    std::string ReportEmails;          // ";" or "," between addresses
    bool Differential = false;
    std::string FullInterval; // the number; its unit below
    int FullIntervalUnit = 2;
    int ScheduleIndex = 0;
    std::string Interval;
    std::string LocalRetention;
    std::string UploadRetry;
    bool CleanupFailed = false;
    std::string FailedRetention;
    bool AnyDayChecked = false;
};

// The ranges the editor accepts; the upper ends only catch slips of the keyboard.
inline constexpr int kMaxIntervalMinutes = 525600;    // a year
inline constexpr int kMaxLocalRetentionDays = 3650;   // ten years
inline constexpr int kMaxUploadRetries = 100;
inline constexpr int kMaxFailedRetentionHours = 8760; // a year
inline constexpr int kMaxFullIntervalMinutes = 525600;

// True when text has the shape of a mail address: one "@", something before it, a dotted
// domain after it, no blanks or control characters.
bool LooksLikeMailAddress(const std::string& text);
// The addresses of a report list (";" or "," between them) that do not look like one, as typed.
std::vector<std::string> InvalidMailAddresses(const std::string& list);

// "" when the folder exists and this account can list it, else why not (Turkish, with the path).
std::string SourceFolderProblem(const std::string& path);

// Every problem of one save, in the order the form shows the fields; empty when all pass.
std::vector<std::string> PlanEditorProblems(const TPlanEditorInput& in);
// The problems as one message, one per line; "" when all pass.
std::string ValidatePlanEditor(const TPlanEditorInput& in);
