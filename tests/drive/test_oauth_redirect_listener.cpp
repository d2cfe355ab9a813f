// The sign-in's loopback listener over real sockets: what the browser is answered, which
// redirects end the wait, and the ways a wait ends without one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "drive/uHttpClient.h"
#include "drive/uOAuthRedirectListener.h"

namespace {

// Execute's return value is ignored, so a transport failure only shows in whatever Execute left in
// the returned response; callers judge by Status and Body.
THttpResponse Get(int port, const std::string& target) {
    THttpRequest req;
    req.Url = "http://127.0.0.1:" + std::to_string(port) + target;
    THttpResponse res;
    THttpClient client;
    client.Execute(req, res);
    return res;
}

// A connection that opens and says nothing, as a browser's speculative pre-connection.
int SilentConnection(int port) {
    // The socket result is not checked and connect is checked with EXPECT, so a failed connect
    // does not stop the test. The caller owns the returned descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
}

// One request over a plain socket, the answer as sent (redirects are not followed).
std::string RawGet(int port, const std::string& target) {
    // Reads until recv returns 0 or an error, so this only returns once the listener closes the
    // connection after answering. MSG_NOSIGNAL keeps a peer that has already closed from raising
    // SIGPIPE in the test process.
    const int fd = SilentConnection(port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

// Result starts as Failed, so a Wait that never assigns it reads as a failure. Refused collects
// every refusal the listener reports through the callback.
struct TWait {
    TRedirectWaitResult Result = TRedirectWaitResult::Failed;
    std::string Code, Message;
    std::vector<std::string> Refused;
};

// std::launch::async runs Wait on its own thread so the test thread can send requests meanwhile.
// The listener is captured by reference and must outlive the future. Refused is filled on that
// thread and is only safe to read after get().
std::future<TWait> StartWait(TOAuthRedirectListener& listener, const std::string& state) {
    return std::async(std::launch::async, [&listener, state] {
        TWait w;
        w.Result = listener.Wait(state, w.Code, w.Message, [&w](const std::string& m) { w.Refused.push_back(m); });
        return w;
    });
}

TEST(OAuthRedirectListener, OnlyTheSessionsRedirectEndsTheWait) {
    TOAuthRedirectListener listener;
    std::string error;
    ASSERT_TRUE(listener.Listen(0, error)) << error;
    ASSERT_GT(listener.Port(), 0);
    auto wait = StartWait(listener, "S-123");
    // Held open across every request below, so the listener has to keep serving other connections
    // while one connection says nothing.
    const int idle = SilentConnection(listener.Port());

    struct TCase {
        const char* Name;
        std::string Target;
        long Status;
        const char* PageText;
    };
    const TCase refused[] = {
        {"other path", "/favicon.ico", 404, "Bulunamadi"},
        {"wrong state", "/callback?code=forged&state=S-999", 400, "Yetkilendirme reddedildi"},
        {"no state", "/callback?code=forged", 400, "Yetkilendirme reddedildi"},
    };
    // Each refusal is answered with its own status and page. A zero-length wait_for that times out
    // shows the wait is still pending.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        const THttpResponse res = Get(listener.Port(), c.Target);
        EXPECT_EQ(res.Status, c.Status);
        EXPECT_NE(res.Body.find(c.PageText), std::string::npos) << res.Body;
        EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still waiting";
    }

    // The percent-encoded code is decoded to "4/0Abc" and the extra scope parameter is ignored.
    // The matching state ends the wait with Code.
    const THttpResponse done = Get(listener.Port(), "/callback?code=4%2F0Abc&scope=x&state=S-123");
    EXPECT_EQ(done.Status, 200);
    EXPECT_NE(done.Body.find("Yetkilendirme tamamlandi, bu pencereyi kapatabilirsiniz."), std::string::npos);
    EXPECT_NE(done.Header("Content-Type").find("charset=utf-8"), std::string::npos);
    const TWait w = wait.get();
    EXPECT_EQ(w.Result, TRedirectWaitResult::Code);
    EXPECT_EQ(w.Code, "4/0Abc");
    // The favicon 404 is not reported as a refusal; only the two state failures are.
    EXPECT_EQ(w.Refused.size(), 2u) << "the two state refusals were reported";
    ::close(idle);
}

// The browser program is handed /start: the address with the sign-in's secrets is answered once,
// as a redirect, and never again (a second asker may not be the operator's browser).
TEST(OAuthRedirectListener, StartRedirectsOnceToTheAuthorizationAddress) {
    TOAuthRedirectListener listener;
    std::string error;
    ASSERT_TRUE(listener.Listen(0, error)) << error;
    // The start address is always the loopback address with the listener's port and the /start
    // path.
    EXPECT_EQ(listener.StartAddress(), "http://127.0.0.1:" + std::to_string(listener.Port()) + "/start");
    const std::string target = "https://accounts.example/auth?client_id=c&code_challenge=CH&state=S";
    // Set before the wait starts, so the first /start already has a target to redirect to.
    listener.SetStartTarget(target);
    auto wait = StartWait(listener, "S");

    const std::string first = RawGet(listener.Port(), "/start");
    EXPECT_EQ(first.rfind("HTTP/1.1 302 ", 0), 0u) << first;
    EXPECT_NE(first.find("\r\nLocation: " + target + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << first;

    // The second ask is answered 410 and carries nothing of the target; "state=S" is checked as a
    // piece of it.
    const std::string again = RawGet(listener.Port(), "/start");
    EXPECT_EQ(again.rfind("HTTP/1.1 410 ", 0), 0u) << again;
    EXPECT_EQ(again.find("state=S"), std::string::npos) << again;
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still waiting";

    // Only the second /start counts as a refusal; the callback redirect itself ends the wait
    // normally.
    EXPECT_EQ(Get(listener.Port(), "/callback?code=c1&state=S").Status, 200);
    const TWait w = wait.get();
    EXPECT_EQ(w.Result, TRedirectWaitResult::Code);
    ASSERT_EQ(w.Refused.size(), 1u);
    EXPECT_NE(w.Refused[0].find("ikinci kez"), std::string::npos) << w.Refused[0];
}

// Who is at the other end of a loopback connection is read from the kernel, not from the request.
TEST(OAuthRedirectListener, LoopbackPeerIsThisAccount) {
    TOAuthRedirectListener listener;
    std::string error;
    ASSERT_TRUE(listener.Listen(0, error)) << error;
    // A separate loopback server bound to port 0; getsockname then reads the port the kernel
    // chose, so the client can connect to it.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int client = SilentConnection(ntohs(a.sin_port));
    const int accepted = ::accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Preset so the comparison with geteuid shows that the call wrote the value.
    unsigned uid = 12345;
    EXPECT_TRUE(TOAuthRedirectListener::LoopbackPeerUid(accepted, uid));
    EXPECT_EQ(uid, ::geteuid());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A pipe end is not a socket, so the call reports failure instead of an owner.
    EXPECT_FALSE(TOAuthRedirectListener::LoopbackPeerUid(pipeFds[0], uid)) << "no socket, no owner";
    // Closes all five descriptors, including both pipe ends.
    for (int fd : {accepted, client, server, pipeFds[0], pipeFds[1]}) ::close(fd);
}

TEST(OAuthRedirectListener, DeclinedConsentEndsTheWaitWithItsReasonEscaped) {
    TOAuthRedirectListener listener;
    std::string error;
    ASSERT_TRUE(listener.Listen(0, error)) << error;
    auto wait = StartWait(listener, "S");
    // %3Cscript%3E decodes to "<script>". The page must show it HTML-escaped, while the wait's
    // Message keeps the decoded text unescaped.
    const THttpResponse res = Get(listener.Port(), "/callback?error=%3Cscript%3Ex&state=S");
    EXPECT_NE(res.Body.find("&lt;script&gt;x"), std::string::npos) << res.Body;
    EXPECT_EQ(res.Body.find("<script>"), std::string::npos);
    const TWait w = wait.get();
    EXPECT_EQ(w.Result, TRedirectWaitResult::Denied);
    EXPECT_EQ(w.Message, "Google yetkilendirmeye izin vermedi: <script>x");
}

TEST(OAuthRedirectListener, CancelEndsAWaitFromAnotherThread) {
    TOAuthRedirectListener listener;
    std::string error;
    ASSERT_TRUE(listener.Listen(0, error)) << error;
    auto wait = StartWait(listener, "S");
    // The pause gives Wait time to begin blocking, so Cancel is tested against a wait already in
    // progress rather than one not yet started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.Cancel();
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(wait.get().Result, TRedirectWaitResult::Cancelled);
}

TEST(OAuthRedirectListener, PortInUseIsReported) {
    TOAuthRedirectListener first, second;
    std::string error;
    ASSERT_TRUE(first.Listen(0, error)) << error;
    // The second listener asks for the first's port on purpose. The error must begin with the
    // in-use text and the address, and the failed listener must not count as listening.
    EXPECT_FALSE(second.Listen(first.Port(), error));
    EXPECT_EQ(error.rfind("Yetkilendirme portu kullanimda: 127.0.0.1:" + std::to_string(first.Port()), 0), 0u)
        << error;
    EXPECT_FALSE(second.IsListening());
}

TEST(OAuthRedirectListener, QueryValues) {
    // Names match whole keys only: "xstate" does not satisfy "state", and the "#frag" fragment is
    // not a key. "empty=" counts as present with an empty value.
    const std::string t = "http://127.0.0.1:8080/callback?code=4%2F0A&xstate=no&state=ab-_c&empty=#frag";
    EXPECT_EQ(TOAuthRedirectListener::QueryValue(t, "code"), "4/0A");
    EXPECT_EQ(TOAuthRedirectListener::QueryValue(t, "state"), "ab-_c");
    EXPECT_TRUE(TOAuthRedirectListener::HasQueryValue(t, "empty"));
    EXPECT_FALSE(TOAuthRedirectListener::HasQueryValue(t, "frag"));
    // Without a '?' the string has no query part, so even "state=2" is not found.
    EXPECT_FALSE(TOAuthRedirectListener::HasQueryValue("code=1&state=2", "state")) << "no query part";
}

} // namespace
