#pragma once
#include <functional>
#include <string>

#include "core/uDateTime.h"
#include "core/uFormatSettings.h"
#include "drive/uGoogleEndpoints.h"

// The held OAuth tokens, copied by value.
struct TTokenData {
    std::string AccessToken;   // empty = no token
    std::string RefreshToken;  // may be empty
    TDateTime ExpiresAt = 0;   // local date-time

    // A token that runs out within the next 5 minutes already counts as expired.
    bool IsExpired() const;
    bool IsExpiredAt(TDateTime now) const;
};

// Platform services the authorization flow needs; each can be replaced (tests, the CLI,
// the desktop UI). Empty members fall back to the defaults noted.
struct TGoogleAuthServices {
    // Opens the authorization address in the user's browser (default: xdg-open, result ignored).
    std::function<void(const std::string& url)> OpenBrowser;
    // Delivers the text the user pasted: the callback address or the bare code
    // (default: one line from standard input).
    std::function<std::string()> ReadPastedText;
    // Shown to the user only when InteractiveMessages is true (default: standard error).
    std::function<void(const std::string& text)> ShowMessage;
    // The current local time (default: Now()).
    std::function<TDateTime()> Clock;
};

// Google OAuth 2.0 token manager: the token cache file, a valid access token on request
// (refreshed 5 minutes before expiry) and the interactive authorization-code flow with PKCE.
// One thread at a time; no locks held.
class TGoogleAuth {
public:
    TGoogleAuth(const std::string& clientID, const std::string& clientSecret, int port,
                bool interactiveMessages,
                const TGoogleEndpoints& endpoints = GetGoogleEndpoints(),
                TGoogleAuthServices services = {},
                const TFormatSettings& formatSettings = TFormatSettings::FromLocale());

    // Replaces the held tokens with the file's content (missing or unreadable file: no tokens).
    // Throws when a legacy plain file cannot be rewritten in protected form.
    void LoadTokens(const std::string& path);
    // Writes the held tokens, protected, atomically replacing the file (mode 0600).
    // Throws when protection or the write fails.
    void SaveTokens(const std::string& path);
    void SetTokenData(const TTokenData& value) { FTokenData = value; }
    // Copy of the held tokens; true when the trimmed access or refresh token is non-empty.
    bool TryGetTokenData(TTokenData& value) const;
    // Access token, refreshed first when expired; "" when none can be had.
    std::string GetValidToken();
    // Interactive authorization; true when an access token was obtained. Does not save.
    bool Authenticate();

    const TTokenData& TokenData() const { return FTokenData; }
    bool InteractiveMessages() const { return FInteractiveMessages; }
    void SetInteractiveMessages(bool value) { FInteractiveMessages = value; }
    const std::string& TokenPath() const { return FTokenPath; }
    const TGoogleEndpoints& Endpoints() const { return FEndpoints; }

    // "http://localhost:<port>/callback"
    std::string RedirectUri() const;
    std::string BuildAuthorizationUrl(const std::string& challenge) const;
    bool RefreshAccessToken();

    // Pure parts of the flow, exposed for the command line and tests.
    // Verifier: base64url of 32 random bytes without '='; challenge: base64url(SHA-256(verifier)).
    static bool GeneratePkcePair(std::string& verifier, std::string& challenge);
    static std::string PkceChallenge(const std::string& verifier);
    // Callback address or bare code -> the percent-decoded code ("" when none).
    static std::string ExtractAuthorizationCode(const std::string& text);
    // Plain cache text (lines "Key=value" + CR LF, empty values left out) and its reading.
    static std::string FormatTokenText(const TTokenData& data, const TFormatSettings& fs);
    static TTokenData ParseTokenText(const std::string& text, const TFormatSettings& fs, TDateTime now);

    static constexpr const char* kScope = "https://www.googleapis.com/auth/drive.file";

private:
    void NotifyUser(const std::string& text);
    TDateTime CurrentTime() const;
    std::string ExpiryText(TDateTime dt) const;
    // Exchanges an authorization code at the token endpoint; messages as in Authenticate.
    bool ExchangeCode(const std::string& code);

    std::string FClientID;
    std::string FClientSecret;
    int FPort;
    TTokenData FTokenData;
    std::string FCodeVerifier;
    std::string FAuthCode;
    std::string FTokenPath;
    bool FInteractiveMessages;
    TGoogleEndpoints FEndpoints;
    TGoogleAuthServices FServices;
    TFormatSettings FFormatSettings;
};

// The form and query value encoding of the token exchange: space as '+', letters, digits and
// ! $ ' ( ) * - . @ _ unchanged, every other byte as %XX (upper-case hex).
std::string FormUrlEncode(const std::string& value);
