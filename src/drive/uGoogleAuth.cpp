/*
 * Runs Google OAuth sign-in for a desktop client with PKCE, and keeps the resulting tokens in a
 * protected cache file. Authenticate drives the sign-in. It makes the verifier and state, then
 * opens the browser through a local redirect listener or a temporary redirect page. It waits for
 * the code from the redirect or from pasted text. ExchangeCode then trades the code for tokens,
 * and ReadAccountEmail records which account was connected. GetValidToken is the everyday entry:
 * it refreshes through RefreshAccessToken when the access token is missing or near expiry.
 * CancelAuthentication may come from another thread, and FFlowMutex guards the cancel flag and the
 * active listener and paste signal.
 */
#include "drive/uGoogleAuth.h"
#include "drive/uHtmlText.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uSecureString.h"
#include "core/uText.h"
#include "drive/uHttpClient.h"
#include "drive/uOAuthRedirectListener.h"
#include "platform/uPlatform.h"

namespace {

const char* const kFormContentType = "Content-Type: application/x-www-form-urlencoded";

// EVP_EncodeBlock writes standard Base64 plus a terminating NUL, hence the extra byte and the
// resize to its returned length. Padding is then dropped and '+' and '/' are swapped for the
// URL-safe form. Example: 32 bytes give 44 characters with one '=', so 43 remain.
std::string Base64Url(const unsigned char* data, size_t len) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!out.empty() && out.back() == '=') out.pop_back(); // no '=' padding
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

// Reads a JSON number or numeric string as whole seconds; false when it is neither.
bool JsonSeconds(const TJson& v, long long& out) {
    if (v.is_number_integer()) { out = v.get<long long>(); return true; }
    // Fractions are truncated toward zero, so 3599.9 gives 3599.
    if (v.is_number_float()) { out = static_cast<long long>(v.get<double>()); return true; }
    if (v.is_string()) return TryStrToInt64(Trim(v.get<std::string>()), out);
    return false;
}

void DefaultOpenBrowser(const std::string& url) { OpenInBrowser(url); }

// One line from standard input, read a byte at a time so nothing after it is consumed, while
// watching cancelFd. False when cancelled, or when the input ended before anything came.
bool ReadStdinLine(std::string& text, int cancelFd) {
    text.clear();
    for (;;) {
        // Descriptor 0 is standard input. When cancelFd is negative, the count passed to poll
        // leaves that entry out.
        pollfd fds[2] = {{0, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        // There is no timeout. The loop ends only on a line, end of input, cancel or a poll error
        // other than EINTR.
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return !text.empty();
        }
        // Cancel is checked before input, so a cancel arriving together with typed text wins.
        if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return false;
        // A wake-up with no event on standard input just polls again.
        if (!fds[0].revents) continue;
        char c = 0;
        const ssize_t got = ::read(0, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Input closed: what was typed counts; with nothing, only the browser is left.
            return !text.empty();
        }
        // The newline ends the line and is not stored.
        if (c == '\n') return true;
        text += c;
    }
}

std::string RandomState();

// A value kept on one line of the cache and shown on one line of a screen.
std::string WithoutControlChars(const std::string& s) {
    std::string out;
    // Drops bytes below 0x20 and DEL, while bytes of 0x80 and above stay, so UTF-8 text is kept. A
    // value containing '\n' cannot split a key=value line.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    return out;
}

// A page in this account's private temporary folder (0600) that sends the browser on to the
// authorization address; the browser program is handed its file address, never the secrets.
// Removed when it goes out of scope.
class TRedirectFile {
public:
    bool Create(const std::string& target, std::string& error) {
        std::string dir;
        if (!GetPrivateTempDir(dir, error)) return false;
        // Up to 8 random names are tried. O_EXCL with O_NOFOLLOW makes creation fail on an
        // existing file or link instead of writing through it, and only EEXIST leads to another
        // try.
        for (int attempt = 0; attempt < 8 && FPath.empty(); ++attempt) {
            // Twelve of RandomState's URL-safe characters name the file.
            const std::string path = dir + "/quillmark-yetkilendirme-" + RandomState().substr(0, 12) + ".html";
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                error = "Yetkilendirme sayfasi yazilamadi: " + path + " (" + std::strerror(errno) + ")";
                return false;
            }
            // The target is HTML-escaped because it goes inside attribute values, in both the
            // refresh tag and the fallback link.
            const std::string a = HtmlEscape(target);
            const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                                     "<meta name=\"referrer\" content=\"no-referrer\">"
                                     "<meta http-equiv=\"refresh\" content=\"0;url=" + a + "\">"
                                     "<title>Norlune Bulut Yedekleme</title></head><body>"
                                     "<p><a href=\"" + a + "\">Google yetkilendirmesine devam edin</a></p>"
                                     "</body></html>\n";
            size_t done = 0;
            // write may accept only part of the buffer, so it is repeated until all is written. An
            // error or a zero write stops the loop and is reported below.
            while (done < page.size()) {
                const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
            // The path is recorded even after a short write, so the destructor still removes the
            // partial file.
            FPath = path;
            if (done != page.size()) {
                error = "Yetkilendirme sayfasi yazilamadi: " + path;
                return false;
            }
        }
        if (FPath.empty()) error = "Yetkilendirme sayfasi icin dosya adi bulunamadi.";
        return !FPath.empty();
    }
    ~TRedirectFile() {
        if (!FPath.empty()) ::unlink(FPath.c_str());
    }
    std::string Url() const { return "file://" + FPath; }

private:
    std::string FPath;
};

std::string RandomState() {
    unsigned char bytes[24];
    // 24 random bytes give exactly 32 Base64url characters with no padding. An empty result means
    // the generator failed, and callers check for it.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "";
    return Base64Url(bytes, sizeof(bytes));
}

std::string DefaultReadPastedText() {
    std::string line;
    // At end of input the line stays empty, which later yields no code.
    std::getline(std::cin, line);
    return line;
}

void DefaultShowMessage(const std::string& text) {
    // Messages are built with CRLF breaks, which become plain newlines for the terminal.
    std::cerr << ReplaceAll(text, "\r\n", "\n") << std::endl;
}

} // namespace

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// "%XX" as bytes; '+' stays '+'; a malformed escape is kept as written.
std::string PercentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after '%', so "%4" at the end or "%zz" is copied
        // unchanged. Example: "a%2Fb" becomes "a/b".
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool TTokenData::IsExpiredAt(TDateTime now) const {
    // A token counts as expired five minutes early. Example: one expiring at 12:00 counts as
    // expired from just after 11:55.
    return IncMinute(ExpiresAt, -5) < now;
}

