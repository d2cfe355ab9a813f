// Encrypted archives through a fixture "rar" that records its arguments and writes (or does
// not write) the archive with a chosen exit code.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/uCloudBackup.h"
#include "support/uEngineTestEnv.h"

namespace {

class RarArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        TEngineTestEnv::InstallFixture("rar", Env.Bin() + "/rar");
        Engine = std::make_unique<TCloudBackupService>(TMSSQLBackupConfig{});
        Backup = Env.Path("out/Sales_20260310.bak");
        TEngineTestEnv::WriteFile(Backup, "BACKUP-DATA");
        Plan.BackupType = "sql";
        Plan.DatabaseName = "Sales";
        Plan.UseRarEncryption = true;
        Plan.RarPassword = " p\"w 1 ";
        const char* path = std::getenv("PATH");
        OldPath = path ? path : "";
    }
    void TearDown() override { ::setenv("PATH", OldPath.c_str(), 1); }
    std::string Archive() const { return Env.Path("out/Sales_20260310.rar"); }

    TEngineTestEnv Env;
    std::unique_ptr<TCloudBackupService> Engine;
    std::string Backup;
    TBackupPlan Plan;
    std::string OldPath;
};

TEST_F(RarArchiveTest, PassesThePasswordUntrimmedAsItsOwnArgument) {
    std::string archive, error;
    ASSERT_TRUE(Engine->CreateEncryptedRar(Plan, Backup, archive, error)) << error;
    EXPECT_EQ(archive, Archive());
    EXPECT_EQ(error, "");
    EXPECT_EQ(TEngineTestEnv::ReadLines(Env.Bin() + "/rar.args"),
              (std::vector<std::string>{"a", "-ep", "-m5", "-idq", "-hp p\"w 1 ", Archive(), Backup}));
    EXPECT_EQ(TEngineTestEnv::ReadFile(Archive()), "RAR-FIXTURE\nBACKUP-DATA");
    EXPECT_EQ(TEngineTestEnv::ReadFile(Backup), "BACKUP-DATA"); // the plain backup stays
}

TEST_F(RarArchiveTest, AStaleArchiveIsRemovedBeforeRarStarts) {
    TEngineTestEnv::WriteFile(Archive(), "OLD ARCHIVE FROM AN EARLIER RUN");
    std::string archive, error;
    ASSERT_TRUE(Engine->CreateEncryptedRar(Plan, Backup, archive, error)) << error;
    EXPECT_EQ(TEngineTestEnv::ReadLines(Env.Bin() + "/rar.stale"), std::vector<std::string>{"no"});
    EXPECT_EQ(TEngineTestEnv::ReadFile(Archive()), "RAR-FIXTURE\nBACKUP-DATA");
}

TEST_F(RarArchiveTest, FailuresAndTheirTexts) {
    struct TCase {
        const char* Name;
        const char* Password;
        bool BackupExists;
        const char* ExitCode; // nullptr: 0
        bool WritesArchive;
        std::string Error;
        bool ArchiveHandedOut;
    };
    const TCase cases[] = {
        {"blank password", "   ", true, nullptr, true, "RAR sifreleme acik ancak parola bos.", false},
        {"empty password", "", true, nullptr, true, "RAR sifreleme acik ancak parola bos.", false},
        {"missing backup", "pw", false, nullptr, true, "RAR arsivi icin backup dosyasi bulunamadi: " + Backup, false},
        {"exit 0 without archive", "pw", true, nullptr, false, "RAR arsivi olusturulamadi. Cikis kodu: 0", true},
        {"exit 3 with archive", "pw", true, "3", true, "RAR arsivi olusturulamadi. Cikis kodu: 3", true},
        {"exit 10 without archive", "pw", true, "10", false, "RAR arsivi olusturulamadi. Cikis kodu: 10", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(Archive());
        std::filesystem::remove(Env.Bin() + "/rar.args");
        std::filesystem::remove(Env.Bin() + "/rar.exit");
        std::filesystem::remove(Env.Bin() + "/rar.nowrite");
        if (c.BackupExists)
            TEngineTestEnv::WriteFile(Backup, "BACKUP-DATA");
        else
            std::filesystem::remove(Backup);
        if (c.ExitCode) TEngineTestEnv::WriteFile(Env.Bin() + "/rar.exit", c.ExitCode);
        if (!c.WritesArchive) TEngineTestEnv::WriteFile(Env.Bin() + "/rar.nowrite", "");
        Plan.RarPassword = c.Password;
        std::string archive = "x", error;
        EXPECT_FALSE(Engine->CreateEncryptedRar(Plan, Backup, archive, error));
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(archive, c.ArchiveHandedOut ? Archive() : "");
        // Checks that fail early never start the program.
        EXPECT_EQ(TEngineTestEnv::Exists(Env.Bin() + "/rar.args"), c.ArchiveHandedOut);
    }
}

TEST_F(RarArchiveTest, WithoutRarAnywhereTheStartFailureNamesTheSystemError) {
    std::filesystem::remove(Env.Bin() + "/rar");
    std::filesystem::create_directories(Env.Path("emptypath"));
    ::setenv("PATH", Env.Path("emptypath").c_str(), 1);
    EXPECT_EQ(Engine->FindRarExecutable(), "rar");
    std::string archive, error;
    EXPECT_FALSE(Engine->CreateEncryptedRar(Plan, Backup, archive, error));
    EXPECT_EQ(error, "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde bulunmali. "
                     "No such file or directory");
    EXPECT_EQ(archive, Archive());
}

TEST_F(RarArchiveTest, SearchOrderBesideTheExecutableThenPath) {
    const std::string other = Env.Path("pathdir");
    TEngineTestEnv::InstallFixture("rar", other + "/rar");
    ::setenv("PATH", (other + ":" + OldPath).c_str(), 1);
    EXPECT_EQ(Engine->FindRarExecutable(), Env.Bin() + "/rar");
    std::filesystem::remove(Env.Bin() + "/rar");
    EXPECT_EQ(Engine->FindRarExecutable(), other + "/rar");

    std::string archive, error;
    ASSERT_TRUE(Engine->CreateEncryptedRar(Plan, Backup, archive, error)) << error;
    EXPECT_TRUE(TEngineTestEnv::Exists(other + "/rar.args"));
}

TEST(RarNames, ArchivePathAndQuoting) {
    EXPECT_EQ(TCloudBackupService::GetRarArchivePath("/b/Sales_x.bak"), "/b/Sales_x.rar");
    EXPECT_EQ(TCloudBackupService::GetRarArchivePath("/b.d/Sales_x.v1.bak"), "/b.d/Sales_x.v1.rar");
    EXPECT_EQ(TCloudBackupService::QuoteArgument(R"(pa"ss)"), R"("pa\"ss")");
    EXPECT_EQ(TCloudBackupService::QuoteArgument(""), R"("")");
}

} // namespace
