#include "drive/uHttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <mutex>

#include "core/uText.h"

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TTransfer {
    const THttpRequest* Request = nullptr;
    THttpResponse* Response = nullptr;
    // Request body source
    std::FILE* In = nullptr;
    std::int64_t InLeft = 0;
    std::size_t MemPos = 0;
    // Response sink: opened lazily once the status is known to be 2xx
    std::FILE* Out = nullptr;
    bool OutFailed = false;
    bool ReadFailed = false;
    int ReadErrno = 0;
    long Status = 0;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t nitems, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    std::size_t room = size * nitems;
    if (t->In) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(t->InLeft, static_cast<std::int64_t>(room)));
        if (want == 0) return 0;
        std::size_t got = std::fread(buffer, 1, want, t->In);
        if (got == 0) {
            // A read error, or the file shrank under us: a short body would be sent as if complete.
            t->ReadErrno = std::ferror(t->In) && errno != 0 ? errno : EIO;
            t->ReadFailed = true;
            return CURL_READFUNC_ABORT;
        }
        t->InLeft -= static_cast<std::int64_t>(got);
        return got;
    }
    const std::string& body = t->Request->Body;
    std::size_t n = std::min(room, body.size() - t->MemPos);
    std::memcpy(buffer, body.data() + t->MemPos, n);
    t->MemPos += n;
    return n;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
    // Needed when curl must resend the body (redirects, auth negotiation).
    auto* t = static_cast<TTransfer*>(user);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t->In) {
        std::int64_t total = t->Request->BodyLength;
        if (fseeko(t->In, static_cast<off_t>(t->Request->BodyOffset + offset), SEEK_SET) != 0)
            return CURL_SEEKFUNC_FAIL;
        t->InLeft = total - offset;
        return CURL_SEEKFUNC_OK;
    }
    if (static_cast<std::size_t>(offset) > t->Request->Body.size()) return CURL_SEEKFUNC_FAIL;
    t->MemPos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t WriteBody(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    std::size_t n = size * nmemb;
    bool toFile = !t->Request->ResponseFile.empty() && t->Status >= 200 && t->Status < 300;
    if (!toFile) {
        t->Response->Body.append(ptr, n);
        return n;
    }
    if (!t->Out) {
        // An already empty file is not truncated again: on ext4 a truncation marks the file
        // for a forced write-out of everything written when it is closed (callers often
        // create the file beforehand to prove it can be written).
        int fd = ::open(t->Request->ResponseFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        struct stat st{};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0))) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            t->Out = ::fdopen(fd, "wb");
            if (!t->Out) ::close(fd);
        }
        if (!t->Out) {
            t->OutFailed = true;
            return 0;
        }
    }
    if (std::fwrite(ptr, 1, n, t->Out) != n) {
        t->OutFailed = true;
        return 0;
    }
    return n;
}

std::size_t HeaderLine(char* buffer, std::size_t size, std::size_t nitems, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    std::size_t n = size * nitems;
    std::string line(buffer, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (StartsWith(line, "HTTP/")) {
        // A new response (redirect, 100 Continue): only the last one's headers count.
        t->Response->Headers.clear();
        auto sp = line.find(' ');
        if (sp != std::string::npos) t->Status = std::atol(line.c_str() + sp + 1);
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos)
        t->Response->Headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    return n;
}

int Progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<TTransfer*>(user);
    if (t->Request->OnSendProgress && ulnow > 0)
        t->Request->OnSendProgress(ulnow, ultotal > 0 ? ultotal : -1);
    if (t->Request->OnReceiveProgress && dlnow > 0)
        t->Request->OnReceiveProgress(dlnow, dltotal > 0 ? dltotal : -1);
    return 0;
}

}  // namespace

std::string THttpResponse::Header(const std::string& name) const {
    for (auto& [k, v] : Headers)
        if (SameText(k, name)) return v;
    return "";
}

struct THttpClient::TImpl {
    CURL* Curl = nullptr;
    long ConnectTimeout = 30;
    long StallBytesPerSecond = 1024;
    long StallSeconds = 120;
};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {
    GlobalInit();
    FImpl->Curl = curl_easy_init();
}

THttpClient::~THttpClient() {
    if (FImpl->Curl) curl_easy_cleanup(FImpl->Curl);
}

void THttpClient::SetConnectTimeoutSeconds(long seconds) { FImpl->ConnectTimeout = seconds; }
void THttpClient::SetStallLimit(long bytesPerSecond, long seconds) {
    FImpl->StallBytesPerSecond = bytesPerSecond;
    FImpl->StallSeconds = seconds;
}