bool TTokenData::IsExpired() const {
    return IsExpiredAt(Now());
}

TGoogleAuth::TGoogleAuth(const std::string& clientID, const std::string& clientSecret, int port,
                         bool interactiveMessages, const TGoogleEndpoints& endpoints,
                         TGoogleAuthServices services, const TFormatSettings& formatSettings)
    : FClientID(clientID), FClientSecret(clientSecret), FPort(port),
      FInteractiveMessages(interactiveMessages), FEndpoints(endpoints),
      FServices(std::move(services)), FFormatSettings(formatSettings) {
    // Missing services get console defaults. Clock, WaitPastedText, ListenForRedirect and
    // ShowAuthorizationUrl stay empty and are checked where they are used.
    if (!FServices.OpenBrowser) FServices.OpenBrowser = DefaultOpenBrowser;
    if (!FServices.ReadPastedText) FServices.ReadPastedText = DefaultReadPastedText;
    if (!FServices.ShowMessage) FServices.ShowMessage = DefaultShowMessage;
}

void TGoogleAuth::NotifyUser(const std::string& text) {
    // Messages can come from the listener's waiter thread and the caller's thread at once. The
    // lock keeps LastMessage matching the text last shown.
    std::lock_guard<std::mutex> lock(FNotifyMutex);
    FLastMessage = text;
    if (FInteractiveMessages) FServices.ShowMessage(text);
}

std::string TGoogleAuth::LastMessage() const {
    std::lock_guard<std::mutex> lock(FNotifyMutex);
    return FLastMessage;
}

bool TGoogleAuth::WasCancelled() const {
    std::lock_guard<std::mutex> lock(FFlowMutex);
    return FCancelRequested;
}

void TGoogleAuth::SetNetworkTimeouts(long connectSeconds, long stallSeconds) {
    FConnectTimeoutSeconds = connectSeconds;
    FStallSeconds = stallSeconds;
}

void TGoogleAuth::PrepareClient(THttpClient& client) const {
    client.SetConnectTimeoutSeconds(FConnectTimeoutSeconds);
    client.SetStallLimit(1, FStallSeconds);
}

TDateTime TGoogleAuth::CurrentTime() const {
    // Every expiry computation and check goes through here, so an injected Clock governs all of
    // them.
    return FServices.Clock ? FServices.Clock() : Now();
}

std::string TGoogleAuth::ExpiryText(TDateTime dt) const {
    return DateTimeToStr(dt, FFormatSettings);
}

std::string ConnectedAccountText(const std::string& path) {
    // An instance with no client suffices, because loading the cache never contacts Google.
    TGoogleAuth auth("", "", 0, false);
    try {
        auth.LoadTokens(path);
    } catch (const std::exception& e) {
        return std::string("okunamadi: ") + e.what();
    }
    TTokenData tokens;
    // Four outcomes: unreadable cache, no tokens, tokens without a recorded email, or the email
    // itself.
    if (!auth.TryGetTokenData(tokens)) return "bagli degil";
    if (tokens.AccountEmail.empty()) return "bilinmiyor (quillmark-cli auth status ile okunur)";
    return tokens.AccountEmail;
}

