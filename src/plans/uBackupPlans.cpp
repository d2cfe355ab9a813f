/*
 * Converts backup plans to and from their stored JSON objects and keeps the plan list in a
 * protected file in the config directory. BackupPlanFromJson rejects non-scalar values, reads each
 * key with its default, takes over keys of older versions and repairs ranges.
 * BackupPlanToStoredJson and BackupPlanToDisplayJson share PlanToJson and differ only in how the
 * password slot is written. TBackupPlanStore loads, saves and updates the list; UpdatePlans loads,
 * changes and saves under one file lock. A file that cannot be read is moved aside, and a plain
 * one is rewritten protected. The remaining functions derive type, names, database lists and file
 * prefixes from a plan.
 */
#include "plans/uBackupPlans.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <openssl/rand.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uIniFile.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uSecureString.h"
#include "core/uText.h"
#include "plans/uBackupPlanJson.h"
#include "plans/uFileHashCache.h"

namespace {

// Joined to the config directory by the store constructor.
constexpr const char* kPlansFileName = "backupplans.json";
// Leading text of a protected plan file; a file without it is read as plain JSON and then
// rewritten in protected form.
constexpr const char* kProtectedPrefix = "dpapi:";

// Fallbacks for missing keys or values whose text is not an integer; values that parse but lie out
// of range are handled by the range repair in BackupPlanFromJson.
constexpr int kDefaultIntervalMinutes = 60;
constexpr int kDefaultLocalRetentionDays = 0;
constexpr int kDefaultUploadRetryCount = 2;
constexpr int kDefaultFailedFileRetentionHours = 24;
constexpr int kDefaultFullBackupIntervalMinutes = 43200; // 30 days
constexpr int kDefaultFullBackupIntervalDays = 30;
constexpr int kDefaultVerifyIntervalDays = 7;
constexpr int kDefaultRansomGuardPercent = 30;
constexpr int kDefaultRehashIntervalDays = 30;

// Case-insensitive match of the value text against true; any other text, such as 1 or yes, gives
// false.
bool ReadBool(const TJson& v) { return SameText(JsonValueText(v), "true"); }

// A value whose text is not an integer gives the fallback, e.g. "abc" for IntervalMinutes gives
// 60.
int ReadInt(const TJson& v, int fallback) {
    int r = 0;
    return TryStrToInt(JsonValueText(v), r) ? r : fallback;
}

// Date text first, then the same with an ISO "T", then the regional format; 0 when none fits.
TDateTime ReadDate(const TJson& v, const TFormatSettings& regional) {
    const std::string text = Trim(JsonValueText(v));
    if (text.empty()) return 0;
    TDateTime dt = 0;
    if (TryParseDateText(text, dt)) return dt;
    // Only the first T is replaced by a space before the second attempt.
    const size_t t = text.find('T');
    if (t != std::string::npos) {
        std::string spaced = text;
        spaced[t] = ' ';
        if (TryParseDateText(spaced, dt)) return dt;
    }
    if (TryStrToDateTime(text, regional, dt)) return dt;
    return 0;
}

// Older versions kept one database name in config.ini; it is taken over for plans without one.
std::string ReadLegacyDatabaseName(const std::string& configIniPath) {
    // No path, or no file at it, means no legacy name.
    if (configIniPath.empty() || !FileExists(configIniPath)) return "";
    try {
        TIniFile ini(configIniPath);
        const std::string stored = Trim(ini.ReadString("MSSQLBackup", "Database", ""));
        std::string plain;
        // A stored value that cannot be unprotected gives no name instead of an error.
        if (!TryUnprotectSecret(stored, plain)) return "";
        return plain;
    } catch (const std::exception&) {
        return ""; // an unreadable settings file reports itself where settings are read
    }
}

// Type word for the RequireScalar message; anything that is neither an array nor an object gets
// the third word.
const char* JsonTypeText(const TJson& v) {
    if (v.is_array()) return "dizi";
    if (v.is_object()) return "nesne";
    return "deger";
}

// A field holds one value; an array or object there is a plan that cannot be used as it stands
// (["Sales","HR"] must not become the database name text ["Sales","HR"]).
void RequireScalar(const char* key, const TJson& v) {
    if (v.is_array() || v.is_object())
        throw Exception(std::string("\"") + key + "\" alaninda tek bir deger bekleniyordu, " + JsonTypeText(v) +
                        " bulundu");
}

// Pointer into obj, or null when the key is absent; it stays valid only while obj lives unchanged.
const TJson* Find(const TJson& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The trailing delimiter is removed first, so a folder path that ends in a separator still yields
// its last name.
std::string LastPathElement(const std::string& path) {
    return ExtractFileName(ExcludeTrailingPathDelimiter(path));
}

// The mode of the file being replaced, so a rewrite keeps the permissions an operator set. Only
// a mode is read, never through a symlink; the new file is made and opened by the writer.
unsigned ExistingModeOr(const std::string& path, unsigned fallback) {
    struct stat st {};
    // lstat does not follow a symlink, so a link at the path gives the fallback; only the
    // permission bits are kept.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
    return fallback;
}

void WriteProtectedFile(const std::string& path, const std::string& protectedText) {
    // The size limit counts the BOM as well as the protected text.
    const std::string bytes = std::string(kUtf8Bom) + protectedText;
    // Checked here with the plan file's own words; every later read refuses a larger file.
    if (static_cast<std::int64_t>(bytes.size()) > kMaxStateFileSize)
        throw Exception("Gorevler kaydedilmedi: gorev dosyasi " + std::to_string(bytes.size()) +
                        " bayt olurdu, en fazla 16 MiB olabilir (" + path +
                        "). Dosya oldugu gibi kaldi; daha kisa alanlar kullanin ya da kullanilmayan gorevleri "
                        "silin (plans delete).");
    // A new file gets 0644 unless a regular file already stands at the path.
    WriteDataFileAtomic(path, bytes, ExistingModeOr(path, 0644));
}

template <typename PasswordWriter>
TJson PlanToJson(const TBackupPlan& p, PasswordWriter writePassword) {
    TJson o = TJson::object();
    o["ID"] = p.ID;
    o["Name"] = p.Name;
    o["Description"] = p.Description;
    o["Enabled"] = p.Enabled;
    o["BackupType"] = NormalizeBackupType(p.BackupType);
    o["DatabaseName"] = p.DatabaseName;
    o["SourceFolder"] = p.SourceFolder;
    o["TempDirectory"] = p.TempDirectory;
    o["DriveSubFolder"] = p.DriveSubFolder;
    o["AutoRun"] = p.AutoRun;
    o["ScheduleType"] = p.ScheduleType;
    o["ScheduleTime"] = p.ScheduleTime;
    o["WeeklyDays"] = p.WeeklyDays;
    o["IntervalMinutes"] = p.IntervalMinutes;
    o["RunOnServiceStart"] = p.RunOnServiceStart;
    o["UseCompression"] = p.UseCompression;
    o["UseRarEncryption"] = p.UseRarEncryption;
    // Called at this point so the password key keeps its place in the key order.
    writePassword(o, p.RarPassword);
    o["ReportEmailAddresses"] = p.ReportEmailAddresses;
    o["DeleteLocalAfterUpload"] = p.DeleteLocalAfterUpload;
    o["LocalBackupRetentionDays"] = p.LocalBackupRetentionDays;
    o["UploadRetryCount"] = p.UploadRetryCount;
    o["CleanupFailedFiles"] = p.CleanupFailedFiles;
    o["FailedFileRetentionHours"] = p.FailedFileRetentionHours;
    o["EnableDifferential"] = p.EnableDifferential;
    o["FullBackupIntervalMinutes"] = p.FullBackupIntervalMinutes;
    o["LastFullBackupAt"] = DateTimeToText(p.LastRun.FullBackupAt);
    o["LastRunAt"] = DateTimeToText(p.LastRun.At);
    o["LastStatus"] = p.LastRun.Status;
    o["LastMessage"] = p.LastRun.Message;
    o["LastBackupFile"] = p.LastRun.BackupFile;
    o["LastVerifiedAt"] = DateTimeToText(p.LastVerify.At);
    o["LastVerifyStatus"] = p.LastVerify.Status;
    o["LastVerifyMessage"] = p.LastVerify.Message;
    o["VerifyIntervalDays"] = p.VerifyIntervalDays;
    o["VerifyFullRestore"] = p.VerifyFullRestore;
    o["RansomGuardPercent"] = p.RansomGuardPercent;
    o["RehashIntervalDays"] = p.RehashIntervalDays;
    return o;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// JSON form of one plan

TJson BackupPlanToStoredJson(const TBackupPlan& plan) {
    // A plan that could not be read goes back exactly as it was found.
    TJson kept;
    // A plan that failed to load and whose kept text still parses is returned exactly as read, so
    // saving the list never rewrites or drops it.
    if (!plan.LoadError.empty() && !plan.UnreadableJson.empty() && TryParseJson(plan.UnreadableJson, kept)) return kept;
    return PlanToJson(plan, [&plan](TJson& o, const std::string& password) {
        // An empty password next to an unreadable stored one keeps the stored protected text.
        // Otherwise an empty password writes an empty string, and any other password is protected
        // anew, which can throw.
        if (password.empty() && !plan.UnreadableRarPassword.empty())
            o["RarPasswordProtected"] = plan.UnreadableRarPassword; // kept until entered again
        else
            o["RarPasswordProtected"] = password.empty() ? std::string() : ProtectSecret(password);
    });
}

TJson BackupPlanToDisplayJson(const TBackupPlan& plan) {
    // Only whether a password is set leaves here, never the password itself.
    TJson o = PlanToJson(plan, [](TJson& o, const std::string& password) { o["RarPasswordSet"] = !password.empty(); });
    // The extra keys appear only when there is something to report.
    if (!plan.UnreadableRarPassword.empty()) o["RarPasswordUnreadable"] = true;
    if (!plan.LoadError.empty()) o["LoadError"] = plan.LoadError;
    return o;
}

TBackupPlan BackupPlanFromJson(const TJson& obj, const TFormatSettings& regional, const std::string& configIniPath) {
    // A non-object element throws; DoLoad turns that into a plan with a LoadError.
    if (!obj.is_object()) throw Exception("Gecersiz gorev kaydi: JSON nesnesi bekleniyordu.");
    TBackupPlan p; // cleared: strings empty, numbers 0, Booleans false, dates 0 (later fields: their defaults)

    // Every key we read must hold a single value (string, number, Boolean or null); keys of
    // other versions are left to them.
    static const char* const kKnownKeys[] = {
        "ID", "Name", "Description", "Enabled", "BackupType", "DatabaseName", "SourceFolder", "TempDirectory",
        "DriveSubFolder", "AutoRun", "ScheduleType", "ScheduleTime", "WeeklyDays", "IntervalMinutes",
        "RunOnServiceStart", "UseCompression", "UseRarEncryption", "RarPasswordProtected", "ReportEmailAddresses",
        "DeleteLocalAfterUpload", "LocalBackupRetentionDays", "UploadRetryCount", "CleanupFailedFiles",
        "FailedFileRetentionHours", "EnableDifferential", "FullBackupIntervalMinutes", "LastFullBackupAt",
        "LastRunAt", "LastStatus", "LastMessage", "LastBackupFile", "LastVerifiedAt", "LastVerifyStatus",
        "LastVerifyMessage", "VerifyIntervalDays", "VerifyFullRestore", "RansomGuardPercent", "RehashIntervalDays",
        "Database", "RarPassword", "ReportEmail", "FullBackupIntervalDays"};
    // The scalar check covers every known key before any field is read, so one bad key fails the
    // whole plan instead of leaving it half read.
    for (const char* key : kKnownKeys)
        if (const TJson* v = Find(obj, key)) RequireScalar(key, *v);
    // Each reader leaves its field as it is when the key is missing; only present keys overwrite.
    auto str = [&](const char* key, std::string& field) {
        if (const TJson* v = Find(obj, key)) field = JsonValueText(*v);
    };
    auto boolean = [&](const char* key, bool& field) {
        if (const TJson* v = Find(obj, key)) field = ReadBool(*v);
    };
    auto integer = [&](const char* key, int& field, int fallback) {
        if (const TJson* v = Find(obj, key)) field = ReadInt(*v, fallback);
    };
    auto date = [&](const char* key, TDateTime& field) {
        if (const TJson* v = Find(obj, key)) field = ReadDate(*v, regional);
    };

    str("ID", p.ID);
    str("Name", p.Name);
    str("Description", p.Description);
    boolean("Enabled", p.Enabled);
    // Normalized, so unknown type text becomes sql.
    if (const TJson* v = Find(obj, "BackupType")) p.BackupType = NormalizeBackupType(JsonValueText(*v));
    str("DatabaseName", p.DatabaseName);
    str("SourceFolder", p.SourceFolder);
    str("TempDirectory", p.TempDirectory);
    str("DriveSubFolder", p.DriveSubFolder);
    boolean("AutoRun", p.AutoRun);
    str("ScheduleType", p.ScheduleType);
    str("ScheduleTime", p.ScheduleTime);
    str("WeeklyDays", p.WeeklyDays);
    integer("IntervalMinutes", p.IntervalMinutes, kDefaultIntervalMinutes);
    boolean("RunOnServiceStart", p.RunOnServiceStart);
    boolean("UseCompression", p.UseCompression);
    boolean("UseRarEncryption", p.UseRarEncryption);
    std::string rarFailure;
    if (const TJson* v = Find(obj, "RarPasswordProtected")) {
        const std::string stored = JsonValueText(*v);
        TSecretFailure failure = TSecretFailure::None;
        // A failed unprotect clears the password, keeps the stored text for the next save and
        // keeps the failure reason for the message set at the end.
        if (!TryUnprotectSecretEx(stored, p.RarPassword, failure)) {
            // One unreadable password must not take every plan down with it.
            p.RarPassword.clear();
            p.UnreadableRarPassword = stored;
            rarFailure = SecretFailureText(failure);
        }
    }
    str("ReportEmailAddresses", p.ReportEmailAddresses);
    boolean("DeleteLocalAfterUpload", p.DeleteLocalAfterUpload);
    integer("LocalBackupRetentionDays", p.LocalBackupRetentionDays, kDefaultLocalRetentionDays);
    integer("UploadRetryCount", p.UploadRetryCount, kDefaultUploadRetryCount);
    boolean("CleanupFailedFiles", p.CleanupFailedFiles);
    integer("FailedFileRetentionHours", p.FailedFileRetentionHours, kDefaultFailedFileRetentionHours);
    boolean("EnableDifferential", p.EnableDifferential);
    integer("FullBackupIntervalMinutes", p.FullBackupIntervalMinutes, kDefaultFullBackupIntervalMinutes);
    date("LastFullBackupAt", p.LastRun.FullBackupAt);
    date("LastRunAt", p.LastRun.At);
    str("LastStatus", p.LastRun.Status);
    str("LastMessage", p.LastRun.Message);
    str("LastBackupFile", p.LastRun.BackupFile);
    date("LastVerifiedAt", p.LastVerify.At);
    str("LastVerifyStatus", p.LastVerify.Status);
    str("LastVerifyMessage", p.LastVerify.Message);
    // The default is set first because integer() leaves the field untouched when the key is
    // absent.
    p.VerifyIntervalDays = kDefaultVerifyIntervalDays;
    integer("VerifyIntervalDays", p.VerifyIntervalDays, kDefaultVerifyIntervalDays);
    boolean("VerifyFullRestore", p.VerifyFullRestore);
    p.RansomGuardPercent = kDefaultRansomGuardPercent;
    integer("RansomGuardPercent", p.RansomGuardPercent, kDefaultRansomGuardPercent);
    p.RehashIntervalDays = kDefaultRehashIntervalDays;
    integer("RehashIntervalDays", p.RehashIntervalDays, kDefaultRehashIntervalDays);

    // Keys of older versions.
    if (p.DatabaseName.empty())
        if (const TJson* v = Find(obj, "Database")) p.DatabaseName = JsonValueText(*v);
    // A plain legacy password is taken only when no protected key exists, even when the protected
    // one failed to open.
    if (!Find(obj, "RarPasswordProtected"))
        if (const TJson* v = Find(obj, "RarPassword")) p.RarPassword = JsonValueText(*v);
    if (!Find(obj, "ReportEmailAddresses"))
        if (const TJson* v = Find(obj, "ReportEmail")) p.ReportEmailAddresses = JsonValueText(*v);
    // The day count is converted to minutes in 64 bits; e.g. 30 days gives 43200, while 2000000
    // days would exceed INT_MAX and fall back to the default.
    if (!Find(obj, "FullBackupIntervalMinutes")) {
        if (const TJson* v = Find(obj, "FullBackupIntervalDays")) {
            const long long minutes = static_cast<long long>(ReadInt(*v, kDefaultFullBackupIntervalDays)) * 1440;
            // A day count too large for the field, either way, falls back like any other unusable value.
            p.FullBackupIntervalMinutes = (minutes > INT_MAX || minutes < INT_MIN)
                                              ? kDefaultFullBackupIntervalMinutes
                                              : static_cast<int>(minutes);
        } else {
            // With neither interval key present, the default applies.
            p.FullBackupIntervalMinutes = kDefaultFullBackupIntervalMinutes;
        }
    }

    // Missing keys whose default is not zero.
    if (!Find(obj, "UseCompression")) p.UseCompression = true;
    // An absent AutoRun takes the value read for Enabled.
    if (!Find(obj, "AutoRun")) p.AutoRun = p.Enabled;
    // Needed beside the fallback of integer(), which applies only when the key exists with a value
    // that is not an integer.
    if (!Find(obj, "UploadRetryCount")) p.UploadRetryCount = kDefaultUploadRetryCount;
    if (!Find(obj, "CleanupFailedFiles")) p.CleanupFailedFiles = true;

    // Range repair.
    if (p.IntervalMinutes < 1) p.IntervalMinutes = kDefaultIntervalMinutes;
    // Negative values are clamped to 0 or reset to defaults, while 0 is kept where it is the
    // default, as for LocalBackupRetentionDays.
    if (p.LocalBackupRetentionDays < 0) p.LocalBackupRetentionDays = 0;
    if (p.UploadRetryCount < 0) p.UploadRetryCount = 0;
    if (p.FailedFileRetentionHours < 1) p.FailedFileRetentionHours = kDefaultFailedFileRetentionHours;
    if (p.FullBackupIntervalMinutes < 1) p.FullBackupIntervalMinutes = kDefaultFullBackupIntervalMinutes;
    if (p.RehashIntervalDays < 0) p.RehashIntervalDays = kDefaultRehashIntervalDays;
    if (p.ScheduleType.empty()) p.ScheduleType = "periodic";
    if (p.BackupType.empty()) p.BackupType = "sql";
    if (p.ScheduleTime.empty()) p.ScheduleTime = "02:00";
    if (p.VerifyIntervalDays < 0) p.VerifyIntervalDays = kDefaultVerifyIntervalDays;
    if (p.RansomGuardPercent < 0) p.RansomGuardPercent = kDefaultRansomGuardPercent;
    // RansomGuardPercent ends in 0..100: -5 becomes 30 and 150 becomes 100.
    if (p.RansomGuardPercent > 100) p.RansomGuardPercent = 100;

    // Runs after every key has been read, so config.ini is consulted only when neither
    // DatabaseName nor Database gave a name.
    if (p.DatabaseName.empty()) p.DatabaseName = ReadLegacyDatabaseName(configIniPath);
    // With no stored name, one is derived from the source: a folder name, a Firebird file name or
    // the database list.
    if (p.Name.empty()) p.Name = GetPlanDisplayName(p);
    if (!p.UnreadableRarPassword.empty()) {
        // Replaces LastRun.Message in memory and is logged on every load for as long as the
        // password stays unreadable.
        p.LastRun.Message = "RAR sifresi cozulemedi (" + rarFailure +
                        "); sifre yeniden girilene kadar gorev RAR sifrelemesiyle calistirilmaz.";
        LogWarn("Gorev " + p.ID + " (" + p.Name + "): " + p.LastRun.Message);
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Store

TBackupPlanStore::TBackupPlanStore(const std::string& configDir)
    : TBackupPlanStore(configDir, TFormatSettings::FromLocale()) {}

// The plan file sits in configDir; the regional format is used only when reading dates.
TBackupPlanStore::TBackupPlanStore(const std::string& configDir, const TFormatSettings& regional)
    : FFilePath(PathJoin(configDir, kPlansFileName)), FRegional(regional) {}

// Copies the TPlanDefinition part of edited onto stored, so every field outside it keeps the value
// from stored.
TBackupPlan ApplyPlanEdit(const TBackupPlan& stored, const TBackupPlan& edited) {
    TBackupPlan merged = stored;
    static_cast<TPlanDefinition&>(merged) = edited;
    return merged;
}

namespace {
template <typename Write>
bool RecordResult(TBackupPlanStore& store, const std::string& planID, TBackupPlan& storedOut, Write write) {
    // found tells the caller whether the plan existed; the list is saved either way.
    bool found = false;
    store.UpdatePlans([&](TBackupPlanArray& plans) {
        const int index = IndexOfPlanID(plans, planID);
        if (index < 0) return;
        TBackupPlan& stored = plans[static_cast<size_t>(index)];
        write(stored);
        // The copy is taken inside the update, so the caller sees the plan as this update wrote
        // it.
        storedOut = stored;
        found = true;
    });
    return found;
}
} // namespace

bool TBackupPlanStore::RecordRunResult(const std::string& planID, const TPlanLastRun& result, TBackupPlan& stored) {
    return RecordResult(*this, planID, stored, [&](TBackupPlan& p) { p.LastRun = result; });
}

bool TBackupPlanStore::RecordVerifyResult(const std::string& planID, const TPlanLastVerify& result,
                                          TBackupPlan& stored) {
    return RecordResult(*this, planID, stored, [&](TBackupPlan& p) { p.LastVerify = result; });
}

// Loads without the lock; DoLoad takes it itself when the file has to be moved or rewritten.
TBackupPlanArray TBackupPlanStore::LoadPlans() { return DoLoad(false); }

void TBackupPlanStore::SavePlans(const TBackupPlanArray& plans) {
    // Writes under the lock without reading first, so the whole file becomes exactly plans.
    TFileLock lock(FFilePath, true);
    DoSave(plans);
}

void TBackupPlanStore::UpdatePlans(const std::function<void(TBackupPlanArray&)>& change) {
    TFileLock lock(FFilePath, true);
    // Load, change and save all happen under one lock, so no other update through this lock can
    // slip in between.
    TBackupPlanArray plans = DoLoad(true);
    change(plans);
    DoSave(plans);
}

TBackupPlanArray TBackupPlanStore::DoLoad(bool lockHeld) {
    TBackupPlanArray result;
    std::string text;
    // Only a missing file means "no plans"; an unreadable one throws before anything is written.
    if (!ReadStateFile(FFilePath, text)) return result;
    // A blank file means no plans, and nothing is rewritten.
    if (Trim(text).empty()) return result;

    const bool plainFile = !StartsWith(text, kProtectedPrefix);
    std::string plain;
    TSecretFailure failure = TSecretFailure::None;
    const bool opened = plainFile ? (plain = text, true) : TryUnprotectSecretEx(text, plain, failure);
    // A missing key is the only unprotect failure that throws with the file left in place; every
    // other failure becomes a problem below.
    if (!opened && failure == TSecretFailure::KeyNotAvailable)
        throw Exception("Gorev dosyasi acilamadi: " + FFilePath + " (" + SecretFailureText(failure) +
                        "). Dosyaya dokunulmadi; bu hesap, dosyayi yazan hesabin kullandigi makine anahtarini "
                        "okuyabilmeli (quillmark grubu).");

    std::string problem;
    TJson doc;
    if (!opened) {
        problem = "sifreli icerik cozulemedi: " + SecretFailureText(failure);
    } else {
        std::string parseError;
        if (!TryParseJson(plain, doc, parseError)) problem = "JSON okunamadi, " + parseError;
        else if (!doc.is_array()) problem = "JSON bir dizi degil";
    }

    // Both a problem and a plain file lead to a change of the file on disk.
    if (!problem.empty() || plainFile) {
        // Both outcomes move or rewrite the file: do it under the lock, on what the file holds
        // once the lock is ours (another process may have just replaced it).
        if (!lockHeld) {
            TFileLock lock(FFilePath, true);
            return DoLoad(true);
        }
        if (!problem.empty()) {
            // Never rewritten: the operator's text stays whole, under a name of its own.
            const std::string moved = MoveAsideCorrupt(FFilePath);
            const std::string message =
                "Gorev dosyasi okunamadi (" + problem + "): " + FFilePath +
                (moved.empty() ? std::string("; dosya kenara alinamadi, dokunulmadi.")
                               : "; dosya degistirilmeden kenara alindi: " + moved + ". Gorev listesi bos baslar.");
            LogError(message);
            // Thrown after logging, so the caller gets an error instead of a plan list.
            throw Exception(message);
        }
        // A file of an older version: protect it in place, then carry on with its text.
        try {
            // A protection failure is only logged: the plans still load from the plain text, and
            // the next load tries again.
            WriteProtectedFile(FFilePath, ProtectSecret(text));
        } catch (const std::exception& e) {
            LogException("Gorev dosyasi sifrelenerek yazilamadi", &e);
        }
    }

    // The config.ini beside the plan file supplies the legacy database name.
    const std::string configIni = PathJoin(ExtractFileDir(FFilePath), "config.ini");
    result.reserve(doc.size());
    for (const auto& element : doc) {
        try {
            // Each element is read on its own, so a throw affects only that plan.
            result.push_back(BackupPlanFromJson(element, FRegional, configIni));
        } catch (const std::exception& e) {
            // This plan is unusable; the others load, and a save keeps it as it was.
            TBackupPlan bad;
            if (element.is_object()) {
                // ID and Name are kept only when they are strings, so the broken plan can still be
                // listed and found.
                if (const TJson* v = Find(element, "ID"); v && v->is_string()) bad.ID = v->get<std::string>();
                if (const TJson* v = Find(element, "Name"); v && v->is_string()) bad.Name = v->get<std::string>();
            }
            bad.LoadError = "Gorev okunamadi: " + std::string(e.what()) + ". Gorev duzeltilene kadar calistirilmaz.";
            // The element as JSON text, which BackupPlanToStoredJson writes back unchanged on
            // save.
            bad.UnreadableJson = WriteJsonAscii(element);
            LogWarn("Gorev " + bad.ID + ": " + bad.LoadError);
            result.push_back(std::move(bad));
        }
    }
    return result;
}

void TBackupPlanStore::DoSave(const TBackupPlanArray& plans) {
    TJson arr = TJson::array();
    for (const auto& p : plans) arr.push_back(BackupPlanToStoredJson(p));
    // The whole list is protected as one text; WriteProtectedFile refuses a file over the size
    // limit and leaves the old file in place.
    WriteProtectedFile(FFilePath, ProtectSecret(WriteJsonAscii(arr)));
    // A deleted plan takes its hash cache with it, whichever program deleted it.
    std::vector<std::string> ids;
    for (const auto& p : plans) ids.push_back(p.ID);
    // Runs only when the write did not throw, with the IDs of the list just saved.
    TFileHashCache::RemoveAllExcept(ExtractFileDir(FFilePath), ids);
}

std::string TBackupPlanStore::GeneratePlanID() {
    // Sixteen random bytes become a braced, uppercase GUID text of 38 characters plus terminator,
    // which fits buf; a failing random source throws instead of returning an ID.
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        throw Exception("Gorev kimligi uretilemedi: rastgele sayi kaynagi kullanilamiyor.");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Plan operations

std::string NormalizeBackupType(const std::string& value) {
    const std::string t = Trim(value);
    // Trimmed and case-insensitive; empty or unknown text maps to sql, e.g. " Folder " gives
    // folder.
    if (SameText(t, "folder")) return "folder";
    if (SameText(t, "firebird")) return "firebird";
    return "sql";
}

bool IsFolderPlan(const TBackupPlan& plan) { return NormalizeBackupType(plan.BackupType) == "folder"; }

bool IsFirebirdPlan(const TBackupPlan& plan) { return NormalizeBackupType(plan.BackupType) == "firebird"; }

std::string GetPlanTypeDisplayName(const TBackupPlan& plan) {
    if (IsFolderPlan(plan)) return "Klasor";
    if (IsFirebirdPlan(plan)) return "Firebird";
    return "SQL";
}

std::string GetPlanSourceText(const TBackupPlan& plan) {
    // Folder plans show their folder; others show the database text with each semicolon as a comma
    // and space, e.g. A;B gives A, B.
    if (IsFolderPlan(plan)) return Trim(plan.SourceFolder);
    return ReplaceAll(Trim(plan.DatabaseName), ";", ", ");
}

std::string GetPlanDisplayName(const TBackupPlan& plan) {
    std::string result = GetPlanSourceText(plan);
    if (IsFolderPlan(plan)) {
        result = LastPathElement(result);
    } else if (IsFirebirdPlan(plan)) {
        const std::string t = Trim(plan.DatabaseName);
        // A Firebird folder gives its last path element, a file its name without extension, e.g.
        // /data/shop.fdb gives shop; the full text is used when that result is empty.
        if (DirectoryExists(t)) {
            result = LastPathElement(t);
        } else {
            result = ChangeFileExt(ExtractFileName(t), "");
            if (result.empty()) result = t;
        }
    }
    // Falls back to the stored Name when no source text gives a name.
    if (result.empty()) result = Trim(plan.Name);
    return result;
}

bool IsFirebirdFolderPlan(const TBackupPlan& plan) {
    if (!IsFirebirdPlan(plan)) return false;
    const std::string t = Trim(plan.DatabaseName);
    // Depends on the file system at call time, so the answer changes when the folder appears or
    // goes.
    return !t.empty() && DirectoryExists(t);
}

std::vector<std::string> GetFirebirdDatabaseFiles(const TBackupPlan& plan) {
    std::vector<std::string> result;
    if (!IsFirebirdPlan(plan)) return result;
    const std::string t = Trim(plan.DatabaseName);
    if (t.empty()) return result;
    // A path that is not a folder is returned as the single file, whether it exists or not.
    if (!DirectoryExists(t)) {
        result.push_back(t);
        return result;
    }
    DIR* dir = ::opendir(t.c_str());
    // A folder that cannot be opened gives an empty list, not an error.
    if (!dir) return result;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const std::string ext = LowerAscii(ExtractFileExt(name));
        // The extension is compared in lower case, so .FDB counts too.
        if (ext != ".fdb" && ext != ".gdb" && ext != ".ib") continue;
        const std::string full = PathJoin(t, name);
        if (FileExists(full)) result.push_back(full);
    }
    ::closedir(dir);
    // readdir order is arbitrary on Linux file systems; name order is what operators see listed.
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::string> GetPlanDatabaseNames(const TBackupPlan& plan) {
    std::string t = Trim(plan.DatabaseName);
    // Line breaks of any style become separators like semicolons, e.g. "A\r\nB;;C" gives A, B and
    // C, with empty parts dropped.
    t = ReplaceAll(t, "\r\n", ";");
    t = ReplaceAll(t, "\r", ";");
    t = ReplaceAll(t, "\n", ";");
    std::vector<std::string> result;
    for (const auto& part : SplitString(t, ';')) {
        std::string name = Trim(part);
        if (!name.empty()) result.push_back(std::move(name));
    }
    return result;
}

std::string GetPlanFilePrefix(const TBackupPlan& plan) {
    std::string s = GetPlanDisplayName(plan);
    // Spaces, colons and slashes of both kinds become underscores, e.g. "My DB:1" gives My_DB_1_.
    for (const char* from : {" ", ":", "\\", "/"}) s = ReplaceAll(s, from, "_");
    s = Trim(s);
    // When nothing is left, the prefix is backup_.
    if (s.empty()) s = "backup";
    return s + "_";
}

int IndexOfPlanID(const TBackupPlanArray& plans, const std::string& id) {
    for (size_t i = 0; i < plans.size(); ++i)
        if (SameText(plans[i].ID, id)) return static_cast<int>(i);
    return -1;
}

const TBackupPlan* FindPlanByID(const TBackupPlanArray& plans, const std::string& id) {
    const int i = IndexOfPlanID(plans, id);
    // Pointer into plans, valid only while the array is not changed.
    return i < 0 ? nullptr : &plans[static_cast<size_t>(i)];
}
