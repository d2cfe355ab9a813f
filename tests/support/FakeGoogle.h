#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/uGoogleEndpoints.h"

// An in-process Google for tests: OAuth token endpoint and the Drive v3 subset the client
// uses, served over real HTTP on 127.0.0.1 and a free port. Use it as
//
//     TFakeGoogle google;                       // listening when the constructor returns
//     auto endpoints = google.Endpoints();      // == TGoogleEndpoints::WithBase(google.BaseUrl())
//     std::string token = google.IssueAccessToken();
//
// Paths served (all JSON in Google's shapes; errors as {"error":{"code","message","errors":[{"message",
// "domain","reason"}],"status"}}):
//   GET    /o/oauth2/v2/auth                         route "auth.consent": approves at once, 302 to
//                                                    redirect_uri?code=...&state=<state> bound to
//                                                    code_challenge; with SetClient, another client_id
//                                                    gets 401 invalid_client instead
//   POST   /token                                    grant_type=authorization_code (PKCE checked) | refresh_token
//   GET    /drive/v3/files?q=..&pageSize&pageToken   route "files.list"
//   POST   /drive/v3/files                           route "files.create" (folders, metadata-only files)
//   GET    /drive/v3/files/{id}                      route "files.get"; with alt=media "files.download"
//   DELETE /drive/v3/files/{id}                      route "files.delete" (204; 404 unknown; folders recursively)
//   POST   /upload/drive/v3/files?uploadType=multipart   route "upload.multipart" (multipart/related parsed)
//   POST   /upload/drive/v3/files?uploadType=resumable   route "upload.init" (Location header = session)
//   PUT    <session address>                         route "upload.chunk"; "bytes */N" queries: "upload.query"
//   PATCH  /upload/drive/v3/files/{id}?uploadType=media|multipart  route "upload.media": new content in one
//                                                    request (old content kept as a revision)
//   PATCH  /upload/drive/v3/files/{id}?uploadType=resumable  route "upload.update": a session as "upload.init"
//                                                    whose chunks become the file's new content (a revision)
//   GET    /drive/v3/files/{id}/revisions            route "revisions.list"
//   GET    /drive/v3/files/{id}/revisions/{rid}      route "revisions.get"; with alt=media "revisions.download"
//   PATCH  /drive/v3/files/{id}/revisions/{rid}      route "revisions.update" (keepForever)
//   GET    /drive/v3/about                           route "about": the `fields` asked for, storageQuota
//                                                    and/or user (emailAddress, displayName; SetAccount)
// A client's metadata "modifiedTime" (RFC 3339 UTC, "Z" form) on a create or an update (multipart,
// or a resumable session's start) becomes the file's and the new revision's time, as with Drive;
// without one, the time the content arrived. Another form is answered 400.
// Every Drive path needs "Authorization: Bearer <issued token>" (401 otherwise), except the
// resumable session address, which is its own credential as with Google.
//
// The root folder has the ID "root". Sizes are decimal strings, times RFC 3339 UTC with
// milliseconds, md5Checksum the hex MD5 of the content. Thread-safe.
class TFakeGoogle {
public:
    // How file content is kept. Memory: bytes in memory (tests). HashOnly: only size and MD5
    // are kept (benchmarks with files larger than memory); downloads of such content fail
    // with 500 unless the file was seeded with SeedGeneratedFile.
    enum class TStorage { Memory, HashOnly };

    struct TRevision {
        std::string ID;
        std::string ModifiedTime;  // RFC 3339
        std::int64_t Size = 0;
        std::string MD5;
        bool KeepForever = false;
        std::string OriginalFilename;
        std::string Content;       // Memory storage only
    };

