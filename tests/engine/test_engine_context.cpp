#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "account/uAccountService.h"
#include "engine/uEngineContext.h"
#include "support/uEngineTestEnv.h"

namespace {

// An account service whose profile answer is scripted: a profile, a refusal or an exception.
class TScriptedProfileService : public TBuiltinAccountService {
public:
    enum TAnswer { Profile, Refuses, Throws };
    TScriptedProfileService(TAnswer answer, const TAccountProfile& profile)
        : TBuiltinAccountService(profile), FAnswer(answer) {}
    bool GetActiveProfile(TAccountProfile& profile, std::string& error) override {
        if (FAnswer == Throws) throw std::runtime_error("servis yok");
        if (FAnswer == Refuses) {
            error = "profil okunamadi";
            return false;
        }
        return TBuiltinAccountService::GetActiveProfile(profile, error);
    }

private:
    TAnswer FAnswer;
};

// The sign-in (auth), the backups and the desktop's Drive card all take their OAuth client from
// the context: the profile's values where given, else the configured ones, each trimmed; a
// service that cannot answer means no override.
TEST(EngineContext, OAuthClientIsTheTrimmedProfileOverrideOrTheConfiguredClient) {
    TEngineTestEnv env;
    env.Config().SetClientID("  cfg-id \t");
    env.Config().SetClientSecret(" cfg-secret ");
    struct TCase {
        const char* Name;
        TScriptedProfileService::TAnswer Answer;
        const char* ProfileID;
        const char* ProfileSecret;
        const char* ExpectedID;
        const char* ExpectedSecret;
    };
    const TCase cases[] = {
        {"no override", TScriptedProfileService::Profile, "", "", "cfg-id", "cfg-secret"},
        {"blank override", TScriptedProfileService::Profile, "  ", "\t", "cfg-id", "cfg-secret"},
        {"id only", TScriptedProfileService::Profile, " p-id ", "", "p-id", "cfg-secret"},
        {"both", TScriptedProfileService::Profile, "p-id", " p-secret", "p-id", "p-secret"},
        {"service refuses", TScriptedProfileService::Refuses, "p-id", "p-secret", "cfg-id", "cfg-secret"},
        {"service throws", TScriptedProfileService::Throws, "p-id", "p-secret", "cfg-id", "cfg-secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TAccountProfile profile;
        profile.OAuthClientID = c.ProfileID;
        profile.OAuthClientSecret = c.ProfileSecret;
        TEngineContext context = env.Context;
        context.SetAccountService(std::make_shared<TScriptedProfileService>(c.Answer, profile));
        std::string id = "stale", secret = "stale";
        context.ResolveOAuthClient(id, secret);
        EXPECT_EQ(id, c.ExpectedID);
        EXPECT_EQ(secret, c.ExpectedSecret);
    }
}

} // namespace
