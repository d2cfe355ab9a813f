/*
 * Converts between stored plan fields and the plan editor's controls, and checks what the user
 * typed before saving. Combo indexes and stored strings map both ways, and an unknown string or
 * index falls to index 0 ("sql", "periodic"). The interval, weekday, database and time helpers
 * read typed text leniently and use defaults instead of failing. PlanEditorProblems collects one
 * sentence per problem, and ValidatePlanEditor joins them with line breaks, so an empty string
 * means the input can be saved. Folder plans also query the filesystem through
 * SourceFolderProblem.
 */
#include "ui/uPlanEditorModel.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>

#include "core/uText.h"
#include "plans/uPlanSchedule.h"

// Any unrecognised type maps to 0, so a round trip through BackupTypeFromIndex saves it as "sql".
int BackupTypeIndex(const std::string& backupType) {
    if (SameText(backupType, "folder")) return 1;
    if (SameText(backupType, "firebird")) return 2;
    return 0;
}

std::string BackupTypeFromIndex(int index) {
    if (index == 1) return "folder";
    if (index == 2) return "firebird";
    return "sql";
}

int ScheduleTypeIndex(const std::string& scheduleType) {
    if (SameText(scheduleType, "daily")) return 1;
    if (SameText(scheduleType, "weekly")) return 2;
    return 0;
}

// Mirrors ScheduleTypeIndex: any index other than 1 or 2, including -1 from an empty combo, is
// stored as "periodic".
std::string ScheduleTypeFromIndex(int index) {
    if (index == 1) return "daily";
    if (index == 2) return "weekly";
    return "periodic";
}

// Blanks around the number are ignored: " 15 " gives 15, while "abc" or "" gives def.
int EditInt(const std::string& text, int def) {
    int v = 0;
    return TryStrToInt(Trim(text), v) ? v : def;
}

// Picks the largest unit that divides evenly: 2880 gives {2, 2} days, 120 gives {2, 1} hours, 90
// gives {90, 0} minutes; 0 also divides 1440, so it gives {0, 2}.
TFullInterval FullIntervalFromMinutes(int minutes) {
    if (minutes % 1440 == 0) return {minutes / 1440, 2};
    if (minutes % 60 != 0) return {minutes, 0};
    return {minutes / 60, 1};
}

// Unparseable text counts as 30. Unit 0 is minutes, 1 is hours, and any other value is days; "3"
// in hours gives 180. The product is formed in long long so that a large day count can be clamped
// before it is narrowed.
int FullIntervalToMinutes(const std::string& numberText, int unitIndex) {
    const long long n = EditInt(numberText, 30);
    long long minutes = n * 1440;
    if (unitIndex == 0) minutes = n;
    else if (unitIndex == 1) minutes = n * 60;
    // A number typed too large for the stored field is held at its limit rather than wrapped.
    if (minutes > INT32_MAX) minutes = INT32_MAX;
    if (minutes < INT32_MIN) minutes = INT32_MIN;
    return static_cast<int>(minutes);
}

// The result is indexed by day number 1..7, and index 0 stays false; out-of-range or non-numeric
// pieces are dropped, so "1, 3,9,x" sets days 1 and 3.
TWeekDayChecks DecodeWeekDayChecks(const std::string& weeklyDays) {
    TWeekDayChecks checks{};
    if (Trim(weeklyDays).empty()) return checks;
    for (const std::string& piece : SplitString(weeklyDays, ',')) {
        const int n = EditInt(piece, 0);
        if (n >= 1 && n <= 7) checks[static_cast<size_t>(n)] = true;
    }
    return checks;
}

// The output is always ascending and without duplicates, so "3,1,3" decodes and encodes back as
// "1,3".
std::string EncodeWeeklyDays(const TWeekDayChecks& checks) {
    std::vector<std::string> days;
    for (int n = 1; n <= 7; ++n)
        if (checks[static_cast<size_t>(n)]) days.push_back(IntToStr(n));
    return JoinStrings(days, ",");
}

// An empty name gives no items rather than one empty item.
std::vector<std::string> StoredDatabaseItems(const std::string& databaseName) {
    if (databaseName.empty()) return {};
    return SplitString(databaseName, ';');
}

// Every line-break style becomes a semicolon, so names may be one per line or separated by ';'.
// Each trimmed name marks the first item equal to it, ignoring case; names not in items are
// ignored.
std::vector<bool> DatabaseSelectionChecks(const std::vector<std::string>& items, const std::string& text) {
    std::vector<bool> checks(items.size(), false);
    std::string flat = ReplaceAll(text, "\r\n", ";");
    flat = ReplaceAll(flat, "\n", ";");
    flat = ReplaceAll(flat, "\r", ";");
    for (const std::string& piece : SplitString(flat, ';')) {
        const std::string name = Trim(piece);
        for (size_t i = 0; i < items.size(); ++i) {
            if (SameText(items[i], name)) {
                checks[i] = true;
                break;
            }
        }
    }
    return checks;
}

// When nothing is checked, the trimmed free text is kept as the selection; checks beyond the item
// count are ignored.
std::string SelectedDatabasesText(const std::vector<std::string>& items, const std::vector<bool>& checks,
                                  const std::string& fallback) {
    std::vector<std::string> selected;
    for (size_t i = 0; i < items.size() && i < checks.size(); ++i)
        if (checks[i]) selected.push_back(items[i]);
    if (selected.empty()) return Trim(fallback);
    return JoinStrings(selected, ";");
}

// Text that does not parse sets both outputs to 02:00.
void ScheduleTimeFromText(const std::string& text, int& hour, int& minute) {
    if (!TryParseScheduleTime(Trim(text), hour, minute)) {
        hour = 2;
        minute = 0;
    }
}