bool OpenInBrowser(const std::string& url) {
    // Without a graphical display no browser is started and false is returned.
    if (!HasGraphicalDisplay()) return false;
    const std::string opener = FindOnPath("xdg-open");
    if (opener.empty()) {
        LogWarn("Tarayici acilamadi: xdg-open bulunamadi");
        return false;
    }
    std::string error;
    // The browser is started detached, so the sign-in does not wait for it to exit.
    if (!StartProcessDetached({opener, url}, error)) {
        LogWarnFmt("Tarayici acilamadi: %s", error.c_str());
        return false;
    }
    return true;
}

bool TGoogleAuth::WaitStdinLine(std::string& text, int cancelFd) { return ReadStdinLine(text, cancelFd); }

bool TGoogleAuth::HasClientID() const { return !Trim(FClientID).empty(); }

std::string TGoogleAuth::MissingClientMessage() {
    return "Google OAuth istemci kimligi ayarlanmamis. Google Cloud projenizde olusturdugunuz masaustu "
           "uygulamasi OAuth istemcisinin kimligini ve gizli anahtarini Google.ClientID ve Google.ClientSecret "
           "ayarlarina girin: Ayarlar > Bulut Yedekleme > Google Hesabi grubundan ya da "
           "\"quillmark-cli config set Google.ClientID <kimlik>\" ve "
           "\"quillmark-cli config set Google.ClientSecret <gizli anahtar>\" komutlariyla.";
}

std::string TGoogleAuth::RedirectUri() const {
    // Authenticate may first replace FPort with the port the listener actually took.
    return "http://127.0.0.1:" + std::to_string(FPort) + "/callback";
}

bool TGoogleAuth::TryGetTokenData(TTokenData& value) const {
    value = FTokenData;
    // Tokens that are only blanks count as none; the copy into value is made either way.
    return !Trim(FTokenData.AccessToken).empty() || !Trim(FTokenData.RefreshToken).empty();
}

// ---- token cache ---------------------------------------------------------------------------

std::string TGoogleAuth::FormatTokenText(const TTokenData& data, const TFormatSettings& fs) {
    std::string text;
    // Empty values write no line at all, so ParseTokenText sees the key as missing and uses its
    // defaults.
    auto add = [&text](const char* key, const std::string& value) {
        if (value.empty()) return;
        text += key;
        text += '=';
        text += value;
        text += "\r\n";
    };
    add("AccessToken", data.AccessToken);
    add("RefreshToken", data.RefreshToken);
    // One fixed, locale-free form: a desktop under one locale and a service under another must
    // read the same moment (the regional form written by older versions is still read).
    (void)fs;
    add("ExpiresAt", DateTimeToText(data.ExpiresAt));
    // The email is stripped of control characters so it stays on one line of the list.
    add("AccountEmail", WithoutControlChars(data.AccountEmail));
    return text;
}

TTokenData TGoogleAuth::ParseTokenText(const std::string& text, const TFormatSettings& fs, TDateTime now) {
    TTokenData data;
    bool haveExpiry = false;
    std::string expiry;
    for (std::string line : SplitString(text, '\n')) {
        // Lines may end in CRLF or LF, and a trailing '\r' is removed so values do not keep it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first '=' splits the line, so a value containing '=' is kept whole. Lines
        // without '=' are ignored.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // The first line of a name wins, and names compare without regard to case.
        if (SameText(key, "AccessToken")) {
            if (data.AccessToken.empty()) data.AccessToken = value;
        } else if (SameText(key, "RefreshToken")) {
            if (data.RefreshToken.empty()) data.RefreshToken = value;
        } else if (SameText(key, "AccountEmail")) {
            if (data.AccountEmail.empty()) data.AccountEmail = Trim(WithoutControlChars(value));
        } else if (SameText(key, "ExpiresAt") && !haveExpiry) {
            haveExpiry = true;
            expiry = value;
        }
    }
    TDateTime parsed = 0;
    // Without a usable expiry the token counts as expired at once and is refreshed on first use.
    const std::string e = Trim(expiry);
    // The locale-free text form is tried first, then the regional form with the given settings.
    // With neither, ExpiresAt becomes now, which IsExpiredAt already treats as expired.
    data.ExpiresAt =
        (haveExpiry && (TryParseDateText(e, parsed) || TryStrToDateTime(e, fs, parsed))) ? parsed : now;
    return data;
}

