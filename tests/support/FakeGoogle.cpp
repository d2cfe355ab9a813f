/*
 * An HTTP server on a loopback port that imitates the Google OAuth consent and token endpoints and
 * the Drive v3 files, revisions, about and upload endpoints, keeping file content in memory or
 * only its size and MD5. Each request passes through TImpl::Handle: Route names it, then any
 * injected fault for that route is taken under Mutex (queued status, dropped connection, delay,
 * one-shot hook), then the bearer token is checked, then one route branch reads or changes Files
 * and Sessions under Mutex. Every answered request is appended to Log under the separate LogMutex.
 * The public methods seed content, inject faults and read state under the same Mutex, so tests can
 * act while the server's thread pool serves the client. A resumable upload keeps a TSession whose
 * running MD5 and received count advance only after a whole chunk has arrived.
 */
#include "FakeGoogle.h"

#include <httplib.h>
#include <cctype>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// Writes two lowercase hex digits per byte, high nibble first: the byte 0xAB becomes "ab".
std::string Hex(const unsigned char* p, unsigned n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Incremental MD5 that can be copied (a chunk is hashed on a copy and kept only on success).
class TMd5 {
public:
    // Owns one EVP context; the copy constructor duplicates its running state, so a chunk can be
    // hashed on a copy and the copy kept only when the chunk is accepted.
    TMd5() : FCtx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(FCtx, EVP_md5(), nullptr); }
    TMd5(const TMd5& o) : FCtx(EVP_MD_CTX_new()) { EVP_MD_CTX_copy_ex(FCtx, o.FCtx); }
    // Copies the running state into the context this object already owns, so no context is
    // allocated or freed here.
    TMd5& operator=(const TMd5& o) {
        if (this != &o) EVP_MD_CTX_copy_ex(FCtx, o.FCtx);
        return *this;
    }
    ~TMd5() { EVP_MD_CTX_free(FCtx); }
    void Update(const char* p, size_t n) { EVP_DigestUpdate(FCtx, p, n); }
    // Finalizes a copy, so the object itself can go on taking Update calls after a digest has been
    // read.
    std::string HexDigest() const {
        TMd5 copy(*this);
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(copy.FCtx, out, &len);
        return Hex(out, len);
    }

private:
    EVP_MD_CTX* FCtx;
};

// Sized for EVP_EncodeBlock, which writes 4 characters per 3 input bytes plus a terminating NUL.
// The result is then made URL-safe ('+' to '-', '/' to '_') and its '=' padding removed: a 32-byte
// SHA-256 encodes to 44 characters with one '=', leaving 43.
std::string Base64Url(const unsigned char* p, int n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, n);
    out.resize(len);
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Percent-encodes a query value (unreserved characters kept).
std::string UrlEncodeValue(const std::string& v) {
    // Letters, digits and "-_.~" pass through; every other byte becomes "%" and two uppercase hex
    // digits, so a space becomes "%20" and "a/b" becomes "a%2Fb".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The PKCE S256 challenge: base64url of the verifier's SHA-256, without padding. HandleToken
// compares it with the challenge stored for the code.
std::string S256(const std::string& verifier) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(verifier.data(), verifier.size(), out, &len, EVP_sha256(), nullptr);
    return Base64Url(out, static_cast<int>(len));
}

// offsetSeconds: see SetClockOffsetSeconds.
std::string NowRfc3339(std::int64_t offsetSeconds = 0) {
    // Current UTC time shifted by the offset, formatted with milliseconds; the milliseconds come
    // from the same count as the seconds, so the two always agree.
    auto now = std::chrono::system_clock::now() + std::chrono::seconds(offsetSeconds);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// A modifiedTime a client sends, as Drive keeps it ("...T08:00:00.250Z"); "" when it is no RFC 3339
// UTC time (Drive answers 400 then). Only the "Z" form is taken.
std::string ClientModifiedTime(const json& meta, bool& invalid) {
    // No modifiedTime at all is not an error; from here on, invalid is set before the checks, so
    // every early return below marks the value invalid.
    invalid = false;
    if (!meta.is_object() || !meta.contains("modifiedTime")) return "";
    const auto& v = meta["modifiedTime"];
    invalid = true;
    if (!v.is_string()) return "";
    const std::string t = v.get<std::string>();
    auto digits = [&](size_t from, size_t n) {
        if (t.size() < from + n) return false;
        for (size_t i = from; i < from + n; ++i)
            if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        return true;
    };
    // Fixed positions of "YYYY-MM-DDTHH:MM:SS" plus a final 'Z'; offsets such as "+02:00" fail
    // here.
    if (!digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) || t[10] != 'T' ||
        !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2) || t.back() != 'Z')
        return "";
    // The fraction is everything between the seconds and the 'Z'. It must be '.' and at least one
    // digit, then it is cut or padded to milliseconds: ".25" gives "250", ".123456" gives "123",
    // and no fraction gives "000".
    std::string fraction = t.substr(19, t.size() - 20);
    if (!fraction.empty()) {
        if (fraction[0] != '.' || fraction.size() < 2 || !digits(20, fraction.size() - 1)) return "";
        fraction = fraction.substr(1);
    }
    fraction = (fraction + "000").substr(0, 3);
    invalid = false;
    return t.substr(0, 19) + "." + fraction + "Z";
}

// A multipart/related body of metadata (JSON) and content:
// --B\r\n headers \r\n\r\n json \r\n--B\r\n headers \r\n\r\n content \r\n--B--
bool ParseRelatedBody(const std::string& contentType, const std::string& body, json& meta,
                      std::string& content) {
    // The boundary is everything after "boundary=", with one pair of surrounding quotes removed.
    auto bpos = contentType.find("boundary=");
    if (contentType.rfind("multipart/related", 0) != 0 || bpos == std::string::npos) return false;
    std::string boundary = contentType.substr(bpos + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    std::string delim = "--" + boundary;
    std::vector<std::pair<std::string, std::string>> partsOut;
    size_t pos = 0;
    // The body must open with the delimiter and CRLF; otherwise the loop never runs and the parse
    // fails.
    bool ok = body.compare(0, delim.size() + 2, delim + "\r\n") == 0;
    pos = delim.size() + 2;
    // Each round takes one part's headers up to the blank line and its content up to CRLF plus the
    // next delimiter. After that delimiter either "--" ends the body (with nothing or exactly one
    // CRLF after it) or a CRLF starts the next part; anything else fails.
    while (ok) {
        size_t hdrEnd = body.find("\r\n\r\n", pos);
        if (hdrEnd == std::string::npos) {
            ok = false;
            break;
        }
        std::string headers = body.substr(pos, hdrEnd - pos);
        size_t next = body.find("\r\n" + delim, hdrEnd + 4);
        if (next == std::string::npos) {
            ok = false;
            break;
        }
        partsOut.emplace_back(headers, body.substr(hdrEnd + 4, next - hdrEnd - 4));
        pos = next + 2 + delim.size();
        if (body.compare(pos, 2, "--") == 0) {
            ok = pos + 2 == body.size() || body.compare(pos + 2, std::string::npos, "\r\n") == 0;
            break;
        }
        if (body.compare(pos, 2, "\r\n") != 0) {
            ok = false;
            break;
        }
        pos += 2;
    }
    // Exactly two parts are accepted: the first must declare application/json (header case
    // ignored) and parse as a JSON object, the second is the content.
    if (!ok || partsOut.size() != 2) return false;
    std::string type = partsOut[0].first;
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type.find("application/json") == std::string::npos) return false;
    meta = json::parse(partsOut[0].second, nullptr, false);
    if (!meta.is_object()) return false;
    content = std::move(partsOut[1].second);
    return true;
}

// '+' becomes a space and "%XX" a byte when two hex digits follow; a '%' without them is kept as
// it is.
std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
                 std::isxdigit((unsigned char)s[i + 2])) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Splits on '&'; a pair without '=' maps to an empty value, and a repeated key keeps its last
// value.
std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> m;
    std::stringstream ss(body);
    std::string pair;
    while (std::getline(ss, pair, '&')) {
        auto eq = pair.find('=');
        if (eq == std::string::npos) m[UrlDecode(pair)] = "";
        else m[UrlDecode(pair.substr(0, eq))] = UrlDecode(pair.substr(eq + 1));
    }
    return m;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Builds a Drive-style error body. The status word and the default reason follow the code, a given