std::string ScheduleTimeText(int hour, int minute) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
    return buf;
}

bool LooksLikeMailAddress(const std::string& text) {
    const size_t at = text.find('@');
    if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) return false;
    for (const unsigned char ch : text)
        if (ch <= ' ' || ch == 0x7F || ch == '<' || ch == '>' || ch == '(' || ch == ')' || ch == ',' || ch == ';' ||
            ch == '"' || ch == '\\')
            return false;
    const std::string domain = text.substr(at + 1);
    if (domain.find('.') == std::string::npos) return false;
    // Every label of the domain has something in it: no "a@.com", "a@b..com" or "a@b.com.".
    for (const std::string& label : SplitString(domain, '.'))
        if (label.empty()) return false;
    return true;
}

// Commas and semicolons both separate addresses; blank pieces are skipped, and bad ones come back
// trimmed in their typed order.
std::vector<std::string> InvalidMailAddresses(const std::string& list) {
    std::vector<std::string> invalid;
    for (const std::string& piece : SplitString(ReplaceAll(list, ",", ";"), ';')) {
        const std::string address = Trim(piece);
        if (!address.empty() && !LooksLikeMailAddress(address)) invalid.push_back(address);
    }
    return invalid;
}

// An empty result means the folder is usable. A stat failure with EACCES reports access, any other
// error reports not found; then the path must be a directory that opendir can open.
std::string SourceFolderProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == EACCES) return "Kaynak klasore erisilemiyor: " + path;
        return "Kaynak klasor bulunamadi: " + path;
    }
    if (!S_ISDIR(st.st_mode)) return "Kaynak klasor bir klasor degil: " + path;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return "Kaynak klasor okunamiyor: " + path;
    ::closedir(dir);
    return "";
}

namespace {

// A number field: blank or not a number, or outside [min, max], is one problem naming the field.
void CheckNumber(std::vector<std::string>& problems, const std::string& caption, const std::string& text, int min,
                 int max) {
    int v = 0;
    const std::string t = Trim(text);
    if (t.empty()) {
        problems.push_back(caption + " bos birakilamaz.");
        return;
    }
    if (!TryStrToInt(t, v)) {
        problems.push_back(caption + " bir sayi olmali: '" + t + "'.");
        return;
    }
    if (v < min || v > max) problems.push_back(caption + " " + IntToStr(min) + " ile " + IntToStr(max) + " arasinda olmali.");
}

} // namespace

// TypeIndex 0 is sql, 1 folder and 2 firebird; any other value sets none of the flags, so only the
// type-independent checks run. TempDir holds the source folder for folder plans and the backup
// folder for Firebird.
std::vector<std::string> PlanEditorProblems(const TPlanEditorInput& in) {
    std::vector<std::string> problems;
    const bool sql = in.TypeIndex == 0, folder = in.TypeIndex == 1, firebird = in.TypeIndex == 2;
    if (Trim(in.Name).empty()) problems.push_back("Gorev adi zorunlu.");
    if (folder) {
        const std::string source = Trim(in.TempDir);
        if (source.empty())
            problems.push_back("Kaynak klasor zorunlu.");
        else if (const std::string why = SourceFolderProblem(source); !why.empty())
            problems.push_back(why);
    }
    if (firebird && Trim(in.TempDir).empty()) problems.push_back("Backup klasoru zorunlu.");
    if (sql && Trim(in.SelectedDatabases).empty()) problems.push_back("En az bir veritabani secin.");
    if (firebird && Trim(in.Database).empty()) problems.push_back("Firebird veritabani yolu zorunlu.");
    // Folder plans send no report of their own: their list is not saved, so it is not checked.
    if (!folder) {
        const std::vector<std::string> invalid = InvalidMailAddresses(in.ReportEmails);
        if (!invalid.empty())
            problems.push_back((invalid.size() == 1 ? "Gecersiz rapor mail adresi: " : "Gecersiz rapor mail adresleri: ") +
                               JoinStrings(invalid, ", "));
    }
    if (sql && in.Differential) {
        // The limit is divided by the unit's minutes, so the typed number converted to minutes
        // stays within kMaxFullIntervalMinutes.
        const int perUnit = in.FullIntervalUnit == 0 ? 1 : in.FullIntervalUnit == 1 ? 60 : 1440;
        CheckNumber(problems, "Tam yedek periyodu", in.FullInterval, 1, kMaxFullIntervalMinutes / perUnit);
    }
    // A stored password counts, so an edited plan passes without the password being retyped.
    if (sql && in.RarEncryption && Trim(in.RarPassword).empty() && !in.HasStoredRarPassword)
        problems.push_back("RAR sifreleme icin parola girin.");
    CheckNumber(problems, "Ek upload deneme sayisi", in.UploadRetry, 0, kMaxUploadRetries);
    CheckNumber(problems, "Yerel saklama suresi (gun)", in.LocalRetention, 0, kMaxLocalRetentionDays);
    if (!folder && in.CleanupFailed)
        CheckNumber(problems, "Temizlik suresi (saat)", in.FailedRetention, 1, kMaxFailedRetentionHours);
    // The period in minutes is checked only for periodic schedules (index 0); weekly schedules
    // (index 2) instead need a checked day.
    if (in.ScheduleIndex == 0) CheckNumber(problems, "Periyot (dakika)", in.Interval, 1, kMaxIntervalMinutes);
    if (in.ScheduleIndex == 2 && !in.AnyDayChecked) problems.push_back("Haftalik zamanlama icin en az bir gun secin.");
    return problems;
}

std::string ValidatePlanEditor(const TPlanEditorInput& in) { return JoinStrings(PlanEditorProblems(in), "\n"); }