void TGoogleAuth::SaveTokens(const std::string& path) {
    FTokenPath = path;
    // The whole key=value text is protected before it is written, and a UTF-8 BOM is put in front
    // of the protected text.
    const std::string stored = ProtectSecret(FormatTokenText(FTokenData, FFormatSettings));
    // Live credentials: the group "quillmark" (service and operator) shares them, nobody else;
    // without that group only the owner may read them.
    WriteDataFileAtomic(path, std::string(kUtf8Bom) + stored, 0600);
}

void TGoogleAuth::LoadTokens(const std::string& path) {
    FTokenPath = path;
    // Tokens are cleared first, so a missing or unreadable cache leaves no tokens rather than old
    // ones.
    FTokenData = TTokenData();
    std::string text;
    // Only a missing cache means "no tokens"; one this account cannot read throws.
    if (!ReadStateFile(path, text)) return;
    std::string plain;
    // An empty file and a "dpapi:" prefix both go through unprotecting; anything else is taken as
    // a plain-text cache.
    if (text.empty() || StartsWith(text, "dpapi:")) {
        TSecretFailure failure = TSecretFailure::None;
        if (!TryUnprotectSecretEx(text, plain, failure)) {
            // Only an unavailable key throws, and it leaves the file untouched. Other failures,
            // such as corrupt data, are logged and yield no tokens.
            if (failure == TSecretFailure::KeyNotAvailable)
                throw Exception("Token dosyasi acilamadi: " + path + " (" + SecretFailureText(failure) +
                                "). Dosyaya dokunulmadi; bu hesap makine anahtarini okuyabilmeli (quillmark grubu).");
            LogWarnFmt("Token dosyasi okunamadi veya bozuk: %s", path.c_str());
            plain.clear();
        }
    } else {
        // An old cache kept the list in plain text: protect it right away.
        plain = text;
        // The plain cache is rewritten protected before parsing, so the secrets stay in clear text
        // on disk no longer than this call.
        WriteDataFileAtomic(path, std::string(kUtf8Bom) + ProtectSecret(plain), 0600);
    }
    // CurrentTime is the fallback expiry, so a cache without a readable ExpiresAt is refreshed on
    // first use.
    FTokenData = ParseTokenText(plain, FFormatSettings, CurrentTime());
}

// ---- access token --------------------------------------------------------------------------

std::string TGoogleAuth::GetValidToken() {
    // Checks run in order: no client, then no tokens at all, then expiry. Each failure notifies
    // the user and returns an empty token, which callers treat as not signed in.
    if (!HasClientID()) {
        LogError("OAuth istemci kimligi ayarlanmamis, Google istegi yapilmadi");
        NotifyUser(MissingClientMessage());
        return "";
    }
    if (FTokenData.AccessToken.empty() && FTokenData.RefreshToken.empty()) {
        NotifyUser("Token yüklü değil. Önce Yetkilendir butonuna tıklayın.");
        return "";
    }
    // A cache that holds only a refresh token is still usable: it is refreshed like an
    // expired one.
    if (FTokenData.AccessToken.empty() || FTokenData.IsExpiredAt(CurrentTime())) {
        LogInfo("Access token suresi doldu veya dolmak uzere, refresh deneniyor");
        if (!RefreshAccessToken()) {
            LogWarn("Refresh basarisiz, yeniden yetkilendirme gerekli");
            NotifyUser(SignInRefused() ? std::string(kGoogleAuthInvalidMessage)
                                       : "Token süresi doldu ve yenilenemedi. Yeniden yetkilendirme gerekli.");
            return "";
        }
    }
    return FTokenData.AccessToken;
}

