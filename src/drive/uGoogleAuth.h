#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/uDateTime.h"
#include "core/uFormatSettings.h"
#include "drive/uDriveOutcome.h"
#include "drive/uGoogleEndpoints.h"

class TOAuthRedirectListener;
class TCancelSignal;
class THttpClient;

// What every run, window and report mail says when Google refuses the stored sign-in (the
// refresh answered 401 or invalid_grant: the access was withdrawn, or a testing client's week
// ran out). Thrown as EGoogleAuthInvalid.
inline constexpr const char* kGoogleAuthInvalidMessage =
    "Google baglantisi gecersiz; Ayarlar > Bulut Yedekleme'den yeniden baglanin.";

// The held OAuth tokens, copied by value.
struct TTokenData {
    TTokenData() = default;
    // Written {access, refresh, expiry} where the account is not known yet.
    TTokenData(std::string access, std::string refresh, TDateTime expiresAt, std::string accountEmail = "")
        : AccessToken(std::move(access)), RefreshToken(std::move(refresh)), ExpiresAt(expiresAt),
          AccountEmail(std::move(accountEmail)) {}

    std::string AccessToken;   // empty = no token
    std::string RefreshToken;  // may be empty
    TDateTime ExpiresAt = 0;   // local date-time
    std::string AccountEmail;  // the Google account the tokens belong to ("" = not known)

    // A token that runs out within the next 5 minutes already counts as expired.
    bool IsExpired() const;
    bool IsExpiredAt(TDateTime now) const;
};

// Platform services the authorization flow needs; each can be replaced (tests, the CLI,
// the desktop UI). Empty members fall back to the defaults noted.
struct TGoogleAuthServices {
    // Opens an address in the user's browser (default: xdg-open, result ignored). The address
    // carries no secret of the sign-in (a program's command line is readable by every account):
    // the listener's /start, or a private redirect file when no listener runs.
    std::function<void(const std::string& url)> OpenBrowser;
    // Shows the full authorization address to the operator, for a browser on another computer
    // (default: not shown). Never handed to another program.
    std::function<void(const std::string& url)> ShowAuthorizationUrl;
    // Delivers the text the user pasted: the callback address or the bare code
    // (default: one line from standard input). Used when no redirect listener runs.
    std::function<std::string()> ReadPastedText;
    // Listen on 127.0.0.1:<port> for the browser's redirect while the paste is awaited; the
    // first of the two completes the sign-in. When the port is taken, pasting alone remains.
    bool ListenForRedirect = false;
    // With the listener: a port that cannot be bound ends the sign-in (a window has no paste).
    bool RequireListener = false;
    // With the listener: waits for one pasted line, giving up (false) when cancelFd becomes
    // readable (the redirect came first) or the input ends (default: standard input).
    std::function<bool(std::string& text, int cancelFd)> WaitPastedText;
    // Shown to the user only when InteractiveMessages is true (default: standard error).
    std::function<void(const std::string& text)> ShowMessage;
    // The current local time (default: Now()).
    std::function<TDateTime()> Clock;
};

// Google OAuth 2.0 token manager: the token cache file, a valid access token on request
// (refreshed 5 minutes before expiry) and the interactive authorization-code flow with PKCE.
// One thread at a time; no locks held.
// "%XX" as bytes; '+' stays '+'; a malformed escape is kept as written. Shared by the pasted
// address and the redirect listener.
std::string PercentDecode(const std::string& s);

class TGoogleAuth {
public:
    TGoogleAuth(const std::string& ClientID, const std::string& ClientSecret, int Port, bool InteractiveMessages,
                const TGoogleEndpoints& Endpoints = TGoogleEndpoints::Production(), TGoogleAuthServices Services = {},
                const TFormatSettings& FormatSettings = TFormatSettings::FromLocale());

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
    // Refused before any request when no client identifier is set. Afterwards the account's
    // e-mail is read from Drive (about.user); when that fails the sign-in still counts and
    // TokenData().AccountEmail stays "" (AccountEmailError() says why).
    bool Authenticate();
    // Reads the account's e-mail from Drive's about.user with a valid token into the held
    // tokens; false with a Turkish reason.
    bool ReadAccountEmail(std::string& error);
    const std::string& AccountEmailError() const { return FAccountEmailError; }
    // Ends a running Authenticate's wait for the redirect or the paste (any thread).
    void CancelAuthentication();
    // The last Authenticate ended because CancelAuthentication was called.
    bool WasCancelled() const;
    // The last message the sign-in gave the operator (also without InteractiveMessages).
    std::string LastMessage() const;

