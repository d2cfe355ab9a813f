/*
 * Turns Drive HTTP answers into outcome classes and readable failure texts, and runs the retry
 * schedule. ClassifyHttpOutcome and GoogleErrorReason both read Google's error JSON through
 * ErrorReasons. TDriveFailure carries status, reason and error text into EDriveError and into
 * WithFailure's messages. A caller makes one TRetryRun per operation and calls Failed after each
 * failed attempt. When Failed returns true, the caller calls Wait before trying again. Wait adds
 * the planned delay to the running total that the next Failed checks against TotalWaitMs.
 */
#include "drive/uDriveOutcome.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "core/uJson.h"

namespace {

// The "reason" members of Google's error answer ({"error":{"errors":[{"reason":..}],..}}).
std::vector<std::string> ErrorReasons(const std::string& body) {
    std::vector<std::string> reasons;
    TJson j;
    if (TryParseJson(body, j) && j.is_object() && j.contains("error") && j["error"].is_object()) {
        const TJson& e = j["error"];
        for (const char* list : {"errors", "details"})
            if (e.contains(list) && e[list].is_array())
                for (const auto& item : e[list])
                    if (item.is_object() && item.contains("reason")) reasons.push_back(JsonValueText(item["reason"]));
        // A parsed Google error object returns here even with no reasons, so the raw text search
        // below only runs on bodies that are not such JSON.
        return reasons;
    }
    // Not Google's JSON: look for the reason words themselves.
    for (const char* r : {"dailyLimitExceeded", "uploadLimitExceeded", "userRateLimitExceeded", "rateLimitExceeded",
                          "storageQuotaExceeded", "quotaExceeded"})
        if (body.find(std::string("\"") + r + "\"") != std::string::npos) reasons.push_back(r);
    return reasons;
}

bool HasReason(const std::vector<std::string>& reasons, std::initializer_list<const char*> wanted) {
    for (const auto& r : reasons)
        for (const char* w : wanted)
            if (r == w) return true;
    return false;
}

}  // namespace

bool IsRetryableStatus(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

THttpOutcome ClassifyHttpOutcome(long status, const std::string& body) {
    // 308 is taken as success along with every 2xx, because Google's resumable uploads answer 308
    // while a transfer is still incomplete.
    if ((status >= 200 && status < 300) || status == 308) return THttpOutcome::Success;
    // 429 must be tested before IsRetryableStatus, which also includes 429 and would otherwise
    // class it as Retryable.
    if (status == 429) return THttpOutcome::RateLimit;
    if (IsRetryableStatus(status)) return THttpOutcome::Retryable;
    if (status == 401) return THttpOutcome::Unauthorised;
    if (status == 403) {
        const std::vector<std::string> reasons = ErrorReasons(body);
        if (HasReason(reasons, {"dailyLimitExceeded", "uploadLimitExceeded"})) return THttpOutcome::DailyLimit;
        if (HasReason(reasons, {"rateLimitExceeded", "userRateLimitExceeded"})) return THttpOutcome::RateLimit;
        // Unlike the limit checks, quota is found by a plain text search of the body, JSON or not.
        // Any other 403 falls through to Fatal.
        if (body.find("storageQuotaExceeded") != std::string::npos ||
            body.find("quotaExceeded") != std::string::npos)
            return THttpOutcome::Quota;
    }
    return THttpOutcome::Fatal;
}

std::string GoogleErrorReason(const std::string& body) {
    const std::vector<std::string> reasons = ErrorReasons(body);
    if (!reasons.empty()) return reasons.front();
    TJson j;
    // Fallback for bodies with no reasons list, such as the OAuth form {"error":"invalid_grant"}
    // or an error object that only has a status word.
    if (!TryParseJson(body, j) || !j.is_object() || !j.contains("error")) return "";
    const TJson& e = j["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("status") && e["status"].is_string()) return e["status"].get<std::string>();
    return "";
}

std::string TDriveFailure::Text() const {
    std::string text;
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!text.empty()) text += ", ";
        text += part;
    };
    // Example: status 403 with reason "storageQuotaExceeded" and no error gives "HTTP 403,
    // storageQuotaExceeded". Empty parts are skipped, so no stray commas appear.
    if (HttpStatus != 0) add("HTTP " + std::to_string(HttpStatus));
    add(Reason);
    add(Error);
    return text;
}

