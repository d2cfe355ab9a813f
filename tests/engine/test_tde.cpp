// TDE anomaly detection inside whole SQL Server plan runs: the status query against the
// stored baseline, the backup header check, the frozen retention and the verdicts.
#include <gtest/gtest.h>

#include <optional>

#include "core/uJson.h"
#include "support/uPlanRunTestEnv.h"

namespace {

// Start of the run message once the backup has been uploaded; the backup file name follows it.
const char* const kUploaded = "Yedek alindi ve Drive'a yuklendi: ";
// Put between the TDE warning and the upload message when the upload succeeded but the anomaly
// still fails the plan.
const char* const kFailedAfterUpload =
    " | Yedek alindi ve Drive'a yuklendi ancak TDE anomalisi nedeniyle plan hatali isaretlendi. | ";
// The event that marks a run whose retention cleanup was skipped.
const char* const kFrozenStage = "TDE Uyari: TDE anomalisi tespit edildi; eski yedeklerin temizligi (retention) donduruldu.";

class TdeRunTest : public TPlanRunTest {
protected:
    // The stored thumbprint of a database; nullopt when it has no entry.
    TTdeBaselineStore BaselineStore() const { return TTdeBaselineStore(Env.Config().GetConfigDir()); }
    // The baseline file inside the config directory; deleting it is how the operator accepts a new
    // TDE state.
    std::string BaselinePath() const { return BaselineStore().FilePath(); }
    // Reads the file directly, stripping any UTF-8 BOM. It gives nullopt when the text does not
    // parse as a JSON object or has no entry for the key built from server "SQL01" and the
    // database. A database recorded as not encrypted reads back as "NONE".
    std::optional<std::string> Baseline(const std::string& database) {
        TJson root;
        if (!TryParseJson(StripUtf8Bom(TEngineTestEnv::ReadFile(BaselinePath())), root) || !root.is_object())
            return std::nullopt;
        const auto it = root.find(TdeBaselineKey("SQL01", database));
        if (it == root.end()) return std::nullopt;
        return (*it)["thumbprint"].get<std::string>();
    }
    // Writes the first entry through the store itself and asserts it was new, so seeding must
    // precede any run that records this database. An empty thumbprint seeds the not-encrypted
    // state.
    void SeedBaseline(const std::string& database, const std::string& thumbprint) {
        std::string previous;
        ASSERT_EQ(BaselineStore().CheckTdeBaseline("SQL01", database, thumbprint, previous), tbrFirstSeen);
    }
    static std::string Encrypted(const std::string& thumbprint, const std::string& certificate) {
        return R"({"success":true,"message":"","tdeSupported":true,"tdeIsEncrypted":true,"tdeThumbprint":")" +
               thumbprint + R"(","tdeCertName":")" + certificate + "\"}";
    }
    // The informational text for a database first seen encrypted. It shows the trimmed thumbprint
    // as reported (" ab12 " appears as "ab12"), while the stored value is upper case.
    static std::string FirstSeen(const std::string& db, const std::string& cert, const std::string& thumb) {
        return "Bilgi: " + db + " veritabani TDE ile sifreli bulundu ve bu durum referans olarak kaydedildi (sertifika: " +
               cert + ", thumbprint: " + thumb +
               "). TDE bilincli kullanilmiyorsa derhal inceleyin; kullaniliyorsa sertifika ve ozel anahtar yedeginizin "
               "guvende oldugundan emin olun.";
    }
    // Not static because it embeds the baseline file path. The certificate reads "bilinmiyor" when
    // the status gave no name or could not be read.
    std::string NewlyEnabled(const std::string& db, const std::string& cert, const std::string& thumb) {
        return db + " veritabaninda TDE sifrelemesi YENI AKTIF EDILDI (sertifika: " + cert + ", thumbprint: " + thumb +
               "). Bu, TDE suistimali fidye saldirisinin belirtisi olabilir: bundan sonraki tum yedekler bu sertifika "
               "olmadan geri yuklenemez. Eski yedeklerin silinmesi (retention) donduruldu. Degisiklik bilincli "
               "yapildiysa " +
               BaselinePath() + " dosyasini silerek yeni durumu onaylayin.";
    }
    // "before" is the stored value, upper case; "after" is the thumbprint as reported; "cert" is
    // trimmed (" Evil " appears as "Evil").
    std::string CertificateChanged(const std::string& db, const std::string& before, const std::string& after,
                                          const std::string& cert) {
        return db + " veritabaninin TDE sertifikasi DEGISTI (eski thumbprint: " + before + ", yeni thumbprint: " +
               after + ", sertifika: " + cert +
               "). Yeni sertifika saldirgana ait olabilir; mevcut sertifika yedeginiz yeni yedekleri ACMAZ. Eski "
               "yedeklerin silinmesi (retention) donduruldu. Degisiklik bilincli yapildiysa " +
               BaselinePath() + " dosyasini silerek yeni durumu onaylayin.";
    }
    // A header mismatch fails the run, but the text only promises a freeze on later runs. Cases D7
    // and D8 therefore expect retention to run this time.
    static std::string HeaderDiffers(const std::string& thumb) {
        return "Olusan yedek dosyasinin basliginda beklenmeyen TDE sifrelemesi tespit edildi (thumbprint: " + thumb +
               "). Bu dosya ilgili sertifika olmadan GERI YUKLENEMEZ. Eski yedeklerin temizligi sonraki calismalarda "
               "dondurulacak.";
    }
};

