// quillmark-cli auth as a real process against the fake Google. The sign-in completes by
// itself when the browser (played by the test over real HTTP) is redirected to the command's
// loopback listener; the operator may also paste the callback address or the bare code on
// standard input. The token cache is left behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <httplib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "platform/uPlatform.h"
#include "platform/uSharedAccess.h"
#include "drive/uHttpClient.h"
#include "drive/uOAuthRedirectListener.h"
#include "support/FakeGoogle.h"
#include "support/uTestAccounts.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

using TRun = TCliRun;

// A listening socket on a free loopback port, held while it lives (a port another program uses).
struct THeldPort {
    int Fd = -1;
    int Port = 0;
    THeldPort() {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(Fd, 4) == 0 &&
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            Port = ntohs(a.sin_port);
    }
    ~THeldPort() { ::close(Fd); }
};

int FreePort() {
    THeldPort p;
    return p.Port;  // released on return; the command binds it a moment later
}

// What the browser does with the authorization address: the consent page redirects, and
// libcurl follows the redirect to the command's listener, whose page is the answer.
THttpResponse Browse(const std::string& url) {
    THttpRequest req;
    req.Url = url;
    THttpResponse res;
    THttpClient client;
    client.Execute(req, res);
    return res;
}

// Where the consent page sends the browser, without going there (a browser on another machine
// whose page then fails to load; the operator copies the address bar).
std::string RedirectTarget(const TFakeGoogle& google, const std::string& url) {
    httplib::Client cli(google.BaseUrl());
    auto res = cli.Get(url.substr(google.BaseUrl().size()));
    return res ? res->get_header_value("Location") : std::string();
}

std::string QueryOf(const std::string& url, const std::string& name) {
    return TOAuthRedirectListener::QueryValue(url, name);
}

class AuthCli : public ::testing::Test {
protected:
    void SetUp() override {
        CopyInstallation(FDir, {"quillmark-cli"}, false);
        fs::create_directories(FDir + "/config");
        fs::create_directories(FDir + "/fakebin");
        // A browser opener that only notes what it was asked to open, then stays, as a browser
        // would, until the test has looked at its command line (ReleaseOpener; 10 s at most).
        WriteFileBytes(FDir + "/fakebin/xdg-open",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + XdgLog() + "\"\ni=0\n"
                       "while [ ! -e \"" + FDir + "/release\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n",
                       0755);
        FPort = FreePort();
        Configure(TFakeGoogle::kTestClientID, TFakeGoogle::kTestClientSecret, FPort);
    }
    std::string CachePath() const { return FDir + "/config/syc.dat"; }
    std::string XdgLog() const { return FDir + "/xdg-open.log"; }
    std::string Redirect() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/callback"; }
    std::string StartAddress() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/start"; }
    // config.ini as an operator writes it by hand (plain values are protected at the first start).
    void Configure(const std::string& clientID, const std::string& secret, int port) {
        std::string ini = "[Google]\n";
        if (!clientID.empty()) ini += "ClientID=" + clientID + "\n";
        if (!secret.empty()) ini += "ClientSecret=" + secret + "\n";
        ini += "AuthPort=" + std::to_string(port) + "\n";
        WriteFileBytes(FDir + "/config/config.ini", ini);
    }

