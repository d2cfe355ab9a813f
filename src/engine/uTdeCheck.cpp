// TDE anomaly detection. A ransomware attack can switch on Transparent Data Encryption with a
// certificate only the attacker holds; every later backup is then useless without it, and plain
// retention would soon delete the last readable ones. Each SQL Server run therefore compares the
// database's TDE state (and the produced backup's header) with the stored baseline.
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uTdeCheck.h"
#include "plans/uTdeBaselineStore.h"

namespace {

const char* const kFirstSeenText =
    "Bilgi: %s veritabani TDE ile sifreli bulundu ve bu durum referans olarak kaydedildi (sertifika: %s, "
    "thumbprint: %s). TDE bilincli kullanilmiyorsa derhal inceleyin; kullaniliyorsa sertifika ve ozel anahtar "
    "yedeginizin guvende oldugundan emin olun.";

const char* const kNewlyEnabledText =
    "%s veritabaninda TDE sifrelemesi YENI AKTIF EDILDI (sertifika: %s, thumbprint: %s). Bu, TDE suistimali "
    "fidye saldirisinin belirtisi olabilir: bundan sonraki tum yedekler bu sertifika olmadan geri yuklenemez. Eski "
    "yedeklerin silinmesi (retention) donduruldu. Degisiklik bilincli yapildiysa %s dosyasini silerek yeni durumu "
    "onaylayin.";

const char* const kCertificateChangedText =
    "%s veritabaninin TDE sertifikasi DEGISTI (eski thumbprint: %s, yeni thumbprint: %s, sertifika: %s). Yeni "
    "sertifika saldirgana ait olabilir; mevcut sertifika yedeginiz yeni yedekleri ACMAZ. Eski yedeklerin silinmesi "
    "(retention) donduruldu. Degisiklik bilincli yapildiysa %s dosyasini silerek yeni durumu onaylayin.";

const char* const kDisabledText =
    "Uyari: %s veritabaninda TDE sifrelemesi KAPATILDI (onceki thumbprint: %s). Bu beklenmiyorsa inceleyin.";

const char* const kHeaderDiffersText =
    "Olusan yedek dosyasinin basliginda beklenmeyen TDE sifrelemesi tespit edildi (thumbprint: %s). Bu dosya "
    "ilgili sertifika olmadan GERI YUKLENEMEZ. Eski yedeklerin temizligi sonraki calismalarda dondurulacak.";

} // namespace

bool TTdeCheck::CheckTdeStatus(const TBackupPlan& Plan, std::string& Thumbprint, std::string& Information,
                               std::string& AnomalyText, bool& Anomaly) {
    Thumbprint.clear();
    Information.clear();
    AnomalyText.clear();
    Anomaly = false;

    const std::string& database = Plan.DatabaseName;
    // A failed query never stops the backup: it only becomes information for the final message.
    try {
        auto payload = std::make_unique<TJson>(TJson::object());
        (*payload)["databaseName"] = Plan.DatabaseName;
        std::string ignoredPath, message;
        if (!FEngine.Scripts().RunSqlScript("tdeStatus", std::move(payload), ignoredPath, message)) {
            LogWarnFmt("TDE durumu sorgulanamadi (%s): %s", database.c_str(), message.c_str());
            Information = "TDE durumu sorgulanamadi: " + message;
            return false;
        }
    } catch (const std::exception& e) {
        LogException("TDE durum kontrolu istisnasi: " + database, &e);
        Information = std::string("TDE durumu sorgulanamadi: ") + e.what();
        return false;
    }

    if (!FEngine.Scripts().GetLastScriptFlag("tdeSupported")) {
        const std::string error = FEngine.Scripts().GetLastScriptString("tdeError");
        LogWarnFmt("TDE durumu okunamadi (%s): %s", database.c_str(), error.c_str());
        Information = "TDE durumu dogrulanamadi (baglanti hesabina VIEW SERVER STATE izni gerekebilir): " + error;
        return false;
    }

    // A thumbprint next to "not encrypted" is noise from the script and must not be compared.
    if (FEngine.Scripts().GetLastScriptFlag("tdeIsEncrypted")) Thumbprint = Trim(FEngine.Scripts().GetLastScriptString("tdeThumbprint"));
    const std::string certName = FEngine.Scripts().GetLastScriptString("tdeCertName");
    // Baseline store errors are not caught: a baseline that cannot be kept ends the run.
    Anomaly = EvaluateTdeBaseline(Plan, Thumbprint, certName, Information, AnomalyText);
    return true;
}