// reason replaces the default, and a reason containing "LimitExceeded" moves the domain to
// "usageLimits": 429 gives RESOURCE_EXHAUSTED, rateLimitExceeded and usageLimits; 403 without a
// reason gives PERMISSION_DENIED with backendError in "global".
json DriveError(int code, const std::string& message, const std::string& reasonOverride = "") {
    std::string status = code == 401 ? "UNAUTHENTICATED"
                         : code == 403 ? "PERMISSION_DENIED"
                         : code == 404 ? "NOT_FOUND"
                         : code == 400 ? "INVALID_ARGUMENT"
                         : code == 429 ? "RESOURCE_EXHAUSTED"
                         : code >= 500 ? "UNAVAILABLE"
                                       : "FAILED_PRECONDITION";
    std::string reason = code == 401   ? "authError"
                         : code == 404 ? "notFound"
                         : code == 400 ? "badRequest"
                         : code == 429 ? "rateLimitExceeded"
                                       : "backendError";
    std::string domain = "global";
    if (!reasonOverride.empty()) reason = reasonOverride;
    if (reason.find("LimitExceeded") != std::string::npos) domain = "usageLimits";
    json err;
    err["error"]["code"] = code;
    err["error"]["message"] = message;
    err["error"]["errors"] = json::array({json{{"message", message}, {"domain", domain}, {"reason", reason}}});
    err["error"]["status"] = status;
    return err;
}

// Query clause forms the client sends: 'X' in parents, name='..', mimeType='..', trashed=false.
struct TQuery {
    // False when any clause is not one of the known forms; the listing answers 400 then.
    bool Valid = true;
    // Empty means the query had no parents clause, so every file is a candidate.
    std::string Parent;
    bool HasName = false;
    std::string Name;
    bool HasMime = false;
    std::string Mime;
    bool HasTrashed = false;
    bool Trashed = false;
};

// Reads a quoted string starting at s[i] == '\''; handles \' and \\ escapes.
bool ReadQuoted(const std::string& s, size_t& i, std::string& out) {
    // A backslash takes the next character literally, so 'it\'s' reads as it's; a string without a
    // closing quote fails.
    if (i >= s.size() || s[i] != '\'') return false;
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            out += s[i + 1];
            i += 2;
            continue;
        }
        if (c == '\'') {
            ++i;
            return true;
        }
        out += c;
        ++i;
    }
    return false;
}

TQuery Invalid() {
    TQuery r;
    r.Valid = false;
    return r;
}

// Clauses must be joined by "and"; an empty query is valid and filters nothing. A repeated clause
// overwrites the earlier one.
TQuery ParseQuery(const std::string& q) {
    TQuery r;
    size_t i = 0;
    auto skipSpaces = [&] {
        while (i < q.size() && q[i] == ' ') ++i;
    };
    auto eat = [&](const std::string& word) {
        skipSpaces();
        if (q.compare(i, word.size(), word) == 0) {
            i += word.size();
            return true;
        }
        return false;
    };
    bool first = true;
    while (true) {
        skipSpaces();
        if (i >= q.size()) break;
        if (!first && !eat("and")) return Invalid();
        first = false;
        skipSpaces();
        std::string value;
        if (i < q.size() && q[i] == '\'') {
            if (!ReadQuoted(q, i, value) || !eat("in") || !eat("parents")) return Invalid();
            r.Parent = value;
        } else if (eat("name")) {
            skipSpaces();
            if (!eat("=")) return Invalid();
            skipSpaces();
            if (!ReadQuoted(q, i, value)) return Invalid();
            r.HasName = true;
            r.Name = value;
        } else if (eat("mimeType")) {
            skipSpaces();
            if (!eat("=")) return Invalid();
            skipSpaces();
            if (!ReadQuoted(q, i, value)) return Invalid();
            r.HasMime = true;
            r.Mime = value;
        } else if (eat("trashed")) {
            skipSpaces();
            if (!eat("=")) return Invalid();
            r.HasTrashed = true;
            if (eat("false")) r.Trashed = false;
            else if (eat("true")) r.Trashed = true;
            else return Invalid();
        } else {
            return Invalid();
        }
    }
    return r;
}