    // Runs the copy with its input on a pipe and no display (unless `display`). Once the output
    // shows the authorization address, `onAddress(url, program)` acts: it may play the browser,
    // type lines on the command's input, or close it. Input is closed when the command ends; a
    // command still running a minute after that is killed.
    TRun RunAuth(const std::function<void(const std::string&, TStartedProgram&)>& onAddress,
                 const std::string& endpoint, bool display = false) {
        const std::string outPath = FDir + "/.out", errPath = FDir + "/.err";
        const char* path = std::getenv("PATH");
        std::vector<std::string> env{"PATH=" + FDir + "/fakebin:" + (path ? path : "/usr/bin:/bin")};
        if (display) env.push_back("DISPLAY=:77");
        TStartOptions options;
        options.PipeInput = true;
        options.Unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.WorkingDir = FDir;
        TStartedProgram program({FExe, "--google-endpoint", endpoint, "auth"}, env, outPath, errPath, options);
        EXPECT_TRUE(program.Started());
        TRun r;
        // The address line is complete once its line break is written.
        const auto shown = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < shown) {
            ReadTextFile(outPath, r.Out);
            const size_t at = r.Out.find("http://127.0.0.1");
            if (at != std::string::npos && r.Out.find('\n', at) != std::string::npos) {
                onAddress(r.Out.substr(at, r.Out.find('\n', at) - at), program);
                break;
            }
            if (program.WaitFor(std::chrono::milliseconds(20))) break;  // ended without showing it
        }
        std::optional<int> exit = program.WaitFor(std::chrono::seconds(60));
        if (!exit) {
            ADD_FAILURE() << "auth did not end";
            program.Signal(SIGKILL);
            exit = program.Wait();
        }
        r.ExitCode = *exit;
        ReadTextFile(outPath, r.Out);
        ReadTextFile(errPath, r.Err);
        return r;
    }
    static void Type(TStartedProgram& program, const std::string& text) { EXPECT_TRUE(program.WriteInput(text)); }
    // Waits until the command's error output holds `text` (it answers typed input and the browser
    // on different threads, so a test that needs one answer before the next step waits for it).
    void WaitForErr(const std::string& text) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string err;
        while (std::chrono::steady_clock::now() < limit) {
            ReadTextFile(FDir + "/.err", err);
            if (err.find(text) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "not shown: " << text << "\n" << err;
    }
    // The old shape of the harness: answer with one line, then end the input.
    TRun RunPaste(const std::function<std::string(const std::string&)>& paste, const std::string& endpoint) {
        return RunAuth(
            [&](const std::string& url, TStartedProgram& program) {
                Type(program, paste(url) + "\n");
                program.CloseInput();
            },
            endpoint);
    }

    static std::string Challenge(const std::string& url) { return QueryOf(url, "code_challenge"); }

    // The cache the command left opens on this machine and holds tokens Google accepts.
    void ExpectUsableCache(TFakeGoogle& google) {
        TGoogleAuth auth(TFakeGoogle::kTestClientID, TFakeGoogle::kTestClientSecret, 8080, false, google.Endpoints());
        auth.LoadTokens(CachePath());
        EXPECT_FALSE(auth.TokenData().AccessToken.empty());
        EXPECT_FALSE(auth.TokenData().IsExpired());
        ASSERT_FALSE(auth.TokenData().RefreshToken.empty());
        auth.SetTokenData({"", auth.TokenData().RefreshToken, 0});
        EXPECT_NE(auth.GetValidToken(), "");
    }

    TTempDir FTemp{"qm-authcli"};
    const std::string FDir = FTemp.Path();
    const std::string FExe = FDir + "/quillmark-cli";
    int FPort = 0;
};

TEST_F(AuthCli, PastedCallbackAddressLeavesAProtectedCacheThatLoads) {
    TFakeGoogle google;
    TRun r = RunPaste(
        [&](const std::string& url) {
            google.AddAuthorizationCode("4/0Cli", Challenge(url));
            return Redirect() + "?code=4%2F0Cli&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file";
        },
        google.BaseUrl());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(google.BaseUrl() + "/o/oauth2/v2/auth?client_id="), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Token kaydedildi: " + CachePath()), std::string::npos) << r.Out;
    EXPECT_EQ(google.LastTokenRequest().at("redirect_uri"), Redirect());

    std::string raw;
    ASSERT_TRUE(ReadFileBytes(CachePath(), raw));
    EXPECT_EQ(raw.rfind(std::string(kUtf8Bom) + "dpapi:", 0), 0u);
    EXPECT_EQ(raw.find("fake"), std::string::npos) << "tokens must not be readable in the file";
    struct stat st {};
    ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
    // Owner only; shared with the group "quillmark" (service and operator) where it exists.
    unsigned gid = 0;
    EXPECT_EQ(st.st_mode & 0777, LookupSharedGroup(gid) ? 0660u : 0600u);

    // A later reader on this machine opens it, and its refresh token is one Google accepts.
    TGoogleAuth auth("ignored", "ignored", 8080, false, google.Endpoints());
    auth.LoadTokens(CachePath());
    EXPECT_FALSE(auth.TokenData().AccessToken.empty());
    EXPECT_FALSE(auth.TokenData().IsExpired());
    ASSERT_FALSE(auth.TokenData().RefreshToken.empty());
    auth.SetTokenData({"", auth.TokenData().RefreshToken, 0});
    EXPECT_NE(auth.GetValidToken(), "");
}

