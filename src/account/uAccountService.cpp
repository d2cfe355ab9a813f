#include "account/uAccountService.h"

#include <mutex>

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
    clientID = profile.OAuthClientID.empty() ? configuredID : profile.OAuthClientID;
    clientSecret = profile.OAuthClientSecret.empty() ? configuredSecret : profile.OAuthClientSecret;
}
