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
#include <memory>
#include <mutex>
#include <new>

#include "core/uText.h"

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TCurlListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TFileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using TCurlHeaders = std::unique_ptr<curl_slist, TCurlListFree>;
using TFilePtr = std::unique_ptr<std::FILE, TFileClose>;

// Closes now and says whether everything buffered reached the file (true when none was open).
bool CloseFile(TFilePtr& f) { return !f || std::fclose(f.release()) == 0; }

std::string ExceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "bilinmeyen hata";
    }
}

struct TTransfer {
    TTransfer(const THttpRequest& request, THttpResponse& response) : Request(request), Response(response) {}
    const THttpRequest& Request;
    THttpResponse& Response;
    // Request body: a region of a file, or Request.Body from memory
    TFilePtr In;
    std::int64_t InOffset = 0;
    std::int64_t InLength = 0;
    std::int64_t InLeft = 0;
    std::size_t MemPos = 0;
    // Response sink: opened lazily once the status is known to be 2xx
    TFilePtr Out;
    bool OutFailed = false;
    bool ReadFailed = false;
    int ReadErrno = 0;
    long Status = 0;
    // What a callback threw; curl was told to abort.
    std::exception_ptr CallbackError;

    bool HasResponseSink() const { return !Request.ResponseFile.empty() || Request.ResponseFd >= 0; }
    bool ResponseToFile() const { return HasResponseSink() && Status >= 200 && Status < 300; }
};

// Every curl callback runs through here: an exception must not unwind through libcurl's C
// frames, so it is kept for Execute and curl is told to end the transfer.
template <class TResult, class TBody>
TResult Guarded(void* user, TResult abortValue, TBody&& body) {
    auto* t = static_cast<TTransfer*>(user);
    try {
        return body(*t);
    } catch (...) {
        if (!t->CallbackError) t->CallbackError = std::current_exception();
        return abortValue;
    }
}

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t nitems, void* user) {
    return Guarded<std::size_t>(user, CURL_READFUNC_ABORT, [&](TTransfer& t) -> std::size_t {
        const std::size_t room = size * nitems;
        if (t.In) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(t.InLeft, static_cast<std::int64_t>(room)));
            if (want == 0) return 0;
            const std::size_t got = std::fread(buffer, 1, want, t.In.get());
            if (got == 0) {
                // A read error, or the file shrank under us: a short body would be sent as if complete.
                t.ReadErrno = std::ferror(t.In.get()) && errno != 0 ? errno : EIO;
                t.ReadFailed = true;
                return CURL_READFUNC_ABORT;
            }
            t.InLeft -= static_cast<std::int64_t>(got);
            return got;
        }
        const std::string& body = t.Request.Body;
        const std::size_t n = std::min(room, body.size() - t.MemPos);
        std::memcpy(buffer, body.data() + t.MemPos, n);
        t.MemPos += n;
        return n;
    });
}

int SeekBody(void* user, curl_off_t offset, int origin) {
    // Needed when curl must resend the body (redirects, auth negotiation).
    return Guarded<int>(user, CURL_SEEKFUNC_FAIL, [&](TTransfer& t) -> int {
        if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        if (t.In) {
            if (offset < 0 || offset > t.InLength ||
                fseeko(t.In.get(), static_cast<off_t>(t.InOffset + offset), SEEK_SET) != 0)
                return CURL_SEEKFUNC_FAIL;
            t.InLeft = t.InLength - offset;
            return CURL_SEEKFUNC_OK;
        }
        if (offset < 0 || static_cast<std::size_t>(offset) > t.Request.Body.size()) return CURL_SEEKFUNC_FAIL;
        t.MemPos = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    });
}

