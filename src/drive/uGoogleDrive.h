#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "core/uErrors.h"
#include "core/uFormatSettings.h"
#include "drive/uDriveOutcome.h"
#include "drive/uGoogleEndpoints.h"
#include "drive/uHttpClient.h"

class TGoogleAuth;
class TSafeFolder;

// One Drive file or folder.
struct TDriveFileInfo {
    std::string FileID;        // empty = nothing found / failure
    std::string Name;
    std::string RelativePath;  // filled by recursive listings of the engine only
    std::string MimeType;
    std::int64_t Size = 0;
    std::string MD5;
    TDateTime ModifiedTime = 0;
};

struct TDriveStorageQuota {
    std::int64_t LimitBytes = 0;  // 0: no limit
    std::int64_t UsedBytes = 0;
    std::int64_t UsedInDriveBytes = 0;
    std::int64_t TrashBytes = 0;
};

struct TDriveRevisionInfo {
    std::string RevisionID;
    TDateTime ModifiedTime = 0;
    std::int64_t Size = 0;
    std::string MD5;
    bool KeepForever = false;
    std::string OriginalFilename;
};

// Progress of a transfer (BytesSent, TotalBytes); may be empty.
using TUploadProgress = std::function<void(std::int64_t, std::int64_t)>;

// How requests that met a transient failure are tried again. Look-ups wait exponentially growing
// pauses with jitter (half to all of the step), a Retry-After answer is honoured, and all waits of
// one request together stay within TotalWaitMs. The steps of a resumable upload wait 1 s, 2 s ...
struct TDriveRetryPolicy {
    int MaxAttempts = 8;        // transient failures (5xx, 408, dropped connection) of look-ups
    int BaseDelayMs = 1000;     // 1 s, 2 s, 4 s ... per attempt
    int MaxDelayMs = 64000;     // one wait never longer than this (unless Retry-After asks)
    int TotalWaitMs = 300000;   // 5 minutes of waiting in all for one request
    int NoProgressLimit = 5;    // resumable answers in a row that do not move the upload on
    int UploadStartAttempts = 3;  // starting a resumable session
    int ChunkAttempts = 5;        // one chunk, before the session is asked how far it got
    int UploadStepMs = 1000;      // n x this before attempt n + 1 of those two

    // Requests that are safe to repeat: transient failures and rate limits.
    TRetryPolicy Lookups() const;
    // Any request: only refusals (rate limits), after which nothing happened on Drive.
    TRetryPolicy Refusals() const;
    TRetryPolicy UploadStart() const;
    TRetryPolicy Chunk() const;
};

// What an upload or update made: the Drive file (only FileID, Name, Size and MD5 filled), or an
// empty FileID and in Failure the reason.
struct TDriveUploadResult : TDriveFileInfo {
    TDriveFailure Failure;
};

// An operation that hands back no data: whether it worked, and why not.
struct TDriveResult {
    bool Ok = false;
    TDriveFailure Failure;
    explicit operator bool() const { return Ok; }
};

// Message of the daily upload limit.
extern const char* const kDriveDailyLimitMessage;

// Client of the Drive REST API v3 over one HTTP client. The TGoogleAuth is the creator's and
// must outlive this object. One thread at a time.
class TGoogleDrive {
public:
    static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";
    static constexpr std::int64_t kMultipartLimit = 5242880;
    static constexpr std::int64_t kChunkSize = 8388608;
    static constexpr const char* kBoundary = "QuillmarkBoundary7E8F9A";

    // Sleeper: how the waits between attempts pass (the engine hands in its context's); empty:
    // real waits that end early when the service is stopping.
    TGoogleDrive(TGoogleAuth& Auth, const TGoogleEndpoints& Endpoints, TDriveSleeper Sleeper = {});
    ~TGoogleDrive();
    TGoogleDrive(const TGoogleDrive&) = delete;
    TGoogleDrive& operator=(const TGoogleDrive&) = delete;

    // ---- folders, listings, metadata ----
    void ResetFolderCache();
    // The folder of that name below the parent, "" when there is none; when Drive holds several,
    // always the oldest (createdTime, then ID). A look-up that fails after its retries throws
    // EDriveError: a failure is never "not found".
    std::string FindSubFolder(const std::string& ParentFolderID, const std::string& FolderName);
    // Throws when the request itself fails.
    std::string CreateFolder(const std::string& FolderName, const std::string& ParentFolderID);
    // "" when Drive refuses to create a segment (LastFolderFailure says why); throws EDriveError
    // when a look-up fails or a creation keeps failing transiently.
    std::string EnsureFolderPath(const std::string& RootFolderID, const std::string& RelativePath);
    const TDriveFailure& LastFolderFailure() const { return FLastFolderFailure; }
    // Every page or nothing: a listing that fails on any page throws EDriveError.
    std::vector<TDriveFileInfo> ListFiles(const std::string& ParentFolderID);
    // Throws EDriveError when the listing fails.
    TDriveFileInfo FindFileInFolder(const std::string& ParentFolderID, const std::string& FileName);
    TDriveFileInfo GetFileMetadata(const std::string& FileID);
    // Deleted for good (not to the trash); Ok exactly when Drive answered 204.
    TDriveResult DeleteFile(const std::string& FileID);
    TDriveResult GetStorageQuota(TDriveStorageQuota& Quota);
    // Throws EDriveError when a listing of the tree fails (an under-count would let uploads
    // past a quota).
    std::int64_t GetFolderSize(const std::string& FolderID);