bool ParseContentRange(const std::string& h, std::int64_t& first, std::int64_t& last, std::int64_t& total,
                       bool& query) {
    // "bytes a-b/total" or "bytes */total"
    if (h.rfind("bytes ", 0) != 0) return false;
    std::string rest = h.substr(6);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return false;
    try {
        total = std::stoll(rest.substr(slash + 1));
        std::string range = rest.substr(0, slash);
        if (range == "*") {
            query = true;
            return true;
        }
        auto dash = range.find('-');
        if (dash == std::string::npos) return false;
        first = std::stoll(range.substr(0, dash));
        last = std::stoll(range.substr(dash + 1));
        query = false;
        return first >= 0 && last >= first && last < total;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool TFakeGoogle::TFile::IsFolder() const { return MimeType == kFolderMime; }

// MD5 of a whole buffer as lowercase hex; used for seeded files and for bodies that arrive in one
// piece.
std::string FakeGoogleMd5Hex(const std::string& data) {
    TMd5 m;
    m.Update(data.data(), data.size());
    return m.HexDigest();
}

// All state of the server; everything below except ClockOffsetSeconds and Log is guarded by Mutex.
struct TFakeGoogle::TImpl {
    TStorage Storage;
    httplib::Server Server;
    std::thread Thread;
    int Port = 0;

    mutable std::mutex Mutex;
    // Atomic, so SetClockOffsetSeconds needs no lock and every new timestamp sees the latest
    // offset.
    std::atomic<std::int64_t> ClockOffsetSeconds{0};
    // Keyed by ID; holds the root folder from construction on.
    std::map<std::string, TFile> Files;
    std::vector<std::string> Order;  // creation order of IDs (listing order)
    // The same order per parent, so that listing one folder of a large Drive costs its own
    // children only (a benchmark's tens of thousands of files would otherwise be scanned by
    // every listing, and time the fake instead of the client).
    std::map<std::string, std::vector<std::string>> ChildOrder;
    // One counter shared by every ID prefix, so file, folder, revision, session, code and token
    // IDs never repeat within one server.
    int NextID = 1;
    // Upper limit on a listing page; a larger pageSize parameter is cut down to it.
    int PageSize = 100;
    // Negative means the about answer carries no limit field.
    std::int64_t QuotaLimit = -1;
    std::int64_t ExtraUsage = 0;
    std::int64_t Trash = 0;
    std::string AccountEmail = TFakeGoogle::kDefaultAccountEmail;
    std::string AccountName = "Yedek Hesabi";

    std::set<std::string> AccessTokens;
    std::set<std::string> RefreshTokens;
    // Each code maps to the PKCE challenge it was issued for; a code is erased once exchanged.
    std::map<std::string, std::string> AuthCodes;  // code -> challenge
    std::string ClientID, ClientSecret;
    int TokenLifetime = 3599;
    // The last form posted to /token, kept whether or not the request succeeded.
    std::map<std::string, std::string> LastTokenForm;

    // Skip lets that many requests of the route pass untouched first. Applied means the request
    // still takes effect and only its answer is replaced.
    struct TStatusFault {
        int Skip = 0;
        bool Applied = false;
        std::deque<TFaultAnswer> Statuses;
    };
    // Zero turns pacing off; otherwise each download write is cut to this many bytes.
    int PaceChunk = 0;
    int PacePauseMs = 0;
    // Negative turns the stall off; otherwise a download pauses once when its offset reaches this
    // byte.
    std::int64_t StallAfter = -1;
    int StallMs = 0;
    // After Skip untouched requests, the next request of the route is cut after Bytes bytes of
    // body, or of download, and the fault is then removed.
    struct TDropFault {
        int Skip = 0;
        std::int64_t Bytes = 0;
    };
    std::map<std::string, TStatusFault> QueuedStatuses;
    std::map<std::string, TDropFault> Drops;
    // Per-route sleep in milliseconds before a request is served; LatencyMs is added for every
    // route.
    std::map<std::string, int> Delays;
    // One-shot: taken out of the map by the first request of its route.
    std::map<std::string, std::function<void()>> Hooks;
    int LatencyMs = 0;
    mutable std::mutex LogMutex;  // separate from Mutex: records are written while Mutex is held
    std::vector<TRequestRecord> Log;

    // Total stays -1 when the client gave no X-Upload-Content-Length. Received counts contiguous
    // bytes from the start. Once Done, FileID names the file created or updated.
    struct TSession {
        std::string Name;
        std::string ParentID;
        std::int64_t Total = -1;
        std::int64_t Received = 0;
        std::string Data;
        TMd5 Md5;
        bool Done = false;
        std::string FileID;
        std::string UpdateID;  // a session of new content for this existing file
        std::string ModifiedTime;  // the client's, "" = when the content is complete
    };
    std::map<std::string, TSession> Sessions;

    // The first call after construction, NewID("fil"), gives "fil1xQm"; the next call with any
    // prefix uses 2.
    std::string NewID(const std::string& prefix) { return prefix + std::to_string(NextID++) + "xQm"; }

    // Counts every revision of every file, not only current content, so older revisions take
    // quota.
    std::int64_t StoredBytes() const {
        std::int64_t n = 0;
        for (auto& [id, f] : Files)
            for (auto& r : f.Revisions) n += r.Size;
        return n;
    }

    // parents appears only for a file with a parent, so the root has none. createdTime falls back
    // to modifiedTime, and size (as a decimal string) and md5Checksum appear only for non-folders.
    json FileJson(const TFile& f) const {
        json j;
        j["kind"] = "drive#file";
        j["id"] = f.ID;
        j["name"] = f.Name;
        j["mimeType"] = f.MimeType;
        if (!f.ParentID.empty()) j["parents"] = json::array({f.ParentID});
        j["modifiedTime"] = f.ModifiedTime;
        j["createdTime"] = f.CreatedTime.empty() ? f.ModifiedTime : f.CreatedTime;
        if (!f.IsFolder()) {
            j["size"] = std::to_string(f.Size);
            j["md5Checksum"] = f.MD5;
        }
        return j;
    }

    json RevisionJson(const TRevision& r) const {
        json j;
        j["kind"] = "drive#revision";
        j["id"] = r.ID;
        j["mimeType"] = "application/octet-stream";
        j["modifiedTime"] = r.ModifiedTime;
        j["keepForever"] = r.KeepForever;
        j["originalFilename"] = r.OriginalFilename;
        j["md5Checksum"] = r.MD5;
        j["size"] = std::to_string(r.Size);
        return j;
    }

    // Adds content as the new current revision of a file.
    void SetContent(TFile& f, std::string content, const std::string& md5, std::int64_t size,
                    const std::string& modified) {
        // Every new content becomes a new revision; the revisions already held stay. Content is
        // kept only with Memory storage, and GeneratedSeed is cleared because the file now holds
        // real bytes.
        TRevision r;
        r.ID = NewID("rev");
        r.ModifiedTime = modified.empty() ? NowRfc3339(ClockOffsetSeconds) : modified;
        r.Size = size;
        r.MD5 = md5;
        r.OriginalFilename = f.Name;
        if (Storage == TStorage::Memory) r.Content = content;
        f.Size = size;
        f.MD5 = md5;
        f.ModifiedTime = r.ModifiedTime;
        f.GeneratedSeed = -1;
        if (Storage == TStorage::Memory) f.Content = std::move(content);
        f.Revisions.push_back(std::move(r));
    }

    // The new ID is appended both to the global creation order and to its parent's order, which
    // listings and the tree helpers depend on.
    TFile& AddFile(const std::string& name, const std::string& parent, const std::string& mime,
                   const std::string& modified) {
        TFile f;
        f.ID = NewID(mime == kFolderMime ? "fld" : "fil");
        f.Name = name;
        f.MimeType = mime;
        f.ParentID = parent;
        f.ModifiedTime = modified.empty() ? NowRfc3339(ClockOffsetSeconds) : modified;
        f.CreatedTime = f.ModifiedTime;
        Order.push_back(f.ID);
        ChildOrder[parent].push_back(f.ID);
        auto id = f.ID;
        return Files[id] = std::move(f);
    }

    // By value: callers pass the ID of the file being erased here.
    void DeleteRecursive(const std::string id) {
        // Removes the children first, depth-first, then drops the ID from its parent's child
        // order, its own child order, Files and Order. Each level scans all Files for children.
        std::vector<std::string> kids;
        for (auto& [k, f] : Files)
            if (f.ParentID == id) kids.push_back(k);
        for (auto& k : kids) DeleteRecursive(k);
        if (auto it = Files.find(id); it != Files.end())
            if (auto siblings = ChildOrder.find(it->second.ParentID); siblings != ChildOrder.end())
                std::erase(siblings->second, id);
        ChildOrder.erase(id);
        Files.erase(id);
        std::erase(Order, id);
    }

    // Only "Bearer " followed by a token that is currently in AccessTokens passes.
    bool Authorized(const httplib::Request& req) const {
        std::string h = req.get_header_value("Authorization");
        if (h.rfind("Bearer ", 0) != 0) return false;
        return AccessTokens.count(h.substr(7)) > 0;
    }

    // Turns method and path into a route name; an empty name means no route matches and the
    // request gets 404. For example GET /drive/v3/files/ID with alt=media is files.download, and
    // PATCH /drive/v3/files/ID/revisions/R is revisions.update.
    std::string Route(const httplib::Request& req, std::vector<std::string>& parts) const {
        const std::string& p = req.path;
        const std::string& m = req.method;
        auto split = [&](const std::string& prefix) {
            parts.clear();
            std::string rest = p.substr(prefix.size());
            std::stringstream ss(rest);
            std::string seg;
            // Segments are URL-decoded and empty ones dropped, so "/drive/v3/files/" counts as the
            // collection itself, not as a file.
            while (std::getline(ss, seg, '/'))
                if (!seg.empty()) parts.push_back(UrlDecode(seg));
        };
        std::string alt = req.has_param("alt") ? req.get_param_value("alt") : "";
        if (p == "/token") return m == "POST" ? "token" : "";
        if (p == "/o/oauth2/v2/auth") return m == "GET" ? "auth.consent" : "";
        if (p == "/drive/v3/about") return m == "GET" ? "about" : "";
        if (p.rfind("/drive/v3/files", 0) == 0) {
            split("/drive/v3/files");
            if (parts.empty()) return m == "GET" ? "files.list" : m == "POST" ? "files.create" : "";
            if (parts.size() == 1) {
                if (m == "GET") return alt == "media" ? "files.download" : "files.get";
                if (m == "DELETE") return "files.delete";
                return "";
            }
            if (parts.size() == 2 && parts[1] == "revisions") return m == "GET" ? "revisions.list" : "";
            if (parts.size() == 3 && parts[1] == "revisions") {
                if (m == "GET") return alt == "media" ? "revisions.download" : "revisions.get";
                if (m == "PATCH") return "revisions.update";
            }
            return "";
        }
        if (p.rfind("/upload/drive/v3/files", 0) == 0) {
            split("/upload/drive/v3/files");
            std::string type = req.has_param("uploadType") ? req.get_param_value("uploadType") : "";
            if (parts.empty()) {
                if (m == "POST" && type == "multipart") return "upload.multipart";
                if (m == "POST" && type == "resumable") return "upload.init";
                if (m == "PUT" && req.has_param("upload_id"))
                    return req.get_header_value("Content-Range").rfind("bytes */", 0) == 0 ? "upload.query"
                                                                                           : "upload.chunk";
                return "";
            }
            if (parts.size() == 1 && m == "PATCH" && (type == "media" || type == "multipart")) return "upload.media";
            if (parts.size() == 1 && m == "PATCH" && type == "resumable") return "upload.update";
        }
        return "";
    }

    void SendJson(httplib::Response& res, int status, const json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json; charset=UTF-8");
    }
    void SendError(httplib::Response& res, int code, const std::string& message) {
        SendJson(res, code, DriveError(code, message));
    }

    // Content providers that break the connection: the client sees a transfer error.
    static void BreakResponse(httplib::Response& res) {
        // The provider returns false at once, so the library gives up the connection before any
        // body byte and the client sees a transfer error.
        res.status = 200;
        res.set_content_provider(
            1024, "application/octet-stream", [](size_t, size_t, httplib::DataSink&) { return false; });
    }

    void Handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    void HandleToken(const std::string& body, httplib::Response& res);
};

// The record keeps the request's parameters and its headers with lowercased names, so tests can
// look headers up without regard to case.
void TFakeGoogle::TImpl::Handle(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
    std::vector<std::string> parts;
    TRequestRecord rec;
    rec.Method = req.method;
    rec.Path = req.path;
    for (auto& [k, v] : req.params) rec.Params[k] = v;
    for (auto& [k, v] : req.headers) rec.Headers.emplace(Lower(k), v);

    int delay = 0;
    int queued = 0;
    TFaultAnswer queuedAnswer;
    bool applied = false;
    std::int64_t drop = -1;
    std::function<void()> hook;
    {
        // Route and every fault for this request are chosen in one locked step, so parallel
        // requests never take the same queued answer twice.
        std::lock_guard lock(Mutex);
        rec.Route = Route(req, parts);
        if (auto it = Delays.find(rec.Route); it != Delays.end()) delay = it->second;
        delay += LatencyMs;
        // The hook is moved out and erased here but run after the lock is released: a hook may
        // call public methods, which take the same non-recursive mutex.
        if (auto it = Hooks.find(rec.Route); it != Hooks.end()) {
            hook = std::move(it->second);
            Hooks.erase(it);
        }
        // While Skip is above zero, the request only uses up one skip; after that each request
        // takes the next answer from the front.
        if (auto it = QueuedStatuses.find(rec.Route); it != QueuedStatuses.end() && !it->second.Statuses.empty()) {
            if (it->second.Skip > 0) {
                --it->second.Skip;
            } else {
                queuedAnswer = it->second.Statuses.front();
                queued = queuedAnswer.Status;
                applied = it->second.Applied;
                it->second.Statuses.pop_front();
            }
        }
        // A drop is considered only when no queued status was taken for this request, and it fires
        // once.
        if (auto d = Drops.find(rec.Route); queued == 0 && d != Drops.end()) {
            if (d->second.Skip > 0) {
                --d->second.Skip;
            } else {
                drop = d->second.Bytes;
                Drops.erase(d);
            }
        }
    }
    if (hook) hook();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // A lost answer: the request takes effect, then its answer is replaced.
    struct TAnswerOverride {
        TImpl* Impl;
        httplib::Response& Res;
        int Status;
        ~TAnswerOverride() {
            if (Status != 0) {
                Res.headers.clear();
                Impl->SendError(Res, Status, "Injected failure after the request took effect");
            }
        }
    } answerOverride{this, res, applied ? queued : 0};
    // With an applied fault the request is served normally; the error arrives only through the
    // destructor above.
    if (applied) queued = 0;

    bool isDownload = rec.Route == "files.download" || rec.Route == "revisions.download";
    bool streamed = rec.Route == "upload.chunk" || rec.Route == "upload.media";
    // Request bodies: streamed routes are consumed chunk by chunk below; the rest in full here.
    std::string body;
    bool dropped = false;
    // Requests without a body reader read nothing. With a drop, a chunk that would pass the limit
    // is counted only up to it and reading stops: with a limit of 100 and chunks of 64, the second
    // chunk leaves BodyBytes at 100 and sets dropped.
    auto readAll = [&](const std::function<bool(const char*, size_t)>& sink) {
        if (!reader) return true;
        return (*reader)([&](const char* data, size_t len) {
            if (dropped) return false;
            if (drop >= 0 && rec.BodyBytes + static_cast<std::int64_t>(len) > drop) {
                size_t keep = static_cast<size_t>(drop - rec.BodyBytes);
                rec.BodyBytes += keep;
                dropped = true;
                return false;
            }
            rec.BodyBytes += static_cast<std::int64_t>(len);
            return sink(data, len);
        });
    };

    // Each request is logged once, with the status given here; a broken connection is logged as 0.
    auto finish = [&](int status) {
        rec.Status = status;
        std::lock_guard logLock(LogMutex);
        Log.push_back(rec);
    };

    // Unknown routes and queued failures still drain the body before answering, so the client's
    // upload does not stall on a full socket.
    if (queued != 0 || rec.Route.empty()) {
        readAll([](const char*, size_t) { return true; });
        if (rec.Route.empty()) {
            SendError(res, 404, "Not Found: " + req.method + " " + req.path);
        } else if (queued == 308) {
            res.status = 308;
            if (!queuedAnswer.Range.empty()) res.set_header("Range", queuedAnswer.Range);
        } else {
            const std::string reason = queuedAnswer.Reason;
            std::string message = "Injected failure";
            // A reason given with the fault picks the message; a 429 without a reason gets the
            // rate-limit message, and anything else keeps the generic one.
            if (reason == "rateLimitExceeded" || (reason.empty() && queued == 429)) message = "Rate Limit Exceeded";
            else if (reason == "userRateLimitExceeded") message = "User Rate Limit Exceeded";
            else if (reason == "dailyLimitExceeded") message = "Daily Limit Exceeded";
            else if (reason == "uploadLimitExceeded") message = "The user has exceeded their Drive upload limit";
            SendJson(res, queued, DriveError(queued, message, reason));
            if (!queuedAnswer.RetryAfter.empty()) res.set_header("Retry-After", queuedAnswer.RetryAfter);
        }
        finish(res.status);
        return;
    }
    // Streamed routes read their body inside their own branch; every other route is read in full
    // here.
    if (!streamed) {
        readAll([&](const char* d, size_t n) {
            body.append(d, n);
            return true;
        });
        // Routes without a streamed body break once the request is in (a lost answer).
        if (dropped || (drop >= 0 && !isDownload)) {
            BreakResponse(res);
            finish(0);
            return;
        }
    }

    if (rec.Route == "token") {
        HandleToken(body, res);
        finish(res.status);
        return;
    }

    // The consent page approves at once: a fresh code bound to the request's PKCE challenge,
    // sent back to redirect_uri as Google does after the user agrees.
    if (rec.Route == "auth.consent") {
        std::string redirect = req.has_param("redirect_uri") ? req.get_param_value("redirect_uri") : "";
        std::string challenge = req.has_param("code_challenge") ? req.get_param_value("code_challenge") : "";
        const std::string client = req.has_param("client_id") ? req.get_param_value("client_id") : "";
        std::string expectedClient;
        {
            std::lock_guard lock(Mutex);
            expectedClient = ClientID;
        }
        // redirect_uri, code_challenge and client_id are all required; the client ID is compared
        // only when SetClient has set one.
        if (redirect.empty() || challenge.empty() || client.empty()) {
            SendJson(res, 400, json{{"error", "invalid_request"}});
        } else if (!expectedClient.empty() && client != expectedClient) {
            // Google shows "Error 401: invalid_client" instead of the consent page.
            SendJson(res, 401, json{{"error", "invalid_client"}, {"error_description", "The OAuth client was not found."}});
        } else {
            std::string code;
            {
                std::lock_guard lock(Mutex);
                code = NewID("4_fakeCode");
                AuthCodes[code] = challenge;
            }
            res.status = 302;
            // The code is appended with '?' or '&' depending on whether redirect_uri already has a
            // query, and state, when present, is returned URL-encoded.
            res.set_header("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                                           "code=" + code + "&scope=" + "https://www.googleapis.com/auth/drive.file" +
                                           (req.has_param("state") ? "&state=" + UrlEncodeValue(req.get_param_value("state"))
                                                                   : std::string()));
        }
        finish(res.status);
        return;
    }

    // Session chunks and state queries carry no bearer token: the upload ID in the URL names the
    // session.
    bool sessionRoute = rec.Route == "upload.chunk" || rec.Route == "upload.query";
    bool authorized = true;
    if (!sessionRoute) {
        std::lock_guard lock(Mutex);
        authorized = Authorized(req);
    }
    {
        if (!authorized) {
            SendError(res, 401,
                      "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                      "cookie or other valid authentication credential.");
            // A rejected streamed upload still has its body drained before the 401 goes out.
            if (streamed) readAll([](const char*, size_t) { return true; });
            finish(401);
            return;
        }
    }

    // Read once under the lock, so a later SetPageSize does not change a request already being
    // served.
    int pageSizeCap;
    {
        std::lock_guard lock(Mutex);
        pageSizeCap = PageSize;
    }

    // ---- routes -------------------------------------------------------------------------------
    if (rec.Route == "files.list" || rec.Route == "revisions.list") {
        std::lock_guard lock(Mutex);
        int pageSize = pageSizeCap;
        if (req.has_param("pageSize")) {
            try {
                // The requested size is clamped to between 1 and the cap: with a cap of 100,
                // pageSize=500 gives 100 and 0 gives 1. A value that is not a number gets 400.
                pageSize = std::min(pageSizeCap, std::max(1, std::stoi(req.get_param_value("pageSize"))));
            } catch (...) {
                SendError(res, 400, "Invalid pageSize");
                finish(400);
                return;
            }
        }
        std::size_t start = 0;
        // Page tokens are "page-" plus the index of the first item of the next page.
        if (req.has_param("pageToken")) {
            std::string t = req.get_param_value("pageToken");
            if (t.rfind("page-", 0) != 0) {
                SendError(res, 400, "Invalid Value: pageToken");
                finish(400);
                return;
            }
            start = std::stoul(t.substr(5));
        }
        json out;
        std::vector<json> items;
        if (rec.Route == "files.list") {
            TQuery q;
            if (req.has_param("q")) q = ParseQuery(req.get_param_value("q"));
            if (!q.Valid) {
                SendError(res, 400, "Invalid Value: q");
                finish(400);
                return;
            }
            // A parent with no children has no ChildOrder entry and lists as empty.
            static const std::vector<std::string> kNone;
            const auto children = q.Parent.empty() ? ChildOrder.end() : ChildOrder.find(q.Parent);
            // Without a parent filter the whole creation order is scanned; with one, only that
            // parent's children.
            const std::vector<std::string>& candidates =
                q.Parent.empty() ? Order : (children == ChildOrder.end() ? kNone : children->second);
            for (auto& id : candidates) {
                auto& f = Files.at(id);
                // The root never appears in a listing.
                if (f.ID == kRootID) continue;
                if (!q.Parent.empty() && f.ParentID != q.Parent) continue;
                if (q.HasName && f.Name != q.Name) continue;
                if (q.HasMime && f.MimeType != q.Mime) continue;
                // Nothing is ever trashed here, so trashed=true matches no file.
                if (q.HasTrashed && q.Trashed) continue;
                items.push_back(FileJson(f));
            }
            out["kind"] = "drive#fileList";
        } else {
            // revisions.list is routed only with a file ID, so parts[0] is that ID.
            auto it = Files.find(parts[0]);
            if (it == Files.end()) {
                SendError(res, 404, "File not found: " + parts[0] + ".");
                finish(404);
                return;
            }
            for (auto& r : it->second.Revisions) items.push_back(RevisionJson(r));
            out["kind"] = "drive#revisionList";
        }
        // With 250 matches and a page size of 100, pageToken page-100 gives items 100 to 199 and
        // page-200; page-200 gives the last 50 and no nextPageToken.
        std::size_t end = std::min(items.size(), start + static_cast<std::size_t>(pageSize));
        if (end < items.size()) out["nextPageToken"] = "page-" + std::to_string(end);
        json arr = json::array();
        for (std::size_t i = start; i < end; ++i) arr.push_back(items[i]);
        out[rec.Route == "files.list" ? "files" : "revisions"] = arr;
        if (rec.Route == "files.list") out["incompleteSearch"] = false;
        SendJson(res, 200, out);
        finish(200);
        return;
    }

    // The body is plain JSON metadata, with no content; a name is required.
    if (rec.Route == "files.create") {
        json meta = json::parse(body, nullptr, false);
        if (!meta.is_object() || !meta.contains("name")) {
            SendError(res, 400, "Invalid metadata");
            finish(400);
            return;
        }
        std::lock_guard lock(Mutex);
        std::string parent = kRootID;
        // The first entry of parents is the parent, the root when none is given; an unknown parent
        // gets 404.
        if (meta.contains("parents") && meta["parents"].is_array() && !meta["parents"].empty())
            parent = meta["parents"][0].get<std::string>();
        if (!Files.count(parent)) {
            SendError(res, 404, "File not found: " + parent + ".");
            finish(404);
            return;
        }
        std::string mime = meta.value("mimeType", std::string("application/octet-stream"));
        TFile& f = AddFile(meta["name"].get<std::string>(), parent, mime, "");
        // A new non-folder file starts with one empty revision whose MD5 is that of no bytes.
        if (!f.IsFolder()) SetContent(f, "", FakeGoogleMd5Hex(""), 0, f.ModifiedTime);
        SendJson(res, 200, FileJson(f));
        finish(200);
        return;
    }

    if (rec.Route == "files.get" || rec.Route == "files.delete" || rec.Route == "revisions.get" ||
        rec.Route == "revisions.update" || isDownload || rec.Route == "upload.media") {
        std::unique_lock lock(Mutex);
        auto it = Files.find(parts[0]);
        // The root itself is never addressable by ID and answers 404 like a missing file.
        if (it == Files.end() || it->first == kRootID) {
            lock.unlock();
            if (streamed) readAll([](const char*, size_t) { return true; });
            SendError(res, 404, "File not found: " + parts[0] + ".");
            finish(404);
            return;
        }
        TFile& f = it->second;
        if (rec.Route == "files.get") {
            SendJson(res, 200, FileJson(f));
            finish(200);
            return;
        }
        if (rec.Route == "files.delete") {
            // Deletes the whole subtree at once; the answer is 204 with no body.
            DeleteRecursive(f.ID);
            res.status = 204;
            finish(204);
            return;
        }
        if (rec.Route == "upload.media") {
            std::string name = f.Name;
            // The lock is dropped while the body streams in, so other requests are served
            // meanwhile.
            lock.unlock();
            const bool multipart = req.get_param_value("uploadType") == "multipart";
            std::string data, raw;
            TMd5 md5;
            std::int64_t n = 0;
            // Plain media content is hashed as it arrives; a multipart body is buffered raw, since
            // its content can only be found once the whole body is in.
            readAll([&](const char* d, size_t len) {
                if (multipart) {
                    raw.append(d, len);
                    return true;
                }
                if (Storage == TStorage::Memory) data.append(d, len);
                md5.Update(d, len);
                n += static_cast<std::int64_t>(len);
                return true;
            });
            if (dropped) {
                BreakResponse(res);
                finish(0);
                return;
            }
            std::string modified;
            if (multipart) {
                // Metadata and content in one body (the metadata may hold modifiedTime).
                json meta;
                bool badTime = false;
                if (!ParseRelatedBody(req.get_header_value("Content-Type"), raw, meta, data)) {
                    SendError(res, 400, "Malformed multipart body");
                    finish(400);
                    return;
                }
                modified = ClientModifiedTime(meta, badTime);
                if (badTime) {
                    SendError(res, 400, "Invalid value for modifiedTime");
                    finish(400);
                    return;
                }
                md5.Update(data.data(), data.size());
                n = static_cast<std::int64_t>(data.size());
                // Hash-only storage keeps no content once size and MD5 are known.
                if (Storage != TStorage::Memory) std::string().swap(data);
            }
            // The file is looked up again after relocking, as another request may have deleted it
            // while the body was read.
            lock.lock();
            auto again = Files.find(parts[0]);
            if (again == Files.end()) {
                SendError(res, 404, "File not found: " + parts[0] + ".");
                finish(404);
                return;
            }
            SetContent(again->second, std::move(data), md5.HexDigest(), n, modified);
            SendJson(res, 200, FileJson(again->second));
            finish(200);
            return;
        }
        // Revisions and downloads
        const TRevision* rev = nullptr;
        // Every route here except files.download names a revision in parts[2].
        if (rec.Route != "files.download") {
            for (auto& r : f.Revisions)
                if (r.ID == parts[2]) rev = &r;
            if (!rev) {
                SendError(res, 404, "Revision not found: " + parts[2] + ".");
                finish(404);
                return;
            }
        }
        if (rec.Route == "revisions.get") {
            SendJson(res, 200, RevisionJson(*rev));
            finish(200);
            return;
        }
        if (rec.Route == "revisions.update") {
            json j = json::parse(body, nullptr, false);
            if (!j.is_object() || (j.contains("keepForever") && !j["keepForever"].is_boolean())) {
                SendError(res, 400, "Invalid value for keepForever");
                finish(400);
                return;
            }
            // rev points into this file's revisions, which stay in place while the lock is held,
            // so the flag is changed on the stored revision.
            TRevision& w = const_cast<TRevision&>(*rev);
            if (j.contains("keepForever")) w.KeepForever = j["keepForever"].get<bool>();
            SendJson(res, 200, json{{"id", w.ID}, {"keepForever", w.KeepForever}});
            finish(200);
            return;
        }
        // downloads
        if (f.IsFolder()) {
            SendError(res, 403, "Only files with binary content can be downloaded.");
            finish(403);
            return;
        }
        // An old revision is always served from stored content; only the current content of a
        // generated file is regenerated from its seed.
        std::int64_t size = rev ? rev->Size : f.Size;
        std::int64_t seed = rev ? -1 : f.GeneratedSeed;
        // Hash-only storage has no bytes to send for non-empty content that was not generated.
        if (Storage == TStorage::HashOnly && seed < 0 && size > 0) {
            SendError(res, 500, "Content not kept by this fake");
            finish(500);
            return;
        }
        // The content provider runs after Handle has returned and the lock is gone, so it works on
        // its own shared copy and on copies of the pacing settings.
        auto content = std::make_shared<std::string>(rev ? rev->Content : f.Content);
        std::int64_t limit = drop;
        const int paceChunk = PaceChunk, pacePause = PacePauseMs, stallMs = StallMs;
        const std::int64_t stallAfter = StallAfter;
        auto stalled = std::make_shared<bool>(false);
        res.status = 200;
        res.set_content_provider(
            static_cast<size_t>(size), "application/octet-stream",
            [content, seed, limit, paceChunk, pacePause, stallAfter, stallMs, stalled](
                size_t offset, size_t length, httplib::DataSink& sink) {
                // Writes at most 1 MiB per call; pacing shrinks that to the chunk size and pauses
                // before every write except the first.
                size_t n = std::min<size_t>(length, 1 << 20);
                if (paceChunk > 0) {
                    n = std::min<size_t>(n, static_cast<size_t>(paceChunk));
                    if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pacePause));
                }
                // The shared flag makes the stall happen once per download, at the first write
                // whose offset has reached stallAfter.
                if (stallAfter >= 0 && !*stalled && static_cast<std::int64_t>(offset) >= stallAfter) {
                    *stalled = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
                }
                // With a limit of 1000 and a first write of 1 MiB, stored content sends 1000 bytes
                // and the provider then fails, breaking the connection mid-body.
                if (limit >= 0 && static_cast<std::int64_t>(offset + n) > limit) {
                    size_t keep = static_cast<size_t>(std::max<std::int64_t>(0, limit - static_cast<std::int64_t>(offset)));
                    if (keep > 0 && seed < 0) sink.write(content->data() + offset, keep);
                    return false;
                }
                // Generated content is computed per byte from seed and position, so any offset can
                // be served without storing the file.
                if (seed >= 0) {
                    std::string buf(n, '\0');
                    for (size_t i = 0; i < n; ++i) buf[i] = GeneratedByte(seed, static_cast<std::int64_t>(offset + i));
                    return sink.write(buf.data(), n);
                }
                return sink.write(content->data() + offset, n);
            });
        // A download with a drop is logged as 0, although its headers already went out as 200.
        finish(drop >= 0 ? 0 : 200);
        return;
    }

    if (rec.Route == "about") {
        std::lock_guard lock(Mutex);
        // Drive answers the fields asked for; without a list, the storage quota (older callers).
        const std::string fields = req.has_param("fields") ? req.get_param_value("fields") : "storageQuota";
        json out = json::object();
        if (fields.find("user") != std::string::npos)
            out["user"] = json{{"kind", "drive#user"},
                               {"displayName", AccountName},
                               {"emailAddress", AccountEmail},
                               {"me", true},
                               {"permissionId", "00112233445566778899"}};
        if (fields.find("storageQuota") == std::string::npos) {
            SendJson(res, 200, out);
            finish(200);
            return;
        }
        json q;
        if (QuotaLimit >= 0) q["limit"] = std::to_string(QuotaLimit);
        std::int64_t stored = StoredBytes();
        // usage adds extra usage and trash to stored bytes: 10 stored, 5 extra and 2 in trash give
        // usage 17, usageInDrive 10 and usageInDriveTrash 2.
        q["usage"] = std::to_string(stored + ExtraUsage + Trash);
        q["usageInDrive"] = std::to_string(stored);
        q["usageInDriveTrash"] = std::to_string(Trash);
        out["storageQuota"] = q;
        SendJson(res, 200, out);
        finish(200);
        return;
    }

    // Creates a new file from metadata and content in one body; a modifiedTime from the client
    // becomes that of the file and its first revision.
    if (rec.Route == "upload.multipart") {
        json meta;
        std::string content;
        if (!ParseRelatedBody(req.get_header_value("Content-Type"), body, meta, content) || !meta.contains("name")) {
            SendError(res, 400, "Malformed multipart body");
            finish(400);
            return;
        }
        bool badTime = false;
        const std::string modified = ClientModifiedTime(meta, badTime);
        if (badTime) {
            SendError(res, 400, "Invalid value for modifiedTime");
            finish(400);
            return;
        }
        std::lock_guard lock(Mutex);
        std::string parent = kRootID;
        if (meta.contains("parents") && meta["parents"].is_array() && !meta["parents"].empty())
            parent = meta["parents"][0].get<std::string>();
        if (!Files.count(parent)) {
            SendError(res, 404, "File not found: " + parent + ".");
            finish(404);
            return;
        }
        TFile& f = AddFile(meta["name"].get<std::string>(), parent, "application/octet-stream", modified);
        std::string md5 = FakeGoogleMd5Hex(content);
        std::int64_t size = static_cast<std::int64_t>(content.size());
        SetContent(f, std::move(content), md5, size, f.ModifiedTime);
        SendJson(res, 200, FileJson(f));
        finish(200);
        return;
    }

    // upload.init opens a session for a new file, and upload.update one for new content of an
    // existing file; an empty body counts as empty metadata.
    if (rec.Route == "upload.init" || rec.Route == "upload.update") {
        json meta = body.empty() ? json::object() : json::parse(body, nullptr, false);
        if (!meta.is_object()) {
            SendError(res, 400, "Invalid metadata");
            finish(400);
            return;
        }
        bool badTime = false;
        const std::string modified = ClientModifiedTime(meta, badTime);
        if (badTime) {
            SendError(res, 400, "Invalid value for modifiedTime");
            finish(400);
            return;
        }
        std::lock_guard lock(Mutex);
        TSession s;
        s.ModifiedTime = modified;
        if (rec.Route == "upload.update") {
            auto target = Files.find(parts[0]);
            if (target == Files.end() || target->first == kRootID || target->second.IsFolder()) {
                SendError(res, 404, "File not found: " + parts[0] + ".");
                finish(404);
                return;
            }
            s.UpdateID = target->first;
            s.Name = target->second.Name;
            s.ParentID = target->second.ParentID;
        } else {
            // A new upload without a name is called "Untitled"; its parent follows the same rule
            // as files.create.
            s.Name = meta.value("name", std::string("Untitled"));
            s.ParentID = kRootID;
            if (meta.contains("parents") && meta["parents"].is_array() && !meta["parents"].empty())
                s.ParentID = meta["parents"][0].get<std::string>();
        }
        if (!Files.count(s.ParentID)) {
            SendError(res, 404, "File not found: " + s.ParentID + ".");
            finish(404);
            return;
        }
        // The total is optional here; when present, every chunk's Content-Range total must match
        // it.
        std::string len = req.get_header_value("X-Upload-Content-Length");
        if (!len.empty()) {
            try {
                s.Total = std::stoll(len);
            } catch (...) {
                SendError(res, 400, "Invalid X-Upload-Content-Length");
                finish(400);
                return;
            }
        }
        std::string id = NewID("upl");
        Sessions[id] = std::move(s);
        // The session URL points back at this server's own port; the client sends its chunks and
        // state queries there.
        std::string location = "http://127.0.0.1:" + std::to_string(Port) +
                               "/upload/drive/v3/files?uploadType=resumable&upload_id=" + id;
        res.set_header("Location", location);
        res.status = 200;
        finish(200);
        return;
    }

    if (rec.Route == "upload.chunk" || rec.Route == "upload.query") {
        std::string uploadID = req.get_param_value("upload_id");
        std::int64_t first = 0, last = 0, total = 0;
        bool query = false;
        // Parsed before taking the lock; a bad header is answered only after the session has been
        // found.
        bool rangeOk = ParseContentRange(req.get_header_value("Content-Range"), first, last, total, query);
        std::unique_lock lock(Mutex);
        auto it = Sessions.find(uploadID);
        if (it == Sessions.end()) {
            lock.unlock();
            readAll([](const char*, size_t) { return true; });
            SendError(res, 404, "Upload session not found");
            finish(404);
            return;
        }
        TSession& s = it->second;
        // A finished session answers with the file, as the final chunk did. Otherwise 308 with
        // Range "bytes=0-" and the last byte held, so 8 bytes held give "bytes=0-7"; no Range
        // header means no byte is held.
        auto answerState = [&](TSession& ss) {
            if (ss.Done) {
                SendJson(res, 200, FileJson(Files.at(ss.FileID)));
                return;
            }
            res.status = 308;
            if (ss.Received > 0) res.set_header("Range", "bytes=0-" + std::to_string(ss.Received - 1));
        };
        // A malformed range, or a total other than the one announced at session start, gets 400
        // after the body is drained.
        if (!rangeOk || (s.Total >= 0 && total != s.Total)) {
            lock.unlock();
            readAll([](const char*, size_t) { return true; });
            SendError(res, 400, "Invalid Content-Range");
            finish(400);
            return;
        }
        if (query) {
            answerState(s);
            finish(res.status);
            return;
        }
        // A chunk must start at or before the first missing byte and reach at least the last held
        // one. With 8 bytes held, range 4-11 is accepted, 9-15 leaves a gap and 0-3 adds nothing;
        // both are refused. A finished session repeats its final answer.
        if (s.Done || first > s.Received || last + 1 < s.Received) {
            lock.unlock();
            readAll([](const char*, size_t) { return true; });
            lock.lock();
            auto again = Sessions.find(uploadID);
            if (again != Sessions.end()) {
                if (again->second.Done) answerState(again->second);
                else SendError(res, 400, "Content-Range does not continue the upload at byte " +
                                             std::to_string(again->second.Received));
            }
            finish(res.status);
            return;
        }
        // A range that starts before what is held (a resend) has its known prefix skipped.
        TMd5 md5 = s.Md5;
        std::int64_t held = s.Received;
        lock.unlock();
        std::string data;
        std::int64_t n = 0;
        bool tooLong = false;
        std::int64_t expected = last - first + 1;
        readAll([&](const char* d, size_t len) {
            if (n + static_cast<std::int64_t>(len) > expected) {
                tooLong = true;
                return false;
            }
            std::int64_t pos = first + n;
            // Bytes below held were hashed before and are skipped: with 8 held, an 8-byte read
            // starting at byte 4 skips 4 and hashes bytes 8 to 11.
            std::int64_t skip = std::clamp<std::int64_t>(held - pos, 0, static_cast<std::int64_t>(len));
            md5.Update(d + skip, len - static_cast<size_t>(skip));
            if (Storage == TStorage::Memory) data.append(d + skip, len - static_cast<size_t>(skip));
            n += static_cast<std::int64_t>(len);
            return true;
        });
        if (dropped) {
            BreakResponse(res);
            finish(0);
            return;
        }
        lock.lock();
        auto again = Sessions.find(uploadID);
        // If another chunk was accepted while this one was read, the copied hash no longer fits
        // and this chunk is refused with 409.
        if (again == Sessions.end() || again->second.Received != held) {
            SendError(res, 409, "Upload session changed meanwhile");
            finish(409);
            return;
        }
        TSession& s2 = again->second;
        // The body must be exactly last - first + 1 bytes; more stops reading early, fewer is seen
        // here.
        if (tooLong || n != expected) {
            SendError(res, 400, "Body length does not match Content-Range");
            finish(400);
            return;
        }
        s2.Md5 = md5;
        s2.Received = first + n;
        if (Storage == TStorage::Memory) s2.Data += data;
        // The session completes when the received count reaches the Content-Range total; an update
        // session then adds a revision to its target, any other session creates the file.
        if (s2.Received == total && !s2.UpdateID.empty()) {
            // New content of an existing file: the old one stays as a revision.
            auto target = Files.find(s2.UpdateID);
            if (target == Files.end()) {
                SendError(res, 404, "File not found: " + s2.UpdateID + ".");
                finish(404);
                return;
            }
            SetContent(target->second, std::move(s2.Data), s2.Md5.HexDigest(), total, s2.ModifiedTime);
            s2.Data.clear();
            s2.Done = true;
            s2.FileID = target->first;
            SendJson(res, 200, FileJson(target->second));
        } else if (s2.Received == total) {
            TFile& f = AddFile(s2.Name, s2.ParentID, "application/octet-stream", s2.ModifiedTime);
            SetContent(f, std::move(s2.Data), s2.Md5.HexDigest(), total, f.ModifiedTime);
            s2.Data.clear();
            s2.Done = true;
            s2.FileID = f.ID;
            SendJson(res, 200, FileJson(f));
        } else {
            answerState(s2);
        }
        finish(res.status);
        return;
    }

    // Reached by route names no branch above serves, such as upload.media on a folder path.
    SendError(res, 404, "Not Found");
    finish(404);
}

// The form is recorded before any check, so tests can inspect even refused requests. Client
// credentials are checked only when SetClient has set them.
void TFakeGoogle::TImpl::HandleToken(const std::string& body, httplib::Response& res) {
    auto form = ParseForm(body);
    std::lock_guard lock(Mutex);
    LastTokenForm = form;
    auto oauthError = [&](int status, const std::string& error, const std::string& description) {
        SendJson(res, status, json{{"error", error}, {"error_description", description}});
    };
    if (!ClientID.empty() && (form["client_id"] != ClientID || form["client_secret"] != ClientSecret)) {
        oauthError(401, "invalid_client", "Unauthorized");
        return;
    }
    std::string grant = form["grant_type"];
    json out;
    // A fresh access token ID is drawn for every request, including refused ones, and becomes
    // valid only on success.
    std::string access = NewID("ya29.fake");
    if (grant == "authorization_code") {
        auto it = AuthCodes.find(form["code"]);
        if (it == AuthCodes.end()) {
            oauthError(400, "invalid_grant", "Malformed auth code.");
            return;
        }
        if (form["code_verifier"].empty()) {
            oauthError(400, "invalid_grant", "Missing code verifier.");
            return;
        }
        // A code is exchanged only with a verifier whose S256 matches the challenge from the
        // consent request; it is erased after one successful use.
        if (S256(form["code_verifier"]) != it->second) {
            oauthError(400, "invalid_grant", "Invalid code verifier.");
            return;
        }
        AuthCodes.erase(it);
        std::string refresh = NewID("1//fakeRefresh");
        RefreshTokens.insert(refresh);
        AccessTokens.insert(access);
        out = json{{"access_token", access},
                   {"expires_in", TokenLifetime},
                   {"refresh_token", refresh},
                   {"scope", "https://www.googleapis.com/auth/drive.file"},
                   {"token_type", "Bearer"}};
    } else if (grant == "refresh_token") {
        // A refresh grant needs a refresh token this server issued and not revoked; it returns a
        // new access token but no new refresh token.
        if (!RefreshTokens.count(form["refresh_token"])) {
            oauthError(400, "invalid_grant", "Token has been expired or revoked.");
            return;
        }
        AccessTokens.insert(access);
        out = json{{"access_token", access},
                   {"expires_in", TokenLifetime},
                   {"scope", "https://www.googleapis.com/auth/drive.file"},
                   {"token_type", "Bearer"}};
    } else {
        oauthError(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
        return;
    }
    SendJson(res, 200, out);
}

// Creates the root folder, sends every method to Handle (with a body reader for POST, PUT and
// PATCH), binds a free loopback port and serves it on its own thread.
TFakeGoogle::TFakeGoogle(TStorage storage) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Storage = storage;
    TFile root;
    root.ID = kRootID;
    root.Name = "My Drive";
    root.MimeType = kFolderMime;
    root.ModifiedTime = NowRfc3339();
    FImpl->Files[kRootID] = root;

    TImpl* impl = FImpl.get();
    auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res, nullptr); };
    auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { impl->Handle(req, res, &reader); };
    impl->Server.Get(".*", plain);
    impl->Server.Delete(".*", plain);
    impl->Server.Post(".*", withBody);
    impl->Server.Put(".*", withBody);
    impl->Server.Patch(".*", withBody);
    // The body limit is 1 TiB, so large uploads are never refused by size.
    impl->Server.set_payload_max_length(static_cast<size_t>(1) << 40);
    impl->Server.set_read_timeout(60, 0);
    impl->Server.set_write_timeout(60, 0);
    impl->Server.set_tcp_nodelay(true); // answers go out at once, not 40 ms later behind a delayed ACK
    // One thread serves one kept-alive connection: room for a client's parallel transfers
    // beside the tests' own connections.
    impl->Server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The port is chosen by the system; a failure to bind throws.
    FPort = impl->Server.bind_to_any_port("127.0.0.1");
    if (FPort <= 0) throw std::runtime_error("fake Google: no free port");
    impl->Port = FPort;
    impl->Thread = std::thread([impl] { impl->Server.listen_after_bind(); });
    // Waits up to 500 times 5 ms, 2.5 seconds, for the server to run before tests send requests.
    for (int i = 0; i < 500 && !impl->Server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The server is stopped before the thread is joined; the join would otherwise wait on listen
// forever.
TFakeGoogle::~TFakeGoogle() {
    FImpl->Server.stop();
    if (FImpl->Thread.joinable()) FImpl->Thread.join();
}

std::string TFakeGoogle::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

std::string TFakeGoogle::IssueAccessToken() {
    std::lock_guard lock(FImpl->Mutex);
    std::string t = FImpl->NewID("ya29.fake");
    FImpl->AccessTokens.insert(t);
    return t;
}
std::string TFakeGoogle::IssueRefreshToken() {
    std::lock_guard lock(FImpl->Mutex);
    std::string t = FImpl->NewID("1//fakeRefresh");
    FImpl->RefreshTokens.insert(t);
    return t;
}
void TFakeGoogle::AddAuthorizationCode(const std::string& code, const std::string& codeChallenge) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->AuthCodes[code] = codeChallenge;
}
void TFakeGoogle::SetClient(const std::string& clientID, const std::string& clientSecret) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->ClientID = clientID;
    FImpl->ClientSecret = clientSecret;
}
void TFakeGoogle::RevokeAllAccessTokens() {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->AccessTokens.clear();
}
void TFakeGoogle::RevokeAllTokens() {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->AccessTokens.clear();
    FImpl->RefreshTokens.clear();
}
void TFakeGoogle::SetTokenLifetimeSeconds(int seconds) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->TokenLifetime = seconds;
}
std::map<std::string, std::string> TFakeGoogle::LastTokenRequest() const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->LastTokenForm;
}