// The response file, created on the first byte of a 2xx body. An already empty file is not
// truncated again: on ext4 a truncation marks the file for a forced write-out of everything
// written when it is closed (callers often create the file beforehand to prove it can be written).
TFilePtr OpenResponseFile(const THttpRequest& request) {
    int fd = request.ResponseFile.empty() ? ::fcntl(request.ResponseFd, F_DUPFD_CLOEXEC, 0)
                                          : ::open(request.ResponseFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    if (request.ResponseFile.empty() && ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return nullptr;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    TFilePtr f(::fdopen(fd, "wb"));
    if (!f) ::close(fd);
    return f;
}

std::size_t WriteBody(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    return Guarded<std::size_t>(user, 0, [&](TTransfer& t) -> std::size_t {
        const std::size_t n = size * nmemb;
        if (!t.ResponseToFile()) {
            t.Response.Body.append(ptr, n);
            return n;
        }
        if (!t.Out) t.Out = OpenResponseFile(t.Request);
        if (!t.Out || std::fwrite(ptr, 1, n, t.Out.get()) != n) {
            t.OutFailed = true;
            return 0;
        }
        return n;
    });
}

std::size_t HeaderLine(char* buffer, std::size_t size, std::size_t nitems, void* user) {
    return Guarded<std::size_t>(user, 0, [&](TTransfer& t) -> std::size_t {
        const std::size_t n = size * nitems;
        std::string line(buffer, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (StartsWith(line, "HTTP/")) {
            // A new response (redirect, 100 Continue): only the last one's headers count.
            t.Response.Headers.clear();
            const auto sp = line.find(' ');
            if (sp != std::string::npos) t.Status = std::atol(line.c_str() + sp + 1);
            return n;
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            t.Response.Headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        return n;
    });
}

int Progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    return Guarded<int>(user, 1, [&](TTransfer& t) -> int {
        if (t.Request.OnSendProgress && ulnow > 0) t.Request.OnSendProgress(ulnow, ultotal > 0 ? ultotal : -1);
        if (t.Request.OnReceiveProgress && dlnow > 0) t.Request.OnReceiveProgress(dlnow, dltotal > 0 ? dltotal : -1);
        return 0;
    });
}

void SetLocalError(THttpResponse& response, int code, const std::string& text) {
    response.LocalError = true;
    response.LocalErrorCode = code;
    response.TransportError = text;
}

// Opens the body file and positions it at its region; false (with the local error set) when
// the file cannot be opened or does not hold the region.
bool OpenBodyFile(TTransfer& t) {
    const THttpRequest& request = t.Request;
    t.In.reset(std::fopen(request.BodyFile.c_str(), "rb"));
    if (!t.In) {
        const int err = errno;
        SetLocalError(t.Response, err, "Dosya acilamadi: " + request.BodyFile + " (" + std::strerror(err) + ")");
        return false;
    }
    std::int64_t fileSize = 0;
    if (fseeko(t.In.get(), 0, SEEK_END) == 0) fileSize = ftello(t.In.get());
    t.InOffset = request.BodyOffset;
    t.InLength = request.BodyLength >= 0 ? request.BodyLength : fileSize - request.BodyOffset;
    if (t.InOffset < 0 || t.InLength < 0 || t.InOffset + t.InLength > fileSize ||
        fseeko(t.In.get(), static_cast<off_t>(t.InOffset), SEEK_SET) != 0) {
        SetLocalError(t.Response, EIO, "Dosya bolgesi okunamadi: " + request.BodyFile);
        return false;
    }
    t.InLeft = t.InLength;
    return true;
}

// The header list curl sends: the request's own, without curl's "Expect: 100-continue" (a
// second's wait before large bodies), and without the form content type curl would otherwise
// give a PUT/PATCH body.
TCurlHeaders BuildHeaderList(const THttpRequest& request, bool hasBody) {
    TCurlHeaders list;
    auto append = [&](const char* line) {
        curl_slist* grown = curl_slist_append(list.get(), line);
        if (!grown) throw std::bad_alloc();
        (void)list.release();
        list.reset(grown);
    };
    for (const auto& h : request.Headers) append(h.c_str());
    append("Expect:");
    if (hasBody && request.Method != "POST" &&
        std::none_of(request.Headers.begin(), request.Headers.end(),
                     [](const std::string& h) { return StartsText("Content-Type:", h); }))
        append("Content-Type:");
    return list;
}

}  // namespace

std::string THttpResponse::Header(const std::string& name) const {
    for (auto& [k, v] : Headers)
        if (SameText(k, name)) return v;
    return "";
}

struct THttpClient::TImpl {
    std::unique_ptr<CURL, TCurlEasyFree> Curl;
    long ConnectTimeout = 30;
    long StallBytesPerSecond = 1024;
    long StallSeconds = 120;

    void SetTransferOptions(TTransfer& t);
    void SetMethodAndBody(TTransfer& t, bool hasBody);
    bool Finish(TTransfer& t, CURLcode rc, const char* errbuf);
};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {
    GlobalInit();
    FImpl->Curl.reset(curl_easy_init());
}

THttpClient::~THttpClient() = default;

void THttpClient::SetConnectTimeoutSeconds(long seconds) { FImpl->ConnectTimeout = seconds; }
void THttpClient::SetStallLimit(long bytesPerSecond, long seconds) {
    FImpl->StallBytesPerSecond = bytesPerSecond;
    FImpl->StallSeconds = seconds;
}

void THttpClient::TImpl::SetTransferOptions(TTransfer& t) {
    CURL* c = Curl.get();
    const THttpRequest& request = t.Request;
    curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, ConnectTimeout);
    // No cap on the whole transfer: a 12 GiB restore may take hours. A stall ends it instead.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, StallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, StallSeconds);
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
}

void THttpClient::TImpl::SetMethodAndBody(TTransfer& t, bool hasBody) {
    CURL* c = Curl.get();
    const THttpRequest& request = t.Request;
    const bool post = request.Method == "POST";
    if (request.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
        if (hasBody) curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    }
    if (!hasBody) return;
    const auto length = static_cast<curl_off_t>(t.In ? t.InLength : static_cast<std::int64_t>(request.Body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(c, post ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE, length);
}

// Closes the files and turns what went wrong into the response's error; false when the
// exchange did not complete.
bool THttpClient::TImpl::Finish(TTransfer& t, CURLcode rc, const char* errbuf) {
    THttpResponse& response = t.Response;
    const THttpRequest& request = t.Request;
    t.In.reset();
    const bool wroteFile = t.Out != nullptr;
    const bool closeFailed = !CloseFile(t.Out);
    // An empty 2xx body still creates the (empty) response file.
    if (rc == CURLE_OK && t.HasResponseSink() && response.Status >= 200 && response.Status < 300 && !wroteFile) {
        TFilePtr empty = OpenResponseFile(request);
        if (!empty || !CloseFile(empty)) t.OutFailed = true;
    }
    if (t.CallbackError) {
        response.CallbackError = t.CallbackError;
        response.TransportError = "Aktarim iptal edildi: " + ExceptionText(t.CallbackError);
        return false;
    }
    if (rc != CURLE_OK) {
        if (t.ReadFailed) {
            SetLocalError(response, t.ReadErrno,
                          "Dosya okunamadi: " + request.BodyFile + " (" + std::strerror(t.ReadErrno) + ")");
        } else if (t.OutFailed) {
            response.TransportError = "Dosyaya yazilamadi: " + request.ResponseFile;
        } else if (rc == CURLE_OPERATION_TIMEDOUT && std::strstr(errbuf, "too slow")) {
            response.TransportError = Format("Aktarim durdu: %ld saniyedir saniyede %ld bayttan az veri aktarildi.",
                                             StallSeconds, StallBytesPerSecond);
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

bool THttpClient::Execute(const THttpRequest& request, THttpResponse& response) {
    response = THttpResponse();
    CURL* c = FImpl->Curl.get();
    if (!c) {
        response.TransportError = "curl baslatilamadi";
        return false;
    }
    // The handle is reused so connections stay alive between requests; options are reset.
    curl_easy_reset(c);

    TTransfer t(request, response);
    bool hasBody = !request.Body.empty() || (request.Method != "GET" && request.Method != "DELETE");
    if (!request.BodyFile.empty()) {
        if (!OpenBodyFile(t)) return false;
        hasBody = true;
    }
    FImpl->SetTransferOptions(t);
    FImpl->SetMethodAndBody(t, hasBody);
    const TCurlHeaders headers = BuildHeaderList(request, hasBody);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
    // The handle outlives this call: it must not keep pointers into it.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    return FImpl->Finish(t, rc, errbuf);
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