TEST_F(TdeRunTest, StatusAndHeaderAgainstTheBaseline) {
    const char* const notEncrypted = R"({"success":true,"message":"","tdeSupported":true,"tdeIsEncrypted":false})";
    const char* const noRights =
        R"({"success":true,"message":"","tdeSupported":false,"tdeError":"VIEW SERVER STATE izni yok"})";
    const std::string notVerifiable =
        "TDE durumu dogrulanamadi (baglanti hesabina VIEW SERVER STATE izni gerekebilir): VIEW SERVER STATE izni yok";
    struct TCase {
        std::string Name;
        std::string Db;
        std::optional<std::string> Seed; // baseline before the run
        std::string TdeResult;           // "" = the double's default (supported, not encrypted)
        std::string Header;              // "bakTdeThumbprint" of the backup
        std::string HeaderError;         // "bakTdeCheckError" of the backup
        bool Ok;
        std::string Message;             // the run's message without the upload message
        std::optional<std::string> BaselineAfter;
        bool RetentionFrozen;
    };
    const std::string up = kUploaded;
    // Each case uses its own database, so baselines and files do not carry over between cases. D3
    // shows the comparison ignores letter case ("ab12", "Ab12", "aB12" all match, stored as
    // "AB12"). D9 shows a thumbprint is ignored when the database is reported unencrypted. D10
    // shows that with the status unreadable, the trimmed header thumbprint " d00d " becomes the
    // baseline "D00D". D12 shows that when the header cannot be examined either, no entry is
    // written at all.
    const TCase cases[] = {
        {"first check of an encrypted database", "D1", std::nullopt, Encrypted(" ab12 ", "TDECert"), "AB12", "", true,
         FirstSeen("D1", "TDECert", "ab12") + " | " + up + "D1_.bak", "AB12", false},
        {"first check without TDE says nothing", "D2", std::nullopt, notEncrypted, "", "", true, up + "D2_.bak", "NONE",
         false},
        {"unchanged certificate in other letter case", "D3", "ab12", Encrypted("Ab12", "TDECert"), "aB12", "", true,
         up + "D3_.bak", "AB12", false},
        {"encryption newly switched on", "D4", "", Encrypted("cafe", ""), "CAFE", "", false,
         "[TDE UYARISI] " + NewlyEnabled("D4", "bilinmiyor", "cafe") + kFailedAfterUpload + up + "D4_.bak", "NONE",
         true},
        {"certificate changed", "D5", "old1", Encrypted("new2", " Evil "), "NEW2", "", false,
         "[TDE UYARISI] " + CertificateChanged("D5", "OLD1", "new2", "Evil") + kFailedAfterUpload + up + "D5_.bak",
         "OLD1", true},
        {"encryption switched off", "D6", "ab", notEncrypted, "", "", true,
         "Uyari: D6 veritabaninda TDE sifrelemesi KAPATILDI (onceki thumbprint: AB). Bu beklenmiyorsa inceleyin. | " +
             up + "D6_.bak",
         "NONE", false},
        {"header encrypted while the database is not", "D7", std::nullopt, notEncrypted, "feed", "", false,
         "[TDE UYARISI] " + HeaderDiffers("feed") + kFailedAfterUpload + up + "D7_.bak", "NONE", false},
        {"header with another certificate than the database", "D8", "AA", Encrypted("AA", "C"), "BB", "", false,
         "[TDE UYARISI] " + HeaderDiffers("BB") + kFailedAfterUpload + up + "D8_.bak", "AA", false},
        {"thumbprint next to not encrypted is ignored", "D9", std::nullopt,
         R"({"success":true,"tdeSupported":true,"tdeIsEncrypted":false,"tdeThumbprint":"BEEF"})", "", "", true,
         up + "D9_.bak", "NONE", false},
        {"state not readable: the header becomes the reference", "D10", std::nullopt, noRights, " d00d ", "", true,
         notVerifiable + " | " + up + "D10_.bak", "D00D", false},
        {"state not readable and the header newly encrypted", "D11", "", noRights, "ABCD", "", false,
         "[TDE UYARISI] " + NewlyEnabled("D11", "bilinmiyor", "ABCD") + kFailedAfterUpload + up + "D11_.bak", "NONE",
         false},
        {"state not readable and the header not examinable", "D12", std::nullopt, noRights, "ABCD",
         "RESTORE HEADERONLY basarisiz", true, notVerifiable + " | " + up + "D12_.bak", std::nullopt, false},
        {"query failed", "D13", std::nullopt, R"({"success":false,"message":"Sunucuya baglanilamadi."})", "", "", true,
         "TDE durumu sorgulanamadi: Sunucuya baglanilamadi. | " + up + "D13_.bak", "NONE", false},
        {"query gave no usable result", "D14", std::nullopt, "kein json", "", "", true,
         "TDE durumu sorgulanamadi: Backup script sonucu okunamadi. | " + up + "D14_.bak", "NONE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Seed) SeedBaseline(c.Db, *c.Seed);
        if (!c.TdeResult.empty()) Control(c.Db, "tde.json", c.TdeResult);
        if (!c.Header.empty()) Control(c.Db, "header", c.Header);
        if (!c.HeaderError.empty()) Control(c.Db, "headererror", c.HeaderError);
        const std::string old = Env.Path("out/" + c.Db + "_old.bak");
        TEngineTestEnv::WriteFile(old, "old");
        // With a retention of 3 days, the 10-day-old file is removed unless retention is frozen,
        // so its existence after the run equals RetentionFrozen.
        SetAge(old, 10);
        // A newer backup, so that retention (when not frozen) may take the old one.
        TEngineTestEnv::WriteFile(Env.Path("out/" + c.Db + "_newer.bak"), "newer");
        SetAge(Env.Path("out/" + c.Db + "_newer.bak"), 1);

        TBackupPlan plan = SqlPlan(c.Db);
        plan.ID = "plan-" + c.Db;
        plan.LocalBackupRetentionDays = 3;
        EXPECT_EQ(Run(plan), c.Ok);
        EXPECT_EQ(Message, c.Message);
        EXPECT_EQ(Baseline(c.Db), c.BaselineAfter);
        EXPECT_EQ(TEngineTestEnv::Exists(old), c.RetentionFrozen);
        // Every case uploads, including the failing ones: the anomaly marks the plan failed only
        // after the upload.
        EXPECT_TRUE(Google.FindPath("Hesap/Gunluk/" + c.Db + "_.bak") != "") << "the backup is uploaded in every case";

        const auto events = Events(plan.ID);
        // Exactly one of the two stages must appear: the frozen notice or the cleanup notice.
        const bool frozenStage = std::find(events.begin(), events.end(), kFrozenStage) != events.end();
        const bool cleanupStage = std::find(events.begin(), events.end(),
                                            "Temizlik: Eski yerel ve Drive yedekleri kontrol ediliyor.") != events.end();
        EXPECT_EQ(frozenStage, c.RetentionFrozen);
        EXPECT_EQ(cleanupStage, !c.RetentionFrozen);
        // A failed run ends on "TDE Uyari: " followed by the whole run message.
        EXPECT_EQ(events.back(), c.Ok ? "Upload Tamamlandi: " + up + c.Db + "_.bak" : "TDE Uyari: " + c.Message);
    }
    // The log is read once after all cases. Each failing or unreadable case must have left its own
    // line, and D14's unparsable reply is logged as an exception.
    const std::string log = LogText();
    EXPECT_NE(log.find("TDE ANOMALISI: " + NewlyEnabled("D4", "bilinmiyor", "cafe")), std::string::npos);
    EXPECT_NE(log.find("TDE durumu okunamadi (D10): VIEW SERVER STATE izni yok"), std::string::npos);
    EXPECT_NE(log.find("Yedek dosyasi TDE baslik kontrolu yapilamadi (D12): RESTORE HEADERONLY basarisiz"),
              std::string::npos);
    EXPECT_NE(log.find("TDE durumu sorgulanamadi (D13): Sunucuya baglanilamadi."), std::string::npos);
    EXPECT_NE(log.find("TDE durum kontrolu istisnasi: D14"), std::string::npos);
}

TEST_F(TdeRunTest, AnomalyKeepsFailingAndFreezingUntilTheBaselineIsDeleted) {
    SeedBaseline("Sales", "");
    Control("Sales", "tde.json", Encrypted("CAFE", "Fidye"));
    Control("Sales", "header", "CAFE");
    // Backups from before the attack, locally and on Drive, all past the retention age.
    const std::string oldLocal = Env.Path("out/Sales_20200101.bak");
    TEngineTestEnv::WriteFile(oldLocal, "readable");
    SetAge(oldLocal, 30);
    const std::string account = Google.SeedFolder("Hesap");
    const std::string target = Google.SeedFolder("Gunluk", account);
    Google.SeedFile("Sales_20200101.bak", target, "readable", "2020-01-01T00:00:00.000Z");

    TBackupPlan plan = SqlPlan("Sales");
    plan.LocalBackupRetentionDays = 7;
    const std::string warning = "[TDE UYARISI] " + NewlyEnabled("Sales", "Fidye", "CAFE") + kFailedAfterUpload;
    // Both runs fail the same way because the stored baseline stays "NONE" while the database is
    // encrypted. Only the upload text differs: the second run stores a new version of the existing
    // Sales_.bak.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_FALSE(Run(plan));
        EXPECT_EQ(Message, warning + (run == 1 ? std::string(kUploaded) + "Sales_.bak"
                                               : "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.bak"));
        EXPECT_TRUE(TEngineTestEnv::Exists(oldLocal));
        EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Sales_.bak", BackupContent("Sales")) +
                                         DriveLine("Hesap/Gunluk/Sales_20200101.bak", "readable"));
        EXPECT_EQ(Activity(plan.ID).CurrentStage, "TDE Uyari");
        EXPECT_EQ(Baseline("Sales"), "NONE");
    }

    // The operator confirms the new state.
    std::filesystem::remove(BaselinePath());
    // With the baseline file gone, the encrypted state counts as first seen: the run succeeds,
    // cleanup removes both old copies and CAFE becomes the baseline.
    EXPECT_TRUE(Run(plan)) << Message;
    EXPECT_EQ(Message, FirstSeen("Sales", "Fidye", "CAFE") +
                           " | Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.bak");
    EXPECT_FALSE(TEngineTestEnv::Exists(oldLocal));
    EXPECT_EQ(Google.TreeText(),
              "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Sales_.bak", BackupContent("Sales")));
    EXPECT_EQ(Baseline("Sales"), "CAFE");
}

