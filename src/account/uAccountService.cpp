#include "account/uAccountService.h"

#include <exception>
#include <mutex>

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

namespace {
std::mutex gMutex;
std::unique_ptr<IAccountService> gService;
} // namespace

IAccountService& GetAccountService() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gService) gService = std::make_unique<TBuiltinAccountService>();
    return *gService;
}

void SetAccountService(std::unique_ptr<IAccountService> service) {
    std::lock_guard<std::mutex> lock(gMutex);
    gService = std::move(service);
}

void ResolveOAuthClient(const TAccountProfile& profile, const std::string& configuredID,
                        const std::string& configuredSecret, std::string& clientID, std::string& clientSecret) {
    const std::string id = Trim(profile.OAuthClientID), secret = Trim(profile.OAuthClientSecret);
    clientID = id.empty() ? Trim(configuredID) : id;
    clientSecret = secret.empty() ? Trim(configuredSecret) : secret;
}

void ResolveActiveOAuthClient(const std::string& configuredID, const std::string& configuredSecret,
                              std::string& clientID, std::string& clientSecret) {
    TAccountProfile profile;
    try {
        std::string error;
        if (!GetAccountService().GetActiveProfile(profile, error)) profile = TAccountProfile();
    } catch (const std::exception&) {
        profile = TAccountProfile();
    }
    ResolveOAuthClient(profile, configuredID, configuredSecret, clientID, clientSecret);
}
