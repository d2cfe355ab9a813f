/*
 * Gives the built-in account service's fixed answers: the profile it was constructed with, empty
 * tokens, and an accepted report. It also chooses the OAuth client. ResolveActiveOAuthClient falls
 * back to an empty profile when GetActiveProfile returns false or throws, which means no override,
 * and then hands the profile to ResolveOAuthClient.
 */
#include "account/uAccountService.h"

#include <exception>

#include "core/uText.h"

bool TBuiltinAccountService::GetActiveProfile(TAccountProfile& profile, std::string& error) {
    profile = FProfile;
    error.clear();
    return true;
}

bool TBuiltinAccountService::GetAccountTokens(TAccountTokens& tokens, std::string& error) {
    tokens = TAccountTokens();
    error.clear();
    return true;
}

bool TBuiltinAccountService::ReportLastExecution(TDateTime, std::string& error) {
    error.clear();
    return true;
}

void ResolveOAuthClient(const TAccountProfile& profile, const std::string& configuredID,
                        const std::string& configuredSecret, std::string& clientID, std::string& clientSecret) {
    // Values are trimmed before the emptiness test, so a whitespace-only value counts as unset.
    // For example, profile ID "  " with configured " abc " gives "abc".
    const std::string id = Trim(profile.OAuthClientID), secret = Trim(profile.OAuthClientSecret);
    clientID = id.empty() ? Trim(configuredID) : id;
    clientSecret = secret.empty() ? Trim(configuredSecret) : secret;
}

void ResolveActiveOAuthClient(IAccountService& service, const std::string& configuredID,
                              const std::string& configuredSecret, std::string& clientID, std::string& clientSecret) {
    TAccountProfile profile;
    try {
        std::string error;
        if (!service.GetActiveProfile(profile, error)) profile = TAccountProfile();
    } catch (const std::exception&) {
        profile = TAccountProfile();
    }
    ResolveOAuthClient(profile, configuredID, configuredSecret, clientID, clientSecret);
}