// Throws std::out_of_range for an unknown parent; an empty modifiedTime means now.
std::string TFakeGoogle::SeedFolder(const std::string& name, const std::string& parentID,
                                    const std::string& modifiedTime) {
    std::lock_guard lock(FImpl->Mutex);
    if (!FImpl->Files.count(parentID)) throw std::out_of_range("unknown parent " + parentID);
    return FImpl->AddFile(name, parentID, kFolderMime, modifiedTime).ID;
}
std::string TFakeGoogle::SeedFile(const std::string& name, const std::string& parentID, const std::string& content,
                                  const std::string& modifiedTime) {
    std::lock_guard lock(FImpl->Mutex);
    if (!FImpl->Files.count(parentID)) throw std::out_of_range("unknown parent " + parentID);
    TFile& f = FImpl->AddFile(name, parentID, "application/octet-stream", modifiedTime);
    FImpl->SetContent(f, content, FakeGoogleMd5Hex(content), static_cast<std::int64_t>(content.size()),
                      f.ModifiedTime);
    return f.ID;
}
// Mixes position and seed with a multiply and a shift; the same pair always gives the same byte,
// which keeps downloads and the seeded MD5 in step.
char TFakeGoogle::GeneratedByte(std::int64_t seed, std::int64_t pos) {
    std::uint64_t x = static_cast<std::uint64_t>(pos) * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(seed);
    x ^= x >> 29;
    return static_cast<char>(x & 0xFF);
}
// Hashes the generated bytes in 1 MiB blocks before taking the lock and stores none of them. The
// single revision has no content, and the seed makes downloads of current content regenerate the
// bytes.
std::string TFakeGoogle::SeedGeneratedFile(const std::string& name, const std::string& parentID, std::int64_t size,
                                           std::int64_t seed) {
    TMd5 md5;
    std::string buf;
    for (std::int64_t off = 0; off < size; off += 1 << 20) {
        std::int64_t n = std::min<std::int64_t>(1 << 20, size - off);
        buf.resize(static_cast<size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = GeneratedByte(seed, off + i);
        md5.Update(buf.data(), buf.size());
    }
    std::lock_guard lock(FImpl->Mutex);
    if (!FImpl->Files.count(parentID)) throw std::out_of_range("unknown parent " + parentID);
    TFile& f = FImpl->AddFile(name, parentID, "application/octet-stream", "");
    TRevision r;
    r.ID = FImpl->NewID("rev");
    r.ModifiedTime = f.ModifiedTime;
    r.Size = size;
    r.MD5 = md5.HexDigest();
    r.OriginalFilename = name;
    f.Revisions.push_back(r);
    f.Size = size;
    f.MD5 = r.MD5;
    f.GeneratedSeed = seed;
    return f.ID;
}
// Adds content as a new current revision of an existing file; at() throws for an unknown ID.
void TFakeGoogle::SeedRevision(const std::string& fileID, const std::string& content,
                               const std::string& modifiedTime) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->SetContent(FImpl->Files.at(fileID), content, FakeGoogleMd5Hex(content),
                      static_cast<std::int64_t>(content.size()), modifiedTime);
}

