#pragma once
#include <string>

#include "account/uAccountService.h"

// Copies the tokens the account service keeps into the local token cache, signed for the
// profile's OAuth client (the configured client where the profile has none). No tokens for
// the account: the cache file is deleted. A service that does not manage tokens leaves the
// cache alone (it is filled by the authorization flow). False with a Turkish reason on failure.
bool ProvisionAccountTokenCache(IAccountService& service, const std::string& configuredClientID,
                                const std::string& configuredClientSecret, const std::string& cachePath,
                                std::string& error);