    // Why the last refresh failed: Kind AuthInvalid when Google refused the refresh token (the
    // operator must sign in again), Unreachable when no answer came. Empty after a success.
    const TDriveFailure& LastRefreshFailure() const { return FLastRefreshFailure; }
    bool SignInRefused() const { return FLastRefreshFailure.Kind == TDriveFailureKind::AuthInvalid; }
    // Connection and stall limits of this object's own requests (token, about); a window's
    // question uses short ones so that an unreachable Google is said within seconds.
    void SetNetworkTimeouts(long ConnectSeconds, long StallSeconds);

    // False when no OAuth client identifier is set: no request can be signed.
    bool HasClientID() const;
    // What the operator is told when the client identifier is missing.
    static std::string MissingClientMessage();

    const TTokenData& TokenData() const { return FTokenData; }
    bool InteractiveMessages() const { return FInteractiveMessages; }
    void SetInteractiveMessages(bool value) { FInteractiveMessages = value; }
    const std::string& TokenPath() const { return FTokenPath; }
    const TGoogleEndpoints& Endpoints() const { return FEndpoints; }

    // "http://127.0.0.1:<port>/callback" (never "localhost", which another account may hold on ::1)
    std::string RedirectUri() const;
    // The state value, when given, ends the address; the redirect must bring it back.
    std::string BuildAuthorizationUrl(const std::string& challenge, const std::string& state = "") const;
    bool RefreshAccessToken();

    // Pure parts of the flow, exposed for the command line and tests.
    // Verifier: base64url of 32 random bytes without '='; challenge: base64url(SHA-256(verifier)).
    static bool GeneratePkcePair(std::string& verifier, std::string& challenge);
    static std::string PkceChallenge(const std::string& verifier);
    // Callback address or bare code -> the percent-decoded code ("" when none).
    static std::string ExtractAuthorizationCode(const std::string& text);
    // False when the pasted address carries a state value other than `state` (a bare code or an
    // address without state passes).
    static bool PastedStateMatches(const std::string& text, const std::string& state);
    // One line from standard input (fd 0, nothing beyond it consumed); false when cancelFd
    // becomes readable first or the input ends without a line. The default WaitPastedText.
    static bool WaitStdinLine(std::string& text, int cancelFd);
    // Plain cache text (lines "Key=value" + CR LF, empty values left out) and its reading.
    static std::string FormatTokenText(const TTokenData& data, const TFormatSettings& fs);
    static TTokenData ParseTokenText(const std::string& text, const TFormatSettings& fs, TDateTime now);

    static constexpr const char* kScope = "https://www.googleapis.com/auth/drive.file";

private:
    void NotifyUser(const std::string& text);
    void PrepareClient(THttpClient& client) const;
    TDateTime CurrentTime() const;
    std::string ExpiryText(TDateTime dt) const;
    // Exchanges an authorization code at the token endpoint; messages as in Authenticate.
    bool ExchangeCode(const std::string& code);
    // Waits for the redirect on the listener and for a paste at once; true with the code
    // (possibly empty: nothing usable was pasted) when either delivered.
    bool AwaitCode(TOAuthRedirectListener& listener, const std::string& state, std::string& code);

    std::string FClientID;
    std::string FClientSecret;
    int FPort;
    TTokenData FTokenData;
    std::string FCodeVerifier;
    std::string FAuthCode;
    std::string FTokenPath;
    std::string FAccountEmailError;
    bool FInteractiveMessages;
    TGoogleEndpoints FEndpoints;
    TGoogleAuthServices FServices;
    TFormatSettings FFormatSettings;
    mutable std::mutex FNotifyMutex;  // the listener reports from its own thread
    mutable std::mutex FFlowMutex;
    TOAuthRedirectListener* FActiveListener = nullptr;
    TCancelSignal* FActivePasteCancel = nullptr;
    bool FCancelRequested = false;
    std::string FLastMessage;
    TDriveFailure FLastRefreshFailure;
    long FConnectTimeoutSeconds = 30;
    long FStallSeconds = 120;
};

// Which Google account the token cache at `path` belongs to, for a screen, without asking
// Google: the e-mail, "bagli degil", "bilinmiyor (...)" for a cache from before the e-mail was
// kept, or "okunamadi: <reason>".
std::string ConnectedAccountText(const std::string& path);

// Opens an address with xdg-open when a graphical session exists, without waiting for the
// browser. False when there is no display or no xdg-open.
bool OpenInBrowser(const std::string& url);