bool TGoogleAuth::RefreshAccessToken() {
    // Reset first, so a refresh that stops before any request, for want of a client or refresh
    // token, leaves no failure behind.
    FLastRefreshFailure = {};
    if (!HasClientID()) {
        LogError("OAuth istemci kimligi ayarlanmamis, yenileme yapilamaz");
        return false;
    }
    if (FTokenData.RefreshToken.empty()) {
        LogWarn("Refresh token yok, yenileme yapilamaz");
        return false;
    }
    try {
        THttpRequest req;
        req.Method = "POST";
        req.Url = FEndpoints.TokenUrl;
        req.Headers.push_back(kFormContentType);
        // Every field is URL-encoded because secrets and tokens may contain '+', '/' or '='.
        req.Body = "client_id=" + UrlEncode(FClientID) + "&client_secret=" + UrlEncode(FClientSecret) +
                   "&refresh_token=" + UrlEncode(FTokenData.RefreshToken) + "&grant_type=refresh_token";
        THttpResponse resp;
        {
            THttpClient client;
            PrepareClient(client);
            // A transport failure is marked Unreachable and then thrown. The catch below logs it
            // and returns false, while the failure stays set for the caller.
            if (!client.Execute(req, resp)) {
                FLastRefreshFailure = TDriveFailure::FromError(resp.TransportError);
                FLastRefreshFailure.Kind = TDriveFailureKind::Unreachable;
                throw Exception("Token sunucusuna baglanilamadi: " + resp.TransportError);
            }
        }
        LogDebugFmt("Refresh yaniti: HTTP %ld", resp.Status);
        if (resp.Status != 200) {
            LogErrorFmt("Refresh hata: %s", resp.Body.c_str());
            // Example: an answer of 400 with {"error":"invalid_grant"} gives the reason
            // "invalid_grant", so Kind becomes AuthInvalid.
            FLastRefreshFailure = TDriveFailure::FromAnswer(resp.Status, resp.Body);
            // The refresh token itself was refused: only a new sign-in helps.
            if (resp.Status == 401 || FLastRefreshFailure.Reason == "invalid_grant")
                FLastRefreshFailure.Kind = TDriveFailureKind::AuthInvalid;
            return false;
        }
        FLastRefreshFailure = {};
        TJson doc;
        // A 200 answer without an access token fails with no failure recorded, since the failure
        // was cleared just above.
        if (!TryParseJson(resp.Body, doc) || !doc.is_object() || !doc.contains("access_token"))
            return false;
        FTokenData.AccessToken = JsonValueText(doc["access_token"]);
        if (doc.contains("expires_in")) {
            long long seconds = 0;
            // An expires_in that is not a number falls back to one hour. Without the field, the
            // old expiry is kept.
            if (!JsonSeconds(doc["expires_in"], seconds)) seconds = 3600;
            FTokenData.ExpiresAt = IncSecond(CurrentTime(), seconds);
        }
        // The stored refresh token is replaced only when the answer carries one.
        if (doc.contains("refresh_token"))
            FTokenData.RefreshToken = JsonValueText(doc["refresh_token"]);
        // The cache is rewritten only when LoadTokens or SaveTokens set a path earlier.
        if (!FTokenPath.empty()) SaveTokens(FTokenPath);
        LogInfoFmt("Access token yenilendi, yeni expires=%s", ExpiryText(FTokenData.ExpiresAt).c_str());
        return true;
    } catch (const std::exception& e) {
        LogException("Refresh istisna", &e);
        return false;
    }
}

// ---- authorization flow --------------------------------------------------------------------

std::string TGoogleAuth::PkceChallenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The S256 challenge is the Base64url SHA-256 of the verifier text: 32 digest bytes give 43
    // characters.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return Base64Url(digest, sizeof(digest));
}

bool TGoogleAuth::GeneratePkcePair(std::string& verifier, std::string& challenge) {
    unsigned char bytes[32];
    // The verifier guards the code exchange: it comes from the cryptographic generator.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
    verifier = Base64Url(bytes, sizeof(bytes));
    challenge = PkceChallenge(verifier);
    // 32 random bytes give a 43-character verifier, the shortest PKCE allows. The size checks
    // confirm both encodings came out whole.
    return verifier.size() == 43 && challenge.size() == 43;
}

std::string TGoogleAuth::BuildAuthorizationUrl(const std::string& challenge, const std::string& state) const {
    // Offline access with a forced consent prompt asks Google to return a refresh token. The state
    // parameter is left out when empty.
    return FEndpoints.AuthUrl + "?client_id=" + UrlEncode(FClientID) +
           "&redirect_uri=" + UrlEncode(RedirectUri()) + "&response_type=code" +
           "&scope=" + UrlEncode(kScope) + "&access_type=offline" + "&prompt=consent" +
           "&code_challenge=" + UrlEncode(challenge) + "&code_challenge_method=S256" +
           (state.empty() ? std::string() : "&state=" + UrlEncode(state));
}

bool TGoogleAuth::PastedStateMatches(const std::string& text, const std::string& state) {
    std::string s = Trim(text);
    // A full address, or the query part of one pasted on its own.
    const size_t q = s.find('?');
    const std::string target = q == std::string::npos ? "?" + s : s;
    // Text without any state is accepted, so pasting only the code value still works. A state that
    // is present must match exactly after trimming.
    if (!TOAuthRedirectListener::HasQueryValue(target, "state")) return true;
    return Trim(TOAuthRedirectListener::QueryValue(target, "state")) == state;
}

std::string TGoogleAuth::ExtractAuthorizationCode(const std::string& text) {
    std::string s = Trim(text);
    if (s.empty()) return "";
    // Example: "…/callback?code=4%2Fabc&scope=x" gives "4/abc". Text without "code=" is taken as
    // the code itself.
    const size_t pos = s.find("code=");
    if (pos != std::string::npos) {
        s = s.substr(pos + 5);
        const size_t amp = s.find('&');
        if (amp != std::string::npos) s = s.substr(0, amp);
    }
    return PercentDecode(Trim(s));
}

