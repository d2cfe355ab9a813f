/*
 * Writes the tokens held by the account service into the local cache file that TGoogleAuth reads.
 * The profile only picks the OAuth client. The tokens decide whether the file is written or
 * deleted. Any exception from saving becomes false with a text.
 */
#include "drive/uAccountTokenCache.h"

#include <exception>

#include "core/uFileUtil.h"
#include "drive/uGoogleAuth.h"

bool ProvisionAccountTokenCache(IAccountService& service, const std::string& configuredClientID,
                                const std::string& configuredClientSecret, const std::string& cachePath,
                                std::string& error) {
    error.clear();
    if (!service.ManagesTokens()) return true;
    TAccountProfile profile;
    std::string profileError;
    // Without a profile there is no override: the configured client signs the tokens.
    if (!service.GetActiveProfile(profile, profileError)) profile = TAccountProfile();
    TAccountTokens tokens;
    if (!service.GetAccountTokens(tokens, error)) return false;
    try {
        if (tokens.AccessToken.empty() && tokens.RefreshToken.empty()) {
            if (!DeleteFileIfExists(cachePath)) {
                error = "Token dosyasi silinemedi: " + cachePath;
                return false;
            }
            return true;
        }
        std::string clientID, clientSecret;
        ResolveOAuthClient(profile, configuredClientID, configuredClientSecret, clientID, clientSecret);
        // Port 8080 and the disabled messages matter only for interactive sign-in, which is never
        // started here. The object is used only to protect and write the cache.
        TGoogleAuth auth(clientID, clientSecret, 8080, false);
        TTokenData data;
        data.AccessToken = tokens.AccessToken;
        data.RefreshToken = tokens.RefreshToken;
        data.ExpiresAt = tokens.ExpiresAt;
        auth.SetTokenData(data);
        auth.SaveTokens(cachePath);
        return true;
    } catch (const std::exception& e) {
        error = std::string("Token dosyasi yazilamadi: ") + e.what();
        return false;
    }
}
