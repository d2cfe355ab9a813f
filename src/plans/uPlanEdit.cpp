/*
 * Turns plan edits, given as JSON or as key and text pairs, into a checked TBackupPlan. A key
 * template built from the plan writer decides which keys exist and which JSON type each needs.
 * PlanFromCheckedJson checks every key against that template and builds the plan through
 * BackupPlanFromJson. CheckAndRepair then refuses bad values and normalizes others.
 * PlanWithFieldsSet starts from the stored plan, overlays only the given fields and passes the
 * result to ApplyPlanEdit.
 */
#include "plans/uPlanEdit.h"

#include <climits>

#include "core/uErrors.h"
#include "core/uFormatSettings.h"
#include "core/uText.h"
#include "plans/uBackupPlanJson.h"
#include "plans/uPlanSchedule.h"

namespace {

// Key names and JSON types of the plan file, taken from the writer so a new field is known at once.
const TJson& Template() {
    // Built once, on first use, from a default plan; RarPassword and RarPasswordSet are added so
    // that edit input may carry them.
    static const TJson t = [] {
        TJson o = BackupPlanToStoredJson(TBackupPlan{});
        o["RarPassword"] = "";
        o["RarPasswordSet"] = false;
        return o;
    }();
    return t;
}

bool IsDateKey(const std::string& key) {
    return key == "LastFullBackupAt" || key == "LastRunAt" || key == "LastVerifiedAt";
}
bool IsReadOnlyKey(const std::string& key) {
    return key == "ID" || key == "LastFullBackupAt" || key == "LastRunAt" || key == "LastStatus" ||
           key == "LastMessage" || key == "LastBackupFile" || key == "RarPasswordSet" ||
           key == "RarPasswordProtected" || key == "LastVerifiedAt" || key == "LastVerifyStatus" ||
           key == "LastVerifyMessage";
}

std::string TypeName(const TJson& sample) {
    if (sample.is_boolean()) return "true/false";
    if (sample.is_number()) return "tam sayi";
    return "metin";
}

// Numbers must be JSON integers within int range: 7 passes, while 1.5 and 3000000000 are refused.
// Date keys also accept blank text, meaning no date.
void CheckValueType(const std::string& key, const TJson& value) {
    const TJson& sample = Template()[key];
    bool ok = false;
    if (sample.is_boolean()) ok = value.is_boolean();
    else if (sample.is_number())
        ok = value.is_number_integer() && value.get<long long>() >= INT_MIN && value.get<long long>() <= INT_MAX;
    else ok = value.is_string();
    if (!ok) throw Exception(key + " alani icin " + TypeName(sample) + " bekleniyor: " + value.dump());
    if (IsDateKey(key) && !Trim(value.get<std::string>()).empty()) {
        TDateTime dt = 0;
        if (!TryParseDateText(Trim(value.get<std::string>()), dt))
            throw Exception(key + " alani gecerli bir tarih degil (yyyy-aa-gg ss:dd:ss): " + value.get<std::string>());
    }
}

// Characters, not bytes: a Turkish letter counts once.
size_t CharacterCount(const std::string& text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): a two-byte letter adds
    // 1, and a stray continuation byte adds 0.
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

int RawInt(const TJson& obj, const char* key, int fallback) {
    // Reads the number as given in the input; an absent key yields the fallback, which is then
    // checked in its place.
    auto it = obj.find(key);
    return it == obj.end() ? fallback : it->get<int>();
}

// What the plans tab's BuildPlanFromEditor checks and repairs, and what the schedule needs.
void CheckAndRepair(const TJson& raw, TBackupPlan& p) {
    // Checked only when the input has the key; letter case and surrounding spaces are allowed.
    if (auto it = raw.find("BackupType"); it != raw.end()) {
        const std::string t = LowerAscii(Trim(it->get<std::string>()));
        if (t != "sql" && t != "firebird" && t != "folder")
            throw Exception("BackupType 'sql', 'firebird' veya 'folder' olmali: " + it->get<std::string>());
    }
    p.Name = Trim(p.Name);
    if (p.Name.empty()) throw Exception("Plan adi zorunlu.");
    // Folder plans drop the database name and force compression and delete-after-upload off;
    // database plans drop the source folder.
    if (IsFolderPlan(p)) {
        p.SourceFolder = Trim(p.SourceFolder);
        if (p.SourceFolder.empty()) throw Exception("Kaynak klasor zorunlu.");
        p.DatabaseName.clear();
        p.UseCompression = false;
        p.DeleteLocalAfterUpload = false;
    } else {
        p.DatabaseName = Trim(p.DatabaseName);
        if (p.DatabaseName.empty()) throw Exception("Veritaban adi zorunlu.");
        p.SourceFolder.clear();
    }
    if (RawInt(raw, "IntervalMinutes", 60) <= 0) throw Exception("Aralik dakika degeri 0'dan buyuk olmali.");
    if (RawInt(raw, "LocalBackupRetentionDays", 0) < 0)
        throw Exception("Yerel saklama gun degeri 0 veya daha buyuk olmali.");
    p.DriveSubFolder = Trim(p.DriveSubFolder);
    if (RawInt(raw, "VerifyIntervalDays", 7) < 0)
        throw Exception("Dogrulama araligi gun degeri 0 veya daha buyuk olmali.");
    if (const int guard = RawInt(raw, "RansomGuardPercent", 30); guard < 0 || guard > 100)
        throw Exception("Fidye yazilimi korumasi yuzdesi 0 ile 100 arasinda olmali.");
    if (RawInt(raw, "RehashIntervalDays", 30) < 0)
        throw Exception("Yeniden okuma gun degeri 0 veya daha buyuk olmali.");
    // A negative retry count is repaired to 2 instead of refused, unlike the numbers above.
    if (RawInt(raw, "UploadRetryCount", 2) < 0) p.UploadRetryCount = 2;
    // Cleanup off together with a retention of 0 hours is reset to cleanup on with 24 hours;
    // either one alone is kept.
    if (!p.CleanupFailedFiles && RawInt(raw, "FailedFileRetentionHours", 24) == 0) {
        p.CleanupFailedFiles = true;
        p.FailedFileRetentionHours = 24;
    }

    const std::string type = LowerAscii(Trim(p.ScheduleType));
    if (type != "periodic" && type != "daily" && type != "weekly")
        throw Exception("ScheduleType 'periodic', 'daily' veya 'weekly' olmali: " + p.ScheduleType);
    p.ScheduleType = type;
    int hour = 0, minute = 0;
    if (!TryParseScheduleTime(p.ScheduleTime, hour, minute))
        throw Exception("ScheduleTime 'ss:dd' biciminde bir saat olmali (ornek 02:00): " + p.ScheduleTime);
    // Rewritten in two-digit form, so hour 2 and minute 5 are stored as 02:05.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
    p.ScheduleTime = buf;
    std::vector<std::string> days;
    if (!Trim(p.WeeklyDays).empty()) {
        // Every piece must be a number from 1 to 7; the stored list is then rebuilt from the
        // numbers DecodeWeeklyDays returns, joined by commas.
        for (const std::string& piece : SplitString(p.WeeklyDays, ',')) {
            int n = 0;
            if (!TryStrToInt(Trim(piece), n) || n < 1 || n > 7)
                throw Exception("WeeklyDays 1 (Pazar) ile 7 (Cumartesi) arasinda, virgulle ayrilmis gun numaralari "
                                "olmali: " + p.WeeklyDays);
        }
        for (int n : DecodeWeeklyDays(p.WeeklyDays)) days.push_back(IntToStr(n));
    }
    p.WeeklyDays = JoinStrings(days, ",");
    // Weekly needs at least one day; other schedule types accept an empty list.
    if (type == "weekly" && days.empty()) throw Exception("Haftalik zamanlama icin en az bir gun secilmeli.");
}

TBackupPlan PlanFromCheckedJson(const TJson& value, bool checkLengths) {
    if (!value.is_object()) throw Exception("Her plan bir JSON nesnesi olmali.");
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Unknown keys are refused, and one wrong value type anywhere stops the whole plan.
        if (!Template().contains(it.key())) throw Exception("Bilinmeyen alan: " + it.key());
        CheckValueType(it.key(), it.value());
        if (checkLengths && it.value().is_string()) CheckPlanFieldLength(it.key(), it.value().get<std::string>());
    }
    // Giving both the plain password and its protected form is refused.
    if (value.contains("RarPassword") && value.contains("RarPasswordProtected"))
        throw Exception("RarPassword ve RarPasswordProtected birlikte verilemez.");
    TJson obj = value;
    // RarPasswordSet is only type-checked, then dropped before the plan is built.
    obj.erase("RarPasswordSet");
    // The configuration's old database name is no plan input: a missing name is an error here.
    TBackupPlan plan = BackupPlanFromJson(obj, TFormatSettings::FromLocale(), "");
    // A plan with no ID, or a blank one, gets a newly generated ID.
    if (Trim(plan.ID).empty()) plan.ID = TBackupPlanStore::GeneratePlanID();
    CheckAndRepair(obj, plan);
    return plan;
}

} // namespace

