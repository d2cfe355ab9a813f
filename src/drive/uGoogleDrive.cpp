/*
 * Talks to the Google Drive REST API for a backup engine: it finds and creates folders, lists
 * files and revisions, reads the storage quota, uploads and updates files, and downloads into a
 * held folder. Every request goes through SendWithRetry, with a TRetryPolicy taken from
 * TDriveRetryPolicy: Lookups for reads, Refusals for writes, and UploadStart or Chunk for the
 * outer upload loops. SendWithRetry refreshes the access token once and turns a daily limit or a
 * refused sign-in into typed exceptions. Folder look-up and creation run under a cross-process
 * flock and are cached per root in FFolderCache; files above kMultipartLimit go through
 * TResumableUpload, which follows Drive's Range answers chunk by chunk.
 */
#include "drive/uGoogleDrive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <regex>
#include <thread>

#include "core/uErrors.h"
#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "platform/uSafeFolder.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "drive/uGoogleAuth.h"

namespace {

// The value is read through its text, trimmed, so a number sent as a JSON string parses as well as
// a plain one; a missing key, a non-object or non-numeric text all give 0.
std::int64_t JsonInt64(const TJson& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return 0;
    long long v = 0;
    return TryStrToInt64(Trim(JsonValueText(obj[key])), v) ? v : 0;
}

// Gives an empty string for a missing key or a non-object, so callers test for emptiness instead
// of presence.
std::string JsonText(const TJson& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return "";
    return JsonValueText(obj[key]);
}

// Regional settings only matter for time texts that are not RFC 3339; reading them from the
// locale database costs about a millisecond, so a listing reads them once, not once per entry.
TDriveFileInfo FileInfoFromJson(const TJson& j, const TFormatSettings& regional = TFormatSettings::FromLocale()) {
    // Absent fields stay empty or 0; a modifiedTime that does not parse becomes 0.
    TDriveFileInfo f;
    f.FileID = JsonText(j, "id");
    f.Name = JsonText(j, "name");
    f.MimeType = JsonText(j, "mimeType");
    f.Size = JsonInt64(j, "size");
    f.MD5 = JsonText(j, "md5Checksum");
    f.ModifiedTime = TGoogleDrive::ParseDriveTime(JsonText(j, "modifiedTime"), regional);
    return f;
}

// Upload answers fill only these four.
TDriveFileInfo UploadInfoFromJson(const TJson& j) {
    TDriveFileInfo f;
    f.FileID = JsonText(j, "id");
    f.Name = JsonText(j, "name");
    f.Size = JsonInt64(j, "size");
    f.MD5 = JsonText(j, "md5Checksum");
    return f;
}

// Uses ParseDriveTime's default regional settings for each revision, unlike listings, which pass
// settings read once. keepForever is true only when its text equals "true" in any case; a missing
// field gives false.
TDriveRevisionInfo RevisionFromJson(const TJson& j) {
    TDriveRevisionInfo r;
    r.RevisionID = JsonText(j, "id");
    r.ModifiedTime = TGoogleDrive::ParseDriveTime(JsonText(j, "modifiedTime"));
    r.Size = JsonInt64(j, "size");
    r.MD5 = JsonText(j, "md5Checksum");
    r.KeepForever = SameText(JsonText(j, "keepForever"), "true");
    r.OriginalFilename = JsonText(j, "originalFilename");
    return r;
}

// Uses stat, so links are followed; a directory, device or other non-regular file gives false, and
// callers then treat the size as 0.
bool LocalFileSize(const std::string& path, std::int64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<std::int64_t>(st.st_size);
    return true;
}

// Uses the steady clock, so elapsed-time estimates and log throttling are unaffected by changes to
// the wall clock.
std::int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Prefix of the message thrown for a missing local file; the path is appended.
const char* kMissingFile = "Dosya bulunamadı: ";

// Cross-process lock around folder look-up and creation (flock on a file in the data folder).
// A lock that cannot be had is logged and the work goes on unlocked: a backup is worth more
// than the guarantee against a duplicate folder, which the oldest-folder rule still settles.
class TFolderCreationLock {
public:
    // An empty path turns locking off. The open order is: create exclusively, else open the
    // existing file for writing, else read-only.
    explicit TFolderCreationLock(const std::string& path) {
        if (path.empty()) return;
        try {
            // O_EXCL makes only the process that creates the file run fchmod; later opens leave
            // the mode alone.
            FFd = OpenDataFile(path, O_RDWR | O_CREAT | O_EXCL, 0660);
            if (FFd >= 0) {
                // Shared by the service and the operator's account: the umask must not narrow it.
                (void)::fchmod(FFd, 0660);
            } else {
                FFd = OpenDataFile(path, O_RDWR);
                // flock needs no write access: a lock file of another account still serves.
                if (FFd < 0) FFd = OpenDataFile(path, O_RDONLY);
            }
        } catch (const std::exception& e) {
            // A throwing OpenDataFile is treated like a failed open: logged, then the work goes on
            // without the lock.
            LogWarnFmt("Drive klasor kilidi kullanilmadi: %s", e.what());
            return;
        }
        if (FFd < 0) {
            LogWarnFmt("Drive klasor kilidi acilamadi: %s (%s)", path.c_str(), std::strerror(errno));
            return;
        }
        // LOCK_EX blocks until the other holder releases. An interrupted wait is retried; any
        // other error closes the file and leaves FFd at -1, so the destructor has nothing to
        // release.
        while (::flock(FFd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            LogWarnFmt("Drive klasor kilidi alinamadi: %s (%s)", path.c_str(), std::strerror(errno));
            ::close(FFd);
            FFd = -1;
            return;
        }
    }
    // Releases when the object goes out of scope, so the lock covers the whole enclosing function,
    // including its throws.
    ~TFolderCreationLock() {
        if (FFd >= 0) {
            ::flock(FFd, LOCK_UN);
            ::close(FFd);
        }
    }
    TFolderCreationLock(const TFolderCreationLock&) = delete;
    TFolderCreationLock& operator=(const TFolderCreationLock&) = delete;

private:
    // -1 means no lock is held.
    int FFd = -1;
};

// Picks the exception type from the text prefix of the transport error (open failure versus read
// failure) and passes the local error code along. Such errors are never retried.
[[noreturn]] void ThrowLocalFileError(const THttpResponse& res) {
    if (StartsWith(res.TransportError, "Dosya acilamadi")) throw EFOpenError(res.TransportError, res.LocalErrorCode);
    throw EReadError(res.TransportError, res.LocalErrorCode);
}

// The reason an exception of a request carries.
TDriveFailure FailureOf(const std::exception& e) {
    // Prefers the structured failure that an EDriveError carries; otherwise, or when that one is
    // empty, builds one from the message text.
    if (const auto* drive = dynamic_cast<const EDriveError*>(&e))
        if (!drive->Failure().Empty()) return drive->Failure();
    return TDriveFailure::FromError(e.what());
}

// An answer that did not give what was asked; a 2xx one whose body could not be read says so.
TDriveFailure AnswerFailure(const THttpResponse& res) {
    TDriveFailure f = TDriveFailure::FromAnswer(res.Status, res.Body);
    // FromAnswer finds no reason in a 2xx body, so without this Error the failure would look
    // empty. An example is a 200 whose JSON lacks the expected fields.
    if (f.Reason.empty() && res.Status >= 200 && res.Status < 300) f.Error = "Drive yaniti okunamadi";
    return f;
}

// The result carries no file data, only the failure.
TDriveUploadResult FailedUpload(TDriveFailure failure) {
    TDriveUploadResult r;
    r.Failure = std::move(failure);
    return r;
}

}  // namespace

// Thrown as EDriveDailyLimitError by SendWithRetry. The upload paths rethrow it, so the whole run
// stops.
const char* const kDriveDailyLimitMessage =
    "Google Drive gunluk yukleme sinirina ulasildi; yedekleme durduruldu. Sinir sifirlaninca (en gec 24 saat "
    "icinde) yeniden deneyin.";

// Exponential waits capped by MaxDelayMs and TotalWaitMs. Transient failures and rate limits are
// both retried, which fits requests that can be repeated without side effects, such as listings,
// searches and quota reads.
TRetryPolicy TDriveRetryPolicy::Lookups() const {
    TRetryPolicy p;
    p.MaxAttempts = MaxAttempts;
    p.BaseDelayMs = BaseDelayMs;
    p.Growth = TRetryPolicy::TGrowth::Exponential;
    p.MaxDelayMs = MaxDelayMs;
    p.TotalWaitMs = TotalWaitMs;
    p.RetryTransient = true;
    p.WaitOutRateLimits = true;
    return p;
}

// Used for every write and for each request inside an upload; OpenSession and SendChunk put their
// own retries of transient failures around it.
TRetryPolicy TDriveRetryPolicy::Refusals() const {
    TRetryPolicy p = Lookups();
    // After a lost answer Drive may have done it already: only what was refused goes again.
    p.RetryTransient = false;
    return p;
}

// Waits grow linearly in steps of UploadStepMs. No MaxDelayMs or TotalWaitMs is set here, so
// TRetryPolicy's defaults apply.
TRetryPolicy TDriveRetryPolicy::UploadStart() const {
    TRetryPolicy p;
    p.MaxAttempts = UploadStartAttempts;
    p.BaseDelayMs = UploadStepMs;
    p.Growth = TRetryPolicy::TGrowth::Linear;
    p.RetryTransient = true;
    p.WaitOutRateLimits = false;  // rate limits are waited out by each request (Refusals)
    return p;
}

// Same linear waits as session start, with its own attempt count, ChunkAttempts.
TRetryPolicy TDriveRetryPolicy::Chunk() const {
    TRetryPolicy p = UploadStart();
    p.MaxAttempts = ChunkAttempts;
    return p;
}

// Defaults: 30 seconds to connect, and a stall limit of 1024 bytes per second over 120 seconds;
// both can be changed through the setters below.
TGoogleDrive::TGoogleDrive(TGoogleAuth& Auth, const TGoogleEndpoints& Endpoints, TDriveSleeper Sleeper)
    : FAuth(&Auth), FHttpClient(std::make_unique<THttpClient>()), FEndpoints(Endpoints), FSleeper(std::move(Sleeper)) {
    FHttpClient->SetConnectTimeoutSeconds(30);
    FHttpClient->SetStallLimit(1024, 120);
}

void TGoogleDrive::SetStallLimit(long BytesPerSecond, long Seconds) {
    FHttpClient->SetStallLimit(BytesPerSecond, Seconds);
}

void TGoogleDrive::SetConnectTimeoutSeconds(long Seconds) { FHttpClient->SetConnectTimeoutSeconds(Seconds); }

TGoogleDrive::~TGoogleDrive() = default;

// GetValidToken may refresh the token. An empty token without a refused sign-in still yields
// "Bearer ", which UploadFile checks for.
std::string TGoogleDrive::GetAuthorizationHeader() {
    // Without an OAuth client no request goes out at all.
    if (!FAuth->HasClientID()) throw Exception(TGoogleAuth::MissingClientMessage());
    const std::string token = FAuth->GetValidToken();
    // A refused sign-in fails every request alike: said once, typed, instead of a 401 per call.
    if (token.empty() && FAuth->SignInRefused())
        throw EGoogleAuthInvalid(kGoogleAuthInvalidMessage, FAuth->LastRefreshFailure());
    return "Bearer " + token;
}

// The Authorization header always comes first; Content-Type is added only when given. It goes
// through GetAuthorizationHeader, so building headers can throw.
std::vector<std::string> TGoogleDrive::BuildHeaders(const std::string& ContentType) {
    std::vector<std::string> h{"Authorization: " + GetAuthorizationHeader()};
    if (!ContentType.empty()) h.push_back("Content-Type: " + ContentType);
    return h;
}

// Messages reach the user only when the auth object allows interactive messages: through the
// notifier when one is set, else on standard error.
void TGoogleDrive::NotifyUser(const std::string& Text) {
    if (!FAuth || !FAuth->InteractiveMessages()) return;
    if (FNotifier) FNotifier(Text);
    else std::cerr << Text << std::endl;
}

// A stopping service does not sit out a retry wait: the wait ends the transfer instead.
void TGoogleDrive::Wait(int Milliseconds) {
    // Checked on both sides: a stop set earlier never starts the wait, and one set during the
    // sleep throws as soon as it ends.
    ThrowIfStopRequested();
    if (FSleeper) FSleeper(Milliseconds);
    else SleepUnlessStopped(Milliseconds);
    ThrowIfStopRequested();
}

// Every retry wait goes through Wait, so an injected sleeper and stop requests apply to all retry
// loops.
TRetryRun TGoogleDrive::StartRetries(const TRetryPolicy& Policy) {
    return TRetryRun(Policy, [this](int Milliseconds) { Wait(Milliseconds); });
}

// Returns an HTTP answer whose outcome is neither rate-limited nor retryable, or the last such
// answer once retries run out, or throws. Callers must therefore check Status themselves.
// Transport failures are retried as Retryable under the policy; callback errors and local file
// errors are rethrown at once.
THttpResponse TGoogleDrive::SendWithRetry(const THttpRequest& Original, const TRetryPolicy& Policy,
                                          const std::string& What) {
    TRetryRun retry = StartRetries(Policy);
    // renewed is filled only after a token refresh. Until then request points at Original, so a
    // multipart body holding a whole file is not copied.
    THttpRequest renewed;
    const THttpRequest* request = &Original;
    // At most one refresh per call. A token that is refused again returns its Unauthorised answer
    // to the caller instead of looping.
    bool renewedOnce = false;
    while (true) {
        const THttpRequest& Request = *request;
        THttpResponse res;
        // Runs before every attempt, retries and the renewed request included.
        if (FRequestGate) FRequestGate();
        if (!FHttpClient->Execute(Request, res)) {
            // An exception raised inside a request callback, such as a stop request from
            // OnReceiveProgress, reaches the caller unchanged.
            if (res.CallbackError) std::rethrow_exception(res.CallbackError);
            if (res.LocalError) ThrowLocalFileError(res);
            // Whether a transport failure is retried depends on the policy; with retries exhausted
            // the failure is thrown as EDriveError.
            if (retry.Failed(THttpOutcome::Retryable)) {
                LogWarnFmt("Drive istegi tekrar denenecek (%s, deneme %d): %s; %d ms bekleniyor", What.c_str(),
                           retry.Failures(), res.TransportError.c_str(), retry.NextWaitMs());
                retry.Wait();
                continue;
            }
            TDriveFailure failure = TDriveFailure::FromError(res.TransportError);
            // Unreachable lets callers tell a lost connection from an answer Drive gave.
            failure.Kind = TDriveFailureKind::Unreachable;
            throw EDriveError(Policy.RetryTransient ? What + ": " + res.TransportError : res.TransportError, failure);
        }
        const THttpOutcome outcome = ClassifyHttpOutcome(res.Status, res.Body);
        // An access token Google stopped taking before its expiry (access withdrawn): one
        // refresh; a refused refresh token is the typed failure every caller knows.
        if (outcome == THttpOutcome::Unauthorised && !renewedOnce && FAuth) {
            // Only requests that carry a bearer header are renewed. Chunk PUTs and status queries
            // to a session URL carry none, so their Unauthorised answers are returned as they
            // came.
            const auto header = std::find_if(Request.Headers.begin(), Request.Headers.end(), [](const std::string& h) {
                return h.rfind("Authorization: Bearer ", 0) == 0;
            });
            if (header != Request.Headers.end()) {
                renewedOnce = true;
                if (FAuth->RefreshAccessToken()) {
                    renewed = Request;
                    // The copy gets the new token at the same header index; the other headers and
                    // the body stay as they were.
                    renewed.Headers[static_cast<size_t>(header - Request.Headers.begin())] =
                        "Authorization: Bearer " + FAuth->TokenData().AccessToken;
                    request = &renewed;
                    LogInfoFmt("Drive istegi yenilenen tokenle tekrarlaniyor (%s)", What.c_str());
                    continue;
                }
                // A refresh that failed without a refused sign-in falls through, and the
                // Unauthorised answer is returned below.
                if (FAuth->SignInRefused())
                    throw EGoogleAuthInvalid(kGoogleAuthInvalidMessage, FAuth->LastRefreshFailure());
            }
        }
        if (outcome == THttpOutcome::DailyLimit) {
            LogErrorFmt("Drive gunluk yukleme siniri HTTP %ld: %s", res.Status, res.Body.c_str());
            throw EDriveDailyLimitError(kDriveDailyLimitMessage, TDriveFailure::FromAnswer(res.Status, res.Body));
        }
        // Every other outcome, success or a refusal such as not-found, goes back to the caller to
        // judge.
        if (outcome != THttpOutcome::RateLimit && outcome != THttpOutcome::Retryable) return res;
        const bool rateLimited = outcome == THttpOutcome::RateLimit;
        // Retry-After is read only for rate limits; -1 means no server-given wait.
        if (retry.Failed(outcome, rateLimited ? ParseRetryAfterMs(res.Header("Retry-After")) : -1)) {
            LogWarnFmt("Drive istegi tekrar denenecek (%s, deneme %d): HTTP %ld; %d ms bekleniyor", What.c_str(),
                       retry.Failures(), res.Status, retry.NextWaitMs());
            retry.Wait();
            continue;
        }
        if (rateLimited)
            LogWarnFmt("Drive istek siniri asildi; %lld ms beklendikten sonra vazgecildi (%s)", retry.WaitedMs(),
                       What.c_str());
        // Retries are used up: the caller gets the last refusal as an ordinary answer.
        return res;
    }
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

TDateTime TGoogleDrive::ParseDriveTime(const std::string& Text, const TFormatSettings& Settings) {
    // Empty input gives 0, which callers treat as an unknown time.
    std::string s = Trim(Text);
    if (s.empty()) return 0;
    // Groups: year, month, day, hour, minute, second, an optional fraction (7) and a zone of Z or
    // ±hh[:]mm (8). The regex is static, so it is compiled once.
    static const std::regex iso(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|z|[+-]\d{2}:?\d{2})$)");
    std::smatch m;
    if (std::regex_match(s, m, iso)) {
        int ms = 0;
        if (m[7].matched) {
            // Only the first three fraction digits count, padded on the right: ".5" becomes "500",
            // 500 ms; ".123456" becomes 123 ms.
            std::string frac = m[7].str().substr(0, 3);
            while (frac.size() < 3) frac += '0';
            ms = std::stoi(frac);
        }
        int offsetMin = 0;
        std::string zone = m[8].str();
        if (zone != "Z" && zone != "z") {
            // "+03:00" gives digits "0300" and an offset of 180 minutes; "-0530" gives -330.
            int sign = zone[0] == '-' ? -1 : 1;
            std::string digits = ReplaceAll(zone.substr(1), ":", "");
            offsetMin = sign * (std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2, 2)));
        }
        TDateTime check;
        int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
        int h = std::stoi(m[4]), mi = std::stoi(m[5]), se = std::stoi(m[6]);
        // The encode only validates ranges; a month of 13, for example, fails here and falls
        // through to the looser forms below.
        if (TryEncodeDateTime(y, mo, d, h, mi, se, ms, check)) {
            TDateTime local = UtcToLocalDateTime(y, mo, d, h, mi, se, ms);
            // The fields are taken as UTC and then shifted by the offset: "10:00+03:00" is 07:00
            // UTC, so 180 minutes come off the local time of 10:00 UTC.
            return offsetMin == 0 ? local : IncMinute(local, -offsetMin);
        }
    }
    // Local forms: "2024-05-01T10:20:30.5Z" without zone handling, then regional settings.
    std::string t = s;
    // A trailing Z is dropped, and the rest is read as local time without zone handling.
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
    auto tpos = t.find('T');
    if (tpos != std::string::npos) {
        std::string timePart = t.substr(tpos + 1);
        auto dot = timePart.find('.');
        if (dot != std::string::npos) timePart = timePart.substr(0, dot);
        TDateTime out;
        // The fraction of seconds is dropped and T becomes a space before the date text parser
        // runs.
        if (TryParseDateText(t.substr(0, tpos) + " " + timePart, out)) return out;
    }
    {
        TDateTime out;
        if (TryParseDateText(t, out)) return out;
    }
    std::string r = s;
    auto first = r.find('T');
    if (first != std::string::npos) r[first] = ' ';
    TDateTime out;
    // Last resort: the regional settings, with the first T replaced by a space. 0 when every form
    // fails.
    if (TryStrToDateTime(r, Settings, out)) return out;
    return 0;
}