    // ---- uploads (a missing local file throws Exception "Dosya bulunamadı: <path>"; a local
    // file that cannot be read throws EInOutError; the daily upload limit and a stop request
    // throw; every other failure is an empty FileID with its reason in Failure) ----
    TDriveUploadResult UploadFile(const std::string& LocalPath, const std::string& ParentFolderID,
                                  const TUploadProgress& OnProgress = {});
    TDriveUploadResult UploadFileResumable(const std::string& LocalPath, const std::string& ParentFolderID,
                                           const TUploadProgress& OnProgress = {});
    // New content of an existing file, with the local file's modifiedTime: up to kMultipartLimit
    // bytes one PATCH .../files/{id}?uploadType=multipart, above it a resumable session
    // (PATCH .../files/{id}?uploadType=resumable, then kChunkSize chunks) like a new file.
    TDriveUploadResult UpdateFileContent(const std::string& FileID, const std::string& LocalPath,
                                         const TUploadProgress& OnProgress = {});

    // ---- downloads and revisions ----
    // Downloads go to "<name>.part" made below the destination folder's descriptor (TPartFile)
    // and are renamed over the name when complete; a destination folder that is a link is
    // refused. A stop request ends a transfer between two pieces of the body (EStopRequested).
    TDriveResult DownloadFile(const std::string& FileID, const std::string& DestPath,
                              const TUploadProgress& OnProgress = {});
    // Every page, in the order Drive gave them; an empty ID gives none. Throws EDriveError when a
    // page cannot be had (a file Drive does not know included), never a partial list.
    std::vector<TDriveRevisionInfo> ListFileRevisions(const std::string& FileID);
    // Throws for an empty file or revision ID.
    TDriveResult DownloadFileRevision(const std::string& FileID, const std::string& RevisionID,
                                      const std::string& DestPath, const TUploadProgress& OnProgress = {});
    // Looks at the complete part file (its descriptor) before it takes its name; throws to refuse it.
    using TDownloadCheck = std::function<void(int Fd)>;
    // The file (RevisionID "": its current content) into Name below an opened folder, the
    // modification time set when ModifiedUnixSeconds >= 0; Check refuses a wrong content.
    // OnProgress follows the pieces of the body (the other downloads report the finished file).
    TDriveResult DownloadToFolder(const TSafeFolder& Folder, const std::string& Name, const std::string& FileID,
                                  const std::string& RevisionID, std::int64_t ModifiedUnixSeconds,
                                  const TUploadProgress& OnProgress = {}, const TDownloadCheck& Check = {});
    TDriveResult SetRevisionKeepForever(const std::string& FileID, const std::string& RevisionID, bool KeepForever);

    // ---- seams ----
    // Replaces the sleeper given at construction.
    void SetSleeper(TDriveSleeper Sleeper) { FSleeper = std::move(Sleeper); }
    const TDriveSleeper& Sleeper() const { return FSleeper; }
    // Called before every request goes out and may hold it back: clients of their own that
    // transfer side by side pause together while one of them waits out a rate limit.
    void SetRequestGate(std::function<void()> Gate) { FRequestGate = std::move(Gate); }
    void SetRetryPolicy(const TDriveRetryPolicy& Policy) { FRetry = Policy; }
    const TDriveRetryPolicy& RetryPolicy() const { return FRetry; }
    // A transfer fails when it moves fewer than BytesPerSecond for Seconds (a stall); it never
    // fails because it is long.
    void SetStallLimit(long BytesPerSecond, long Seconds);
    // A window's question (capacity, listing) gives up on an unreachable Google within seconds;
    // runs keep the default 30 s.
    void SetConnectTimeoutSeconds(long Seconds);
    // Lock file (in the data folder) that serialises folder look-up and creation across the
    // processes sharing the account, so that two runs never make two folders of one name.
    // Empty: no lock.
    void SetFolderLockFile(const std::string& Path) { FFolderLockFile = Path; }
    // Each download is fsync'd before it takes its name (default). A restore of many files turns
    // it off and makes its whole tree durable at once at its end (syncfs).
    void SetSyncDownloads(bool Value) { FSyncDownloads = Value; }
    // Where user messages go when the auth object allows interactive messages (default: stderr).
    void SetUserNotifier(std::function<void(const std::string&)> Notifier) { FNotifier = std::move(Notifier); }
    const TGoogleEndpoints& Endpoints() const { return FEndpoints; }

