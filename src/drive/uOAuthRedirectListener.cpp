#include "drive/uOAuthRedirectListener.h"
#include "drive/uHtmlText.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/uLogger.h"
#include "drive/uGoogleAuth.h"

namespace {

// Limits: a request whose headers have not ended within 16384 bytes gets 431. At most 16
// connections are kept, and the oldest is dropped for a newer one. A connection whose request is
// still unfinished 30 seconds after it was accepted is dropped.
constexpr size_t kMaxRequestBytes = 16384;
constexpr size_t kMaxClients = 16;
constexpr int kClientIdleSeconds = 30;

// The query part of a request target or an address ("" when it has none), without a fragment.
std::string QueryOf(const std::string& target) {
    // "/callback?code=a#x" gives "code=a"; a target without '?' gives "" even when it has a '#'.
    const size_t q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = target.substr(q + 1);
    const size_t hash = query.find('#');
    if (hash != std::string::npos) query.resize(hash);
    return query;
}

// Scans the '&'-separated pairs in order and stops at the first whose name matches exactly, case
// included. A pair without '=', such as "error", matches with an empty value, which is why
// HasQueryValue, not an empty value, tells presence. Example: for "code=4%2F0&state=s1" and name
// "state", it skips "code=4%2F0", moves start to 11 and yields "s1". The loop ends once start
// passes the end of the query.
bool FindQueryValue(const std::string& target, const std::string& name, std::string& value) {
    const std::string query = QueryOf(target);
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            value = eq == std::string::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The text is HTML-escaped because it may carry a value copied from the request's query, such as
// the error of a denied sign-in.
std::string Page(const std::string& text) {
    return "<!DOCTYPE html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Norlune Bulut Yedekleme</title>"
           "</head><body style=\"font-family:sans-serif;margin:3em\"><p>" +
           HtmlEscape(text) + "</p></body></html>\n";
}

// Answers and closes. The socket is non-blocking; a page is small, so a short wait for room
// in the send buffer is all it needs. A location makes the answer a redirect.
void Respond(int fd, int status, const char* reason, const std::string& text, const std::string& location = "") {
    // Content-Length counts the body's bytes, not its characters, so the UTF-8 page is framed
    // correctly.
    const std::string body = Page(text);
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             (location.empty() ? std::string() : "\r\nLocation: " + location) +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer"
                             "\r\nConnection: close\r\n\r\n";
    // Respond always closes fd, so a caller must neither use nor close it afterwards.
    const std::string all = head + body;
    size_t sent = 0;
    while (sent < all.size()) {
        // MSG_NOSIGNAL turns a write to a browser that already hung up into an error return
        // instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Only a full send buffer is waited out, for up to one second each time. A poll that times
        // out or fails, a zero return, or any other send error abandons the rest of the answer.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// One accepted browser connection. Buffer gathers its request bytes until the header block ends,
// and Since is the accept time used by the idle limit. UidKnown stays false when the owning
// account could not be found, which makes TrustedPeer refuse the connection.
struct TClient {
    int Fd;
    std::string Buffer;
    std::chrono::steady_clock::time_point Since;
    bool UidKnown = false;
    unsigned Uid = 0;
};

// This account and root may complete the sign-in; root can read this process anyway.
bool TrustedPeer(const TClient& c) {
    // A connection whose owner could not be told is refused, never served.
    return c.UidKnown && (c.Uid == ::geteuid() || c.Uid == 0);
}

// "%08X:%04X" as the kernel's socket table writes an IPv4 address (the raw network-order word)
// and a port.
std::string SocketTableAddress(const sockaddr_in& a) {
    // Example: port 8080 is written as "1F90". The address word is printed as stored, so the text
    // matches the kernel's table on the same machine whatever its byte order.
    char text[24];
    std::snprintf(text, sizeof(text), "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return text;
}

} // namespace

// ---- TCancelSignal ---------------------------------------------------------------------------

TCancelSignal::TCancelSignal() {
    // If the pipe cannot be made, both ends stay -1: Fired then returns false, Fire does nothing,
    // and Wait treats the negative descriptor as a cancel.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        FRead = fds[0];
        FWrite = fds[1];
    }
}

TCancelSignal::~TCancelSignal() {
    if (FRead >= 0) ::close(FRead);
    if (FWrite >= 0) ::close(FWrite);
}

void TCancelSignal::Fire() {
    // The pipe is non-blocking and nothing ever reads the byte back, so the read end stays
    // readable from then on. Checking Fired first keeps repeated calls from filling the pipe.
    if (FWrite < 0 || Fired()) return;
    const char c = 1;
    ssize_t n;
    do n = ::write(FWrite, &c, 1);
    while (n < 0 && errno == EINTR);
}

bool TCancelSignal::Fired() const {
    if (FRead < 0) return false;
    // A zero timeout makes this a check, not a wait.
    pollfd p{FRead, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// ---- TOAuthRedirectListener ------------------------------------------------------------------

TOAuthRedirectListener::~TOAuthRedirectListener() {
    if (FSocket >= 0) ::close(FSocket);
}

// Absent and empty values both give ""; HasQueryValue tells them apart.
std::string TOAuthRedirectListener::QueryValue(const std::string& target, const std::string& name) {
    std::string value;
    FindQueryValue(target, name, value);
    return value;
}

bool TOAuthRedirectListener::HasQueryValue(const std::string& target, const std::string& name) {
    std::string value;
    return FindQueryValue(target, name, value);
}

// Only IPv4 peers are looked up, since only /proc/net/tcp is read. Both ends are on this machine,
// so the peer's own socket appears in the same table.
bool TOAuthRedirectListener::LoopbackPeerUid(int fd, unsigned& uid) {
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
    len = sizeof(self);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
    // The peer's own socket is the row whose local end is the peer's address and whose remote
    // end is ours; its uid column names the owner.
    const std::string local = SocketTableAddress(peer), remote = SocketTableAddress(self);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, rowLocal, rowRemote, state, queues, timer, retransmits;
        unsigned owner = 0;
        // The eighth whitespace-separated column of each row is the owner's uid. Rows that do not
        // parse that far are skipped, and the first row matching both ends wins.
        if (!(row >> slot >> rowLocal >> rowRemote >> state >> queues >> timer >> retransmits >> owner)) continue;
        if (rowLocal == local && rowRemote == remote) {
            uid = owner;
            return true;
        }
    }
    return false;
}

std::string TOAuthRedirectListener::StartAddress() const {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/start";
}

bool TOAuthRedirectListener::Listen(int port, std::string& error) {
    error.clear();
    // A second Listen drops the earlier socket first, so only one port is served at a time.
    if (FSocket >= 0) {
        ::close(FSocket);
        FSocket = -1;
    }
    const std::string where = "127.0.0.1:" + std::to_string(port);
    if (port < 0 || port > 65535) {
        error = "Yetkilendirme portu gecersiz: " + std::to_string(port) + " (Google.AuthPort).";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("Yetkilendirme icin dinlenemiyor: ") + std::strerror(errno);
        return false;
    }
    // A port left in TIME_WAIT by an earlier sign-in is free again; one another program
    // listens on is still refused.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure of either bind or listen closes the descriptor. EADDRINUSE gets its own message,
    // which tells the user to paste the redirected address by hand.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EADDRINUSE)
            error = "Yetkilendirme portu kullanimda: " + where +
                    ". Tarayicinin yonlendirmesi beklenemiyor; yonlendirilen adresi elle yapistirin "
                    "(baska bir port icin Google.AuthPort ayari).";
        else
            error = "Yetkilendirme icin " + where + " dinlenemiyor: " + std::strerror(err);
        return false;
    }
    socklen_t len = sizeof(addr);
    // With port 0 the kernel picks the port, so the bound one is read back for Port and
    // StartAddress. If getsockname fails, the requested number is kept.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) FPort = ntohs(addr.sin_port);
    else FPort = port;
    FSocket = fd;
    return true;
}

TRedirectWaitResult TOAuthRedirectListener::Wait(const std::string& expectedState, std::string& code,
                                                 std::string& message,
                                                 const std::function<void(const std::string&)>& onRefused) {
    // code is non-empty only when the result is Code.
    code.clear();
    message.clear();
    if (FSocket < 0) {
        message = "Yetkilendirme icin dinlenmiyor.";
        return TRedirectWaitResult::Failed;
    }
    std::vector<TClient> clients;
    auto closeAll = [&clients] {
        for (auto& c : clients) ::close(c.Fd);
        clients.clear();
    };

    // startServed lives for this call only, so each Wait hands out /start once.
    bool startServed = false;
    // One finished request; true ends the wait with `result`.
    auto handle = [&](const TClient& client, int fd, TRedirectWaitResult& result) -> bool {
        const std::string& request = client.Buffer;
        const std::string line = request.substr(0, request.find_first_of("\r\n"));
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        const std::string method = line.substr(0, sp1);
        const std::string target =
            sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        const std::string path = target.substr(0, target.find('?'));
        // The peer check comes before routing, so an untrusted account gets 403 for every path,
        // /start included.
        if (!TrustedPeer(client)) {
            const std::string who = client.UidKnown ? "kullanici kimligi " + std::to_string(client.Uid) : "hesabi bilinmiyor";
            LogWarnFmt("OAuth dinleyicisine baska bir hesaptan istek geldi (%s): reddedildi", who.c_str());
            Respond(fd, 403, "Forbidden",
                    "Bu adres yalnizca yetkilendirmeyi baslatan hesabin tarayicisina aittir.");
            if (onRefused)
                onRefused("Baska bir hesaptan (" + who + ") gelen yetkilendirme istegi reddedildi; "
                          "yetkilendirme bu hesabin tarayicisini bekliyor.");
            return false;
        }
        // Without a start target, /start is an unknown path and gets 404.
        if (method == "GET" && path == "/start" && !FStartTarget.empty()) {
            if (startServed) {
                // The address carries this sign-in's secrets: it is handed out once.
                Respond(fd, 410, "Gone",
                        "Bu yetkilendirme adresi zaten acildi. Ilk acilan tarayici penceresinden devam edin "
                        "ya da yetkilendirmeyi yeniden baslatin.");
                if (onRefused)
                    onRefused("Yetkilendirme baslangic adresi ikinci kez istendi ve reddedildi; ilk acilan "
                              "tarayici penceresinden devam edin.");
                return false;
            }
            startServed = true;
            Respond(fd, 302, "Found", "Google'a yonlendiriliyor...", FStartTarget);
            return false;
        }
        if (method != "GET" || path != "/callback") {
            Respond(fd, 404, "Not Found", "Bulunamadi.");
            return false;
        }
        // State is checked before error, so a denial from another session is refused and waiting
        // goes on rather than ending this sign-in. A request with no state is refused the same
        // way.
        if (!HasQueryValue(target, "state") || QueryValue(target, "state") != expectedState) {
            const std::string text =
                "Tarayicidan gelen yonlendirme reddedildi: state degeri bu yetkilendirme oturumunun degeri degil "
                "(eski bir sekme ya da baska bir istek). Bu oturumun tarayici penceresindeki izni tamamlayin.";
            LogWarn("OAuth yonlendirmesi reddedildi: state eslesmiyor");
            Respond(fd, 400, "Bad Request",
                    "Yetkilendirme reddedildi: bu yonlendirme programin bekledigi oturuma ait degil. "
                    "Bu pencereyi kapatip programin actigi adresten devam edin.");
            if (onRefused) onRefused(text);
            return false;
        }
        // With the right state, any error parameter ends the wait as Denied, even one with an
        // empty value.
        if (HasQueryValue(target, "error")) {
            const std::string err = QueryValue(target, "error");
            message = "Google yetkilendirmeye izin vermedi: " + err;
            Respond(fd, 200, "OK",
                    "Yetkilendirme tamamlanamadi: Google izin vermedi (" + err +
                        "). Bu pencereyi kapatip yetkilendirmeyi yeniden baslatin.");
            result = TRedirectWaitResult::Denied;
            return true;
        }
        // A callback with the right state but an empty or absent code also ends the wait, as
        // Denied.
        code = QueryValue(target, "code");
        if (code.empty()) {
            message = "Yonlendirmede yetkilendirme kodu yok.";
            Respond(fd, 400, "Bad Request", "Yetkilendirme tamamlanamadi: yonlendirmede kod yok.");
            result = TRedirectWaitResult::Denied;
            return true;
        }
        Respond(fd, 200, "OK", kDonePage);
        result = TRedirectWaitResult::Code;
        return true;
    };

    // Each round rebuilds the poll set: slot 0 is the cancel pipe, slot 1 the listening socket,
    // and slot 2+i client i. Clients change only after the round's reads, so those indices stay
    // aligned. The one-second timeout lets the idle check run even when nothing arrives.
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({FCancel.Fd(), POLLIN, 0});
        fds.push_back({FSocket, POLLIN, 0});
        for (const auto& c : clients) fds.push_back({c.Fd, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), 1000);
        if (n < 0) {
            if (errno == EINTR) continue;
            message = std::string("Yetkilendirme dinlemesi bozuldu: ") + std::strerror(errno);
            closeAll();
            return TRedirectWaitResult::Failed;
        }
        // Cancellation is checked before any client data, so a request arriving together with
        // Cancel is not served.
        if (FCancel.Fd() < 0 || (fds[0].revents & POLLIN)) {
            closeAll();
            return TRedirectWaitResult::Cancelled;
        }
        // Served in the order polled; a finished request ends the round.
        std::vector<size_t> finished;
        for (size_t i = 0; i < clients.size(); ++i) {
            const short ev = fds[i + 2].revents;
            if (!ev) continue;
            TClient& c = clients[i];
            char buf[4096];
            // Each ready connection gets one recv of up to 4096 bytes per round, and further data
            // stays readable for the next poll. Zero (the browser closed) or a hard error marks
            // the connection finished.
            const ssize_t got = ::recv(c.Fd, buf, sizeof(buf), 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) {
                finished.push_back(i);
                continue;
            }
            c.Buffer.append(buf, static_cast<size_t>(got));
            // A blank line ends the headers, and any body is never read. Both CRLF and bare LF
            // line ends are accepted.
            const bool complete = c.Buffer.find("\r\n\r\n") != std::string::npos ||
                                  c.Buffer.find("\n\n") != std::string::npos;
            if (!complete && c.Buffer.size() <= kMaxRequestBytes) continue;
            // Respond closes the descriptor, so Fd is set to -1 before it runs. The cleanup below
            // then skips it instead of closing a number the system may already have reused.
            const int fd = c.Fd;
            c.Fd = -1;
            finished.push_back(i);
            if (!complete) {
                Respond(fd, 431, "Request Header Fields Too Large", "Istek cok buyuk.");
                continue;
            }
            TRedirectWaitResult result = TRedirectWaitResult::Failed;
            if (handle(c, fd, result)) {
                // On a final answer every other open connection is closed; the answered one is
                // already -1.
                for (size_t j = 0; j < clients.size(); ++j)
                    if (clients[j].Fd >= 0) ::close(clients[j].Fd);
                clients.clear();
                return result;
            }
        }
        // Idle connections (a browser's pre-connection that never speaks) are dropped in time.
        const auto now = std::chrono::steady_clock::now();
        // Since is the accept time, so a connection still unfinished 30 seconds after it was
        // accepted is dropped. An index may land in finished twice, which the membership test
        // below tolerates.
        for (size_t i = 0; i < clients.size(); ++i)
            if (now - clients[i].Since > std::chrono::seconds(kClientIdleSeconds)) finished.push_back(i);
        std::vector<TClient> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            bool drop = false;
            for (size_t f : finished) drop = drop || f == i;
            if (!drop) kept.push_back(clients[i]);
            else if (clients[i].Fd >= 0) ::close(clients[i].Fd);
        }
        clients.swap(kept);

        // One connection is accepted per round. Others wait in the backlog, which keeps the
        // listening socket readable for the next poll.
        if (fds[1].revents & POLLIN) {
            const int cfd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (cfd >= 0) {
                // At the limit, the oldest connection is closed without an answer to make room.
                if (clients.size() >= kMaxClients) {
                    ::close(clients.front().Fd);
                    clients.erase(clients.begin());
                }
                TClient client{cfd, std::string(), std::chrono::steady_clock::now()};
                // Told now, while the browser's end of the connection surely exists.
                client.UidKnown = LoopbackPeerUid(cfd, client.Uid);
                clients.push_back(client);
            }
        }
    }
}
