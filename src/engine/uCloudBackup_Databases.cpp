// The connection tests of the settings dialog and the SQL Server database list of the plan editor:
// one call of the database script each.
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"

namespace {

// True only when the key exists and its value's text equals "true" in any letter case; a missing
// key or any other value counts as false.
bool ResultFlag(const TJson& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && SameText(JsonValueText(*it), "true");
}

// The key's value as text, or an empty string when the key is absent.
std::string ResultText(const TJson& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : JsonValueText(*it);
}

} // namespace

// Checks the settings, makes the output folder when one is set, then runs the SQL script's "test"
// action with an empty JSON object; the script's failure text arrives through ErrorMessage, and
// any thrown exception becomes false with its text.
bool TCloudBackupService::TestConnection(std::string& ErrorMessage) {
    ErrorMessage.clear();
    try {
        if (!IsConfigured(FConfig)) throw Exception("MSSQL backup ayarlari eksik.");
        const std::string outDir = Trim(FConfig.BackupOutputDir);
        // An empty output folder is not an error: nothing is created and the script decides where
        // output goes.
        if (!outDir.empty() && !ForceDirectories(outDir)) throw EInOutError("Klasor olusturulamadi: " + outDir);
        std::string path;
        // The path out-value is not read afterwards; only the verdict and ErrorMessage matter
        // here.
        const bool ok = FScripts.RunSqlScript("test", std::make_unique<TJson>(TJson::object()), path, ErrorMessage);
        if (ok)
            LogInfo("SQL backup baglanti testi basarili");
        else
            LogWarnFmt("SQL backup baglanti testi basarisiz: %s", ErrorMessage.c_str());
        return ok;
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        LogException("SQL backup baglanti testi hatasi", &e);
        return false;
    }
}

bool TCloudBackupService::TestFirebirdConnection(std::string& ErrorMessage) {
    ErrorMessage.clear();
    try {
        // Unlike the SQL test, only the Enabled switch is checked and no folder is made before the
        // script runs.
        if (!FScripts.FirebirdConfig().Enabled) throw Exception("Firebird backup ayarlari etkin degil.");
        std::string path;
        const bool ok = FScripts.RunFirebirdScript("test", std::make_unique<TJson>(TJson::object()), path, ErrorMessage);
        if (ok)
            LogInfo("Firebird backup baglanti testi basarili");
        else
            LogWarnFmt("Firebird backup baglanti testi basarisiz: %s", ErrorMessage.c_str());
        return ok;
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        LogException("Firebird backup baglanti testi hatasi", &e);
        return false;
    }
}

// Unlike the tests, this starts the script's "listDatabases" action directly through its own
// exchange files, so the result object can be read for the database array.
bool TCloudBackupService::ListDatabases(std::vector<std::string>& Databases, std::string& ErrorMessage) {
    Databases.clear();
    ErrorMessage.clear();
    if (!IsConfigured(FConfig)) {
        ErrorMessage = "MSSQL backup ayarlari eksik.";
        return false;
    }

    // The script and its programs are checked before the password is written anywhere.
    std::string script;
    TJson config;
    try {
        script = FScripts.GetSqlScriptPath();
        config = FScripts.BuildSqlScriptConfig();
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        LogException("SQL veritabani listeleme hatasi", &e);
        return false;
    }
    // Its own working folder; the exchange deletes the three files on every way out. Failures to
    // write the two input files reach the caller.
    TScriptExchange files(TScriptHost::kListingWorkFolder);
    files.WriteConfig(config);
    files.WritePayload(nullptr);

    try {
        int exitCode = -1;
        std::string startError;
        if (!TScriptHost::StartScript(script, "listDatabases", files, exitCode, startError))
            throw Exception("PowerShell baslatilamadi: " + startError);
        // No result file means the script produced nothing; the exit code is only reported, never
        // judged.
        if (!FileExists(files.ResultPath()))
            throw Exception("SQL veritabani listeleme sonucu uretmedi. Cikis kodu: " + IntToStr(exitCode));
        std::string text;
        TJson result;
        if (!ReadTextFile(files.ResultPath(), text) || !TryParseJson(text, result) || !result.is_object())
            throw Exception("SQL veritabani listeleme sonucu okunamadi.");

        // ErrorMessage takes the script's message even when success is true, so a caller can get
        // text alongside true.
        ErrorMessage = ResultText(result, "message");
        const bool ok = ResultFlag(result, "success");
        if (ok) {
            auto it = result.find("databases");
            // A missing or non-array "databases" key still returns the script's verdict, with an
            // empty list.
            if (it != result.end() && it->is_array())
                for (const auto& item : *it) Databases.push_back(JsonValueText(item));
        }
        return ok;
    } catch (const std::exception& e) {
        ErrorMessage = e.what();
        LogException("SQL veritabani listeleme hatasi", &e);
        return false;
    }
}
