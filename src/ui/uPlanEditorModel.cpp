#include "ui/uPlanEditorModel.h"

#include <cstdint>
#include <cstdio>

#include "core/uText.h"
#include "plans/uPlanSchedule.h"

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

std::string ScheduleTypeFromIndex(int index) {
    if (index == 1) return "daily";
    if (index == 2) return "weekly";
    return "periodic";
}

int EditInt(const std::string& text, int def) {
    int v = 0;
    return TryStrToInt(Trim(text), v) ? v : def;
}

TFullInterval FullIntervalFromMinutes(int minutes) {
    if (minutes % 1440 == 0) return {minutes / 1440, 2};
    if (minutes % 60 != 0) return {minutes, 0};
    return {minutes / 60, 1};
}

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

TWeekDayChecks DecodeWeekDayChecks(const std::string& weeklyDays) {
    TWeekDayChecks checks{};
    if (Trim(weeklyDays).empty()) return checks;
    for (const std::string& piece : SplitString(weeklyDays, ',')) {
        const int n = EditInt(piece, 0);
        if (n >= 1 && n <= 7) checks[static_cast<size_t>(n)] = true;
    }
    return checks;
}

std::string EncodeWeeklyDays(const TWeekDayChecks& checks) {
    std::vector<std::string> days;
    for (int n = 1; n <= 7; ++n)
        if (checks[static_cast<size_t>(n)]) days.push_back(IntToStr(n));
    return JoinStrings(days, ",");
}

std::vector<std::string> StoredDatabaseItems(const std::string& databaseName) {
    if (databaseName.empty()) return {};
    return SplitString(databaseName, ';');
}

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

std::string SelectedDatabasesText(const std::vector<std::string>& items, const std::vector<bool>& checks,
                                  const std::string& fallback) {
    std::vector<std::string> selected;
    for (size_t i = 0; i < items.size() && i < checks.size(); ++i)
        if (checks[i]) selected.push_back(items[i]);
    if (selected.empty()) return Trim(fallback);
    return JoinStrings(selected, ";");
}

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

std::string ValidatePlanEditor(const TPlanEditorInput& in) {
    if (Trim(in.Name).empty()) return "Gorev adi zorunlu.";
    if (in.TypeIndex == 0 && Trim(in.SelectedDatabases).empty()) return "En az bir veritabani secin.";
    if (in.TypeIndex == 0 && in.RarEncryption && Trim(in.RarPassword).empty() && !in.HasStoredRarPassword)
        return "RAR sifreleme icin parola girin.";
    if (in.TypeIndex == 1 && Trim(in.TempDir).empty()) return "Kaynak klasor zorunlu.";
    if (in.TypeIndex == 2 && Trim(in.Database).empty()) return "Firebird veritabani yolu zorunlu.";
    if (in.TypeIndex == 2 && Trim(in.TempDir).empty()) return "Backup klasoru zorunlu.";
    if (in.ScheduleIndex == 0 && EditInt(in.Interval, 0) <= 0)
        return "Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali.";
    if (EditInt(in.LocalRetention, -1) < 0) return "Yerel saklama suresi 0 veya daha buyuk olmali.";
    if (EditInt(in.UploadRetry, -1) < 0) return "Ek upload deneme sayisi 0 veya daha buyuk olmali.";
    if (in.CleanupFailed && EditInt(in.FailedRetention, 0) <= 0) return "Temizlik suresi 0'dan buyuk olmali.";
    if (in.ScheduleIndex == 2 && !in.AnyDayChecked) return "Haftalik zamanlama icin en az bir gun secin.";
    return "";
}
