// Refresh grant and authorization-code exchange over real HTTP against the fake Google and,
// for answers the fake does not give (rotated refresh token, missing or odd expires_in), a
// token endpoint that plays back scripted answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "drive/uHttpClient.h"
#include "drive/uOAuthRedirectListener.h"
#include "platform/uMachineProtect.h"
#include "support/FakeGoogle.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// A token endpoint answering from a queue; records the bodies it received.
class TScriptedTokenServer {
public:
    // Registers the /token handler before binding, then binds to a free loopback port, so each
    // instance has its own port. It listens on a separate thread and spins until the server runs,
    // so a test's first request cannot arrive before the server is up.
    TScriptedTokenServer() {
        FServer.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server thread while the test thread calls Answer and Bodies,
            // so every touch of the queue and the recorded bodies goes under the same mutex.
            std::lock_guard lock(FMutex);
            // The body is recorded before an answer is picked, so a request that finds the queue
            // empty still shows up in Bodies().
            FBodies.push_back(req.body);
            // An empty queue answers 500 with no body. For example, a third request after two
            // scripted answers gets this.
            if (FAnswers.empty()) {
                res.status = 500;
                return;
            }
            // Answers are served in the order they were queued, and each is used once.
            res.status = FAnswers.front().first;
            res.set_content(FAnswers.front().second, "application/json");
            FAnswers.pop_front();
        });
        // bind_to_any_port returns the port it chose; Endpoints builds the base address from that
        // number.
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // stop makes listen_after_bind return, so join does not block. Once destroyed, the port no
    // longer accepts connections, which the closed-endpoint test relies on.
    ~TScriptedTokenServer() {
        FServer.stop();
        FThread.join();
    }
    // An answer has to be queued before the code under test sends its request, or the handler
    // returns 500.
    void Answer(int status, const std::string& body) {
        std::lock_guard lock(FMutex);
        FAnswers.emplace_back(status, body);
    }
    // Returns a copy, so the caller can index it after the lock is released.
    std::vector<std::string> Bodies() {
        std::lock_guard lock(FMutex);
        return FBodies;
    }
    // Every endpoint gets this server's base address, but only POST /token is handled here.
    TGoogleEndpoints Endpoints() const { return TGoogleEndpoints::WithBase("http://127.0.0.1:" + std::to_string(FPort)); }

private:
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
    std::mutex FMutex;
    std::deque<std::pair<int, std::string>> FAnswers;
    std::vector<std::string> FBodies;
};

// Fixed clock for every auth built by MakeAuth, so expiry checks and expected ExpiresAt values are
// exact; for example, expires_in 3599 must give exactly IncSecond(kNow, 3599).
const TDateTime kNow = EncodeDateTime(2025, 12, 9, 13, 0, 0);