bool TGoogleAuth::ExchangeCode(const std::string& code) {
    THttpRequest req;
    req.Method = "POST";
    req.Url = FEndpoints.TokenUrl;
    req.Headers.push_back(kFormContentType);
    req.Body = "code=" + UrlEncode(code) + "&client_id=" + UrlEncode(FClientID) +
               "&client_secret=" + UrlEncode(FClientSecret) +
               "&redirect_uri=" + UrlEncode(RedirectUri()) +
               "&code_verifier=" + UrlEncode(FCodeVerifier) + "&grant_type=authorization_code";
    LogDebug("Token istegi gonderiliyor");
    THttpResponse resp;
    try {
        THttpClient client;
        PrepareClient(client);
        // A transport failure is thrown inside the try, so it and any client exception end in the
        // same log line and false.
        if (!client.Execute(req, resp))
            throw Exception("Token sunucusuna baglanilamadi: " + resp.TransportError);
    } catch (const std::exception& e) {
        LogException("Token HTTP istegi basarisiz", &e);
        return false;
    }
    LogInfoFmt("Token yaniti: HTTP %ld", resp.Status);
    if (resp.Status >= 400) LogErrorFmt("Token hata yaniti: %s", resp.Body.c_str());

    TJson doc;
    if (!TryParseJson(resp.Body, doc) || !doc.is_object()) return false;
    // An OAuth error answer is reported with its description before the status check, since such
    // answers also carry an error status.
    if (doc.contains("error")) {
        std::string text = JsonValueText(doc["error"]);
        if (doc.contains("error_description")) text += "\r\n" + JsonValueText(doc["error_description"]);
        LogErrorFmt("OAuth hata: %s", text.c_str());
        NotifyUser("Google Hata: " + text + "\r\n\r\n" + "Tam Yanıt: " + resp.Body);
        return false;
    }
    // A JSON answer with no error field but a status other than 200 still fails.
    if (resp.Status != 200) {
        NotifyUser("Token alınamadı.\r\nHata: " + std::to_string(resp.Status) + "\r\n" + "Yanıt: " + resp.Body);
        return false;
    }
    if (!doc.contains("access_token")) {
        NotifyUser("Token alınamadı. Yanıt: " + resp.Body);
        return false;
    }
    FTokenData.AccessToken = JsonValueText(doc["access_token"]);
    FTokenData.AccountEmail.clear();  // the new tokens may belong to another account
    FLastRefreshFailure = {};
    if (doc.contains("refresh_token")) FTokenData.RefreshToken = JsonValueText(doc["refresh_token"]);
    if (doc.contains("expires_in")) {
        long long seconds = 0;
        if (!JsonSeconds(doc["expires_in"], seconds)) seconds = 3600;
        FTokenData.ExpiresAt = IncSecond(CurrentTime(), seconds);
    }
    LogInfoFmt("Token alindi, access_token uzunlugu=%d, refresh_token var=%s, expires=%s",
               static_cast<int>(FTokenData.AccessToken.size()),
               FTokenData.RefreshToken.empty() ? "False" : "True",
               ExpiryText(FTokenData.ExpiresAt).c_str());
    NotifyUser("Yetkilendirme başarılı! Token alındı.");
    return true;
}

void TGoogleAuth::CancelAuthentication() {
    std::lock_guard<std::mutex> lock(FFlowMutex);
    // The flag also covers a cancel after Authenticate has started but before waiting begins.
    // AwaitCode checks it when it registers.
    FCancelRequested = true;
    if (FActiveListener) FActiveListener->Cancel();
    if (FActivePasteCancel) FActivePasteCancel->Fire();
}