    struct TFile {
        std::string ID;
        std::string Name;
        std::string MimeType;      // "application/vnd.google-apps.folder" for folders
        std::string ParentID;      // "" only for the root
        std::string ModifiedTime;  // RFC 3339
        std::string CreatedTime;   // RFC 3339; a seeded item's modifiedTime when given
        std::int64_t Size = 0;
        std::string MD5;
        std::string Content;       // current content (Memory storage)
        std::int64_t GeneratedSeed = -1;  // >= 0: content is a generated pattern (SeedGeneratedFile)
        std::vector<TRevision> Revisions;  // oldest first; the last is the current content
        bool IsFolder() const;
    };

    // One request as it arrived.
    struct TRequestRecord {
        std::string Route;   // see the table above; "" when no route matched
        std::string Method;
        std::string Path;
        std::map<std::string, std::string> Params;
        std::multimap<std::string, std::string> Headers;  // names lower-case
        std::int64_t BodyBytes = 0;  // bytes of the body received
        int Status = 0;              // answered status (0: connection dropped)
    };

    explicit TFakeGoogle(TStorage storage = TStorage::Memory);
    ~TFakeGoogle();
    TFakeGoogle(const TFakeGoogle&) = delete;
    TFakeGoogle& operator=(const TFakeGoogle&) = delete;

    std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
    int Port() const { return FPort; }
    TGoogleEndpoints Endpoints() const { return TGoogleEndpoints::WithBase(BaseUrl()); }

    // ---- OAuth -----------------------------------------------------------------------------
    // The OAuth client tests configure (Google.ClientID / ClientSecret): builds carry no client
    // of their own, and without one nothing talks to Google.
    static constexpr const char* kTestClientID = "quillmark-test.apps.googleusercontent.com";
    static constexpr const char* kTestClientSecret = "quillmark-test-secret";
    // A fresh valid access token.
    std::string IssueAccessToken();
    // A refresh token the token endpoint accepts with grant_type=refresh_token.
    std::string IssueRefreshToken();
    // An authorization code accepted once, with a code_verifier whose S256 challenge is given.
    void AddAuthorizationCode(const std::string& code, const std::string& codeChallenge);
    // When set, token requests must carry these client credentials (401 invalid_client otherwise).
    void SetClient(const std::string& clientID, const std::string& clientSecret);
    void RevokeAllAccessTokens();
    // The account withdrew the app's access (or a testing client's week ran out): every access
    // token gets 401 and every refresh answers 400 invalid_grant.
    void RevokeAllTokens();
    void SetTokenLifetimeSeconds(int seconds);
    // Form fields of the last token request.
    std::map<std::string, std::string> LastTokenRequest() const;

    // ---- Tree --------------------------------------------------------------------------------
    static constexpr const char* kRootID = "root";
    static constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
    // modifiedTime "" = now. Returns the new ID.
    std::string SeedFolder(const std::string& name, const std::string& parentID = kRootID,
                           const std::string& modifiedTime = "");
    std::string SeedFile(const std::string& name, const std::string& parentID, const std::string& content,
                         const std::string& modifiedTime = "");
    // A file of `size` bytes of a pattern derived from `seed`, generated while served (no memory).
    std::string SeedGeneratedFile(const std::string& name, const std::string& parentID, std::int64_t size,
                                  std::int64_t seed);
    // Adds a new current revision to an existing file (as an update would).
    void SeedRevision(const std::string& fileID, const std::string& content, const std::string& modifiedTime = "");
    // Damage at rest: flips the bits of one stored byte of the current content (and its
    // revision) while Drive keeps reporting the MD5 of the content as uploaded.
    void CorruptStoredByte(const std::string& fileID, std::int64_t position);
    // The generated pattern byte at a position (for checking downloads of generated files).
    static char GeneratedByte(std::int64_t seed, std::int64_t pos);