// Flips every bit of one byte of the current content and mirrors it into the latest revision,
// leaving the MD5 unchanged, so a download no longer matches md5Checksum. at() throws for a
// position past the end.
void TFakeGoogle::CorruptStoredByte(const std::string& fileID, std::int64_t position) {
    std::lock_guard lock(FImpl->Mutex);
    TFile& f = FImpl->Files.at(fileID);
    const auto pos = static_cast<size_t>(position);
    f.Content.at(pos) = static_cast<char>(~static_cast<unsigned char>(f.Content.at(pos)));
    if (!f.Revisions.empty()) f.Revisions.back().Content = f.Content;
}

bool TFakeGoogle::HasFile(const std::string& id) const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Files.count(id) > 0;
}
TFakeGoogle::TFile TFakeGoogle::GetFile(const std::string& id) const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Files.at(id);
}
std::string TFakeGoogle::FileContent(const std::string& id) const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Files.at(id).Content;
}
std::vector<TFakeGoogle::TRevision> TFakeGoogle::Revisions(const std::string& id) const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Files.at(id).Revisions;
}
// Direct children only, in creation order.
std::vector<TFakeGoogle::TFile> TFakeGoogle::Children(const std::string& parentID) const {
    std::lock_guard lock(FImpl->Mutex);
    std::vector<TFile> out;
    for (auto& id : FImpl->Order) {
        auto& f = FImpl->Files.at(id);
        if (f.ParentID == parentID) out.push_back(f);
    }
    return out;
}
// Each segment takes the first child of that name in creation order; a missing segment gives "",
// and an empty path gives fromID itself.
std::string TFakeGoogle::FindPath(const std::string& path, const std::string& fromID) const {
    std::lock_guard lock(FImpl->Mutex);
    std::string current = fromID;
    std::stringstream ss(path);
    std::string seg;
    while (std::getline(ss, seg, '/')) {
        if (seg.empty()) continue;
        std::string found;
        for (auto& id : FImpl->Order) {
            auto& f = FImpl->Files.at(id);
            if (f.ParentID == current && f.Name == seg) {
                found = id;
                break;
            }
        }
        if (found.empty()) return "";
        current = found;
    }
    return current;
}
// Lines are sorted, so the text does not depend on creation order: folders end in '/', files are
// followed by their size and MD5.
std::string TFakeGoogle::TreeText(const std::string& fromID) const {
    std::lock_guard lock(FImpl->Mutex);
    std::vector<std::string> lines;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& id,
                                                                           const std::string& prefix) {
        for (auto& cid : FImpl->Order) {
            auto& f = FImpl->Files.at(cid);
            if (f.ParentID != id) continue;
            if (f.IsFolder()) {
                lines.push_back(prefix + f.Name + "/");
                walk(cid, prefix + f.Name + "/");
            } else {
                lines.push_back(prefix + f.Name + " " + std::to_string(f.Size) + " " + f.MD5);
            }
        }
    };
    walk(fromID, "");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Values below 1 become 1.