bool TGoogleAuth::AwaitCode(TOAuthRedirectListener& listener, const std::string& state, std::string& code) {
    // The paste wait is ended through this signal's descriptor, which the paste reader polls next
    // to its input.
    TCancelSignal pasteCancel;
    {
        std::lock_guard<std::mutex> lock(FFlowMutex);
        FActiveListener = &listener;
        FActivePasteCancel = &pasteCancel;
        // A cancel that came before registration is applied at once to the new listener and paste
        // signal.
        if (FCancelRequested) {
            listener.Cancel();
            pasteCancel.Fire();
        }
    }
    // The guard clears the registered pointers on every exit, including exceptions.
    // CancelAuthentication thus never reaches a listener or signal that has gone out of scope.
    struct TUnregister {
        TGoogleAuth* Self;
        ~TUnregister() {
            std::lock_guard<std::mutex> lock(Self->FFlowMutex);
            Self->FActiveListener = nullptr;
            Self->FActivePasteCancel = nullptr;
        }
    } unregister{this};

    TRedirectWaitResult result = TRedirectWaitResult::Failed;
    std::string redirectCode, redirectMessage;
    // The browser redirect is awaited on a second thread while this thread reads pasted text. When
    // the waiter returns, it fires the paste signal; a paste in turn cancels the listener.
    std::thread waiter([&] {
        result = listener.Wait(state, redirectCode, redirectMessage, [this](const std::string& text) {
            NotifyUser(text);
        });
        pasteCancel.Fire();
    });

    // The paste reader returns false on cancel or end of input, which ends the loop.
    const auto wait = FServices.WaitPastedText ? FServices.WaitPastedText : ReadStdinLine;
    std::string pasted;
    bool havePaste = false;
    try {
        std::string text;
        while (wait(text, pasteCancel.Fd())) {
            // A paste with a different state is refused and the wait goes on, so the user can
            // paste again.
            if (!PastedStateMatches(text, state)) {
                LogWarn("Yapistirilan adres reddedildi: state eslesmiyor");
                NotifyUser("Yapistirilan adres reddedildi: state degeri bu yetkilendirme oturumunun degeri degil. "
                           "Bu oturumun tarayici penceresindeki adresi yapistirin.");
                continue;
            }
            pasted = text;
            havePaste = true;
            break;
        }
    } catch (...) {
        // The listener is cancelled and the thread joined before rethrowing, because destroying a
        // joinable std::thread during unwinding calls std::terminate.
        listener.Cancel();
        waiter.join();
        throw;
    }
    // A paste ends the wait for the browser; without one (input closed) the browser decides.
    if (havePaste) listener.Cancel();
    waiter.join();

    // A redirect code wins even when text was also pasted, since the listener may have finished
    // first. Failed with a paste, or Cancelled with one, goes on to use the paste.
    switch (result) {
    case TRedirectWaitResult::Code:
        LogInfo("Yetkilendirme kodu tarayici yonlendirmesiyle alindi");
        code = redirectCode;
        return true;
    case TRedirectWaitResult::Denied:
        LogErrorFmt("OAuth yonlendirmesi hata bildirdi: %s", redirectMessage.c_str());
        NotifyUser(redirectMessage);
        return false;
    case TRedirectWaitResult::Failed:
        LogErrorFmt("OAuth yonlendirmesi beklenemedi: %s", redirectMessage.c_str());
        if (!havePaste) {
            NotifyUser(redirectMessage);
            return false;
        }
        break;
    case TRedirectWaitResult::Cancelled:
        break;
    }
    if (!havePaste) {
        LogWarn("Yetkilendirme iptal edildi");
        NotifyUser("Yetkilendirme iptal edildi.");
        return false;
    }
    code = ExtractAuthorizationCode(pasted);
    return true;
}