    bool HasFile(const std::string& id) const;
    TFile GetFile(const std::string& id) const;  // throws std::out_of_range when unknown
    std::string FileContent(const std::string& id) const;
    std::vector<TRevision> Revisions(const std::string& id) const;
    std::vector<TFile> Children(const std::string& parentID) const;
    // ID of the item at "A/B/c.bak" below a folder (name match exact); "" when absent.
    std::string FindPath(const std::string& path, const std::string& fromID = kRootID) const;
    // The whole tree below a folder, one line per item, sorted: "A/" for folders,
    // "A/b.txt <size> <md5>" for files. Compare against an expected text in one assertion.
    std::string TreeText(const std::string& fromID = kRootID) const;

    // ---- Behaviour -----------------------------------------------------------------------------
    void SetPageSize(int n);  // the largest page the listings answer (default 100)
    // Storage quota: limit < 0 = account without limit; usage = stored bytes + extraUsage.
    void SetQuota(std::int64_t limit, std::int64_t extraUsage = 0, std::int64_t trash = 0);
    // The signed-in account about.user names (default kDefaultAccountEmail).
    static constexpr const char* kDefaultAccountEmail = "yedek.hesabi@example.com";
    void SetAccount(const std::string& email, const std::string& displayName = "Yedek Hesabi");

    // ---- Fault injection per route (see the route names above) ------------------------------------
    // After `skip` more requests of the route are served normally, the following ones are answered
    // with these statuses (Google-shaped error body; the request has no effect).
    // With `applied`, the requests do take effect and only their answers are replaced (a lost answer).
    void QueueStatuses(const std::string& route, std::vector<int> statuses, int skip = 0, bool applied = false);
    // After `skip` normal requests, the next request of the route breaks its connection after
    // `bytes` body bytes (request body for uploads, response body for downloads); nothing of it
    // takes effect.
    void DropConnectionAfter(const std::string& route, std::int64_t bytes, int skip = 0);
    // One injected answer in Google's error shape:
    //   {"error":{"code":..,"message":..,"errors":[{"message":..,"domain":..,"reason":..}],"status":..}}
    // Reason "" takes the status's usual one (429: rateLimitExceeded). A 308 has no body and
    // carries Range when given (a resumable session that does not move on).
    struct TFaultAnswer {
        int Status = 500;
        std::string Reason;
        std::string RetryAfter;  // Retry-After header, when not empty
        std::string Range;       // 308 only
    };
    // Like QueueStatuses, with the answers spelt out (the request has no effect).
    void QueueAnswers(const std::string& route, std::vector<TFaultAnswer> answers, int skip = 0);
    // Runs once, on the server's thread, as the next request of the route arrives (before its body
    // is read): what a user does to a file while it is being uploaded. ClearFaults drops it.
    void OnNextRequest(const std::string& route, std::function<void()> hook);
    // Every request of the route waits this long before being handled.
    void SetDelayMs(const std::string& route, int ms);
    // Every request of any route waits this long before being handled (on top of SetDelayMs):
    // the round trip to a real Google, which costs each request tens of milliseconds. Requests
    // on separate connections wait side by side. Not a fault: ClearFaults keeps it.
    void SetLatencyMs(int ms);
    // Downloads are sent in pieces of chunkBytes with pauseMs between them; after stallAfter
    // bytes (>= 0) the answer pauses once for stallMs (a stalled transfer). ClearFaults ends it.
    void SetDownloadPacing(int chunkBytes, int pauseMs, std::int64_t stallAfter = -1, int stallMs = 0);
    void ClearFaults();
    // Shifts the times the fake stamps on new files and revisions (simulated days).
    void SetClockOffsetSeconds(std::int64_t seconds);

    // ---- Observation ---------------------------------------------------------------------------
    int RequestCount(const std::string& route) const;
    std::vector<TRequestRecord> Requests() const;
    std::vector<TRequestRecord> Requests(const std::string& route) const;
    void ClearRequests();

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
    int FPort = 0;
};

// Hex MD5 of bytes (lower-case), as Drive's md5Checksum.
std::string FakeGoogleMd5Hex(const std::string& data);