    // ---- pure helpers ----
    // RFC 3339 (UTC) to local time; other forms as local time; 0 when unreadable.
    static TDateTime ParseDriveTime(const std::string& Text,
                                    const TFormatSettings& Settings = TFormatSettings::FromLocale());
    // "\" to "/", leading and trailing "/" removed.
    static std::string NormalizeDrivePath(const std::string& Text);
    // The multipart/related body of a new file (metadata part, content part).
    static std::string BuildMultipartBody(const std::string& MetadataJson, const std::string& Content);
    // A new file's metadata: name, parent, and modifiedTime (the local file's, RFC 3339 UTC with
    // milliseconds) when the file can be looked at.
    static std::string BuildFileMetadataJson(const std::string& LocalPath, const std::string& ParentFolderID);
    // New content's metadata: modifiedTime only ("{}" when the file cannot be looked at).
    static std::string BuildUpdateMetadataJson(const std::string& LocalPath);
    // The local file's modification time as Drive takes it ("2024-03-01T08:00:00.250Z"); "" when
    // stat fails.
    static std::string FileModifiedTimeText(const std::string& LocalPath);

    // ---- readers of Drive's answers (outside data: never trusted to be well formed) ----
    // One page of a files.list answer, appended to Files; false when the body holds no "files"
    // array. NextPageToken is "" on the last page.
    static bool ParseFileListPage(const std::string& Body, std::vector<TDriveFileInfo>& Files,
                                  std::string& NextPageToken,
                                  const TFormatSettings& Settings = TFormatSettings::FromLocale());
    // One page of a revisions.list answer, appended to Revisions; false when the body is no object.
    static bool ParseRevisionListPage(const std::string& Body, std::vector<TDriveRevisionInfo>& Revisions,
                                      std::string& NextPageToken);
    // The file object of an upload or update answer (id, name, size, md5Checksum); false when the
    // body is no object, and with IsError set when it is Drive's {"error": ...} object.
    static bool ParseUploadAnswer(const std::string& Body, TDriveFileInfo& Info, bool& IsError);
    // The "Range" header of a 308 answer ("bytes=0-<last>"): the next byte Drive expects
    // (last + 1); false when the header is not of that form or its number is out of range.
    static bool ParseUploadRange(const std::string& Range, std::int64_t& NextOffset);

private:
    std::string GetAuthorizationHeader();
    std::vector<std::string> BuildHeaders(const std::string& ContentType = "");
    void NotifyUser(const std::string& Text);
    void Wait(int Milliseconds);
    // The attempts of one operation under a policy, waiting through Wait.
    TRetryRun StartRetries(const TRetryPolicy& Policy);
    // Sends with the policy's retries: rate-limit answers are waited out (they were refused,
    // whatever the request), transient failures (5xx/408, dropped connections) when the policy
    // says so. A daily-limit answer throws EDriveDailyLimitError, a local file that cannot be
    // read EInOutError, a request callback's own exception itself; a transport failure left
    // over throws EDriveError with curl's text. Other answers are returned.
    THttpResponse SendWithRetry(const THttpRequest& Request, const TRetryPolicy& Policy, const std::string& What);
    // The oldest folder of that name below the parent ("" = none); throws EDriveError.
    std::string LookupSubFolder(const std::string& ParentFolderID, const std::string& FolderName);
    // The new folder's ID, or "" and in Failure what Drive answered.
    std::string CreateFolderOnce(const std::string& FolderName, const std::string& ParentFolderID,
                                 TDriveFailure& Failure);
    std::string FindOrCreateSubFolder(const std::string& ParentFolderID, const std::string& FolderName);
    // The upload's answer: the file, or an empty FileID with the reason (Drive's error answer
    // logged after LogText and shown after UserText).
    TDriveUploadResult ReadUploadAnswer(const THttpResponse& Answer, const char* LogText,
                                        const std::string& UserText);
    bool QueryUploadOffset(const std::string& UploadUrl, std::int64_t Total, std::int64_t& NextOffset);
    TDriveResult DownloadTo(const std::string& Url, const std::string& DestPath, const TUploadProgress& OnProgress,
                            const std::string& LogText, const std::string& UserText);
    TDriveResult DownloadInto(const std::string& Url, const TSafeFolder& Folder, const std::string& Name,
                              std::int64_t ModifiedUnixSeconds, const TUploadProgress& OnProgress,
                              const std::string& LogText, const std::string& UserText,
                              const TDownloadCheck& Check = {});
    class TResumableUpload;  // the steps of one resumable upload

    TGoogleAuth* FAuth;
    std::unique_ptr<THttpClient> FHttpClient;
    std::map<std::string, std::string> FFolderCache;
    TDriveFailure FLastFolderFailure;
    TGoogleEndpoints FEndpoints;
    TDriveSleeper FSleeper;
    std::function<void(const std::string&)> FNotifier;
    TDriveRetryPolicy FRetry;
    std::string FFolderLockFile;
    bool FSyncDownloads = true;
    std::function<void()> FRequestGate;
};