class GoogleAuthHttp : public ::testing::Test {
protected:
    // Writes a machine-id into the temp root and installs a file-based key source that reads it.
    // The logger writes into the same root, which is where Log() reads. FCache is the file that
    // SaveTokens and LoadTokens use.
    void SetUp() override {
        WriteFileBytes(FRoot + "/machine-id", "00112233445566778899aabbccddeeff\n");
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(FRoot + "/machine.key", FRoot + "/user.key",
                                                                     FRoot + "/machine-id"));
        InitLogger(FRoot);
        FCache = FRoot + "/syc.dat";
    }
    // Clears the key source so a later test does not keep one that points into this test's removed
    // temp directory.
    void TearDown() override {
        ShutdownLogger();
        SetMachineKeySource(nullptr);
    }
    // Each service records what the auth shows, opens or reads. The hooks FOnOpen and FOnBrowser
    // let a test react to an address, such as registering a code for its challenge. The tests show
    // that interactive=false produces no ShowMessage calls. The Turkish settings shape the date
    // text in the log.
    std::unique_ptr<TGoogleAuth> MakeAuth(const TGoogleEndpoints& endpoints, bool interactive = false) {
        TGoogleAuthServices services;
        services.Clock = [] { return kNow; };
        // The operator reads the address (and may open it anywhere); the browser program here is
        // handed only an address without the sign-in's secrets.
        services.ShowAuthorizationUrl = [this](const std::string& url) {
            FOpened.push_back(url);
            if (FOnOpen) FOnOpen(url);
        };
        services.OpenBrowser = [this](const std::string& url) {
            FBrowser.push_back(url);
            if (FOnBrowser) FOnBrowser(url);
        };
        // Reads FPasted when it is called, so a test sets it before calling Authenticate.
        services.ReadPastedText = [this] { return FPasted; };
        services.ShowMessage = [this](const std::string& text) { FMessages.push_back(text); };
        return std::make_unique<TGoogleAuth>("client-1", "secret 1", 8080, interactive, endpoints, services,
                                             TFormatSettings::Turkish());
    }
    // Rereads the whole log on each call, so lines from earlier cases in the same test are still
    // found.
    std::string Log() {
        std::string text;
        ReadTextFile(FRoot + "/log.txt", text);
        return text;
    }
    // Only matches a parameter that follows '&', so the first one after '?' is never found.
    // Returns "" when the parameter is absent, and leaves the value percent-encoded. Example:
    // "...&code_challenge=XYZ&state=s" with name "code_challenge" (14 characters) starts at p+16,
    // giving "XYZ&state=s", then cuts at '&' to give "XYZ".
    static std::string QueryValue(const std::string& url, const std::string& name) {
        const size_t p = url.find("&" + name + "=");
        if (p == std::string::npos) return "";
        std::string v = url.substr(p + name.size() + 2);
        return v.substr(0, v.find('&'));
    }

    // FTemp must be declared before FRoot, because members are initialised in declaration order
    // and FRoot reads FTemp.Path().
    TTempDir FTemp{"qm-authhttp"};
    const std::string FRoot = FTemp.Path();
    std::string FCache;
    std::vector<std::string> FOpened, FBrowser, FMessages;
    std::function<void(const std::string&)> FOnOpen, FOnBrowser;
    std::string FPasted;
};

// An expiry 6 minutes away is used without a request, while the next test refreshes at 4 minutes.
// Together they place the refresh margin between 4 and 6 minutes.
TEST_F(GoogleAuthHttp, TokenOutsideTheMarginIsReturnedWithoutARequest) {
    TFakeGoogle google;
    auto auth = MakeAuth(google.Endpoints());
    auth->SetTokenData({"ya29.held", google.IssueRefreshToken(), IncMinute(kNow, 6)});
    EXPECT_EQ(auth->GetValidToken(), "ya29.held");
    EXPECT_EQ(google.RequestCount("token"), 0);
}

// The cache is saved while it still holds "ya29.old". Loading it later shows that the refresh
// itself wrote the new token to FCache.
TEST_F(GoogleAuthHttp, TokenInsideTheMarginIsRefreshedKeptAndCached) {
    TFakeGoogle google;
    google.SetClient("client-1", "secret 1");
    const std::string refresh = google.IssueRefreshToken();
    auto auth = MakeAuth(google.Endpoints());
    auth->SetTokenData({"ya29.old", refresh, IncMinute(kNow, 4)});
    auth->SaveTokens(FCache);

    const std::string token = auth->GetValidToken();
    EXPECT_NE(token, "");
    EXPECT_NE(token, "ya29.old");
    EXPECT_EQ(google.RequestCount("token"), 1);
    const auto form = google.LastTokenRequest();
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
    EXPECT_EQ(form.at("client_secret"), "secret 1");
    EXPECT_EQ(form.at("refresh_token"), refresh);
    // The fake sends no new refresh token: the old one stays; expires_in 3599 counts from now.
    EXPECT_EQ(auth->TokenData().RefreshToken, refresh);
    // 3599 is the expires_in the fake returns, counted from the fixed clock.
    EXPECT_NEAR(auth->TokenData().ExpiresAt, IncSecond(kNow, 3599), 1e-6);

    auto reloaded = MakeAuth(google.Endpoints());
    reloaded->LoadTokens(FCache);
    EXPECT_EQ(reloaded->TokenData().AccessToken, token);
    EXPECT_EQ(reloaded->TokenData().RefreshToken, refresh);
    // The reloaded token is returned with no second request, because its expiry lies outside the
    // margin.
    EXPECT_EQ(reloaded->GetValidToken(), token);
    EXPECT_EQ(google.RequestCount("token"), 1);
    // The expiry in the log is printed with the Turkish format settings given in MakeAuth.
    EXPECT_NE(Log().find("Access token yenilendi, yeni expires=9.12.2025 13:59:59"), std::string::npos) << Log();
}

