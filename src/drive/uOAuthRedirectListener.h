#pragma once
#include <functional>
#include <string>

// A readable-when-fired file descriptor, so a blocking wait (poll) can be cut short from any
// thread. Once fired it stays fired.
class TCancelSignal {
public:
    TCancelSignal();
    ~TCancelSignal();
    TCancelSignal(const TCancelSignal&) = delete;
    TCancelSignal& operator=(const TCancelSignal&) = delete;

    void Fire();          // thread-safe, idempotent
    bool Fired() const;
    int Fd() const { return FRead; }  // poll for POLLIN

private:
    int FRead = -1;
    int FWrite = -1;
};

// How a wait for the browser's redirect ended.
enum class TRedirectWaitResult {
    Code,       // the redirect carried this session's state and an authorization code
    Denied,     // the redirect carried this session's state and an error (the user declined)
    Cancelled,  // Cancel() was called
    Failed,     // the listening socket broke
};

// Listens on 127.0.0.1:<port> for the one redirect of an OAuth sign-in
// ("GET /callback?code=...&state=..."), answers the browser with a short Turkish page and hands
// the code back. A redirect whose state is not the expected one is refused with a page of its
// own and waiting goes on (a stale browser tab of an earlier sign-in must not complete this one).
// "GET /start" answers once with a redirect to the start target (Google's authorization
// address), so the browser program is handed an address without the sign-in's secrets.
// Only connections of this account (or root) are served: on a shared machine another account
// could otherwise fetch /start or deliver a code of its own. Other paths (a browser asking for
// /favicon.ico) get 404. Several browser connections are served side by side, so an idle
// pre-connection never holds up the real request. One thread waits; Cancel may come from any other.
class TOAuthRedirectListener {
public:
    static constexpr const char* kDonePage = "Yetkilendirme tamamlandi, bu pencereyi kapatabilirsiniz.";

    TOAuthRedirectListener() = default;
    ~TOAuthRedirectListener();
    TOAuthRedirectListener(const TOAuthRedirectListener&) = delete;
    TOAuthRedirectListener& operator=(const TOAuthRedirectListener&) = delete;

    // Binds 127.0.0.1:port (0: any free port). False with a Turkish message when the port is in
    // use or cannot be bound.
    bool Listen(int port, std::string& error);
    bool IsListening() const { return FSocket >= 0; }
    int Port() const { return FPort; }
    // Where "GET /start" sends the browser (once); set before Wait.
    void SetStartTarget(const std::string& url) { FStartTarget = url; }
    // "http://127.0.0.1:<port>/start"
    std::string StartAddress() const;

    // Serves browser requests until the expected redirect arrives or Cancel is called.
    // Code: `code` holds the percent-decoded authorization code. Denied: `message` says why.
    // onRefused receives the Turkish message of every refused redirect (wrong state).
    TRedirectWaitResult Wait(const std::string& expectedState, std::string& code, std::string& message,
                             const std::function<void(const std::string&)>& onRefused = {});
    // Makes a running or a later Wait return Cancelled (thread-safe).
    void Cancel() { FCancel.Fire(); }

    // The query value of a name in a request target or pasted address ("" when absent),
    // percent-decoded ("+" stays "+").
    static std::string QueryValue(const std::string& target, const std::string& name);
    static bool HasQueryValue(const std::string& target, const std::string& name);
    // The account that owns the other end of an accepted loopback TCP connection (the kernel's
    // socket table); false when it cannot be told.
    static bool LoopbackPeerUid(int fd, unsigned& uid);

private:
    int FSocket = -1;
    int FPort = 0;
    TCancelSignal FCancel;
    std::string FStartTarget;
};