void TFakeGoogle::SetPageSize(int n) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->PageSize = std::max(1, n);
}
void TFakeGoogle::SetQuota(std::int64_t limit, std::int64_t extraUsage, std::int64_t trash) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->QuotaLimit = limit;
    FImpl->ExtraUsage = extraUsage;
    FImpl->Trash = trash;
}
// Resets Skip and Applied for the route but appends the statuses to any still queued.
void TFakeGoogle::QueueStatuses(const std::string& route, std::vector<int> statuses, int skip, bool applied) {
    std::lock_guard lock(FImpl->Mutex);
    auto& f = FImpl->QueuedStatuses[route];
    f.Skip = skip;
    f.Applied = applied;
    for (int s : statuses) f.Statuses.push_back(TFaultAnswer{s, "", "", ""});
}
// Answers queued here never take effect first; Applied is cleared for the whole route.
void TFakeGoogle::QueueAnswers(const std::string& route, std::vector<TFaultAnswer> answers, int skip) {
    std::lock_guard lock(FImpl->Mutex);
    auto& f = FImpl->QueuedStatuses[route];
    f.Skip = skip;
    f.Applied = false;
    for (auto& a : answers) f.Statuses.push_back(std::move(a));
}
void TFakeGoogle::SetDownloadPacing(int chunkBytes, int pauseMs, std::int64_t stallAfter, int stallMs) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->PaceChunk = chunkBytes;
    FImpl->PacePauseMs = pauseMs;
    FImpl->StallAfter = stallAfter;
    FImpl->StallMs = stallMs;
}
// Replaces any drop already set for the route.
void TFakeGoogle::DropConnectionAfter(const std::string& route, std::int64_t bytes, int skip) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->Drops[route] = TImpl::TDropFault{skip, bytes};
}
void TFakeGoogle::SetDelayMs(const std::string& route, int ms) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->Delays[route] = ms;
}
void TFakeGoogle::OnNextRequest(const std::string& route, std::function<void()> hook) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->Hooks[route] = std::move(hook);
}
void TFakeGoogle::SetLatencyMs(int ms) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->LatencyMs = ms;
}
void TFakeGoogle::SetClockOffsetSeconds(std::int64_t seconds) { FImpl->ClockOffsetSeconds = seconds; }

