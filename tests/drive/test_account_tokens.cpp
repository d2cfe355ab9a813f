// The account service's part in the token cache: the built-in profile, the OAuth override and
// provisioning (write for the profile's client, delete when the account holds no token).
#include <gtest/gtest.h>

#include <filesystem>

#include "account/uAccountService.h"
#include "core/uFileUtil.h"
#include "drive/uAccountTokenCache.h"
#include "drive/uGoogleAuth.h"
#include "platform/uMachineProtect.h"
#include "support/FakeGoogle.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// A service that keeps tokens, as the central account directory does.
class TManagedService : public TBuiltinAccountService {
public:
    TManagedService(const TAccountProfile& p, const TAccountTokens& t) : TBuiltinAccountService(p), FTokens(t) {}
    // Claims to manage tokens and always hands back the fixed tokens with no error, so
    // provisioning takes the managed path.
    bool ManagesTokens() const override { return true; }
    bool GetAccountTokens(TAccountTokens& tokens, std::string& error) override {
        tokens = FTokens;
        error.clear();
        return true;
    }

private:
    TAccountTokens FTokens;
};

class AccountTokens : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileBytes(FRoot + "/machine-id", "00112233445566778899aabbccddeeff\n");
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(FRoot + "/machine.key", FRoot + "/user.key",
                                                                     FRoot + "/machine-id"));
        FCache = FRoot + "/syc.dat";
    }
    void TearDown() override {
        SetMachineKeySource(nullptr);
    }
    TTempDir FTemp{"qm-acct"};
    const std::string FRoot = FTemp.Path();
    std::string FCache;
};

TEST_F(AccountTokens, BuiltinServiceIsTheFixedProfile) {
    // Every field starts filled, so the test shows GetActiveProfile overwrites each one with the
    // built-in profile's empty values.
    TAccountProfile p{"x", "y", 5, "id", "secret"};
    std::string error = "stale";
    TBuiltinAccountService builtin;
    ASSERT_TRUE(builtin.GetActiveProfile(p, error));
    EXPECT_EQ(p.DisplayName, "");
    EXPECT_EQ(p.LoginName, "");
    EXPECT_EQ(p.StorageQuotaMB, 0);
    EXPECT_EQ(p.OAuthClientID, "");
    EXPECT_EQ(p.OAuthClientSecret, "");
    EXPECT_TRUE(builtin.ReportLastExecution(Now(), error));
    EXPECT_FALSE(builtin.ManagesTokens());

    // A built-in service built from a profile returns that profile unchanged.
    TBuiltinAccountService named(TAccountProfile{"Muhasebe", "muh", 2048, "", ""});
    ASSERT_TRUE(named.GetActiveProfile(p, error));
    EXPECT_EQ(p.DisplayName, "Muhasebe");
    EXPECT_EQ(p.StorageQuotaMB, 2048);
}

TEST_F(AccountTokens, OverrideAppliesPerValue) {
    struct TCase { std::string id, secret, wantId, wantSecret; };
    // Blanks around any value (a pasted identifier) are dropped in this one place.
    const TCase cases[] = {{"", "", "cfg-id", "cfg-secret"}, {"acc-id", "acc-secret", "acc-id", "acc-secret"},
                           {"acc-id", "", "acc-id", "cfg-secret"}, {"  acc-id\t", "   ", "acc-id", "cfg-secret"}};
    // Id and secret fall back to the configured values separately, and a value of blanks only
    // counts as empty. The configured values " cfg-id " and "cfg-secret\n" come out trimmed.
    for (const auto& c : cases) {
        TAccountProfile p;
        p.OAuthClientID = c.id;
        p.OAuthClientSecret = c.secret;
        std::string id, secret;
        ResolveOAuthClient(p, " cfg-id ", "cfg-secret\n", id, secret);
        EXPECT_EQ(id, c.wantId);
        EXPECT_EQ(secret, c.wantSecret);
    }
}

TEST_F(AccountTokens, ProvisionedCacheRefreshesForTheProfilesClient) {
    TFakeGoogle google;
    google.SetClient("acc-id", "acc-secret");
    // The profile names client "acc-id" while provisioning is given "cfg-id". The check on the
    // last token request's client_id shows the cache was written for the profile's client.
    TManagedService service({"", "", 0, "acc-id", "acc-secret"}, {"", google.IssueRefreshToken(), 0});
    std::string error;
    ASSERT_TRUE(ProvisionAccountTokenCache(service, "cfg-id", "cfg-secret", FCache, error)) << error;

    TGoogleAuth auth("acc-id", "acc-secret", 8080, false, google.Endpoints());
    auth.LoadTokens(FCache);
    // A non-empty token means the refresh token from the cache was accepted by the fake server.
    EXPECT_NE(auth.GetValidToken(), "");
    EXPECT_EQ(google.LastTokenRequest().at("client_id"), "acc-id");
}

TEST_F(AccountTokens, NoTokensDeletesTheCacheUnlessTheFlowOwnsIt) {
    WriteFileBytes(FCache, "kept");
    std::string error;
    TBuiltinAccountService builtin;
    // The built-in service does not manage tokens, so the existing cache file is kept.
    ASSERT_TRUE(ProvisionAccountTokenCache(builtin, "id", "s", FCache, error));
    EXPECT_TRUE(FileExists(FCache)) << "the built-in service leaves the authorization flow's cache alone";

    TManagedService empty({}, {});
    // A service that manages tokens but holds none makes provisioning delete the cache, and it
    // still reports success.
    ASSERT_TRUE(ProvisionAccountTokenCache(empty, "id", "s", FCache, error));
    EXPECT_FALSE(FileExists(FCache));
}

} // namespace