bool TGoogleAuth::ReadAccountEmail(std::string& error) {
    error.clear();
    // GetValidToken may refresh first. Its empty result is the only failure signal, and the reason
    // has already been shown to the user.
    const std::string token = GetValidToken();
    if (token.empty()) {
        error = "gecerli erisim tokeni yok";
        return false;
    }
    THttpRequest req;
    // Only the user's email and display name are requested, and the email is required.
    req.Url = FEndpoints.DriveUrl + "/about?fields=user(emailAddress,displayName)";
    req.Headers.push_back("Authorization: Bearer " + token);
    THttpResponse resp;
    try {
        THttpClient client;
        PrepareClient(client);
        if (!client.Execute(req, resp)) {
            error = "Google'a baglanilamadi: " + resp.TransportError;
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    TJson doc;
    if (resp.Status != 200 || !TryParseJson(resp.Body, doc) || !doc.is_object() || !doc.contains("user") ||
        !doc["user"].is_object() || !doc["user"].contains("emailAddress")) {
        error = "Drive hesap bilgisi okunamadi (HTTP " + std::to_string(resp.Status) + ")";
        return false;
    }
    // Control characters are removed as in the cache, so the stored email cannot break its line.
    const std::string email = Trim(WithoutControlChars(JsonValueText(doc["user"]["emailAddress"])));
    if (email.empty()) {
        error = "Drive hesabin e-postasini bildirmedi";
        return false;
    }
    FTokenData.AccountEmail = email;
    LogInfoFmt("Baglanan Google hesabi: %s", email.c_str());
    return true;
}

bool TGoogleAuth::Authenticate() {
    try {
        // Results of an earlier run, including a cancel left over from it, are cleared before the
        // new flow starts.
        FAuthCode.clear();
        FAccountEmailError.clear();
        {
            std::lock_guard<std::mutex> lock(FFlowMutex);
            FCancelRequested = false;
        }
        if (!HasClientID()) {
            LogError("OAuth istemci kimligi ayarlanmamis, yetkilendirme baslatilmadi");
            NotifyUser(MissingClientMessage());
            return false;
        }
        LogInfo("OAuth akisi baslatildi");
        std::string challenge;
        if (!GeneratePkcePair(FCodeVerifier, challenge)) {
            LogError("PKCE olusturulamadi");
            NotifyUser("PKCE oluşturulamadı");
            return false;
        }
        // The state ties the redirect or paste to this sign-in, so without the generator no flow
        // starts.
        const std::string state = RandomState();
        if (state.empty()) {
            LogError("OAuth state degeri olusturulamadi");
            NotifyUser("Yetkilendirme başlatılamadı: rastgele değer üretilemedi.");
            return false;
        }
        std::unique_ptr<TOAuthRedirectListener> listener;
        // The listener is optional. When it cannot listen, the flow either stops (RequireListener)
        // or falls back to pasting alone.
        if (FServices.ListenForRedirect) {
            listener = std::make_unique<TOAuthRedirectListener>();
            std::string error;
            if (!listener->Listen(FPort, error)) {
                LogWarnFmt("Yetkilendirme yonlendirmesi dinlenemiyor: %s", error.c_str());
                NotifyUser(error);
                if (FServices.RequireListener) return false;
                listener.reset();
            }
        }
        // A listener on port 0 took a free port: the redirect address names the one it has.
        if (listener && FPort == 0) FPort = listener->Port();
        const std::string url = BuildAuthorizationUrl(challenge, state);
        // The state and the PKCE challenge stay out of the log (the group reads it) and off every
        // command line (every account reads those): with both, another account could finish this
        // sign-in with a code of its own Google account.
        LogInfoFmt("Yetkilendirme adresi hazirlandi: %s (redirect %s)", FEndpoints.AuthUrl.c_str(),
                   RedirectUri().c_str());
        if (FServices.ShowAuthorizationUrl) FServices.ShowAuthorizationUrl(url);
        TRedirectFile redirectFile;
        // With a listener the browser opens the listener's start address, which leads on to
        // Google. Without one it opens the temporary page. If that page cannot be made, no browser
        // is opened.
        if (listener) {
            listener->SetStartTarget(url);
            FServices.OpenBrowser(listener->StartAddress());
        } else {
            std::string fileError;
            if (redirectFile.Create(url, fileError)) FServices.OpenBrowser(redirectFile.Url());
            else LogWarnFmt("Tarayici acilmadi: %s", fileError.c_str());
        }

        std::string code;
        if (listener) {
            NotifyUser("Tarayıcıda Google hesabınızla izin verin; yetkilendirme kendiliğinden tamamlanır.\r\n"
                       "Tarayıcı başka bir bilgisayardaysa, yönlendirildiği adresi (veya yalnızca \"code=\" "
                       "değerini) buraya yapıştırıp Enter'a basın.");
            if (!AwaitCode(*listener, state, code)) return false;
        } else {
            NotifyUser("Tarayıcı sizi 127.0.0.1 callback adresine yönlendirdikten sonra adres çubuğundaki tam URL'yi kopyalayın.\r\n"
                       "Sadece \"code=\" değerini de yapıştırabilirsiniz.\r\n"
                       "Sonra OK'ye basın.");
            // Without a listener one paste decides: a state mismatch ends the sign-in instead of
            // asking again.
            const std::string pasted = FServices.ReadPastedText();
            if (!PastedStateMatches(pasted, state)) {
                LogWarn("Yapistirilan adres reddedildi: state eslesmiyor");
                NotifyUser("Yapistirilan adres reddedildi: state degeri bu yetkilendirme oturumunun degeri degil.");
                return false;
            }
            code = ExtractAuthorizationCode(pasted);
        }
        // An empty code, from an empty paste or a bare "code=", stops before the token endpoint is
        // contacted.
        if (code.empty()) {
            NotifyUser("Code bulunamadı!");
            return false;
        }
        LogDebugFmt("Auth code alindi (%d karakter)", static_cast<int>(code.size()));
        FAuthCode = code;
        // The exchange sends FCodeVerifier, made above for this same run, so it must follow
        // GeneratePkcePair.
        if (!ExchangeCode(code)) return false;
        // Which account the backups will go to: the operator must be able to see it.
        if (!ReadAccountEmail(FAccountEmailError))
            LogWarnFmt("Baglanan Google hesabinin e-postasi okunamadi: %s", FAccountEmailError.c_str());
        // An unreadable email does not fail the sign-in; its reason stays in FAccountEmailError.
        return true;
    } catch (const std::exception& e) {
        // Any exception in the flow, including one from the paste reader, becomes a logged and
        // shown error and false.
        LogException("Authenticate genel hata", &e);
        NotifyUser(std::string("Hata: ") + e.what());
        return false;
    }
}
