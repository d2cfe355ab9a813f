// The one retry rule of the Drive client: which outcomes are tried again, how long each wait is,
// and when the attempts or the waiting budget run out.
#include <gtest/gtest.h>

#include <vector>

#include "drive/uDriveOutcome.h"
#include "drive/uGoogleDrive.h"

namespace {

using O = THttpOutcome;

// Builds a policy of MaxAttempts tries whose waits grow linearly from BaseDelayMs, so the n-th
// wait is n × 1000 ms; the budget goes into TotalWaitMs and is -1 when a case gives none.
TRetryPolicy Linear(int attempts, long long budget = -1) {
    TRetryPolicy p;
    p.MaxAttempts = attempts;
    p.BaseDelayMs = 1000;
    p.Growth = TRetryPolicy::TGrowth::Linear;
    p.TotalWaitMs = budget;
    return p;
}

TEST(DriveRetry, AttemptsAndWaitsFollowThePolicy) {
    // Two variants: refusalsOnly stops retrying Retryable outcomes but still waits out RateLimit,
    // and noWaitingOut holds rate limits to MaxAttempts even though its 10000 ms budget would
    // allow more.
    TRetryPolicy refusalsOnly = Linear(3);
    refusalsOnly.RetryTransient = false;
    TRetryPolicy noWaitingOut = Linear(2, 10000);
    noWaitingOut.WaitOutRateLimits = false;
    struct TCase {
        const char* Trace;
        TRetryPolicy Policy;
        std::vector<O> Failures;  // outcomes of the failed attempts, in order
        std::vector<int> Waits;   // the waits sat out
        bool LastAgain;           // whether the last failure still asked for another attempt
    };
    // Worked budget case: Linear(2, 6000) sits out 1000, 2000 and 3000 ms, reaching exactly 6000;
    // a fourth rate limit would need 4000 more, so Failed returns false although MaxAttempts was
    // passed after the second.
    const TCase cases[] = {
        {"resumable start: 3 attempts, 1 s then 2 s", TDriveRetryPolicy().UploadStart(),
         {O::Retryable, O::Retryable, O::Retryable}, {1000, 2000}, false},
        {"chunk: 5 attempts", TDriveRetryPolicy().Chunk(), std::vector<O>(5, O::Retryable), {1000, 2000, 3000, 4000},
         false},
        {"refused for good is not tried again", Linear(3), {O::Quota}, {}, false},
        {"unauthorised is not tried again", Linear(3), {O::Unauthorised}, {}, false},
        {"transient failure when only refusals count", refusalsOnly, {O::Retryable}, {}, false},
        {"rate limit when only refusals count", refusalsOnly, {O::RateLimit}, {1000}, true},
        {"rate limits go past the attempts while the budget lasts", Linear(2, 6000),
         {O::RateLimit, O::RateLimit, O::RateLimit, O::RateLimit}, {1000, 2000, 3000}, false},
        {"transient failures stop at the attempts", Linear(2, 60000), {O::Retryable, O::Retryable}, {1000}, false},
        {"rate limits stop at the attempts when not waited out", noWaitingOut, {O::RateLimit, O::RateLimit}, {1000},
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        std::vector<int> waits;
        // The sleeper lambda records each wait instead of sleeping, so the test sees the exact
        // durations and runs without delay.
        TRetryRun retry(c.Policy, [&](int ms) { waits.push_back(ms); });
        bool again = false;
        for (O outcome : c.Failures) {
            // Wait is called only when Failed asks for another attempt, as a caller drives
            // TRetryRun; Failures() counts every reported outcome, including a last one that was
            // refused.
            again = retry.Failed(outcome);
            if (again) retry.Wait();
        }
        EXPECT_EQ(waits, c.Waits);
        EXPECT_EQ(again, c.LastAgain);
        EXPECT_EQ(retry.Failures(), static_cast<int>(c.Failures.size()));
    }
}

TEST(DriveRetry, ExponentialWaitsAreJitteredCappedAndBudgeted) {
    TRetryPolicy p;
    p.MaxAttempts = 8;
    p.BaseDelayMs = 1000;
    p.MaxDelayMs = 4000;
    p.TotalWaitMs = 12000;
    std::vector<int> waits;
    // Growth is left at its default here, which this test expects to double each step.
    TRetryRun retry(p, [&](int ms) { waits.push_back(ms); });
    while (retry.Failed(O::Retryable)) retry.Wait();
    // Steps 1 s, 2 s, 4 s, 4 s ...: each wait half to all of its step, all within the budget.
    ASSERT_GE(waits.size(), 3u);
    // At full step the first three waits total 1000 + 2000 + 4000 = 7000 ms, inside the 12000 ms
    // budget, which is why at least three waits are required; each wait is then checked against
    // min(1000 << i, 4000) and half of it.
    long long total = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const int step = std::min(1000 << i, 4000);
        EXPECT_GE(waits[i], step / 2) << i;
        EXPECT_LE(waits[i], step) << i;
        total += waits[i];
    }
    EXPECT_LE(total, 12000);
    // WaitedMs must equal what the sleeper was actually handed, so the jittered amounts are what
    // count against the budget.
    EXPECT_EQ(retry.WaitedMs(), total);

    // A Retry-After answer sets the wait itself, and a wait beyond the budget is not sat out.
    TRetryRun limited(p, [&](int) {});
    // The 7000 ms from the answer replaces the computed step; once waited, another 7000 would
    // bring the total to 14000, past the 12000 budget, so the second rate limit ends the run.
    EXPECT_TRUE(limited.Failed(O::RateLimit, 7000));
    EXPECT_EQ(limited.NextWaitMs(), 7000);
    limited.Wait();
    EXPECT_FALSE(limited.Failed(O::RateLimit, 7000));
}

TEST(DriveFailureText, NamesStatusReasonAndTransportError) {
    struct TCase {
        const char* Trace;
        TDriveFailure Failure;
        const char* Text;
    };
    // The reason shown comes from errors[].reason when present, else the status word, else the
    // OAuth error string; a body that is not JSON leaves only the HTTP status, and a transport
    // error text stands in place of a status.
    const TCase cases[] = {
        {"Google's error answer",
         TDriveFailure::FromAnswer(
             403, R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"storageQuotaExceeded"}]}})"),
         "Drive yukleme basarisiz. (HTTP 403, storageQuotaExceeded)"},
        {"only the status word", TDriveFailure::FromAnswer(404, R"({"error":{"code":404,"status":"NOT_FOUND"}})"),
         "Drive yukleme basarisiz. (HTTP 404, NOT_FOUND)"},
        {"the OAuth form", TDriveFailure::FromAnswer(400, R"({"error":"invalid_grant"})"),
         "Drive yukleme basarisiz. (HTTP 400, invalid_grant)"},
        {"an answer that is no JSON", TDriveFailure::FromAnswer(502, "<html>Bad Gateway</html>"),
         "Drive yukleme basarisiz. (HTTP 502)"},
        {"no answer", TDriveFailure::FromError("Failed to connect to 127.0.0.1 port 9: Connection refused"),
         "Drive yukleme basarisiz. (Failed to connect to 127.0.0.1 port 9: Connection refused)"},
        {"nothing known", TDriveFailure(), "Drive yukleme basarisiz."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        // WithFailure appends the known details in parentheses after the given message and returns
        // the message unchanged when the failure knows nothing.
        EXPECT_EQ(WithFailure("Drive yukleme basarisiz.", c.Failure), c.Text);
    }
}

}  // namespace