TEST_F(AuthCli, RejectedOrMissingCodeFailsInTurkishAndWritesNothing) {
    TFakeGoogle google;
    struct TCase {
        const char* name;
        std::string pasted;
        const char* message;
    };
    const TCase cases[] = {
        {"unknown code", "code=wrong", "Google Hata: invalid_grant"},
        {"empty line", "", "Code bulunamadı!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRun r = RunPaste([&](const std::string&) { return c.pasted; }, google.BaseUrl());
        EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
        EXPECT_NE(r.Err.find(c.message), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("Yetkilendirme basarisiz"), std::string::npos) << r.Err;
        EXPECT_FALSE(FileExists(CachePath()));
    }
}

TEST_F(AuthCli, UnreachableTokenEndpointFails) {
    std::string endpoint;
    {
        TFakeGoogle gone;
        endpoint = gone.BaseUrl();
    }
    TRun r = RunPaste([](const std::string&) { return "4/0Abc"; }, endpoint);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("Yetkilendirme basarisiz"), std::string::npos) << r.Err;
    EXPECT_FALSE(FileExists(CachePath()));
}

TEST_F(AuthCli, BrowserRedirectToTheListenerCompletesWithoutAnyInput) {
    TFakeGoogle google;
    google.SetClient(TFakeGoogle::kTestClientID, TFakeGoogle::kTestClientSecret);
    std::string opened;
    THttpResponse page;
    TRun r = RunAuth(
        [&](const std::string&, TStartedProgram&) {
            // The listener's own address went to xdg-open, since a display exists; the test is
            // that browser, sent on to Google and back.
            for (int i = 0; i < 100 && !ReadTextFile(XdgLog(), opened); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            WriteFileBytes(FDir + "/release", "");
            page = Browse(Trim(opened));
        },
        google.BaseUrl(), true);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const size_t at = r.Out.find(google.BaseUrl() + "/o/oauth2/v2/auth?");
    ASSERT_NE(at, std::string::npos) << r.Out;
    const std::string url = r.Out.substr(at, r.Out.find('\n', at) - at);
    EXPECT_EQ(opened, StartAddress() + "\n");
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("Yetkilendirme tamamlandi, bu pencereyi kapatabilirsiniz."), std::string::npos)
        << page.Body;
    EXPECT_EQ(QueryOf(url, "state").size(), 32u) << "a fresh state value goes with every sign-in";
    EXPECT_EQ(google.LastTokenRequest().at("redirect_uri"), Redirect());
    EXPECT_EQ(google.LastTokenRequest().at("client_id"), TFakeGoogle::kTestClientID);
    EXPECT_NE(r.Out.find("Token kaydedildi: " + CachePath()), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(std::string("Baglanan hesap: ") + TFakeGoogle::kDefaultAccountEmail + "\n"), std::string::npos)
        << r.Out;
    ExpectUsableCache(google);
}

// Every process's command line, NUL separators as spaces (processes gone meanwhile are skipped).
std::vector<std::string> CommandLines() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text;
        if (!ReadFileBytes(entry.path().string() + "/cmdline", text) || text.empty()) continue;
        for (char& c : text)
            if (c == '\0') c = ' ';
        out.push_back(text);
    }
    return out;
}

// Runs a program as another account; the exit code and its standard output.
TRun RunAs(const std::string& account, const std::vector<std::string>& program) {
    std::vector<std::string> args{"-i", "PATH=/usr/bin:/bin", "setpriv", "--reuid=" + account, "--regid=nogroup",
                                  "--clear-groups", "--"};
    args.insert(args.end(), program.begin(), program.end());
    return RunCli("/usr/bin/env", args);
}

// A local account of its own for the length of a test.
struct TOtherAccount {
    std::string Name = "qm" + std::to_string(::getpid() % 100000) + "x";
    unsigned Uid = 0;
    bool Made = false;
    TOtherAccount() {
        Made = RunAccountTool({"useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", "-d", "/nonexistent",
                               Name}) == 0;
        if (const passwd* pw = ::getpwnam(Name.c_str())) Uid = pw->pw_uid;
    }
    ~TOtherAccount() {
        if (Made) RunAccountTool({"userdel", Name});
    }
};