bool THttpClient::Execute(const THttpRequest& request, THttpResponse& response) {
    response = THttpResponse();
    CURL* c = FImpl->Curl;
    if (!c) {
        response.TransportError = "curl baslatilamadi";
        return false;
    }
    // The handle is reused so connections stay alive between requests; options are reset.
    curl_easy_reset(c);

    TTransfer t;
    t.Request = &request;
    t.Response = &response;
    THttpRequest effective;  // only used to hold the resolved body length for seeking
    std::int64_t bodyLength = 0;
    bool hasBody = false;

    if (!request.BodyFile.empty()) {
        t.In = std::fopen(request.BodyFile.c_str(), "rb");
        if (!t.In) {
            const int err = errno;
            response.LocalError = true;
            response.LocalErrorCode = err;
            response.TransportError = "Dosya acilamadi: " + request.BodyFile + " (" + std::strerror(err) + ")";
            return false;
        }
        std::int64_t fileSize = 0;
        if (fseeko(t.In, 0, SEEK_END) == 0) fileSize = ftello(t.In);
        bodyLength = request.BodyLength >= 0 ? request.BodyLength : fileSize - request.BodyOffset;
        if (request.BodyOffset < 0 || bodyLength < 0 || request.BodyOffset + bodyLength > fileSize ||
            fseeko(t.In, static_cast<off_t>(request.BodyOffset), SEEK_SET) != 0) {
            std::fclose(t.In);
            response.LocalError = true;
            response.LocalErrorCode = EIO;
            response.TransportError = "Dosya bolgesi okunamadi: " + request.BodyFile;
            return false;
        }
        t.InLeft = bodyLength;
        effective = request;
        effective.BodyLength = bodyLength;
        t.Request = &effective;
        hasBody = true;
    } else {
        bodyLength = static_cast<std::int64_t>(request.Body.size());
        hasBody = request.Method != "GET" && request.Method != "DELETE" ? true : !request.Body.empty();
    }

    curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, FImpl->ConnectTimeout);
    // No cap on the whole transfer: a 12 GiB restore may take hours. A stall ends it instead.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, FImpl->StallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, FImpl->StallSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl's 16 KiB default receive buffer costs half again the CPU of the curl program's
    // 100 KiB on large downloads (many more callbacks and write calls).
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 102400L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, (request.OnSendProgress || request.OnReceiveProgress) ? 0L : 1L);

    if (request.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.Method == "POST" && !request.BodyFile.empty()) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.Method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
        if (hasBody) curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    }
    if (hasBody) {
        curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekBody);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
        if (request.Method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)bodyLength);
        else curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, (curl_off_t)bodyLength);
    }

    curl_slist* headers = nullptr;
    for (auto& h : request.Headers) headers = curl_slist_append(headers, h.c_str());
    // curl would otherwise wait up to a second for "100 Continue" before large bodies.
    headers = curl_slist_append(headers, "Expect:");
    if (hasBody && request.Method != "POST") {
        bool hasType = false;
        for (auto& h : request.Headers)
            if (StartsText("Content-Type:", h)) hasType = true;
        if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (t.In) std::fclose(t.In);
    bool closeFailed = false;
    if (t.Out) closeFailed = std::fclose(t.Out) != 0;
    // An empty 2xx body still creates the (empty) response file.
    if (rc == CURLE_OK && !request.ResponseFile.empty() && status >= 200 && status < 300 && !t.Out) {
        std::FILE* f = std::fopen(request.ResponseFile.c_str(), "wb");
        if (!f || std::fclose(f) != 0) t.OutFailed = true;
    }
    response.Status = status;

    if (rc != CURLE_OK) {
        if (t.ReadFailed) {
            response.LocalError = true;
            response.LocalErrorCode = t.ReadErrno;
            response.TransportError = "Dosya okunamadi: " + request.BodyFile + " (" + std::strerror(t.ReadErrno) + ")";
        } else if (t.OutFailed) {
            response.TransportError = "Dosyaya yazilamadi: " + request.ResponseFile;
        } else if (rc == CURLE_OPERATION_TIMEDOUT && std::strstr(errbuf, "too slow")) {
            response.TransportError = Format("Aktarim durdu: %ld saniyedir saniyede %ld bayttan az veri aktarildi.",
                                             FImpl->StallSeconds, FImpl->StallBytesPerSecond);
        } else {
            response.TransportError = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        }
        return false;
    }
    if (t.OutFailed || closeFailed) {
        response.TransportError = "Dosyaya yazilamadi: " + request.ResponseFile;
        return false;
    }
    return true;
}

int ParseRetryAfterMs(const std::string& value) {
    const std::string v = Trim(value);
    if (v.empty()) return -1;
    if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        if (v.size() > 7) return INT_MAX / 2;  // beyond any budget
        return std::stoi(v) * 1000;
    }
    const time_t when = curl_getdate(v.c_str(), nullptr);
    if (when == -1) return -1;
    const time_t now = std::time(nullptr);
    if (when <= now) return 0;
    const long long ms = static_cast<long long>(when - now) * 1000;
    return ms > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(ms);
}

std::string UrlEncode(const std::string& value) {
    // Space as '+', letters, digits and ! $ ' ( ) * - . @ _ unchanged, other bytes %XX.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char ch : value) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '!' || ch == '$' || ch == '\'' || ch == '(' || ch == ')' || ch == '*' ||
            ch == '-' || ch == '.' || ch == '@' || ch == '_') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}
