// Construction: the settings it reads, the OAuth client override of the account profile and
// the token cache it loads.
#include <gtest/gtest.h>

#include "account/uAccountService.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "engine/uEngineScripts.h"
#include "support/uDriveEngineTestEnv.h"
#include "support/uEngineTestEnv.h"

namespace {

// Checks what constructing TCloudBackupService and TEngineScripts takes from the environment: the
// OAuth client id, seen through the authorization URL of the engine's GoogleAuth; the token cache
// read from the configured path; and a private copy of the SQL Server settings. SetUp writes
// configured client values before each test, so a profile without an override falls back to them.
// A separate test blanks the configured client and runs three Drive operations on engines from
// TDriveEngineTestEnv. Each must fail with the missing-client message before the fake Google
// receives any request.
class EngineCreateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Env.Config().SetClientID("config-id");
        Env.Config().SetClientSecret("config-secret");
    }
    static std::string AuthUrl(TCloudBackupService& engine) {
        // The challenge is fixed; the tests only look for the client_id parameter in the URL.
        return engine.GoogleAuth().BuildAuthorizationUrl("challenge");
    }
    TEngineTestEnv Env;
};

TEST_F(EngineCreateTest, ProfileOverridesTheClientIdentifierOnlyWhenGiven) {
    struct TCase {
        const char* Name;
        const char* ProfileID;
        const char* ExpectedID;
    };
    const TCase cases[] = {
        {"no override", "", "client_id=config-id"},
        {"blank override", "   ", "client_id=config-id"},
        {"trimmed override", "  profile-id  ", "client_id=profile-id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TAccountProfile profile;
        profile.OAuthClientID = c.ProfileID;
        // The account service is replaced before each engine is built, and a blank override falls
        // back to the configured id.
        Env.Context.SetAccountService(std::make_shared<TBuiltinAccountService>(profile));
        TCloudBackupService engine(Env.Context, TMSSQLBackupConfig{});
        EXPECT_NE(AuthUrl(engine).find(c.ExpectedID), std::string::npos) << AuthUrl(engine);
        EXPECT_FALSE(engine.GoogleAuth().InteractiveMessages());
    }
}

TEST_F(EngineCreateTest, LoadsTheTokenCache) {
    {
        // The writer saves tokens valid for one more hour to the cache path; the inner scope ends
        // it before the engine loads them.
        TGoogleAuth writer("config-id", "config-secret", 8080, false);
        TTokenData tokens;
        tokens.AccessToken = "access-1";
        tokens.RefreshToken = "refresh-1";
        tokens.ExpiresAt = IncHour(Now(), 1);
        writer.SetTokenData(tokens);
        writer.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    }
    TCloudBackupService engine(Env.Context, TMSSQLBackupConfig{});
    // The engine's auth object holds the saved refresh token and points at the same cache path.
    EXPECT_EQ(engine.GoogleAuth().TokenData().RefreshToken, "refresh-1");
    EXPECT_EQ(engine.GoogleAuth().TokenPath(), Env.Config().GetGoogleTokenCachePath());
}

TEST_F(EngineCreateTest, KeepsACopyOfTheSqlServerSettings) {
    TMSSQLBackupConfig cfg;
    cfg.Enabled = true;
    cfg.Server = "SRV";
    cfg.UserName = "sa";
    cfg.Password = "pw";
    cfg.BackupOutputDir = "/out";
    TEngineScripts scripts(Env.Context, cfg);
    // Changing the settings after construction does not reach the scripts, which keep their own
    // copy.
    cfg.Password = "changed later";
    // The JSON always carries trustServerCertificate true, although the settings never set it.
    EXPECT_EQ(WriteJsonAscii(scripts.BuildSqlConfig()),
              R"({"server":"SRV","userName":"sa","password":"pw","backupOutputDir":"/out","trustServerCertificate":true})");
}

// Without an OAuth client (none built in, none configured, no profile override) every Drive
// operation stops with the message naming the settings, before a single request.
TEST(EngineWithoutClient, DriveOperationsStopBeforeAnyRequest) {
    TDriveEngineTestEnv drive;
    // A client id that is blank after trimming counts as missing.
    drive.Env.Config().SetClientID(" ");
    drive.Env.Config().SetClientSecret("");
    TBackupPlan plan;
    plan.ID = "PLAN-DOCS";
    plan.Name = "Belgeler";
    plan.BackupType = "Folder";
    plan.SourceFolder = drive.Env.Path("docs");
    TEngineTestEnv::WriteFile(plan.SourceFolder + "/a.txt", "a");
    const std::string expected = TGoogleAuth::MissingClientMessage();

    struct TCase {
        const char* Name;
        std::function<bool(TCloudBackupService&, std::string&)> Run;
    };
    // Each case runs one Drive operation on a fresh engine and returns its verdict and message.
    const TCase cases[] = {
        {"listing", [&](TCloudBackupService& e, std::string& msg) {
             std::vector<TDriveFileInfo> files;
             return e.ListPlanDriveBackups(plan, files, msg);
         }},
        {"revisions", [&](TCloudBackupService& e, std::string& msg) {
             std::vector<TDriveRevisionInfo> revisions;
             return e.ListDriveFileRevisions("file-1", revisions, msg);
         }},
        {"folder plan run", [&](TCloudBackupService& e, std::string& msg) {
             std::string path;
             return e.BackupPlan(plan, path, msg);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto engine = drive.MakeEngine();
        std::string msg;
        EXPECT_FALSE(c.Run(*engine, msg));
        EXPECT_NE(msg.find(expected), std::string::npos) << msg;
    }
    // Checked after all cases: none of them sent a request.
    EXPECT_TRUE(drive.Google.Requests().empty());
}

} // namespace