void TFakeGoogle::SetAccount(const std::string& email, const std::string& displayName) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->AccountEmail = email;
    FImpl->AccountName = displayName;
}

// Clears every per-route fault and the download pacing; latency, clock offset, page size and quota
// stay as set.
void TFakeGoogle::ClearFaults() {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->QueuedStatuses.clear();
    FImpl->Drops.clear();
    FImpl->Delays.clear();
    FImpl->Hooks.clear();
    FImpl->PaceChunk = 0;
    FImpl->PacePauseMs = 0;
    FImpl->StallAfter = -1;
    FImpl->StallMs = 0;
}
// Counts only requests that reached finish, matched by route name.
int TFakeGoogle::RequestCount(const std::string& route) const {
    std::lock_guard lock(FImpl->LogMutex);
    int n = 0;
    for (auto& r : FImpl->Log)
        if (r.Route == route) ++n;
    return n;
}
std::vector<TFakeGoogle::TRequestRecord> TFakeGoogle::Requests() const {
    std::lock_guard lock(FImpl->LogMutex);
    return FImpl->Log;
}
std::vector<TFakeGoogle::TRequestRecord> TFakeGoogle::Requests(const std::string& route) const {
    std::lock_guard lock(FImpl->LogMutex);
    std::vector<TRequestRecord> out;
    for (auto& r : FImpl->Log)
        if (r.Route == route) out.push_back(r);
    return out;
}
void TFakeGoogle::ClearRequests() {
    std::lock_guard lock(FImpl->LogMutex);
    FImpl->Log.clear();
}