// Each case gets a fresh server and auth. An expiry 2 minutes away falls inside the margin, so
// exactly one refresh happens. A rotated token replaces R1. A string "600" is accepted. A missing
// expires_in leaves the old expiry. An unreadable value falls back to 3600 seconds.
TEST_F(GoogleAuthHttp, RefreshAnswersOfTheEndpoint) {
    struct TCase {
        const char* name;
        std::string body;
        std::string refreshAfter;
        TDateTime expiresAfter;
    };
    const TDateTime before = IncMinute(kNow, 2);
    const TCase cases[] = {
        {"rotated refresh token", R"({"access_token":"A2","expires_in":120,"refresh_token":"R2"})", "R2", IncSecond(kNow, 120)},
        {"no refresh token", R"({"access_token":"A2","expires_in":"600"})", "R1", IncSecond(kNow, 600)},
        {"no expires_in", R"({"access_token":"A2"})", "R1", before},
        {"unreadable expires_in", R"({"access_token":"A2","expires_in":"soon"})", "R1", IncSecond(kNow, 3600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedTokenServer server;
        server.Answer(200, c.body);
        auto auth = MakeAuth(server.Endpoints());
        auth->SetTokenData({"A1", "R1", before});
        EXPECT_EQ(auth->GetValidToken(), "A2");
        EXPECT_EQ(auth->TokenData().RefreshToken, c.refreshAfter);
        EXPECT_NEAR(auth->TokenData().ExpiresAt, c.expiresAfter, 1e-6);
        ASSERT_EQ(server.Bodies().size(), 1u);
        // The form fields are sent in a fixed order, and the space in the secret is encoded as
        // '+'.
        EXPECT_EQ(server.Bodies()[0], "client_id=client-1&client_secret=secret+1&refresh_token=R1&grant_type=refresh_token");
    }
}

// The first answer has no expires_in, so ExpiresAt stays at kNow, inside the margin, and the next
// call refreshes again. The second answer gives an hour, so the third call returns A3 with no
// request: two bodies in total.
TEST_F(GoogleAuthHttp, RefreshWithoutExpiryRefreshesAgainNextTime) {
    TScriptedTokenServer server;
    server.Answer(200, R"({"access_token":"A2"})");
    server.Answer(200, R"({"access_token":"A3","expires_in":3600})");
    auto auth = MakeAuth(server.Endpoints());
    auth->SetTokenData({"A1", "R1", kNow});
    EXPECT_EQ(auth->GetValidToken(), "A2");
    EXPECT_EQ(auth->GetValidToken(), "A3");
    EXPECT_EQ(auth->GetValidToken(), "A3");
    EXPECT_EQ(server.Bodies().size(), 2u);
}

// A refused refresh token (400 invalid_grant, 401) is a typed AuthInvalid failure and the user
// is told to connect again; other failures keep the general text.
TEST_F(GoogleAuthHttp, FailedRefreshKeepsTheTokensAndGivesNoToken) {
    // The general text shown for every failure that is not AuthInvalid.
    const std::string expired = "Token süresi doldu ve yenilenemedi. Yeniden yetkilendirme gerekli.";
    struct TCase {
        const char* name;
        int status;
        std::string body;
        const char* logLine;
        TDriveFailureKind kind;
        std::string message;
    };
    // Only 400 invalid_grant and 401 count as AuthInvalid. Another 400 error, a 5xx, a non-JSON
    // body or a JSON body without access_token all count as Other.
    const TCase cases[] = {
        {"revoked", 400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
         "Refresh hata: {\"error\":\"invalid_grant\"", TDriveFailureKind::AuthInvalid, kGoogleAuthInvalidMessage},
        {"unauthorised", 401, R"({"error":"unauthorized_client"})", "Refresh hata: {\"error\":\"unauthorized_client\"",
         TDriveFailureKind::AuthInvalid, kGoogleAuthInvalidMessage},
        {"other refusal", 400, R"({"error":"invalid_request"})", "Refresh hata: {\"error\":\"invalid_request\"",
         TDriveFailureKind::Other, expired},
        {"server error", 503, "upstream down", "Refresh hata: upstream down", TDriveFailureKind::Other, expired},
        {"not json", 200, "<html>", "Refresh yaniti", TDriveFailureKind::Other, expired},
        {"no access token", 200, R"({"token_type":"Bearer"})", "Refresh yaniti", TDriveFailureKind::Other, expired},
    };
    // Each case uses interactive mode, so a failure shows exactly one message. FMessages is
    // cleared per case because the fixture keeps it across cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedTokenServer server;
        server.Answer(c.status, c.body);
        auto auth = MakeAuth(server.Endpoints(), true);
        auth->SetTokenData({"A1", "R1", kNow});
        FMessages.clear();
        EXPECT_EQ(auth->GetValidToken(), "");
        // A failed refresh leaves the held access and refresh tokens in place.
        EXPECT_EQ(auth->TokenData().AccessToken, "A1");
        EXPECT_EQ(auth->TokenData().RefreshToken, "R1");
        EXPECT_EQ(auth->LastRefreshFailure().Kind, c.kind);
        EXPECT_EQ(auth->SignInRefused(), c.kind == TDriveFailureKind::AuthInvalid);
        ASSERT_EQ(FMessages.size(), 1u);
        EXPECT_EQ(FMessages[0], c.message);
        EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    }
    // Checked after the loop because the log accumulates across all cases.
    EXPECT_NE(Log().find("Refresh basarisiz, yeniden yetkilendirme gerekli"), std::string::npos);
}

TEST_F(GoogleAuthHttp, UnreachableEndpointAndMissingTokensGiveNoToken) {
    // The server is destroyed at the end of the block, so these endpoints point at a port that has
    // just been closed.
    TGoogleEndpoints closed;
    {
        TScriptedTokenServer server;  // a port that was just closed
        closed = server.Endpoints();
    }
    auto auth = MakeAuth(closed);
    auth->SetTokenData({"A1", "R1", kNow});
    EXPECT_EQ(auth->GetValidToken(), "");
    EXPECT_NE(Log().find("Refresh istisna"), std::string::npos) << Log();
    // No answer at all: unreachable, with curl's reason, never a refused sign-in.
    EXPECT_EQ(auth->LastRefreshFailure().Kind, TDriveFailureKind::Unreachable);
    EXPECT_FALSE(auth->LastRefreshFailure().Error.empty());
    EXPECT_FALSE(auth->SignInRefused());

    // With an empty refresh token no request is attempted, and only the log line records why.
    auth->SetTokenData({"A1", "", kNow});
    EXPECT_EQ(auth->GetValidToken(), "");
    EXPECT_NE(Log().find("Refresh token yok, yenileme yapilamaz"), std::string::npos);

    // No token data at all; interactive mode shows the "not loaded" text. It is the only message,
    // because the first auth was not interactive.
    auto interactive = MakeAuth(closed, true);
    EXPECT_EQ(interactive->GetValidToken(), "");
    ASSERT_EQ(FMessages.size(), 1u);
    EXPECT_EQ(FMessages[0], "Token yüklü değil. Önce Yetkilendir butonuna tıklayın.");
}

// An empty access token with expiry 0 still refreshes once from the refresh token alone.
TEST_F(GoogleAuthHttp, RefreshOnlyCacheIsUsable) {
    TFakeGoogle google;
    auto auth = MakeAuth(google.Endpoints());
    auth->SetTokenData({"", google.IssueRefreshToken(), 0});
    EXPECT_NE(auth->GetValidToken(), "");
    EXPECT_EQ(google.RequestCount("token"), 1);
}

// FOnOpen registers code "4/0Abc" bound to the address's code_challenge, so the exchange succeeds
// only if the verifier sent matches it. The pasted text has surrounding whitespace and a
// percent-encoded code, yet the form carries "4/0Abc".
TEST_F(GoogleAuthHttp, AuthenticateExchangesThePastedCodeWithItsVerifier) {
    TFakeGoogle google;
    google.SetClient("client-1", "secret 1");
    FOnOpen = [&google](const std::string& url) { google.AddAuthorizationCode("4/0Abc", QueryValue(url, "code_challenge")); };
    FPasted = "  http://127.0.0.1:8080/callback?code=4%2F0Abc&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file \n";
    google.SetAccount("operator@example.com");
    // Without a listener the browser program gets a private page that forwards to the address.
    std::string page, file;
    // Filled by lstat inside the browser hook while the page still exists; zeroed so the checks
    // fail if the hook never runs.
    struct stat st {};
    // The hook runs while the page file exists. An ASSERT inside the lambda only returns from the
    // lambda, not from the test.
    FOnBrowser = [&](const std::string& url) {
        ASSERT_EQ(url.rfind("file:///", 0), 0u) << url;
        file = url.substr(7);
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        ReadTextFile(file, page);
    };
    auto auth = MakeAuth(google.Endpoints(), true);
    ASSERT_TRUE(auth->Authenticate());

    ASSERT_EQ(FOpened.size(), 1u);
    EXPECT_EQ(FOpened[0].rfind(google.BaseUrl() + "/o/oauth2/v2/auth?client_id=client-1&", 0), 0u);
    ASSERT_EQ(FBrowser.size(), 1u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // lstat does not follow links, so S_ISREG together with 0600 and the effective uid checks that
    // the page is a private regular file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The meta refresh carries the whole address shown to the operator, with '&' escaped as
    // "&amp;" for HTML.
    EXPECT_NE(page.find("content=\"0;url=" + ReplaceAll(FOpened[0], "&", "&amp;") + "\""), std::string::npos) << page;
    EXPECT_FALSE(fs::exists(file)) << "the page goes with the sign-in";
    const auto form = google.LastTokenRequest();
    EXPECT_EQ(form.at("grant_type"), "authorization_code");
    EXPECT_EQ(form.at("code"), "4/0Abc");
    EXPECT_EQ(form.at("redirect_uri"), "http://127.0.0.1:8080/callback");
    // The account the tokens belong to, read from Drive right after the sign-in.
    EXPECT_EQ(auth->TokenData().AccountEmail, "operator@example.com");
    EXPECT_EQ(google.Requests("about").at(0).Params.at("fields"), "user(emailAddress,displayName)");
    // The verifier sent is 43 characters long.
    EXPECT_EQ(form.at("code_verifier").size(), 43u);
    EXPECT_NE(auth->TokenData().AccessToken, "");
    EXPECT_NE(auth->TokenData().RefreshToken, "");
    EXPECT_NEAR(auth->TokenData().ExpiresAt, IncSecond(kNow, 3599), 1e-6);
    ASSERT_EQ(FMessages.size(), 2u);
    EXPECT_NE(FMessages[0].find("Sadece \"code=\" değerini de yapıştırabilirsiniz.\r\n"), std::string::npos);
    EXPECT_EQ(FMessages[1], "Yetkilendirme başarılı! Token alındı.");
    // Authenticate keeps tokens only in memory; the cache file is written by SaveTokens.
    EXPECT_FALSE(FileExists(FCache)) << "Authenticate does not save";
    EXPECT_NE(Log().find("Token alindi, access_token uzunlugu="), std::string::npos);
    EXPECT_NE(Log().find("refresh_token var=True, expires=9.12.2025 13:59:59"), std::string::npos) << Log();

    // The new refresh token belongs to this client: a later refresh with it succeeds.
    auth->SetTokenData({"", auth->TokenData().RefreshToken, 0});
    EXPECT_NE(auth->GetValidToken(), "");
}

TEST_F(GoogleAuthHttp, AuthenticateFailures) {
    TFakeGoogle google;
    // "good" is registered with a challenge no generated verifier matches, and "other" is not
    // registered, so both exchanges are refused.
    google.AddAuthorizationCode("good", "not-the-challenge");
    struct TCase {
        const char* name;
        std::string pasted;
        std::string message;
        int tokenRequests;
    };
    const TCase cases[] = {
        {"nothing pasted", "   ", "Code bulunamadı!", 0},
        {"unknown code", "code=other&x=1",
         "Google Hata: invalid_grant\r\nMalformed auth code.\r\n\r\nTam Yanıt: "
         "{\"error\":\"invalid_grant\",\"error_description\":\"Malformed auth code.\"}",
         1},
        {"verifier does not match", "good",
         "Google Hata: invalid_grant\r\nInvalid code verifier.\r\n\r\nTam Yanıt: "
         "{\"error\":\"invalid_grant\",\"error_description\":\"Invalid code verifier.\"}",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One fake serves all cases, so its request log is cleared for each case to give a
        // per-case token count.
        google.ClearRequests();
        FMessages.clear();
        FPasted = c.pasted;
        auto auth = MakeAuth(google.Endpoints(), true);
        EXPECT_FALSE(auth->Authenticate());
        EXPECT_EQ(auth->TokenData().AccessToken, "");
        ASSERT_FALSE(FMessages.empty());
        EXPECT_EQ(FMessages.back(), c.message);
        EXPECT_EQ(google.RequestCount("token"), c.tokenRequests);
    }
    EXPECT_NE(Log().find("OAuth hata: invalid_grant"), std::string::npos);
    EXPECT_NE(Log().find("Token hata yaniti: "), std::string::npos);
}

// Scripted answers the fake never gives. The pasted "abc" is taken as the code. A non-JSON 502
// shows no message after the instruction.
TEST_F(GoogleAuthHttp, AuthenticateOtherAnswers) {
    struct TCase {
        const char* name;
        int status;
        std::string body;
        std::string message;  // "" = no message after the instruction
    };
    const TCase cases[] = {
        {"error status without error field", 500, R"({"detail":"x"})", "Token alınamadı.\r\nHata: 500\r\nYanıt: {\"detail\":\"x\"}"},
        {"no access token", 200, R"({"token_type":"Bearer"})", "Token alınamadı. Yanıt: {\"token_type\":\"Bearer\"}"},
        {"not json", 502, "Bad Gateway", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedTokenServer server;
        server.Answer(c.status, c.body);
        FMessages.clear();
        FPasted = "abc";
        auto auth = MakeAuth(server.Endpoints(), true);
        EXPECT_FALSE(auth->Authenticate());
        ASSERT_FALSE(FMessages.empty());
        // Without an expected text, only the instruction message may appear; the last message is
        // printed if that fails.
        if (c.message.empty())
            EXPECT_EQ(FMessages.size(), 1u) << FMessages.back();
        else
            EXPECT_EQ(FMessages.back(), c.message);
        ASSERT_EQ(server.Bodies().size(), 1u);
        // Only the prefix and suffix are compared, because the code_verifier between them differs
        // each run.
        EXPECT_EQ(server.Bodies()[0].rfind("code=abc&client_id=client-1&client_secret=secret+1&redirect_uri="
                                           "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback&code_verifier=",
                                           0),
                  0u);
        EXPECT_TRUE(EndsWith(server.Bodies()[0], "&grant_type=authorization_code"));
    }
}

// Without interactive mode a failed sign-in and a missing token show nothing, yet the
// authorization address is still passed on once.
TEST_F(GoogleAuthHttp, WithoutInteractiveMessagesNothingIsShown) {
    TFakeGoogle google;
    FPasted = "";
    auto auth = MakeAuth(google.Endpoints(), false);
    EXPECT_FALSE(auth->Authenticate());
    EXPECT_EQ(auth->GetValidToken(), "");
    EXPECT_TRUE(FMessages.empty());
    EXPECT_EQ(FOpened.size(), 1u);
}

// Both an empty and a whitespace-only identifier count as missing. The auth uses its default
// format settings and no ShowAuthorizationUrl service.
TEST_F(GoogleAuthHttp, WithoutAClientIdentifierNothingReachesGoogle) {
    TFakeGoogle google;
    for (const char* id : {"", "  \t"}) {
        SCOPED_TRACE(std::string("client '") + id + "'");
        FMessages.clear();
        FOpened.clear();
        TGoogleAuthServices services;
        services.OpenBrowser = [this](const std::string& url) { FOpened.push_back(url); };
        services.ReadPastedText = [] { return std::string("4/0Abc"); };
        services.ShowMessage = [this](const std::string& text) { FMessages.push_back(text); };
        TGoogleAuth auth(id, "secret", 8080, true, google.Endpoints(), services);
        EXPECT_FALSE(auth.HasClientID());
        EXPECT_FALSE(auth.Authenticate());
        EXPECT_TRUE(FOpened.empty());
        ASSERT_EQ(FMessages.size(), 1u);
        EXPECT_EQ(FMessages[0], TGoogleAuth::MissingClientMessage());

        // Even a held token, fresh or due for refresh, is not used.
        auth.SetTokenData({google.IssueAccessToken(), google.IssueRefreshToken(), IncMinute(Now(), 2)});
        EXPECT_EQ(auth.GetValidToken(), "");
        // Drive calls through this auth throw with the missing-client text, or report failure for
        // the quota.
        TGoogleDrive drive(auth, google.Endpoints());
        try {
            drive.ListFiles("root");
            ADD_FAILURE() << "a listing without a client";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(TGoogleAuth::MissingClientMessage()), std::string::npos) << e.what();
        }
        TDriveStorageQuota quota;
        EXPECT_FALSE(drive.GetStorageQuota(quota));
    }
    // Across both identifiers the fake received no request of any kind.
    EXPECT_TRUE(google.Requests().empty());
    EXPECT_NE(Log().find("OAuth istemci kimligi ayarlanmamis"), std::string::npos);
}

TEST_F(GoogleAuthHttp, RedirectToTheListenerCompletesAndCancelEndsTheWait) {
    TFakeGoogle google;
    google.SetClient("client-1", "secret 1");
    // The probe listens on port 0 to get a free port, then closes it when it goes out of scope;
    // the auth listens on that port afterwards.
    const int port = [] {
        TOAuthRedirectListener probe;
        std::string error;
        return probe.Listen(0, error) ? probe.Port() : 0;
    }();
    ASSERT_GT(port, 0);
    std::thread browser;
    int pasteWaits = 0;
    TGoogleAuthServices services;
    services.ListenForRedirect = true;
    services.ShowMessage = [this](const std::string& text) { FMessages.push_back(text); };
    // Nobody pastes: the wait for input lasts until the redirect cancels it.
    services.WaitPastedText = [&pasteWaits](std::string&, int cancelFd) {
        ++pasteWaits;
        pollfd p{cancelFd, POLLIN, 0};
        ::poll(&p, 1, -1);
        return false;
    };
    THttpResponse page;
    std::string opened;
    // Stands in for a browser: a thread fetches the address with THttpClient, and the final
    // response lands in page.
    services.OpenBrowser = [&](const std::string& url) {
        opened = url;
        browser = std::thread([url, &page] {
            THttpRequest req;
            req.Url = url;
            THttpClient().Execute(req, page);
        });
    };
    TGoogleAuth auth("client-1", "secret 1", port, true, google.Endpoints(), services);
    EXPECT_TRUE(auth.Authenticate());
    // The thread is started inside OpenBrowser, so it is joined only after Authenticate returns.
    browser.join();
    // The browser went through the listener's /start on to Google and back.
    EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "/start");
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(pasteWaits, 1);
    EXPECT_FALSE(auth.TokenData().RefreshToken.empty());
    EXPECT_EQ(FMessages.back(), "Yetkilendirme başarılı! Token alındı.");

    // A sign-in nobody completes ends when the caller cancels it.
    FMessages.clear();
    // This browser opens nothing, so no redirect ever reaches the listener.
    services.OpenBrowser = [](const std::string&) {};
    TGoogleAuth idle("client-1", "secret 1", port, true, google.Endpoints(), services);
    // Cancels from another thread after 200 ms; Authenticate blocks until then.
    std::thread canceller([&idle] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        idle.CancelAuthentication();
    });
    EXPECT_FALSE(idle.Authenticate());
    canceller.join();
    EXPECT_EQ(FMessages.back(), "Yetkilendirme iptal edildi.");
    // The only token request is the first sign-in's; the cancelled one never reached the exchange.
    EXPECT_EQ(google.RequestCount("token"), 1);
}

} // namespace
