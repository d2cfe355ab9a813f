#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One HTTP exchange. The body comes from memory, or is streamed from a region of a file
// when BodyFile is set (memory does not grow with file size).
struct THttpRequest {
    std::string Method = "GET";  // GET, POST, PUT, PATCH, DELETE
    std::string Url;
    std::vector<std::string> Headers;  // "Name: value"
    std::string Body;
    std::string BodyFile;              // when not empty, the body is read from this file
    std::int64_t BodyOffset = 0;
    std::int64_t BodyLength = -1;      // -1 = to the end of the file
    // When not empty, a 2xx response body is streamed into this file (created/truncated);
    // other statuses keep their (error) body in THttpResponse::Body and leave the file alone.
    std::string ResponseFile;
    // When >= 0 (and ResponseFile empty), a 2xx body goes into this open descriptor instead, from
    // its start (a longer earlier content is cut off); the caller keeps owning it. Downloads into
    // folders other accounts can write are created by the caller with openat, never by name here.
    int ResponseFd = -1;
    // Called while the body is sent / received: (bytes done, bytes total or -1). An exception
    // from either ends the transfer (it never crosses curl's C frames): Execute returns false
    // with the exception's text and the exception itself in THttpResponse::CallbackError.
    std::function<void(std::int64_t, std::int64_t)> OnSendProgress;
    std::function<void(std::int64_t, std::int64_t)> OnReceiveProgress;
};

struct THttpResponse {
    long Status = 0;                                          // 0 when no response arrived
    std::string Body;                                         // text body (unless streamed to file)
    std::vector<std::pair<std::string, std::string>> Headers; // in arrival order (last response)
    std::string TransportError;                               // curl's message when the exchange broke
    // The exchange broke because the local body file could not be opened or read (not a
    // network fault); LocalErrorCode is the system's error number.
    bool LocalError = false;
    int LocalErrorCode = 0;
    // What a callback of the request threw; the transfer was ended because of it.
    std::exception_ptr CallbackError;
    // First header of that name, without regard to case; "" when absent.
    std::string Header(const std::string& name) const;
};

// libcurl client: connection timeout 30 s, redirects followed, TLS verification on. A transfer
// fails when it stalls (below 1 KiB/s for 2 minutes, also while waiting for the answer), never
// because it takes long. One instance serves one thread at a time; instances share nothing
// mutable, so each thread may run its own client alongside the others.
class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // false when the exchange could not complete (no connection, dropped, timeout, file
    // error); Response.TransportError then says why. An HTTP error status is still true.
    bool Execute(const THttpRequest& request, THttpResponse& response);

    void SetConnectTimeoutSeconds(long seconds);
    // Stall limit: fewer than bytesPerSecond for seconds ends the transfer.
    void SetStallLimit(long bytesPerSecond, long seconds);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// A Retry-After header in milliseconds: delay-seconds or an HTTP date (relative to now, at
// least 0); -1 when absent or unreadable.
int ParseRetryAfterMs(const std::string& value);

// URL encoding of one query or form value: space as '+', ASCII letters, digits and
// ! $ ' ( ) * - . @ _ kept, every other byte as %XX (upper-case hex).
std::string UrlEncode(const std::string& value);
