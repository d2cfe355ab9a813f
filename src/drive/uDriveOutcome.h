#pragma once
// How a Drive request ended: the class of its answer, the reason of a failure as the user gets
// to read it, and the one retry rule every request and upload step follows.
#include <functional>
#include <string>

#include "core/uErrors.h"

// How an HTTP answer of Drive is to be treated. Every retry decision asks this one place.
// RateLimit: 429, or 403 with reason rateLimitExceeded / userRateLimitExceeded (the request was
// refused, nothing happened; worth waiting for). DailyLimit: 403 uploadLimitExceeded /
// dailyLimitExceeded (nothing helps before the limit resets). Retryable: 408 and 5xx.
enum class THttpOutcome { Success, Retryable, Unauthorised, Quota, Fatal, RateLimit, DailyLimit };
THttpOutcome ClassifyHttpOutcome(long status, const std::string& body = "");
// 408, 429 and 500..599.
bool IsRetryableStatus(long status);
// The first "reason" of Google's error answer ({"error":{"errors":[{"reason":..}]}}, then
// "details"), else its "status" word, else the OAuth form's {"error":"<code>"}; "" when the
// body is none of these.
std::string GoogleErrorReason(const std::string& body);

// What a failure means for the caller, so that nobody has to compare texts.
enum class TDriveFailureKind {
    Other,
    AuthInvalid,  // Google refused the stored sign-in (refresh answered 401 / invalid_grant): sign in again
    Unreachable,  // no answer from Google at all (no connection, timed out, dropped)
};

// Why a Drive request did not give what was asked: the answer's status and Google's reason,
// or, when no answer arrived, curl's (or the local file's) error text.
struct TDriveFailure {
    long HttpStatus = 0;   // 0: no answer
    std::string Reason;    // Google's error reason, e.g. "storageQuotaExceeded"
    std::string Error;     // transport or local error text; other detail of an answer
    TDriveFailureKind Kind = TDriveFailureKind::Other;
    bool Empty() const { return HttpStatus == 0 && Reason.empty() && Error.empty(); }
    // "HTTP 403, storageQuotaExceeded", "HTTP 500", "Couldn't connect to server"; "" when empty.
    std::string Text() const;
    static TDriveFailure FromAnswer(long Status, const std::string& Body);
    static TDriveFailure FromError(const std::string& Error);
};

// The text, then the failure in brackets: "Drive yukleme basarisiz. (HTTP 403,
// storageQuotaExceeded)". An empty failure leaves the text as it is.
std::string WithFailure(const std::string& Text, const TDriveFailure& Failure);

// A Drive request that failed for good (after its retries), with what Drive answered. Never to
// be read as "not found" or as an empty folder.
class EDriveError : public Exception {
public:
    explicit EDriveError(const std::string& Message, TDriveFailure Failure = {})
        : Exception(Message), FFailure(std::move(Failure)) {}
    std::string ClassName() const override { return "EDriveError"; }
    const TDriveFailure& Failure() const { return FFailure; }

private:
    TDriveFailure FFailure;
};

// The account reached Drive's daily upload limit: retrying before it resets is pointless,
// so the run stops with this error instead of trying again all night.
class EDriveDailyLimitError : public EDriveError {
public:
    using EDriveError::EDriveError;
    std::string ClassName() const override { return "EDriveDailyLimitError"; }
};

// Google refused the stored sign-in: every Drive step fails until the operator signs in again.
// Its text is kGoogleAuthInvalidMessage (uGoogleAuth.h); its failure's Kind is AuthInvalid.
class EGoogleAuthInvalid : public EDriveError {
public:
    EGoogleAuthInvalid(const std::string& Message, TDriveFailure Failure);
    std::string ClassName() const override { return "EGoogleAuthInvalid"; }
};

// The kind of a failure an exception carries; Other for anything but EDriveError.
TDriveFailureKind DriveFailureKindOf(const std::exception& E);

// Waits between attempts, in milliseconds.
using TDriveSleeper = std::function<void(int Milliseconds)>;

// When a failed attempt is made again, and after what wait.
struct TRetryPolicy {
    enum class TGrowth {
        Linear,      // n x BaseDelayMs before attempt n + 1
        Exponential  // BaseDelayMs x 2^(n-1), at most MaxDelayMs, jittered to half..all of it
    };
    int MaxAttempts = 1;           // attempts in all
    int BaseDelayMs = 1000;
    TGrowth Growth = TGrowth::Exponential;
    int MaxDelayMs = 64000;
    long long TotalWaitMs = -1;    // all waits of one operation together; < 0: no such bound
    bool RetryTransient = true;    // 5xx/408 answers and dropped connections
    bool WaitOutRateLimits = true; // rate limits go on past MaxAttempts while TotalWaitMs lasts
};

// The attempts of one operation under a policy: counts the failures, says whether one more
// attempt is due, and sits out the wait before it.
class TRetryRun {
public:
    TRetryRun(const TRetryPolicy& Policy, TDriveSleeper Sleep);
    // Counts a failed attempt of that outcome (Retryable for a dropped connection; a Retry-After
    // answer's wait in RetryAfterMs). True when another attempt is due; NextWaitMs is its wait.
    bool Failed(THttpOutcome Outcome, int RetryAfterMs = -1);
    void Wait();
    int Failures() const { return FFailures; }
    int NextWaitMs() const { return FNextWaitMs; }
    long long WaitedMs() const { return FWaitedMs; }

private:
    int DelayMs() const;

    TRetryPolicy FPolicy;
    TDriveSleeper FSleep;
    int FFailures = 0;
    int FNextWaitMs = 0;
    long long FWaitedMs = 0;
};