TEST_F(TdeRunTest, EachDatabaseOfAListHasItsOwnBaseline) {
    SeedBaseline("Sales", "");
    SeedBaseline("Hr", "");
    Control("Hr", "tde.json", Encrypted("CAFE", "Fidye"));
    // Each database gets a 10-day-old and a 1-day-old file, so retention (3 days) would remove the
    // old one of any database that is not frozen.
    for (const char* db : {"Sales", "Hr", "Stock"}) {
        const std::string old = Env.Path(std::string("out/") + db + "_old.bak");
        TEngineTestEnv::WriteFile(old, "old");
        SetAge(old, 10);
        TEngineTestEnv::WriteFile(Env.Path(std::string("out/") + db + "_newer.bak"), "newer");
        SetAge(Env.Path(std::string("out/") + db + "_newer.bak"), 1);
    }
    // The databases are separated by ";" and checked one by one against their own entries. Stock
    // has no seed and the default reply, so it is first seen unencrypted and recorded as "NONE".
    TBackupPlan plan = SqlPlan("Sales;Hr;Stock");
    plan.LocalBackupRetentionDays = 3;
    EXPECT_FALSE(Run(plan));
    // The summary counts Hr among the backed-up databases, since its backup was uploaded, yet also
    // reports one error.
    EXPECT_EQ(Message, "2 veritabani yedeklendi, 1 hata. Sales: basarili | Hr: hatali - [TDE UYARISI] " +
                           NewlyEnabled("Hr", "Fidye", "CAFE") + kFailedAfterUpload + kUploaded +
                           "Hr_.bak | Stock: basarili");
    // Only Hr's old backups are frozen; all three were uploaded.
    EXPECT_FALSE(TEngineTestEnv::Exists(Env.Path("out/Sales_old.bak")));
    EXPECT_TRUE(TEngineTestEnv::Exists(Env.Path("out/Hr_old.bak")));
    EXPECT_FALSE(TEngineTestEnv::Exists(Env.Path("out/Stock_old.bak")));
    EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/Gunluk/\n" + DriveLine("Hesap/Gunluk/Hr_.bak", BackupContent("Hr")) +
                                     DriveLine("Hesap/Gunluk/Sales_.bak", BackupContent("Sales")) +
                                     DriveLine("Hesap/Gunluk/Stock_.bak", BackupContent("Stock")));
    EXPECT_EQ(Baseline("Hr"), "NONE");
    EXPECT_EQ(Baseline("Stock"), "NONE");
}