std::string TGoogleDrive::NormalizeDrivePath(const std::string& Text) {
    // Backslashes become slashes and leading or trailing slashes go: "\\a\\b\\" gives "a/b". Inner
    // double slashes stay; EnsureFolderPath skips the empty segments they produce.
    std::string s = ReplaceAll(Text, "\\", "/");
    std::size_t b = 0;
    while (b < s.size() && s[b] == '/') ++b;
    std::size_t e = s.size();
    while (e > b && s[e - 1] == '/') --e;
    return s.substr(b, e - b);
}

std::string TGoogleDrive::FileModifiedTimeText(const std::string& LocalPath) {
    // stat, not lstat: the folder sync hands over a link to the opened source (/proc/self/fd).
    struct stat st {};
    // Produces UTC in RFC 3339 with milliseconds: tv_nsec 123456789 gives ".123". An empty result,
    // from a failed stat or gmtime, makes the metadata builders leave modifiedTime out.
    if (::stat(LocalPath.c_str(), &st) != 0) return "";
    std::tm utc {};
    const std::time_t seconds = st.st_mtim.tv_sec;
    if (!::gmtime_r(&seconds, &utc)) return "";
    return Format("%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(st.st_mtim.tv_nsec / 1000000));
}

// The Drive name is the local file name. parents is set only when a folder ID is given.
std::string TGoogleDrive::BuildFileMetadataJson(const std::string& LocalPath, const std::string& ParentFolderID) {
    TJson meta = TJson::object();
    meta["name"] = ExtractFileName(LocalPath);
    if (!ParentFolderID.empty()) meta["parents"] = TJson::array({ParentFolderID});
    // The source file's time travels with it, so a restore can give it back.
    const std::string modified = FileModifiedTimeText(LocalPath);
    if (!modified.empty()) meta["modifiedTime"] = modified;
    return WriteJsonAscii(meta);
}

std::string TGoogleDrive::BuildUpdateMetadataJson(const std::string& LocalPath) {
    // Name and folder stay as they are; only the time of the new content is told.
    TJson meta = TJson::object();
    const std::string modified = FileModifiedTimeText(LocalPath);
    // With no readable time the metadata is an empty object, and the request changes only the
    // content.
    if (!modified.empty()) meta["modifiedTime"] = modified;
    return WriteJsonAscii(meta);
}

// A multipart/related body: the JSON metadata part, then the raw content part, framed by
// kBoundary, which must match the boundary named in the Content-Type header. The extra 200 bytes
// reserved cover the fixed part headers and boundary lines.
std::string TGoogleDrive::BuildMultipartBody(const std::string& MetadataJson, const std::string& Content) {
    std::string b = kBoundary;
    std::string body;
    body.reserve(Content.size() + MetadataJson.size() + 200);
    body += "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    body += MetadataJson;
    body += "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += Content;
    body += "\r\n--" + b + "--";
    return body;
}

// ---------------------------------------------------------------------------------------------
// Readers of Drive's answers

bool TGoogleDrive::ParseFileListPage(const std::string& Body, std::vector<TDriveFileInfo>& Files,
                                     std::string& NextPageToken, const TFormatSettings& Settings) {
    // The token is cleared first, so a failed parse never leaves a stale token for the paging
    // loop. Entries are appended, so the pages of one listing collect in one vector.
    NextPageToken.clear();
    TJson j;
    if (!TryParseJson(Body, j) || !j.is_object()) return false;
    auto files = j.find("files");
    if (files == j.end() || !files->is_array()) return false;
    for (const auto& f : *files) Files.push_back(FileInfoFromJson(f, Settings));
    NextPageToken = JsonText(j, "nextPageToken");
    return true;
}

bool TGoogleDrive::ParseRevisionListPage(const std::string& Body, std::vector<TDriveRevisionInfo>& Revisions,
                                         std::string& NextPageToken) {
    // A page without a revisions array still counts as read: the file then adds no revisions.
    NextPageToken.clear();
    TJson j;
    if (!TryParseJson(Body, j) || !j.is_object()) return false;
    auto revisions = j.find("revisions");
    if (revisions != j.end() && revisions->is_array())
        for (const auto& r : *revisions) Revisions.push_back(RevisionFromJson(r));
    NextPageToken = JsonText(j, "nextPageToken");
    return true;
}

// Three results: true with Info filled; false with IsError set when Drive sent an error object;
// false without IsError when the body is no JSON object.
bool TGoogleDrive::ParseUploadAnswer(const std::string& Body, TDriveFileInfo& Info, bool& IsError) {
    Info = TDriveFileInfo();
    IsError = false;
    TJson j;
    if (!TryParseJson(Body, j) || !j.is_object()) return false;
    if (j.contains("error")) {
        IsError = true;
        return false;
    }
    Info = UploadInfoFromJson(j);
    return true;
}

// Only the number after the first dash counts: "bytes=0-1048575" gives NextOffset 1048576.
bool TGoogleDrive::ParseUploadRange(const std::string& Range, std::int64_t& NextOffset) {
    const auto dash = Range.find('-');
    if (dash == std::string::npos) return false;
    long long last = 0;
    if (!TryStrToInt64(Trim(Range.substr(dash + 1)), last)) return false;
    // A negative end is no byte position, and the largest one has no next byte.
    if (last < 0 || last == std::numeric_limits<long long>::max()) return false;
    NextOffset = last + 1;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Folders and listings

void TGoogleDrive::ResetFolderCache() { FFolderCache.clear(); }

std::string TGoogleDrive::LookupSubFolder(const std::string& ParentFolderID, const std::string& FolderName) {
    // Single quotes are escaped with a backslash so a name such as "it's" stays inside the quoted
    // literal of the Drive query.
    std::string escaped = ReplaceAll(FolderName, "'", "\\'");
    std::string q = "'" + ParentFolderID + "' in parents and name='" + escaped +
                    "' and mimeType='" + kFolderMimeType + "' and trashed=false";
    // Every match, so that duplicates left by earlier races resolve to the same folder in
    // every process: the oldest, by creation time and then ID.
    std::string best, bestCreated;
    // bestTime holds the creation time of the current best match; best stays empty until some
    // entry has an ID.
    TDateTime bestTime = 0;
    std::string pageToken;
    do {
        THttpRequest req;
        req.Url = FEndpoints.DriveUrl + "/files?pageSize=1000&fields=nextPageToken,files(id,name,createdTime)&q=" +
                  UrlEncode(q);
        if (!pageToken.empty()) req.Url += "&pageToken=" + UrlEncode(pageToken);
        req.Headers = BuildHeaders();
        THttpResponse res = SendWithRetry(req, FRetry.Lookups(), "klasor arama " + FolderName);
        TJson j;
        // A failed page throws instead of returning empty, so an empty result always means that no
        // such folder exists.
        if (res.Status != 200 || !TryParseJson(res.Body, j) || !j.is_object() || !j.contains("files") ||
            !j["files"].is_array()) {
            const TDriveFailure failure = AnswerFailure(res);
            throw EDriveError(WithFailure("Drive klasor aramasi basarisiz: " + FolderName, failure), failure);
        }
        for (const auto& f : j["files"]) {
            const std::string id = JsonText(f, "id");
            if (id.empty()) continue;
            const std::string createdText = JsonText(f, "createdTime");
            const TDateTime created = ParseDriveTime(createdText);
            // An earlier creation time wins, and equal times go to the smaller ID string. A
            // createdTime that does not parse gives 0 and so counts as the oldest.
            bool older = best.empty() || created < bestTime || (created == bestTime && id < best);
            if (older) {
                best = id;
                bestTime = created;
                bestCreated = createdText;
            }
        }
        pageToken = JsonText(j, "nextPageToken");
    } while (!pageToken.empty());
    return best;
}

// Logs with the folder name and rethrows the same exception.
std::string TGoogleDrive::FindSubFolder(const std::string& ParentFolderID, const std::string& FolderName) {
    try {
        return LookupSubFolder(ParentFolderID, FolderName);
    } catch (const std::exception& e) {
        LogException("FindSubFolder: " + FolderName, &e);
        throw;
    }
}

// The caller gets only the ID, or an empty string; the reason for a failure is dropped.
std::string TGoogleDrive::CreateFolder(const std::string& FolderName, const std::string& ParentFolderID) {
    TDriveFailure failure;
    return CreateFolderOnce(FolderName, ParentFolderID, failure);
}

std::string TGoogleDrive::CreateFolderOnce(const std::string& FolderName, const std::string& ParentFolderID,
                                           TDriveFailure& Failure) {
    // Returns the new folder's ID, or an empty string with Failure saying why.
    Failure = TDriveFailure();
    TJson meta = TJson::object();
    meta["name"] = FolderName;
    meta["mimeType"] = kFolderMimeType;
    if (!ParentFolderID.empty()) meta["parents"] = TJson::array({ParentFolderID});
    THttpRequest req;
    req.Method = "POST";
    req.Url = FEndpoints.DriveUrl + "/files?fields=id,name";
    req.Headers = BuildHeaders("application/json");
    req.Body = WriteJsonAscii(meta);
    // Only refusals are sent again here: after a lost answer Drive may hold the folder already,
    // and the caller looks before it creates again.
    THttpResponse res = SendWithRetry(req, FRetry.Refusals(), "klasor olusturma " + FolderName);
    // Set before the status check, so every empty return carries a reason.
    Failure = AnswerFailure(res);
    if (res.Status == 200) {
        TJson j;
        bool parsed = TryParseJson(res.Body, j);
        // Drive may report an error inside a 200 body; that counts as no folder.
        if (parsed && j.is_object() && j.contains("error")) {
            LogErrorFmt("Klasor olusturma API hatasi: %s", res.Body.c_str());
            NotifyUser("Klasör oluşturma hatası: " + res.Body);
            return "";
        }
        const std::string id = parsed ? JsonText(j, "id") : "";
        // The 2xx failure is cleared only when an ID came back; a 200 without an ID keeps the
        // "unreadable answer" failure.
        if (!id.empty()) Failure = TDriveFailure();
        return id;
    }
    LogErrorFmt("Klasor olusturma HTTP %ld: %s", res.Status, res.Body.c_str());
    NotifyUser("Klasör oluşturma hatası (HTTP " + std::to_string(res.Status) + "): " + res.Body);
    return "";
}

std::string TGoogleDrive::EnsureFolderPath(const std::string& RootFolderID, const std::string& RelativePath) {
    // Cleared at the start, so after an empty return it holds the reason a segment was refused.
    FLastFolderFailure = {};
    std::string path = NormalizeDrivePath(RelativePath);
    // An empty or all-slash path means the root itself.
    if (path.empty()) return RootFolderID;
    std::string parent = RootFolderID;
    std::string accumulated;
    std::string id = RootFolderID;
    for (const std::string& segment : SplitString(path, '/')) {
        if (segment.empty()) continue;
        accumulated = accumulated.empty() ? segment : accumulated + "/" + segment;
        // Keys join the root and the path so far: for root R and "a/b", the keys are "R|a" and
        // then "R|a/b". Trees under different roots therefore never share an entry.
        std::string key = RootFolderID + "|" + accumulated;
        auto it = FFolderCache.find(key);
        if (it != FFolderCache.end()) {
            id = it->second;
        } else {
            id = FindOrCreateSubFolder(parent, segment);
            if (id.empty()) return "";
            // Only IDs that were found or created go into the cache, and they are not checked
            // against Drive again until ResetFolderCache.
            FFolderCache[key] = id;
        }
        parent = id;
    }
    return id;
}

// Finds the folder or makes it. Creation is retried under the Lookups policy because every retry
// looks for the folder first; the result is the oldest folder of that name.
std::string TGoogleDrive::FindOrCreateSubFolder(const std::string& ParentFolderID, const std::string& FolderName) {
    // Look-up and creation form one step for every process of this data folder: the second
    // run waits and then finds the folder the first one made.
    TFolderCreationLock lock(FFolderLockFile);
    // The first look runs under the lock, so a second process waiting on the lock finds the folder
    // the first one made.
    std::string id = FindSubFolder(ParentFolderID, FolderName);
    if (!id.empty()) return id;
    TRetryRun retry = StartRetries(FRetry.Lookups());
    while (true) {
        LogDebugFmt("Alt klasor olusturuluyor: %s (parent=%s)", FolderName.c_str(), ParentFolderID.c_str());
        TDriveFailure failure;
        bool answered = true;
        try {
            id = CreateFolderOnce(FolderName, ParentFolderID, failure);
        } catch (const EDriveDailyLimitError&) {
            throw;
        } catch (const EStopRequested&) {
            throw;
        } catch (const std::exception& e) {
            failure = FailureOf(e);
            answered = false;
        }
        if (!id.empty()) {
            LogDebugFmt("Alt klasor olusturuldu: %s -> %s", FolderName.c_str(), id.c_str());
            // Another machine on the same account may have made one at the same moment: every
            // run settles on the oldest.
            const std::string settled = LookupSubFolder(ParentFolderID, FolderName);
            if (!settled.empty() && settled != id) {
                LogWarnFmt("Ayni adda birden fazla Drive klasoru var: %s; en eskisi kullaniliyor: %s",
                           FolderName.c_str(), settled.c_str());
                return settled;
            }
            return id;
        }
        // Exceptions count as Retryable; answers are judged by their HTTP status alone.
        const THttpOutcome outcome = answered ? ClassifyHttpOutcome(failure.HttpStatus) : THttpOutcome::Retryable;
        // The loop ends on an outcome that cannot be retried, or when retries run out.
        if (outcome != THttpOutcome::Retryable || !retry.Failed(outcome)) {
            LogErrorFmt("Alt klasor olusturulamadi: %s (parent=%s) %s", FolderName.c_str(), ParentFolderID.c_str(),
                        failure.Text().c_str());
            // Refused: there is no folder. Still failing after the retries (a rate limit too, which
            // the request itself already waited out): an error, never "no folder".
            if (outcome != THttpOutcome::Retryable && outcome != THttpOutcome::RateLimit) {
                // The caller of EnsureFolderPath reads this reason after its empty result.
                FLastFolderFailure = failure;
                return "";
            }
            throw EDriveError(WithFailure("Drive klasoru olusturulamadi: " + FolderName, failure), failure);
        }
        LogWarnFmt("Drive klasoru olusturma tekrar denenecek (%s, deneme %d): %s", FolderName.c_str(),
                   retry.Failures(), failure.Text().c_str());
        retry.Wait();
        // The answer may have been lost after Drive made the folder: look before making another.
        id = LookupSubFolder(ParentFolderID, FolderName);
        if (!id.empty()) return id;
    }
}

// Lists the direct children of a folder that are not in the trash, 1000 to a page. With an empty
// parent ID no query is sent, so every file Drive shows the account is listed.
std::vector<TDriveFileInfo> TGoogleDrive::ListFiles(const std::string& ParentFolderID) {
    std::vector<TDriveFileInfo> result;
    try {
        std::string pageToken;
        do {
            std::string url = FEndpoints.DriveUrl +
                              "/files?pageSize=1000&fields=nextPageToken,files(id,name,size,md5Checksum,mimeType,"
                              "modifiedTime)";
            if (!ParentFolderID.empty())
                url += "&q=" + UrlEncode("'" + ParentFolderID + "' in parents and trashed=false");
            if (!pageToken.empty()) url += "&pageToken=" + UrlEncode(pageToken);
            THttpRequest req;
            req.Url = url;
            req.Headers = BuildHeaders();
            THttpResponse res = SendWithRetry(req, FRetry.Lookups(), "listeleme");
            // ParseFileListPage both appends the entries and sets pageToken for the next page.
            const bool hasFiles = res.Status == 200 && ParseFileListPage(res.Body, result, pageToken);
            if (!hasFiles) {
                // Any page, the first included: a part of a listing, or none, is not an empty
                // folder (callers would upload everything again or under-count the used size).
                LogWarnFmt("Drive listeleme sayfasi alinamadi HTTP %ld: %s", res.Status, res.Body.c_str());
                const TDriveFailure failure = AnswerFailure(res);
                throw EDriveError(WithFailure("Drive klasor listesi alinamadi.", failure), failure);
            }
        } while (!pageToken.empty());
    } catch (const EDriveError& e) {
        NotifyUser(std::string("Liste hatası: ") + e.what());
        throw;
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        NotifyUser(std::string("Liste hatası: ") + e.what());
        throw EDriveError(std::string("Drive klasor listesi alinamadi: ") + e.what(), FailureOf(e));
    }
    return result;
}

// The first entry in listing order whose name matches in any case and that is no folder. The whole
// folder is listed on each call; blank arguments give an empty result without a request.
TDriveFileInfo TGoogleDrive::FindFileInFolder(const std::string& ParentFolderID, const std::string& FileName) {
    if (Trim(ParentFolderID).empty() || Trim(FileName).empty()) return {};
    for (auto& f : ListFiles(ParentFolderID))
        if (SameText(f.Name, FileName) && f.MimeType != kFolderMimeType) return f;
    return {};
}

// Never throws: a failure gives an info with an empty FileID. An error answer's JSON has no "id",
// so a non-200 ends up the same way.
TDriveFileInfo TGoogleDrive::GetFileMetadata(const std::string& FileID) {
    TDriveFileInfo info;
    try {
        THttpRequest req;
        req.Url = FEndpoints.DriveUrl + "/files/" + FileID + "?fields=id,name,size,md5Checksum,mimeType,modifiedTime";
        req.Headers = BuildHeaders();
        THttpResponse res = SendWithRetry(req, FRetry.Lookups(), "dosya bilgisi");
        TJson j;
        if (TryParseJson(res.Body, j) && j.is_object()) info = FileInfoFromJson(j);
    } catch (const std::exception& e) {
        NotifyUser(std::string("Metadata hatası: ") + e.what());
    }
    return info;
}

// Only 204 counts as deleted. Any other status or exception is returned as Failure and not thrown.
TDriveResult TGoogleDrive::DeleteFile(const std::string& FileID) {
    TDriveResult result;
    try {
        THttpRequest req;
        req.Method = "DELETE";
        req.Url = FEndpoints.DriveUrl + "/files/" + FileID;
        req.Headers = BuildHeaders();
        const THttpResponse res = SendWithRetry(req, FRetry.Refusals(), "silme");
        result.Ok = res.Status == 204;
        if (!result.Ok) result.Failure = TDriveFailure::FromAnswer(res.Status, res.Body);
    } catch (const std::exception& e) {
        result.Failure = FailureOf(e);
    }
    return result;
}

TDriveResult TGoogleDrive::GetStorageQuota(TDriveStorageQuota& Quota) {
    // Reset first, so a failed query leaves all counts at zero.
    Quota = TDriveStorageQuota();
    TDriveResult result;
    try {
        THttpRequest req;
        req.Url = FEndpoints.DriveUrl + "/about?fields=storageQuota(limit,usage,usageInDrive,usageInDriveTrash)";
        req.Headers = BuildHeaders();
        THttpResponse res = SendWithRetry(req, FRetry.Lookups(), "kota");
        if (res.Status != 200) {
            LogWarnFmt("Drive kota bilgisi alinamadi HTTP %ld: %s", res.Status, res.Body.c_str());
            result.Failure = TDriveFailure::FromAnswer(res.Status, res.Body);
            return result;
        }
        TJson j;
        if (!TryParseJson(res.Body, j) || !j.is_object() || !j.contains("storageQuota")) {
            result.Failure = AnswerFailure(res);
            return result;
        }
        const TJson& q = j["storageQuota"];
        // Fields missing from the answer read as 0.
        Quota.LimitBytes = JsonInt64(q, "limit");
        Quota.UsedBytes = JsonInt64(q, "usage");
        Quota.UsedInDriveBytes = JsonInt64(q, "usageInDrive");
        Quota.TrashBytes = JsonInt64(q, "usageInDriveTrash");
        result.Ok = true;
    } catch (const std::exception& e) {
        LogException("Drive kota sorgu hatasi", &e);
        NotifyUser(std::string("Drive kota bilgisi alınamadı: ") + e.what());
        result.Failure = FailureOf(e);
    }
    return result;
}

// Adds file sizes, descending into subfolders with one listing each. Any failed listing throws out
// of the whole sum; a blank ID gives 0.
std::int64_t TGoogleDrive::GetFolderSize(const std::string& FolderID) {
    if (Trim(FolderID).empty()) return 0;
    std::int64_t total = 0;
    for (auto& f : ListFiles(FolderID)) {
        if (SameText(f.MimeType, kFolderMimeType)) total += GetFolderSize(f.FileID);
        else total += f.Size;
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Uploads

TDriveUploadResult TGoogleDrive::ReadUploadAnswer(const THttpResponse& Answer, const char* LogText,
                                                  const std::string& UserText) {
    // Succeeds only on a JSON object without an error and with a non-empty id. Only a Drive error
    // object is logged and shown to the user; every other failure comes from AnswerFailure.
    TDriveUploadResult result;
    bool isError = false;
    // ParseUploadAnswer fills the TDriveFileInfo part of result directly.
    if (ParseUploadAnswer(Answer.Body, result, isError) && !result.FileID.empty()) return result;
    if (isError) {
        LogError(LogText + Answer.Body);
        NotifyUser(UserText + Answer.Body);
    }
    return FailedUpload(AnswerFailure(Answer));
}

// Files up to kMultipartLimit are read whole into memory and sent in one multipart request; larger
// ones go through a resumable session. A size that cannot be read counts as 0, so ReadFileBytes
// decides whether such a file can be sent.
TDriveUploadResult TGoogleDrive::UploadFile(const std::string& LocalPath, const std::string& ParentFolderID,
                                            const TUploadProgress& OnProgress) {
    ThrowIfStopRequested();
    std::int64_t size = 0;
    if (!FileExists(LocalPath)) throw Exception(kMissingFile + LocalPath);
    if (!LocalFileSize(LocalPath, size)) size = 0;
    if (size > kMultipartLimit) return UploadFileResumable(LocalPath, ParentFolderID, OnProgress);

    std::string auth = GetAuthorizationHeader();
    // A token that is empty but not refused reaches here as the bare "Bearer ".
    if (auth == "Bearer ") {
        NotifyUser("Hata: Token yüklü değil!");
        return FailedUpload(TDriveFailure::FromError("Google erisim tokeni yok"));
    }
    std::string content;
    if (!ReadFileBytes(LocalPath, content)) {
        // Typed with the system's reason, so that the engine can tell a held file from others.
        const int err = errno;
        throw EFOpenError("Dosya okunamadı: " + LocalPath, err);
    }
    std::string fileName = ExtractFileName(LocalPath);
    THttpRequest req;
    req.Method = "POST";
    req.Url = FEndpoints.UploadUrl + "/files?uploadType=multipart&fields=id,name,size,md5Checksum";
    req.Headers = {"Authorization: " + auth,
                   std::string("Content-Type: multipart/related; boundary=") + kBoundary};
    req.Body = BuildMultipartBody(BuildFileMetadataJson(LocalPath, ParentFolderID), content);
    // The body already holds the content, so this copy is freed before sending. Peak memory is
    // about twice the file size while the body is built.
    content.clear();
    content.shrink_to_fit();
    try {
        // Refusals only: after a lost answer the file may already exist, and sending it again
        // could make a second one.
        THttpResponse res = SendWithRetry(req, FRetry.Refusals(), "yukleme");
        LogDebugFmt("Upload HTTP %ld: %s", res.Status, fileName.c_str());
        return ReadUploadAnswer(res, "Drive upload hatasi: ", "Drive hatası: ");
    } catch (const EDriveDailyLimitError&) {
        throw;  // stops the run
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        LogException("Upload istisna: " + LocalPath, &e);
        NotifyUser(std::string("Upload hatası: ") + e.what());
        // Other exceptions become a failed result instead of propagating.
        return FailedUpload(FailureOf(e));
    }
}

bool TGoogleDrive::QueryUploadOffset(const std::string& UploadUrl, std::int64_t Total, std::int64_t& NextOffset) {
    THttpRequest req;
    req.Method = "PUT";
    req.Url = UploadUrl;
    req.Headers = {"Content-Range: bytes */" + std::to_string(Total)};
    // An exception here reaches the caller of the upload.
    THttpResponse res = SendWithRetry(req, FRetry.Refusals(), "yukleme durumu");
    if (res.Status == 200 || res.Status == 201) {
        NextOffset = Total;
        return true;
    }
    if (res.Status != 308) return false;
    std::string range = res.Header("Range");
    if (range.empty()) {
        NextOffset = 0;
        return true;
    }
    return ParseUploadRange(range, NextOffset);
}

// One resumable upload: a session is opened, then the file goes up chunk by chunk. Drive's
// answers move the offset; a chunk that fails is sent again and, when it keeps failing, the
// session is asked how far it got.
class TGoogleDrive::TResumableUpload {
public:
    // OnProgress is held by reference, so the callback must outlive the object; the objects made
    // here live for one call only.
    TResumableUpload(TGoogleDrive& Drive, const std::string& LocalPath, const TUploadProgress& OnProgress)
        : FDrive(Drive), FPath(LocalPath), FName(ExtractFileName(LocalPath)), FOnProgress(OnProgress) {}

    // A new file below the parent.
    TDriveUploadResult Run(const std::string& ParentFolderID);
    // New content of an existing file (Drive keeps the old one as a revision).
    TDriveUploadResult RunUpdate(const std::string& FileID);

private:
    // Answered: SendChunk has an answer for TakeAnswer. Resumed: a status query moved FOffset, and
    // the loop sends from there. Failed: FResult holds the failure.
    enum class TChunkStep { Answered, Resumed, Failed };
    // Checks the local file and notes its size; throws as the uploads document.
    void CheckLocalFile();
    TDriveUploadResult SendChunks();
    bool OpenSession(const std::string& Method, const std::string& Url, const std::string& Metadata);
    TChunkStep SendChunk(std::int64_t Length, THttpResponse& Answer);
    bool TakeAnswer(const THttpResponse& Answer, std::int64_t Length);
    void KeepWhatDriveHolds(const THttpResponse& Answer, std::int64_t Length);
    void LogProgress();
    TDriveUploadResult Finish();
    // Returns false so callers can write "return Fail(...)".
    bool Fail(TDriveFailure Failure) {
        FResult = FailedUpload(std::move(Failure));
        return false;
    }

    TGoogleDrive& FDrive;
    const std::string FPath;
    const std::string FName;
    const TUploadProgress& FOnProgress;
    // Set by CheckLocalFile; used as X-Upload-Content-Length and as the total in every
    // Content-Range.
    std::int64_t FSize = 0;
    // The session URI from the Location header; every chunk and status query goes there.
    std::string FUploadUrl;
    // The first byte that Drive has not yet confirmed.
    std::int64_t FOffset = 0;
    // Set once Drive answers 200 or 201; this ends the chunk loop even if FOffset lagged.
    bool FFinished = false;
    std::int64_t FStartMs = 0;
    std::int64_t FLastLogMs = 0;
    bool FLogged = false;
    int FStuck = 0;  // 308 answers in a row that did not move the upload past where the chunk began
    TDriveUploadResult FResult;
};

void TGoogleDrive::TResumableUpload::CheckLocalFile() {
    if (!FileExists(FPath)) throw Exception(kMissingFile + FPath);
    // Opening proves readability now; the chunks reopen the file region by region.
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw EFOpenError("Dosya açılamadı: " + FPath, err);
    }
    ::close(fd);
    // A size of 0 is allowed: no chunk is sent, and Finish reports the missing file data.
    if (!LocalFileSize(FPath, FSize)) throw Exception("Dosya okunamadı: " + FPath);
}

TDriveUploadResult TGoogleDrive::TResumableUpload::Run(const std::string& ParentFolderID) {
    if (!FileExists(FPath)) throw Exception(kMissingFile + FPath);
    // The metadata is built before the checks, from the source file's name, parent and
    // modification time.
    const std::string metadata = BuildFileMetadataJson(FPath, ParentFolderID);
    CheckLocalFile();
    // A session that cannot be opened returns the failure Fail stored in FResult.
    if (!OpenSession("POST", FDrive.FEndpoints.UploadUrl + "/files?uploadType=resumable&fields=id,name,size,md5Checksum",
                     metadata))
        return FResult;
    return SendChunks();
}

TDriveUploadResult TGoogleDrive::TResumableUpload::RunUpdate(const std::string& FileID) {
    CheckLocalFile();
    // The file ID is URL-encoded into the path; PATCH keeps the Drive file and its ID.
    if (!OpenSession("PATCH",
                     FDrive.FEndpoints.UploadUrl + "/files/" + UrlEncode(FileID) +
                         "?uploadType=resumable&fields=id,name,size,md5Checksum",
                     BuildUpdateMetadataJson(FPath)))
        return FResult;
    return SendChunks();
}

TDriveUploadResult TGoogleDrive::TResumableUpload::SendChunks() {
    LogDebugFmt("Resumable session acildi: %s (boyut=%lld)", FName.c_str(), static_cast<long long>(FSize));
    FStartMs = MonotonicMs();
    // Ends when Drive has every byte or has given its final answer, whichever comes first.
    while (FOffset < FSize && !FFinished) {
        // Chunk boundary: a stop request ends the transfer here; the session is simply left open.
        ThrowIfStopRequested();
        // The last chunk takes what is left: with a chunk size of 8 MiB and a 20 MiB file, the
        // third chunk is 4 MiB.
        const std::int64_t length = std::min(kChunkSize, FSize - FOffset);
        THttpResponse answer;
        const TChunkStep step = SendChunk(length, answer);
        if (step == TChunkStep::Failed) return FResult;
        if (step == TChunkStep::Resumed) continue;
        // TakeAnswer moves FOffset, or returns false with the failure in FResult.
        if (!TakeAnswer(answer, length)) return FResult;
    }
    // The loop can also end from a 308 or a status query that reports every byte; Finish then
    // finds no file data and reports that.
    return Finish();
}

// Two levels of retry: SendWithRetry under Refusals waits out rate limits, and this loop retries
// exceptions and retryable statuses under UploadStart. Only 200 with a Location header opens a
// session.
bool TGoogleDrive::TResumableUpload::OpenSession(const std::string& Method, const std::string& Url,
                                                 const std::string& Metadata) {
    THttpRequest init;
    init.Method = Method;
    init.Url = Url;
    init.Body = Metadata;
    TRetryRun retry = FDrive.StartRetries(FDrive.FRetry.UploadStart());
    THttpResponse res;
    while (true) {
        // Rebuilt on each attempt, so a token refreshed meanwhile is used.
        init.Headers = {"Authorization: " + FDrive.GetAuthorizationHeader(),
                        "X-Upload-Content-Type: application/octet-stream",
                        "X-Upload-Content-Length: " + std::to_string(FSize)};
        // Content-Type is sent only when there is metadata to describe.
        if (!Metadata.empty()) init.Headers.push_back("Content-Type: application/json; charset=UTF-8");
        try {
            res = FDrive.SendWithRetry(init, FDrive.FRetry.Refusals(), "yukleme baslatma");
        } catch (const EDriveDailyLimitError&) {
            throw;
        } catch (const EStopRequested&) {
            throw;
        } catch (const std::exception& e) {
            const bool again = retry.Failed(THttpOutcome::Retryable);
            LogWarnFmt("Resumable init istisna (deneme %d): %s", retry.Failures(), e.what());
            if (again) {
                retry.Wait();
                continue;
            }
            LogException("Resumable init istisna: " + FPath, &e);
            return Fail(FailureOf(e));
        }
        // A retryable status is retried while attempts remain; after that the loop breaks with it,
        // and the status check below fails it.
        if (ClassifyHttpOutcome(res.Status, res.Body) == THttpOutcome::Retryable &&
            retry.Failed(THttpOutcome::Retryable)) {
            LogWarnFmt("Resumable init retry HTTP %ld (deneme %d)", res.Status, retry.Failures());
            retry.Wait();
            continue;
        }
        break;
    }
    if (res.Status != 200) {
        LogErrorFmt("Resumable init HTTP %ld: %s", res.Status, res.Body.c_str());
        return Fail(TDriveFailure::FromAnswer(res.Status, res.Body));
    }
    // The session URI carries the session; chunk requests send no Authorization header of their
    // own.
    FUploadUrl = res.Header("Location");
    if (FUploadUrl.empty()) {
        LogError("Resumable init: Location header yok");
        TDriveFailure failure = TDriveFailure::FromAnswer(res.Status, res.Body);
        failure.Error = "Location basligi yok";
        return Fail(failure);
    }
    return true;
}

TGoogleDrive::TResumableUpload::TChunkStep TGoogleDrive::TResumableUpload::SendChunk(std::int64_t Length,
                                                                                   THttpResponse& Answer) {
    THttpRequest chunk;
    chunk.Method = "PUT";
    chunk.Url = FUploadUrl;
    // The chunk is streamed from its file region: no copy of it is held in memory.
    chunk.BodyFile = FPath;
    chunk.BodyOffset = FOffset;
    chunk.BodyLength = Length;
    // Offset 0, length 262144 and size 1000000 give "bytes 0-262143/1000000".
    chunk.Headers = {"Content-Range: bytes " + std::to_string(FOffset) + "-" + std::to_string(FOffset + Length - 1) +
                     "/" + std::to_string(FSize)};
    TRetryRun retry = FDrive.StartRetries(FDrive.FRetry.Chunk());
    while (true) {
        TDriveFailure failure;
        std::string lastError;
        try {
            Answer = FDrive.SendWithRetry(chunk, FDrive.FRetry.Refusals(), "yukleme parcasi");
            // Every non-retryable answer (200, 201, 308 or a refusal) goes to TakeAnswer to judge.
            if (ClassifyHttpOutcome(Answer.Status, Answer.Body) != THttpOutcome::Retryable) return TChunkStep::Answered;
            failure = TDriveFailure::FromAnswer(Answer.Status, Answer.Body);
            lastError = "HTTP " + std::to_string(Answer.Status);
        } catch (const EInOutError&) {
            throw;  // the local file, not the network: sending again cannot help
        } catch (const EDriveDailyLimitError&) {
            throw;
        } catch (const EStopRequested&) {
            throw;
        } catch (const std::exception& e) {
            failure = FailureOf(e);
            lastError = e.what();
        }
        const bool again = retry.Failed(THttpOutcome::Retryable);
        LogWarnFmt("Chunk PUT hata (deneme %d): %s", retry.Failures(), lastError.c_str());
        if (again) {
            retry.Wait();
            continue;
        }
        // Once retries run out, the session is asked how far it got; only progress past FOffset
        // counts. An exception from this query ends the upload.
        std::int64_t next = 0;
        if (FDrive.QueryUploadOffset(FUploadUrl, FSize, next) && next > FOffset) {
            LogWarnFmt("Chunk durumu sorgulandi, yukleme %lld byte konumuna kadar ulasmis.",
                       static_cast<long long>(next));
            FOffset = next;
            return TChunkStep::Resumed;
        }
        // Built only to log the last error text in the exception log format.
        Exception last(lastError);
        LogException("Chunk PUT nihai hata", &last);
        Fail(failure);
        return TChunkStep::Failed;
    }
}

bool TGoogleDrive::TResumableUpload::TakeAnswer(const THttpResponse& Answer, std::int64_t Length) {
    // Progress is reported as the end of this chunk before the answer is judged, even when Drive
    // then reports that it kept less.
    if (FOnProgress) FOnProgress(FOffset + Length, FSize);
    LogDebugFmt("Chunk %lld-%lld/%lld -> HTTP %ld", static_cast<long long>(FOffset),
                static_cast<long long>(FOffset + Length - 1), static_cast<long long>(FSize), Answer.Status);
    if (Answer.Status == 200 || Answer.Status == 201) {
        TJson j;
        // Only the file data part of FResult is overwritten; its Failure stays as it was.
        if (TryParseJson(Answer.Body, j) && j.is_object()) static_cast<TDriveFileInfo&>(FResult) = UploadInfoFromJson(j);
        // A 200 or 201 without an ID is recorded as a failure, and Finish returns it.
        if (FResult.FileID.empty()) FResult.Failure = AnswerFailure(Answer);
        FOffset = FSize;
        FFinished = true;
        return true;
    }
    // 308: Drive took bytes and waits for more.
    if (Answer.Status == 308) {
        KeepWhatDriveHolds(Answer, Length);
        LogProgress();
        return true;
    }
    // Any other status ends the upload with Drive's reason.
    LogErrorFmt("Resumable chunk hata HTTP %ld: %s", Answer.Status, Answer.Body.c_str());
    return Fail(TDriveFailure::FromAnswer(Answer.Status, Answer.Body));
}

void TGoogleDrive::TResumableUpload::KeepWhatDriveHolds(const THttpResponse& Answer, std::int64_t Length) {
    // Drive says how much it kept; it may be less than was sent, and skipping the difference
    // would leave a hole in the file.
    const std::string range = Answer.Header("Range");
    // Without a Range header Drive holds nothing, so kept becomes 0. A Range that does not parse
    // leaves kept at the end of the chunk. Offset 0, length 100 and "bytes=0-59" give kept 60, and
    // the next chunk starts at byte 60.
    std::int64_t kept = FOffset + Length;
    std::int64_t next = 0;
    if (range.empty())
        kept = 0;
    else if (ParseUploadRange(range, next))
        kept = next;
    if (kept != FOffset + Length)
        LogWarnFmt("Drive chunk'in yalnizca %lld byte konumuna kadarini aldi; oradan devam ediliyor.",
                   static_cast<long long>(kept));
    // A session that keeps answering the same (or no) Range would be fed the same bytes for ever.
    FStuck = kept > FOffset ? 0 : FStuck + 1;
    // With a limit of 3, three 308 answers in a row without progress throw; any progress resets
    // the count.
    if (FStuck >= FDrive.FRetry.NoProgressLimit) {
        const std::string message =
            Format("Drive yuklemesi ilerlemiyor: %s icin Drive %d kez ust uste ayni konumu (%lld byte) "
                   "bildirdi. Yukleme durduruldu.",
                   FName.c_str(), FStuck, static_cast<long long>(kept));
        LogError(message);
        // Thrown rather than stored in FResult, so it leaves the upload and reaches its caller.
        throw EDriveError(message, TDriveFailure::FromAnswer(Answer.Status, Answer.Body));
    }
    FOffset = kept;
}

void TGoogleDrive::TResumableUpload::LogProgress() {
    const std::int64_t now = MonotonicMs();
    // At most one line every 15 seconds, except the first one and the one at the end of the file.
    if (FLogged && now - FLastLogMs < 15000 && FOffset < FSize) return;
    const double percent = FSize > 0 ? static_cast<double>(FOffset) * 100.0 / static_cast<double>(FSize) : 0;
    const std::int64_t remaining = FSize - FOffset;
    const double elapsed = static_cast<double>(now - FStartMs) / 1000.0;
    // The estimate is elapsed time times remaining bytes divided by done bytes: 30 s for 100 MB of
    // 400 MB gives 90 s, logged as 1.5 minutes.
    const double estimate =
        (FOffset > 0 && elapsed > 0) ? elapsed * static_cast<double>(remaining) / static_cast<double>(FOffset) : 0;
    LogInfoFmt("Drive upload ilerleme: %s %.1f%% (%lld / %lld MB), kalan yaklasik %.1f dk", FName.c_str(), percent,
               static_cast<long long>(FOffset / 1048576), static_cast<long long>(FSize / 1048576), estimate / 60.0);
    FLastLogMs = now;
    FLogged = true;
}

TDriveUploadResult TGoogleDrive::TResumableUpload::Finish() {
    // A failure that is already recorded is kept; otherwise a generic "no file data" failure is
    // set.
    if (FResult.FileID.empty()) {
        // Nothing to send (an empty file), or the status query found the whole file on Drive
        // without Drive's file data.
        if (FResult.Failure.Empty()) FResult.Failure = TDriveFailure::FromError("Drive dosya bilgisini bildirmedi");
        return FResult;
    }
    // Drive's reported size must equal the local size for the upload to count as done.
    if (FResult.Size != FSize) {
        // Drive holds something else than the local file: never report that as done.
        LogErrorFmt("Resumable upload boyut uyusmazligi: %s yerel %lld B, Drive %lld B", FName.c_str(),
                    static_cast<long long>(FSize), static_cast<long long>(FResult.Size));
        return FailedUpload(TDriveFailure::FromError(Format("boyut uyusmazligi: yerel %lld B, Drive %lld B",
                                                            static_cast<long long>(FSize),
                                                            static_cast<long long>(FResult.Size))));
    }
    LogInfoFmt("Resumable upload tamam: %s -> %s (%lld B)", FName.c_str(), FResult.FileID.c_str(),
               static_cast<long long>(FResult.Size));
    return FResult;
}

TDriveUploadResult TGoogleDrive::UploadFileResumable(const std::string& LocalPath, const std::string& ParentFolderID,
                                                     const TUploadProgress& OnProgress) {
    // The temporary lives for the whole call, so its reference to OnProgress stays valid.
    return TResumableUpload(*this, LocalPath, OnProgress).Run(ParentFolderID);
}

TDriveUploadResult TGoogleDrive::UpdateFileContent(const std::string& FileID, const std::string& LocalPath,
                                                   const TUploadProgress& OnProgress) {
    // Like UploadFile: up to kMultipartLimit one multipart PATCH, above it a resumable session;
    // both keep the Drive file ID.
    ThrowIfStopRequested();
    if (Trim(FileID).empty()) throw Exception("Guncellenecek Drive dosya ID bos.");
    if (!FileExists(LocalPath)) throw Exception(kMissingFile + LocalPath);
    std::string fileName = ExtractFileName(LocalPath);
    try {
        std::int64_t size = 0;
        // A size that cannot be read fails here, not later in the transfer.
        if (!LocalFileSize(LocalPath, size)) throw EReadError("Dosya okunamadı: " + LocalPath, errno);
        // Large content goes in a resumable session like a new file: a network error costs one
        // chunk, not the whole file, and a stop request is honoured between chunks.
        if (size > kMultipartLimit) return TResumableUpload(*this, LocalPath, OnProgress).RunUpdate(FileID);
        // Multipart, like a new file: the metadata part carries the content's modification time.
        std::string content;
        if (!ReadFileBytes(LocalPath, content)) {
            const int err = errno;
            throw EFOpenError("Dosya okunamadı: " + LocalPath, err);
        }
        THttpRequest req;
        req.Method = "PATCH";
        req.Url = FEndpoints.UploadUrl + "/files/" + FileID + "?uploadType=multipart&fields=id,name,size,md5Checksum";
        req.Headers = {"Authorization: " + GetAuthorizationHeader(),
                       std::string("Content-Type: multipart/related; boundary=") + kBoundary};
        req.Body = BuildMultipartBody(BuildUpdateMetadataJson(LocalPath), content);
        content.clear();
        content.shrink_to_fit();
        THttpResponse res = SendWithRetry(req, FRetry.Refusals(), "guncelleme");
        LogDebugFmt("Drive update HTTP %ld: %s", res.Status, fileName.c_str());
        // Reported as complete once the request returns, before the answer is judged.
        if (OnProgress) OnProgress(size, size);
        return ReadUploadAnswer(res, "Drive update hatasi: ", "Drive güncelleme hatası: ");
    } catch (const EInOutError&) {
        throw;  // a local file that cannot be read is the caller's to handle (snapshot copy)
    } catch (const EDriveDailyLimitError&) {
        throw;
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        LogException("Drive dosya guncelleme istisnasi: " + LocalPath, &e);
        NotifyUser(std::string("Drive güncelleme hatası: ") + e.what());
        return FailedUpload(FailureOf(e));
    }
}

// ---------------------------------------------------------------------------------------------
// Downloads and revisions

TDriveResult TGoogleDrive::DownloadInto(const std::string& Url, const TSafeFolder& Folder, const std::string& Name,
                                        std::int64_t ModifiedUnixSeconds, const TUploadProgress& OnProgress,
                                        const std::string& LogText, const std::string& UserText,
                                        const TDownloadCheck& Check) {
    // Only DownloadToFolder (restores) reports the pieces of the body; the other downloads, whose
    // callers print per file, keep reporting the finished file only.
    const bool pieces = static_cast<bool>(Check) || ModifiedUnixSeconds >= 0;
    // Ok is set only after a 200 whose part file was checked and committed; every other path
    // returns Failure.
    TDriveResult result;
    try {
        // Created (empty) before the request: a target that cannot be written fails before the transfer.
        TPartFile part(Folder, Name);
        THttpRequest req;
        req.Url = Url;
        req.Headers = BuildHeaders();
        // The body is written straight into the part file, never held in memory.
        req.ResponseFd = part.Fd();
        // A stop request ends the transfer between two pieces of the body; the part file goes.
        // Restores follow each piece; the other downloads report the finished file only.
        std::int64_t reported = 0;
        // A stop raised here becomes the request's callback error and is rethrown by
        // SendWithRetry. Repeated counts are skipped, and so is the final piece, which is reported
        // once after Commit.
        req.OnReceiveProgress = [&](std::int64_t done, std::int64_t total) {
            ThrowIfStopRequested();
            if (!pieces || !OnProgress || total <= 0 || done >= total || done == reported) return;
            reported = done;
            OnProgress(done, total);
        };
        THttpResponse res = SendWithRetry(req, FRetry.Refusals(), "indirme");
        if (res.Status == 200) {
            // The size is read before Check and Commit run on the descriptor.
            const std::int64_t size = part.Size();
            // Check can reject the content by throwing; the catch below records the failure, and
            // Commit is skipped.
            if (Check) Check(part.Fd());
            // Commit sets the modification time and follows FSyncDownloads for the flush.
            part.Commit(ModifiedUnixSeconds, FSyncDownloads);
            if (OnProgress) OnProgress(size, size);
            result.Ok = true;
            return result;
        }
        // A non-200 answer leaves the part file uncommitted and returns Drive's reason.
        result.Failure = TDriveFailure::FromAnswer(res.Status, res.Body);
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        LogException(LogText + Folder.PathOf(Name), &e);
        NotifyUser(UserText + e.what());
        result.Failure = FailureOf(e);
    }
    return result;
}

TDriveResult TGoogleDrive::DownloadTo(const std::string& Url, const std::string& DestPath,
                                      const TUploadProgress& OnProgress, const std::string& LogText,
                                      const std::string& UserText) {
    TDriveResult result;
    try {
        // A bare file name downloads into the current folder.
        std::string dir = ExtractFileDir(DestPath);
        if (dir.empty()) dir = ".";
        const std::string name = ExtractFileName(DestPath);
        // The folder is held by descriptor from here on: a link swapped in for it, or for the
        // part file, sends nothing elsewhere.
        const TSafeFolder folder = TSafeFolder::Open(dir, true);
        // -1 means no modification time is set and, with no Check, no partial progress is
        // reported.
        return DownloadInto(Url, folder, name, -1, OnProgress, LogText, UserText);
    } catch (const EStopRequested&) {
        throw;
    } catch (const std::exception& e) {
        LogException(LogText + DestPath, &e);
        NotifyUser(UserText + e.what());
        result.Failure = FailureOf(e);
    }
    return result;
}

TDriveResult TGoogleDrive::DownloadFile(const std::string& FileID, const std::string& DestPath,
                                        const TUploadProgress& OnProgress) {
    // alt=media asks Drive for the content instead of the metadata.
    return DownloadTo(FEndpoints.DriveUrl + "/files/" + FileID + "?alt=media", DestPath, OnProgress,
                      "Indirme istisna: ", "İndirme hatası: ");
}

TDriveResult TGoogleDrive::DownloadFileRevision(const std::string& FileID, const std::string& RevisionID,
                                                const std::string& DestPath, const TUploadProgress& OnProgress) {
    // Blank IDs throw here rather than returning a failed result.
    if (Trim(FileID).empty() || Trim(RevisionID).empty())
        throw Exception("Drive surum indirme icin dosya ya da surum kimligi bos.");
    return DownloadTo(FEndpoints.DriveUrl + "/files/" + FileID + "/revisions/" + RevisionID + "?alt=media", DestPath,
                      OnProgress, "Drive surum indirme istisnasi: ", "Surum indirme hatasi: ");
}

TDriveResult TGoogleDrive::DownloadToFolder(const TSafeFolder& Folder, const std::string& Name,
                                            const std::string& FileID, const std::string& RevisionID,
                                            std::int64_t ModifiedUnixSeconds, const TUploadProgress& OnProgress,
                                            const TDownloadCheck& Check) {
    if (Trim(FileID).empty()) throw Exception("Indirilecek Drive dosya kimligi bos.");
    // An empty RevisionID means the current content; otherwise that revision's.
    const std::string url = RevisionID.empty()
                                ? FEndpoints.DriveUrl + "/files/" + FileID + "?alt=media"
                                : FEndpoints.DriveUrl + "/files/" + FileID + "/revisions/" + RevisionID + "?alt=media";
    return DownloadInto(url, Folder, Name, ModifiedUnixSeconds, OnProgress, "Indirme istisna: ", "İndirme hatası: ",
                        Check);
}

std::vector<TDriveRevisionInfo> TGoogleDrive::ListFileRevisions(const std::string& FileID) {
    std::vector<TDriveRevisionInfo> result;
    // A blank ID gives an empty list without a request; pages hold 200 revisions each.
    if (Trim(FileID).empty()) return result;
    std::string token;
    do {
        std::string url = FEndpoints.DriveUrl + "/files/" + FileID +
                          "/revisions?pageSize=200&fields=nextPageToken,revisions(id,modifiedTime,size,md5Checksum,"
                          "keepForever,originalFilename)";
        if (!token.empty()) url += "&pageToken=" + UrlEncode(token);
        THttpResponse res;
        try {
            THttpRequest req;
            req.Url = url;
            req.Headers = BuildHeaders();
            // Transport failures and exceptions are wrapped as EDriveError; a stop passes through
            // unchanged.
            res = SendWithRetry(req, FRetry.Lookups(), "surum listeleme");
        } catch (const EStopRequested&) {
            throw;
        } catch (const std::exception& e) {
            LogException("Drive revision listeleme istisnasi: " + FileID, &e);
            throw EDriveError(std::string("Drive surum listesi alinamadi: ") + e.what(), FailureOf(e));
        }
        if (res.Status != 200) {
            // A failed listing is no "file without revisions": the caller must be able to tell.
            LogWarnFmt("Drive revision listesi HTTP %ld: %s", res.Status, res.Body.c_str());
            const TDriveFailure failure = AnswerFailure(res);
            throw EDriveError(WithFailure("Drive surum listesi alinamadi.", failure), failure);
        }
        ParseRevisionListPage(res.Body, result, token);
    } while (!token.empty());
    return result;
}

TDriveResult TGoogleDrive::SetRevisionKeepForever(const std::string& FileID, const std::string& RevisionID,
                                                  bool KeepForever) {
    TDriveResult result;
    // Blank IDs give a failed result, not an exception, unlike the revision download.
    if (Trim(FileID).empty() || Trim(RevisionID).empty()) {
        result.Failure = TDriveFailure::FromError("dosya ya da surum kimligi bos");
        return result;
    }
    try {
        THttpRequest req;
        req.Method = "PATCH";
        req.Url = FEndpoints.DriveUrl + "/files/" + FileID + "/revisions/" + RevisionID + "?fields=id,keepForever";
        req.Headers = BuildHeaders("application/json");
        req.Body = KeepForever ? "{\"keepForever\":true}" : "{\"keepForever\":false}";
        THttpResponse res = SendWithRetry(req, FRetry.Refusals(), "surum ayari");
        // Only 200 counts as set; other statuses and exceptions are returned as Failure.
        result.Ok = res.Status == 200;
        if (!result.Ok) {
            LogWarnFmt("Drive revision keepForever HTTP %ld: %s", res.Status, res.Body.c_str());
            result.Failure = TDriveFailure::FromAnswer(res.Status, res.Body);
        }
    } catch (const std::exception& e) {
        LogException("Drive revision keepForever istisnasi", &e);
        result.Failure = FailureOf(e);
    }
    return result;
}
