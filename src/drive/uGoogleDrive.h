#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "core/uFormatSettings.h"
#include "drive/uGoogleEndpoints.h"
#include "drive/uHttpClient.h"

class TGoogleAuth;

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

// How an HTTP answer of Drive is to be treated. Every retry decision asks this one place.
enum class THttpOutcome { Success, Retryable, Unauthorised, Quota, Fatal };
THttpOutcome ClassifyHttpOutcome(long status, const std::string& body = "");
// 408, 429 and 500..599.
bool IsRetryableStatus(long status);

// Waits between attempts; tests replace it to record the waits instead of sleeping.
using TDriveSleeper = std::function<void(int milliseconds)>;

// Client of the Drive REST API v3 over one HTTP client. The TGoogleAuth is the creator's and
// must outlive this object. One thread at a time.
class TGoogleDrive {
public:
    static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";
    static constexpr std::int64_t kMultipartLimit = 5242880;
    static constexpr std::int64_t kChunkSize = 8388608;
    static constexpr const char* kBoundary = "QuillmarkBoundary7E8F9A";

    explicit TGoogleDrive(TGoogleAuth& Auth, const TGoogleEndpoints& Endpoints = GetGoogleEndpoints());
    ~TGoogleDrive();
    TGoogleDrive(const TGoogleDrive&) = delete;
    TGoogleDrive& operator=(const TGoogleDrive&) = delete;

    // ---- folders, listings, metadata ----
    void ResetFolderCache();
    std::string FindSubFolder(const std::string& ParentFolderID, const std::string& FolderName);
    // Throws when the request itself fails.
    std::string CreateFolder(const std::string& FolderName, const std::string& ParentFolderID);
    std::string EnsureFolderPath(const std::string& RootFolderID, const std::string& RelativePath);
    std::vector<TDriveFileInfo> ListFiles(const std::string& ParentFolderID);
    TDriveFileInfo FindFileInFolder(const std::string& ParentFolderID, const std::string& FileName);
    TDriveFileInfo GetFileMetadata(const std::string& FileID);
    bool DeleteFile(const std::string& FileID);
    bool GetStorageQuota(TDriveStorageQuota& Quota);
    std::int64_t GetFolderSize(const std::string& FolderID);

    // ---- uploads (a missing local file throws Exception "Dosya bulunamadı: <path>") ----
    TDriveFileInfo UploadFile(const std::string& LocalPath, const std::string& ParentFolderID,
                              const TUploadProgress& OnProgress = {});
    TDriveFileInfo UploadFileResumable(const std::string& LocalPath, const std::string& ParentFolderID,
                                       const TUploadProgress& OnProgress = {});
    TDriveFileInfo UpdateFileContent(const std::string& FileID, const std::string& LocalPath,
                                     const TUploadProgress& OnProgress = {});

    // ---- downloads and revisions ----
    bool DownloadFile(const std::string& FileID, const std::string& DestPath, const TUploadProgress& OnProgress = {});
    std::vector<TDriveRevisionInfo> ListFileRevisions(const std::string& FileID);
    // Throws for an empty file or revision ID.
    bool DownloadFileRevision(const std::string& FileID, const std::string& RevisionID, const std::string& DestPath,
                              const TUploadProgress& OnProgress = {});
    bool SetRevisionKeepForever(const std::string& FileID, const std::string& RevisionID, bool KeepForever);

    // ---- seams ----
    void SetSleeper(TDriveSleeper Sleeper) { FSleeper = std::move(Sleeper); }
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
    static std::string BuildFileMetadataJson(const std::string& LocalPath, const std::string& ParentFolderID);

private:
    std::string GetAuthorizationHeader();
    std::vector<std::string> BuildHeaders(const std::string& ContentType = "");
    void NotifyUser(const std::string& Text);
    void Wait(int Milliseconds);
    // Runs one request; throws Exception with the transport error when no answer arrived.
    THttpResponse Send(const THttpRequest& Request);
    bool QueryUploadOffset(const std::string& UploadUrl, std::int64_t Total, std::int64_t& NextOffset);
    bool DownloadTo(const std::string& Url, const std::string& DestPath, const TUploadProgress& OnProgress,
                    const std::string& LogText, const std::string& UserText);

    TGoogleAuth* FAuth;
    std::unique_ptr<THttpClient> FHttpClient;
    std::map<std::string, std::string> FFolderCache;
    TGoogleEndpoints FEndpoints;
    TDriveSleeper FSleeper;
    std::function<void(const std::string&)> FNotifier;
};
