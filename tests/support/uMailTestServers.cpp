/*
 * Test doubles for report mail: a POP3 responder on a loopback thread, an SMTP sink run as a
 * Python child process whose messages are read back from files, and a self-signed certificate made
 * by openssl. The POP3 server binds a kernel-chosen port and serves one connection at a time on
 * its own thread. Its destructor sets FStop, which both of its poll loops check every 50 ms. The
 * SMTP sink reports its port through a file in its folder and stores each message as a set of
 * numbered files.
 */
#include "uMailTestServers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/uPlatform.h"

extern char** environ;

namespace {
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; on any send error the rest of
// the data is dropped.
void SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}
} // namespace

// On any socket failure the constructor returns with FPort 0 and no thread, and the destructor
// then closes only a descriptor that was opened.
TFakePop3Server::TFakePop3Server(std::optional<std::string> greeting, std::vector<std::string> replies)
    : FGreeting(std::move(greeting)), FReplies(std::move(replies)) {
    FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (FListenFd < 0 || ::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(FListenFd, 8) != 0 || ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Serve(); });
}

// The thread is joined before the listening socket is closed, so Serve never polls a closed
// descriptor.
TFakePop3Server::~TFakePop3Server() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListenFd >= 0) ::close(FListenFd);
}

std::vector<std::string> TFakePop3Server::ReceivedLines() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FReceived;
}

// Connections are handled one after another: a second client waits in the backlog until Talk
// returns.
void TFakePop3Server::Serve() {
    while (!FStop) {
        pollfd p{FListenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++FConnections;
        Talk(fd);
        ::close(fd);
    }
}

void TFakePop3Server::Talk(int fd) {
    if (!FGreeting) return; // close without a word
    SendAll(fd, *FGreeting + "\r\n");
    std::string buffer;
    size_t answered = 0;
    char chunk[512];
    while (!FStop) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r == 0) continue;
        if (r < 0) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t eol;
        // Lines split only on CRLF, and bytes after the last CRLF stay in buffer for the next
        // recv.
        while ((eol = buffer.find("\r\n")) != std::string::npos) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 2);
            {
                std::lock_guard<std::mutex> lock(FMutex);
                FReceived.push_back(line);
            }
            std::string reply = "+OK";
            // With replies {"+OK a", "-ERR b"}, the first line gets "+OK a" and the second gets
            // "-ERR b", which ends the talk.
            if (!FReplies.empty()) reply = FReplies[std::min(answered, FReplies.size() - 1)];
            ++answered;
            SendAll(fd, reply + "\r\n");
            if (line == "QUIT" || reply.rfind("-ERR", 0) == 0) return;
        }
    }
}

// Each failure sets FProblem and leaves FPort 0, so Available() is false.
TSmtpSink::TSmtpSink(const std::string& sinkScript, const TOptions& options) {
    const char* python = "/usr/bin/python3";
    if (::access(python, X_OK) != 0) {
        FProblem = "/usr/bin/python3 yok";
        return;
    }
    if (RunProcess({python, "-c", "import aiosmtpd"}) != 0) {
        FProblem = "python3-aiosmtpd kurulu degil";
        return;
    }
    // FDir is where the sink is expected to write its port file and messages.
    std::vector<std::string> argv{python, sinkScript, FDir};
    if (!options.Tls.empty())
        argv.insert(argv.end(), {"--tls", options.Tls, "--cert", options.CertFile, "--key", options.KeyFile});
    if (!options.User.empty()) argv.insert(argv.end(), {"--user", options.User, "--password", options.Password});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, python, nullptr, nullptr, args.data(), environ) != 0) {
        FProblem = "smtp_sink.py baslatilamadi";
        return;
    }
    FPid = pid;
    const auto portFile = std::filesystem::path(FDir) / "port";
    // Polls every 20 ms for up to 20 s. The WNOHANG wait catches a sink that exited before writing
    // its port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(portFile)) {
            FPort = std::atoi(ReadAll(portFile).c_str());
            return;
        }
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            FProblem = "smtp_sink.py erken sonlandi";
            return;
        }
        ::usleep(20000);
    }
    // On timeout FPid stays set, so the destructor still terminates and reaps the child.
    FProblem = "smtp_sink.py port yazmadi";
}

// FPid is -1 when nothing was spawned or the child was already reaped.
TSmtpSink::~TSmtpSink() {
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }
}

// Reads msg_1, msg_2 and so on, and stops at the first number without a .eml file. Empty recipient
// lines are skipped.
std::vector<TSmtpSink::TMessage> TSmtpSink::Messages() const {
    std::vector<TMessage> result;
    for (int i = 1;; ++i) {
        const auto base = std::filesystem::path(FDir) / ("msg_" + std::to_string(i));
        if (!std::filesystem::exists(base.string() + ".eml")) break;
        TMessage m;
        m.From = ReadAll(base.string() + ".from");
        std::stringstream rcpt(ReadAll(base.string() + ".rcpt"));
        for (std::string line; std::getline(rcpt, line);)
            if (!line.empty()) m.Recipients.push_back(line);
        m.Subject = ReadAll(base.string() + ".subject");
        m.ContentType = ReadAll(base.string() + ".type");
        m.Body = ReadAll(base.string() + ".body");
        m.Raw = ReadAll(base.string() + ".eml");
        result.push_back(std::move(m));
    }
    return result;
}

TTestCertificate::TTestCertificate() {
    const std::string cert = FDir.Path("cert.pem"), key = FDir.Path("key.pem");
    if (RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}) == 0 &&
        std::filesystem::exists(cert) && std::filesystem::exists(key)) {
        FCert = cert;
        FKey = key;
    }
}
