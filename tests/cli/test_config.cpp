/*
 * Checks quillmark-cli's config get and config set commands, each run as a separate process on a
 * private copy of the executable. SetUp copies the executable into a temporary folder, and Run
 * points XDG_CONFIG_HOME inside that folder on every call. The tests then open config.ini directly
 * through TIniFile and the secret helpers to see what set actually stored. All calls in one test
 * share the folder, so a set is visible to every later get.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "core/uIniFile.h"
#include "core/uSecureString.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {
// Runs a copy of quillmark-cli placed in a temporary folder, so its data folder is
// <tmp>/config and the old per-user location points into the same temporary folder.
class CliConfigTest : public ::testing::Test {
protected:
    // Only quillmark-cli is copied; SetUp must finish before Run executes the copy.
    void SetUp() override { CopyInstallation(FDir, {"quillmark-cli"}, false); }

    TCliRun Run(const std::vector<std::string>& args) {
        TCliCall call;
        // A fresh TCliCall is built for every run, carrying only the XDG_CONFIG_HOME override.
        call.Env = {"XDG_CONFIG_HOME=" + FDir + "/xdg"};
        return RunCli(FDir + "/quillmark-cli", args, call);
    }
    // This is the ini file under the CLI's data folder, <tmp>/config.
    std::string Ini() const { return FDir + "/config/config.ini"; }
    TTempDir FTemp{"qm-cli-config"};
    // Must stay declared after FTemp: members initialize in declaration order, and FDir reads
    // FTemp.Path().
    const std::string FDir = FTemp.Path();
};

// Keys resolve without regard to case ('google.clientid'). With no config.ini written, each get
// prints its default and a newline; an unset password prints an empty line.
TEST_F(CliConfigTest, GetPrintsTheValueInEffect) {
    struct Case {
        const char* key;
        std::string out;
    } cases[] = {{"Google.AuthPort", "8080\n"},
                 // The client compiled into this build (none unless the build supplied one).
                 {"google.clientid", TAppConfig::BuiltinClientID() + "\n"},
                 {"FirebirdBackup.Server", "localhost\n"},
                 {"FirebirdBackup.Port", "3050\n"},
                 {"MSSQLBackup.Enabled", "false\n"},
                 {"MSSQLBackup.Password", "\n"}};
    for (const auto& c : cases) {
        const TCliRun r = Run({"config", "get", c.key});
        EXPECT_EQ(r.ExitCode, 0) << c.key << r.Err;
        EXPECT_EQ(r.Out, c.out) << c.key;
    }
}

TEST_F(CliConfigTest, SetStoresProtectedAndGetReadsItBack) {
    // The value holds a space, a semicolon and quotes, and the key is typed in mixed case; both
    // must come through unchanged.
    TCliRun r = Run({"config", "set", "mssqlbackup.PASSWORD", "p@ss word; 'x'"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Read straight from the file: the stored value is protected, and unprotecting it gives back
    // the exact input.
    const std::string raw = TIniFile(Ini()).ReadString("MSSQLBackup", "Password", "");
    ASSERT_TRUE(IsProtectedSecret(raw)) << raw;
    EXPECT_EQ(UnprotectSecret(raw), "p@ss word; 'x'");
    std::string text;
    ASSERT_TRUE(ReadFileBytes(Ini(), text));
    // The section and key are written in their canonical spelling, not as typed, with the
    // protected value after 'Password='.
    EXPECT_NE(text.find("[MSSQLBackup]\nPassword=dpapi:"), std::string::npos) << text;
    r = Run({"config", "get", "MSSQLBackup.Password"});
    EXPECT_EQ(r.Out, "p@ss word; 'x'\n");

    ASSERT_EQ(Run({"config", "set", "MSSQLBackup.Enabled", "TRUE"}).ExitCode, 0);
    // Even a plain flag is stored protected, and 'TRUE' is normalized to 'true'.
    EXPECT_EQ(UnprotectSecret(TIniFile(Ini()).ReadString("MSSQLBackup", "Enabled", "")), "true");
    EXPECT_EQ(Run({"config", "get", "MSSQLBackup.Enabled"}).Out, "true\n");
    ASSERT_EQ(Run({"config", "set", "Google.AuthPort", "9191"}).ExitCode, 0);
    EXPECT_EQ(Run({"config", "get", "Google.AuthPort"}).Out, "9191\n");
    // An empty value clears the key: the default is in effect again.
    ASSERT_EQ(Run({"config", "set", "Google.AuthPort", ""}).ExitCode, 0);
    // The stored value reads back empty rather than as the '<missing>' default, yet get reports
    // 8080 again.
    EXPECT_EQ(TIniFile(Ini()).ReadString("Google", "AuthPort", "<missing>"), "");
    EXPECT_EQ(Run({"config", "get", "Google.AuthPort"}).Out, "8080\n");
}

TEST_F(CliConfigTest, BadInputIsRefusedAndChangesNothing) {
    // A known value is set first, so the end of the test can show that none of the refused calls
    // changed it.
    ASSERT_EQ(Run({"config", "set", "FirebirdBackup.Port", "3051"}).ExitCode, 0);
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"config", "get", "Google.Nope"}, "Bilinmeyen ayar anahtari: Google.Nope"},
        {{"config", "set", "MSSQLBackup.Database", "x"}, "Bilinmeyen ayar anahtari"},
        {{"config", "get", "ClientID"}, "Bilinmeyen ayar anahtari"},
        {{"config", "set", "FirebirdBackup.Port", "70000"}, "Gecersiz port"},
        {{"config", "set", "FirebirdBackup.Port", "abc"}, "Gecersiz port"},
        {{"config", "set", "FirebirdBackup.Enabled", "yes"}, "Gecersiz deger"},
        {{"config", "set", "Google.ClientID"}, "Kullanim"},
        {{"config", "get"}, "Kullanim"},
        {{"config", "remove", "Google.ClientID"}, "Kullanim"},
    };
    // Every refused call exits 2 with the reason on stderr and nothing on stdout. Unknown keys,
    // bad ports, non-boolean flags and wrong argument counts are all handled alike.
    for (const auto& c : cases) {
        const TCliRun r = Run(c.args);
        EXPECT_EQ(r.ExitCode, 2) << c.args.back();
        EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
    // Every start re-protects values, so compare what they mean, not their bytes.
    EXPECT_EQ(Run({"config", "get", "FirebirdBackup.Port"}).Out, "3051\n");
    std::string after;
    ASSERT_TRUE(ReadFileBytes(Ini(), after));
    // No 'Enabled' text appears anywhere in the file, so the refused 'yes' was written under no
    // section.
    EXPECT_EQ(after.find("Enabled"), std::string::npos);
}
} // namespace