TDriveFailure TDriveFailure::FromAnswer(long Status, const std::string& Body) {
    TDriveFailure f;
    f.HttpStatus = Status;
    f.Reason = GoogleErrorReason(Body);
    return f;
}

TDriveFailure TDriveFailure::FromError(const std::string& Error) {
    TDriveFailure f;
    f.Error = Error;
    return f;
}

EGoogleAuthInvalid::EGoogleAuthInvalid(const std::string& Message, TDriveFailure Failure)
    : EDriveError(Message, [&] {
          Failure.Kind = TDriveFailureKind::AuthInvalid;
          return std::move(Failure);
      }()) {}

TDriveFailureKind DriveFailureKindOf(const std::exception& E) {
    const auto* drive = dynamic_cast<const EDriveError*>(&E);
    return drive ? drive->Failure().Kind : TDriveFailureKind::Other;
}

std::string WithFailure(const std::string& Text, const TDriveFailure& Failure) {
    const std::string reason = Failure.Text();
    return reason.empty() ? Text : Text + " (" + reason + ")";
}

TRetryRun::TRetryRun(const TRetryPolicy& Policy, TDriveSleeper Sleep) : FPolicy(Policy), FSleep(std::move(Sleep)) {}

int TRetryRun::DelayMs() const {
    const long long base = FPolicy.BaseDelayMs;
    // Linear: after 3 failures with a 1000 ms base the wait is 3000 ms, with neither the cap nor
    // jitter applied.
    if (FPolicy.Growth == TRetryPolicy::TGrowth::Linear) return static_cast<int>(FFailures * base);
    long long step = base;
    // Doubling stops once the cap is reached, so the step cannot grow without bound. Example: base
    // 1000, cap 64000, 4 failures gives 1000, 2000, 4000, 8000.
    for (int i = 1; i < FFailures && step < FPolicy.MaxDelayMs; ++i) step *= 2;
    step = std::min<long long>(step, FPolicy.MaxDelayMs);
    if (step <= 1) return static_cast<int>(std::max<long long>(step, 0));
    // Jitter: many clients refused together must not come back together. One generator per
    // thread: clients on several threads share nothing.
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<long long> half(0, step / 2);
    // The wait lies between half and all of the step. For a step of 8000 it is 4000 plus a random
    // 0..4000.
    return static_cast<int>(step - step / 2 + half(rng));
}

bool TRetryRun::Failed(THttpOutcome Outcome, int RetryAfterMs) {
    ++FFailures;
    const bool rateLimited = Outcome == THttpOutcome::RateLimit;
    // Only rate limits, and transient errors when the policy allows them, are retried. Every other
    // outcome still counts as a failure but ends the run.
    if (!rateLimited && !(Outcome == THttpOutcome::Retryable && FPolicy.RetryTransient)) return false;
    FNextWaitMs = RetryAfterMs >= 0 ? RetryAfterMs : DelayMs();
    // Example: with MaxAttempts 3, the third failure gives 3 < 3 false, so only a rate limit with
    // WaitOutRateLimits goes on. The wait budget still binds it.
    const bool attemptsLeft = FFailures < FPolicy.MaxAttempts || (rateLimited && FPolicy.WaitOutRateLimits);
    // The budget includes the wait about to be taken. A run with TotalWaitMs 5000 that has waited
    // 4000 refuses a next wait of 2000.
    const bool withinBudget = FPolicy.TotalWaitMs < 0 || FWaitedMs + FNextWaitMs <= FPolicy.TotalWaitMs;
    return attemptsLeft && withinBudget;
}

void TRetryRun::Wait() {
    // Without a sleeper the wait is only counted, so the budget accounting stays the same.
    if (FSleep) FSleep(FNextWaitMs);
    FWaitedMs += FNextWaitMs;
}
