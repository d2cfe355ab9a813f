// quillmark-cli auth as a real process against the fake Google: the operator opens the printed
// address, pastes the callback address on standard input, and the token cache is left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "drive/uGoogleAuth.h"
#include "platform/uSharedAccess.h"
#include "support/FakeGoogle.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

class AuthCli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-authcli-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        FExe = FDir + "/quillmark-cli";
        fs::copy_file(std::string(QM_BIN_DIR) + "/quillmark-cli", FExe);
    }
    void TearDown() override { fs::remove_all(FDir); }
    std::string CachePath() const { return FDir + "/config/syc.dat"; }

    // Runs the copy with piped standard streams. Once the output shows the authorization
    // address, `paste(url)` gives the line typed in answer.
    TRun RunAuth(const std::function<std::string(const std::string&)>& paste, const std::string& endpoint) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        const std::string errPath = FDir + "/.err";
        pid_t pid = ::fork();
        if (pid == 0) {
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || ::chdir(FDir.c_str()) != 0) ::_exit(126);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::close(in[1]);
            ::close(out[0]);
            const char* argv[] = {FExe.c_str(), "--google-endpoint", endpoint.c_str(), "auth", nullptr};
            ::execv(FExe.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        TRun r;
        bool answered = false;
        char buf[4096];
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) break;  // a hung child fails the expectations below
            ssize_t n = ::read(out[0], buf, sizeof(buf));
            if (n <= 0) break;
            r.Out.append(buf, static_cast<size_t>(n));
            const size_t at = r.Out.find("http://127.0.0.1");
            if (!answered && at != std::string::npos && r.Out.find('\n', at) != std::string::npos) {
                const std::string url = r.Out.substr(at, r.Out.find('\n', at) - at);
                const std::string line = paste(url) + "\n";
                EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
                ::close(in[1]);
                answered = true;
            }
        }
        if (!answered) ::close(in[1]);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ReadTextFile(errPath, r.Err);
        return r;
    }

    static std::string Challenge(const std::string& url) {
        const size_t p = url.find("&code_challenge=");
        if (p == std::string::npos) return "";
        std::string v = url.substr(p + 16);
        return v.substr(0, v.find('&'));
    }

    std::string FDir, FExe;
};

TEST_F(AuthCli, PastedCallbackAddressLeavesAProtectedCacheThatLoads) {
    TFakeGoogle google;
    TRun r = RunAuth(
        [&google](const std::string& url) {
            google.AddAuthorizationCode("4/0Cli", Challenge(url));
            return "http://localhost:8080/callback?code=4%2F0Cli&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file";
        },
        google.BaseUrl());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(google.BaseUrl() + "/o/oauth2/v2/auth?client_id="), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Token kaydedildi: " + CachePath()), std::string::npos) << r.Out;
    EXPECT_EQ(google.LastTokenRequest().at("redirect_uri"), "http://localhost:8080/callback");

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
        TRun r = RunAuth([&](const std::string&) { return c.pasted; }, google.BaseUrl());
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
    TRun r = RunAuth([](const std::string&) { return "4/0Abc"; }, endpoint);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("Yetkilendirme basarisiz"), std::string::npos) << r.Err;
    EXPECT_FALSE(FileExists(CachePath()));
}

} // namespace