// While the sign-in waits, its state and PKCE challenge are on no command line (the browser
// program gets the listener's /start), and another local account can neither fetch /start
// nor deliver a code, even one it obtained for this very challenge and state. The account
// that signs in is named and kept with the tokens.
TEST_F(AuthCli, AnotherAccountCannotSeeOrFinishTheSignIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
    if (FindOnPath("setpriv").empty() || FindOnPath("useradd").empty() || FindOnPath("curl").empty())
        GTEST_SKIP() << "setpriv, useradd or curl missing";
    TOtherAccount other;
    ASSERT_TRUE(other.Made);
    TFakeGoogle google;
    google.SetAccount("isletme.yedek@example.com");

    std::vector<std::string> leaking, openerLines;
    std::string state, challenge, opened;
    TRun fetchStart, deliverCode;
    THttpResponse page;
    TRun r = RunAuth(
        [&](const std::string& url, TStartedProgram&) {
            state = QueryOf(url, "state");
            challenge = Challenge(url);
            for (int i = 0; i < 100 && !ReadTextFile(XdgLog(), opened); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The opener still runs (it lingers as a browser would): look at every command line.
            for (const std::string& line : CommandLines()) {
                if (line.find(StartAddress()) != std::string::npos) openerLines.push_back(line);
                const bool ours = line.find(FDir) != std::string::npos ||
                                  line.find(":" + std::to_string(FPort) + "/") != std::string::npos;
                if (line.find(state) != std::string::npos || line.find(challenge) != std::string::npos ||
                    (ours && (line.find("state=") != std::string::npos ||
                              line.find("code_challenge=") != std::string::npos)))
                    leaking.push_back(line);
            }
            WriteFileBytes(FDir + "/release", "");
            // The other account tries what the review did, even knowing both values.
            const std::string curl = FindOnPath("curl");
            fetchStart = RunAs(other.Name, {curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", StartAddress()});
            google.AddAuthorizationCode("4/0Baskasi", challenge);
            deliverCode = RunAs(other.Name, {curl, "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                             Redirect() + "?code=4%2F0Baskasi&state=" + state});
            // Then the operator's own browser.
            page = Browse(StartAddress());
        },
        google.BaseUrl(), true);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    ASSERT_EQ(state.size(), 32u);
    EXPECT_EQ(opened, StartAddress() + "\n") << "the opener's whole argument list";
    EXPECT_FALSE(openerLines.empty()) << "the opener's command line was seen while the sign-in waited";
    EXPECT_TRUE(leaking.empty()) << leaking.front();

    EXPECT_EQ(fetchStart.Out, "403") << ShowRun(fetchStart);
    EXPECT_EQ(deliverCode.Out, "403") << ShowRun(deliverCode);
    EXPECT_NE(r.Err.find("Baska bir hesaptan (kullanici kimligi " + std::to_string(other.Uid) +
                         ") gelen yetkilendirme istegi reddedildi"),
              std::string::npos)
        << r.Err;
    EXPECT_EQ(page.Status, 200);
    ASSERT_EQ(google.RequestCount("token"), 1);
    EXPECT_NE(google.LastTokenRequest().at("code"), "4/0Baskasi");

    EXPECT_NE(r.Out.find("Baglanan hesap: isletme.yedek@example.com\n"), std::string::npos) << r.Out;
    TGoogleAuth stored("ignored", "ignored", 0, false, google.Endpoints());
    stored.LoadTokens(CachePath());
    EXPECT_EQ(stored.TokenData().AccountEmail, "isletme.yedek@example.com");
}

// Which account the backups go to, on request: "auth status" and "paths". A cache from before
// the e-mail was kept is completed from Drive once.
TEST_F(AuthCli, StatusAndPathsNameTheConnectedAccount) {
    TFakeGoogle google;
    google.SetAccount("muhasebe@example.com");
    struct TCase {
        const char* Trace;
        const char* CachedEmail;  // nullptr: no cache at all
        int Exit;
        const char* Out;
        const char* Paths;
        int AboutRequests;
    };
    const TCase cases[] = {
        {"not connected", nullptr, 1, "", "google-account: bagli degil\n", 0},
        {"e-mail kept with the tokens", "ofis@example.com", 0, "Baglanan hesap: ofis@example.com\n",
         "google-account: ofis@example.com\n", 0},
        {"cache from before the e-mail", "", 0, "Baglanan hesap: muhasebe@example.com\n",
         "google-account: muhasebe@example.com\n", 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        fs::remove(CachePath());
        google.ClearRequests();
        if (c.CachedEmail) {
            TGoogleAuth auth("c", "s", 0, false, google.Endpoints());
            TTokenData token;
            token.AccessToken = google.IssueAccessToken();
            token.RefreshToken = google.IssueRefreshToken();
            token.ExpiresAt = IncHour(Now(), 2);
            token.AccountEmail = c.CachedEmail;
            auth.SetTokenData(token);
            auth.SaveTokens(CachePath());
        }
        const TRun status = RunCli(FExe, {"--google-endpoint", google.BaseUrl(), "auth", "status"});
        EXPECT_EQ(status.ExitCode, c.Exit) << ShowRun(status);
        EXPECT_EQ(status.Out.substr(0, std::string(c.Out).size()), c.Out) << ShowRun(status);
        if (!c.CachedEmail) {
            EXPECT_NE(status.Err.find("Google hesabi bagli degil"), std::string::npos) << status.Err;
        }
        const TRun paths = RunCli(FExe, {"paths"});
        EXPECT_NE(paths.Out.find(c.Paths), std::string::npos) << paths.Out;
        EXPECT_EQ(google.RequestCount("about"), c.AboutRequests) << "asked once, then kept";
    }
}

TEST_F(AuthCli, PastedAddressOrCodeCompletesWhileTheListenerWaits) {
    struct TCase {
        const char* name;
        // From the callback address the browser was sent to, what the operator pastes.
        std::function<std::string(const std::string&)> paste;
    };
    const TCase cases[] = {
        {"whole address with its state", [](const std::string& target) { return "  " + target + "  "; }},
        {"bare code", [](const std::string& target) { return QueryOf(target, "code"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(CachePath());
        TFakeGoogle google;
        std::string target;
        TRun r = RunAuth(
            [&](const std::string& url, TStartedProgram& program) {
                target = RedirectTarget(google, url);
                Type(program, c.paste(target) + "\n");  // input stays open: the paste alone decides
            },
            google.BaseUrl());
        ASSERT_EQ(target.rfind(Redirect() + "?code=", 0), 0u) << target;
        ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
        EXPECT_EQ(google.LastTokenRequest().at("code"), QueryOf(target, "code"));
        EXPECT_NE(r.Out.find("Token kaydedildi"), std::string::npos) << r.Out;
        EXPECT_FALSE(fs::exists(XdgLog())) << "no display: the address is only printed";
        ExpectUsableCache(google);
    }
}

TEST_F(AuthCli, WrongStateIsRefusedAndTheRightRedirectStillCompletes) {
    TFakeGoogle google;
    THttpResponse forged, real;
    std::string code;
    TRun r = RunAuth(
        [&](const std::string& url, TStartedProgram& program) {
            // A stale tab or another site sends the browser here with a state of its own.
            const std::string other = RedirectTarget(google, url);
            code = QueryOf(other, "code");
            forged = Browse("http://127.0.0.1:" + std::to_string(FPort) + "/callback?code=" + code +
                            "&state=not-this-session");
            // The same for a pasted address.
            Type(program, Redirect() + "?code=" + code + "&state=stale\n");
            WaitForErr("Yapistirilan adres reddedildi");
            real = Browse(url);
        },
        google.BaseUrl());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(forged.Status, 400);
    EXPECT_NE(forged.Body.find("Yetkilendirme reddedildi"), std::string::npos) << forged.Body;
    EXPECT_NE(r.Err.find("Tarayicidan gelen yonlendirme reddedildi: state degeri"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("Yapistirilan adres reddedildi: state degeri"), std::string::npos) << r.Err;
    EXPECT_EQ(real.Status, 200);
    // Only the redirect of this session reached the token endpoint.
    ASSERT_EQ(google.RequestCount("token"), 1);
    EXPECT_NE(google.LastTokenRequest().at("code"), code);
}

TEST_F(AuthCli, TakenPortFallsBackToPasting) {
    TFakeGoogle google;
    THeldPort held;
    ASSERT_GT(held.Port, 0);
    Configure(TFakeGoogle::kTestClientID, TFakeGoogle::kTestClientSecret, held.Port);
    FPort = held.Port;
    TRun r = RunPaste([&](const std::string& url) { return RedirectTarget(google, url); }, google.BaseUrl());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("Yetkilendirme portu kullanimda: 127.0.0.1:" + std::to_string(held.Port)), std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("adresi elle yapistirin"), std::string::npos) << r.Err;
    EXPECT_EQ(google.LastTokenRequest().at("redirect_uri"), Redirect());
    ExpectUsableCache(google);
}

TEST_F(AuthCli, MissingClientIdentifierStopsBeforeAnyRequest) {
    const std::pair<std::string, std::string> cases[] = {{"", ""}, {"   ", "secret"}};
    for (const auto& [id, secret] : cases) {
        SCOPED_TRACE("ClientID='" + id + "'");
        TFakeGoogle google;
        Configure(id, secret, FPort);
        bool addressShown = false;
        TRun r = RunAuth([&](const std::string&, TStartedProgram&) { addressShown = true; }, google.BaseUrl(), true);
        EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
        EXPECT_FALSE(addressShown) << r.Out;
        for (const char* part :
             {"Google.ClientID", "Google.ClientSecret", "Google Hesabi grubundan", "quillmark-cli config set"})
            EXPECT_NE(r.Err.find(part), std::string::npos) << part << "\n" << r.Err;
        EXPECT_TRUE(google.Requests().empty());
        EXPECT_FALSE(fs::exists(XdgLog()));
        EXPECT_FALSE(fs::exists(CachePath()));
    }
}

} // namespace