bool TTdeCheck::EvaluateTdeBaseline(const TBackupPlan& Plan, const std::string& Thumbprint,
                                    const std::string& CertName, std::string& Information,
                                    std::string& AnomalyText) {
    Information.clear();
    AnomalyText.clear();
    std::string certificate = Trim(CertName);
    if (certificate.empty()) certificate = "bilinmiyor";
    const std::string current = Trim(Thumbprint);
    const std::string& database = Plan.DatabaseName;

    std::string previous;
    TTdeBaselineStore baseline(FEngine.Context().Config().GetConfigDir());
    const TTdeBaselineResult result = baseline.CheckTdeBaseline(FEngine.SqlConfig().Server, Plan.DatabaseName, current, previous);
    const std::string& baselinePath = baseline.FilePath();
    bool anomaly = false;
    switch (result) {
    case tbrFirstSeen:
        if (!current.empty()) {
            Information = Format(kFirstSeenText, database.c_str(), certificate.c_str(), current.c_str());
            LogWarn(Information);
        }
        break;
    case tbrNewlyEnabled:
        anomaly = true;
        AnomalyText = Format(kNewlyEnabledText, database.c_str(), certificate.c_str(), current.c_str(),
                             baselinePath.c_str());
        LogWarn("TDE ANOMALISI: " + AnomalyText);
        break;
    case tbrCertificateChanged:
        anomaly = true;
        AnomalyText = Format(kCertificateChangedText, database.c_str(), UpperAscii(Trim(previous)).c_str(),
                             current.c_str(), certificate.c_str(), baselinePath.c_str());
        LogWarn("TDE ANOMALISI: " + AnomalyText);
        break;
    case tbrDisabled:
        Information = Format(kDisabledText, database.c_str(), UpperAscii(Trim(previous)).c_str());
        LogWarn(Information);
        break;
    case tbrUnchanged:
        break;
    }
    return anomaly;
}

void TTdeCheck::CheckBackupHeaderTde(const TBackupPlan& Plan, bool Verified,
                                     const std::string& StatusThumbprint, bool& Anomaly,
                                     std::string& AnomalyText, std::string& Information) {
    const std::string headerThumbprint = Trim(FEngine.Scripts().GetLastScriptString("bakTdeThumbprint"));

    if (!Verified) {
        const std::string checkError = Trim(FEngine.Scripts().GetLastScriptString("bakTdeCheckError"));
        if (!checkError.empty()) {
            LogWarnFmt("Yedek dosyasi TDE baslik kontrolu yapilamadi (%s): %s", Plan.DatabaseName.c_str(),
                       checkError.c_str());
            return;
        }
        // The status query failed, so the header stands in for it against the baseline.
        std::string headerInformation, headerAnomaly;
        if (EvaluateTdeBaseline(Plan, headerThumbprint, "", headerInformation, headerAnomaly)) {
            Anomaly = true;
            AnomalyText = headerAnomaly;
        } else if (Information.empty()) {
            Information = headerInformation;
        }
        return;
    }

    if (Anomaly || headerThumbprint.empty()) return;
    if (SameText(headerThumbprint, Trim(StatusThumbprint))) return;
    // Not written to the baseline: the status query is the reference, the header only warns.
    Anomaly = true;
    AnomalyText = Format(kHeaderDiffersText, headerThumbprint.c_str());
    LogWarn("TDE ANOMALISI: " + AnomalyText);
}