size_t PlanFieldMaxLength(const std::string& key) {
    // Limits are in characters per key; any key not listed gets 200.
    if (key == "Name") return 200;
    if (key == "Description" || key == "ReportEmailAddresses" || key == "LastMessage" || key == "LastVerifyMessage")
        return 4000;
    if (key == "SourceFolder" || key == "TempDirectory" || key == "DriveSubFolder" || key == "DatabaseName" ||
        key == "LastBackupFile" || key == "RarPasswordProtected")
        return 4096;
    if (key == "RarPassword") return 127;
    return 200;
}

void CheckPlanFieldLength(const std::string& key, const std::string& text) {
    const size_t max = PlanFieldMaxLength(key);
    // Bytes bound characters from above: only a long text needs counting.
    if (text.size() <= max) return;
    const size_t count = CharacterCount(text);
    // Stray bytes that are no UTF-8 are written as one escape each; four bytes make the longest character.
    if (count > max || text.size() > 4 * max)
        throw Exception(key + " alani en fazla " + std::to_string(max) + " karakter olabilir (verilen: " +
                        std::to_string(count) + " karakter).");
}

TBackupPlan PlanFromEditJson(const TJson& value) { return PlanFromCheckedJson(value, true); }

TBackupPlan PlanWithFieldsSet(const TBackupPlan& plan, const std::vector<std::pair<std::string, std::string>>& fields) {
    TJson obj = BackupPlanToStoredJson(plan);
    // The protected password is swapped for the plain one, since PlanFromCheckedJson refuses the
    // two together.
    obj.erase("RarPasswordProtected");
    obj["RarPassword"] = plan.RarPassword;
    for (const auto& [rawKey, text] : fields) {
        std::string key;
        // Keys match the template after trimming and regardless of letter case; the template's own
        // spelling is used from then on.
        for (auto it = Template().begin(); it != Template().end(); ++it)
            if (SameText(it.key(), Trim(rawKey))) key = it.key();
        if (key.empty() || key == "RarPasswordSet" || key == "RarPasswordProtected")
            throw Exception("Bilinmeyen alan: " + rawKey);
        // Read-only keys, such as ID and the run and drill results, refuse any change here.
        if (IsReadOnlyKey(key)) throw Exception(key + " alani degistirilemez.");
        const TJson& sample = Template()[key];
        if (sample.is_boolean()) {
            if (SameText(Trim(text), "true")) obj[key] = true;
            else if (SameText(Trim(text), "false")) obj[key] = false;
            else throw Exception(key + " alani icin true/false bekleniyor: " + text);
        } else if (sample.is_number()) {
            // Parsed as int here; PlanFromCheckedJson checks the type and range again.
            int n = 0;
            if (!TryStrToInt(Trim(text), n)) throw Exception(key + " alani icin tam sayi bekleniyor: " + text);
            obj[key] = n;
        } else {
            // Only the new text values are length-checked here.
            CheckPlanFieldLength(key, text);
            obj[key] = text;
        }
    }
    // Only the fields given here are new input; the stored ones (a long run message) stay as they are.
    // Run and drill results are stored values, not input: kept exactly (dates to the millisecond).
    return ApplyPlanEdit(plan, PlanFromCheckedJson(obj, false));
}