TEST_F(TdeRunTest, FailedBackupCarriesTheWarning) {
    SeedBaseline("Sales", "");
    Control("Sales", "tde.json", Encrypted("CAFE", "Fidye"));
    // The backup reply fails after the TDE check has run, so the message joins the warning with
    // the backup's own error.
    Control("Sales", "backup.json", R"({"success":false,"message":"Yedek alinamadi."})");
    EXPECT_FALSE(Run(SqlPlan("Sales")));
    EXPECT_EQ(Message, "[TDE UYARISI] " + NewlyEnabled("Sales", "Fidye", "CAFE") + " | Yedek alinamadi.");
    EXPECT_EQ(Events("plan-sql").back(), "Hata: " + Message);
}

TEST_F(TdeRunTest, FailedUploadCarriesTheWarning) {
    SeedBaseline("Sales", "");
    Control("Sales", "tde.json", Encrypted("CAFE", "Fidye"));
    // The fake Drive answers the multipart upload with 400, and the message still starts with the
    // warning and the backup step.
    Google.QueueStatuses("upload.multipart", {400});
    EXPECT_FALSE(Run(SqlPlan("Sales")));
    const std::string prefix = "[TDE UYARISI] " + NewlyEnabled("Sales", "Fidye", "CAFE") + " | Yedek alindi: Sales | ";
    EXPECT_EQ(Message.rfind(prefix, 0), 0u) << Message;
    EXPECT_GT(Message.size(), prefix.size());
    // After the failed upload, the path handed back is the local backup under its ".failed.bak"
    // name.
    EXPECT_EQ(Path, Env.Path("out/Sales_.failed.bak"));
}

TEST_F(TdeRunTest, BaselineThatCannotBeWrittenEndsTheRun) {
    // A folder where the baseline file should be: the store cannot replace it.
    std::filesystem::create_directories(BaselinePath() + "/blocked");
    EXPECT_FALSE(Run(SqlPlan("Sales")));
    EXPECT_FALSE(Message.empty());
    EXPECT_EQ(Events("plan-sql").back(), "Hata: " + Message);
    // Only the status query ran: a baseline that cannot be written stops the run before any backup
    // is taken.
    EXPECT_EQ(ScriptCalls(), std::vector<std::string>{"tdeStatus Sales"}) << "no backup after a baseline failure";
}

} // namespace
