// Drive under faults, through the real libcurl client and the fake Google over loopback: folder
// look-ups that meet transient errors, folders two creators want at once, listings that fail,
// rate limits, stalled transfers, resumable sessions that do not move on and local files that
// cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include "core/uStopRequest.h"
#include "core/uText.h"
#include "support/DriveTestEnv.h"

namespace {

// One mebibyte in bytes. The 6 MiB and 20 MiB cases use it for uploads that the case names place
// on the resumable route; 1000-byte files go multipart.
constexpr std::int64_t MiB = 1048576;
using TAnswer = TFakeGoogle::TFaultAnswer;

// Walks the fake's children of parent and counts folders, not files, with exactly this name. The
// tests expect 1 to prove no duplicate was made and 0 to prove nothing was made.
int FoldersNamed(const TFakeGoogle& google, const std::string& parent, const std::string& name) {
    int n = 0;
    for (const auto& f : google.Children(parent))
        if (f.IsFolder() && f.Name == name) ++n;
    return n;
}

// Builds answers that carry only a status. The three text fields (reason, Retry-After, Range,
// going by how the other tests fill them) stay empty, so {429, 503} gives two bare refusals.
std::vector<TAnswer> Answers(std::initializer_list<int> statuses) {
    std::vector<TAnswer> out;
    for (int s : statuses) out.push_back(TAnswer{s, "", "", ""});
    return out;
}

}  // namespace

// Each case puts faults on the listing that EnsureFolderPath runs, and expects exactly one "ortak"
// folder afterwards. A folder that was already there must come back with its own ID and no create
// request. A missing folder must cost exactly one create, however many lookups failed first.
TEST(DriveFolderLookup, TransientErrorsNeverMakeASecondFolder) {
    struct TCase {
        const char* Trace;
        bool Exists;
        bool Drop;
        std::vector<TAnswer> Faults;
    };
    const TCase cases[] = {
        {"429 then 503, folder exists", true, false, Answers({429, 503})},
        {"dropped connection, folder exists", true, true, {}},
        {"user rate limit then 500, folder exists", true, false,
         {TAnswer{403, "userRateLimitExceeded", "", ""}, TAnswer{500, "", "", ""}}},
        {"429 then 503, folder missing", false, false, Answers({429, 503})},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        // existing stays empty in the missing-folder case and is compared only when Exists is set.
        const std::string existing = c.Exists ? env.Google.SeedFolder("ortak") : "";
        // DropConnectionAfter(route, 0) cuts the next listing off with no HTTP answer at all.
        // Otherwise the queued answers are served to the next listings in turn.
        if (c.Drop) env.Google.DropConnectionAfter("files.list", 0);
        else env.Google.QueueAnswers("files.list", c.Faults);

        const std::string id = env.Drive->EnsureFolderPath("root", "ortak");
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(FoldersNamed(env.Google, "root", "ortak"), 1);
        EXPECT_EQ(env.Google.FindPath("ortak"), id);
        if (c.Exists) {
            EXPECT_EQ(id, existing);
        }
        EXPECT_EQ(env.Google.RequestCount("files.create"), c.Exists ? 0 : 1);
        // One pause per failed attempt: the single dropped connection gives one wait, and the two
        // queued refusals give two.
        EXPECT_EQ(env.Waits.size(), c.Drop ? 1u : 2u);
    }
}

// A lookup that never succeeds must throw rather than be read as "folder missing", since that
// reading would create a second "ortak" beside the seeded one. A 503 is retried until MaxAttempts
// is used up, while a bare 403 or 401 is sent only once.
TEST(DriveFolderLookup, ALookupThatKeepsFailingFailsTheStepAndCreatesNothing) {
    struct TCase {
        const char* Trace;
        std::vector<int> Statuses;
        int Requests;
    };
    const TCase cases[] = {
        {"503 outlasting the retries", FailuresOutlastingRetries(503), TDriveRetryPolicy().MaxAttempts},
        {"403 without a retry", {403}, 1},
        {"401 without a retry", {401}, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        env.Google.SeedFolder("ortak");
        env.Google.QueueStatuses("files.list", c.Statuses);
        EXPECT_THROW(env.Drive->EnsureFolderPath("root", "ortak"), EDriveError);
        // 503 is expected to use all MaxAttempts requests; 403 and 401 use exactly one.
        EXPECT_EQ(env.Google.RequestCount("files.list"), c.Requests);
        EXPECT_EQ(env.Google.RequestCount("files.create"), 0);
        EXPECT_EQ(FoldersNamed(env.Google, "root", "ortak"), 1);
        // Nothing wrong was cached: the next call finds the folder.
        EXPECT_EQ(env.Drive->EnsureFolderPath("root", "ortak"), env.Google.FindPath("ortak"));
    }
}

// With applied set, the fake makes the folder but still answers 503, so the client must list again
// before its retry and find that folder: one create in all. Without it, the 503 refusal really
// made nothing, so a second create is expected.
TEST(DriveFolderLookup, ACreationWhoseAnswerIsLostIsLookedUpBeforeCreatingAgain) {
    for (bool applied : {true, false}) {
        SCOPED_TRACE(applied ? "folder made, answer lost" : "creation refused by 503");
        TDriveTestEnv env;
        env.Google.QueueStatuses("files.create", {503}, 0, applied);
        const std::string id = env.Drive->EnsureFolderPath("root", "ortak");
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(FoldersNamed(env.Google, "root", "ortak"), 1);
        EXPECT_EQ(env.Google.FindPath("ortak"), id);
        EXPECT_EQ(env.Google.RequestCount("files.create"), applied ? 1 : 2);
    }
    // A creation that keeps failing fails the step after its retries.
    TDriveTestEnv env;
    // Every create refused: after the retries the step throws, and no folder exists, because
    // nothing was made by a refused call.
    env.Google.QueueStatuses("files.create", FailuresOutlastingRetries(503));
    EXPECT_THROW(env.Drive->EnsureFolderPath("root", "ortak"), EDriveError);
    EXPECT_EQ(FoldersNamed(env.Google, "root", "ortak"), 0);
}

// The duplicates are seeded so that the listing does not put the oldest first. Every lookup, and
// any subfolder made under "ortak", must resolve to the one with the earliest creation time. The
// newer one must stay empty.
TEST(DriveFolderLookup, DuplicateFoldersResolveToTheOldestEverywhere) {
    TDriveTestEnv env;
    // Listed newest first: the choice must not follow the listing order.
    const std::string newer = env.Google.SeedFolder("ortak", "root", "2024-05-02T08:00:00.000Z");
    const std::string older = env.Google.SeedFolder("ortak", "root", "2024-05-01T08:00:00.000Z");
    EXPECT_EQ(env.Drive->FindSubFolder("root", "ortak"), older);
    const std::string sub = env.Drive->EnsureFolderPath("root", "ortak/alt");
    EXPECT_EQ(env.Google.GetFile(sub).ParentID, older);
    // A second client has its own empty folder cache. Its answer therefore comes from Drive, and
    // it must still reach the same "alt" under the older folder.
    TGoogleDrive other(*env.Auth, env.Google.Endpoints());
    EXPECT_EQ(other.EnsureFolderPath("root", "ortak/alt"), sub);
    EXPECT_TRUE(env.Google.Children(newer).empty());

    // Same creation time: the smaller ID, whatever the listing order.
    const std::string a = env.Google.SeedFolder("ikiz", "root", "2024-05-01T08:00:00.000Z");
    const std::string b = env.Google.SeedFolder("ikiz", "root", "2024-05-01T08:00:00.000Z");
    // std::min on std::string compares lexicographically, so the tie goes to the ID that sorts
    // first.
    EXPECT_EQ(env.Drive->FindSubFolder("root", "ikiz"), std::min(a, b));

    // Many duplicates over several pages still give the oldest.
    env.Google.SetPageSize(2);
    for (int i = 0; i < 4; ++i)
        env.Google.SeedFolder("cok", "root", "2024-06-0" + std::to_string(5 - i) + "T00:00:00.000Z");
    const std::string oldest = env.Google.SeedFolder("cok", "root", "2024-06-01T00:00:00.000Z");
    EXPECT_EQ(env.Drive->FindSubFolder("root", "cok"), oldest);
}

// Two threads share only the lock file path and the fake server. The 150 ms listing delay means
// that without the lock both lookups would miss the other's folder and both would create one. The
// check is repeated over four rounds, each under a fresh parent folder.
TEST(DriveFolderLookup, CreatorsSharingTheLockFileMakeOneFolder) {
    // Two clients at the same moment, each with its own connection and token manager, as two
    // processes would be; the look-up is slowed so that both would miss the other's folder.
    TDriveTestEnv env;
    const std::string lockFile = (env.Dir / "drivefolders.lock").string();
    env.Google.SetDelayMs("files.list", 150);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string parent = env.Google.SeedFolder("tur" + std::to_string(round));
        std::vector<std::string> ids(2);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // Each thread gets its own auth object, holding an access token issued by the fake
                // and valid for a day. No token refresh request is therefore needed.
                TGoogleAuth auth("client", "secret", 0, false, env.Google.Endpoints());
                TTokenData token;
                token.AccessToken = env.Google.IssueAccessToken();
                token.ExpiresAt = IncDay(Now(), 1);
                auth.SetTokenData(token);
                TGoogleDrive drive(auth, env.Google.Endpoints());
                // A no-op sleeper, so that any retry pause costs no real time in the race.
                drive.SetSleeper([](int) {});
                drive.SetFolderLockFile(lockFile);
                // Simple barrier: each thread counts itself in and spins until both are ready, so
                // the two EnsureFolderPath calls start together.
                ++ready;
                while (ready < 2) std::this_thread::yield();
                try {
                    ids[i] = drive.EnsureFolderPath(parent, "ortak/gunluk");
                } catch (const std::exception& e) {
                    ids[i] = std::string("hata: ") + e.what();
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(FoldersNamed(env.Google, parent, "ortak"), 1);
        EXPECT_EQ(ids[0], ids[1]);
        EXPECT_EQ(env.Google.FindPath("ortak/gunluk", parent), ids[0]);
    }
    // The lock file must still exist after the rounds, with mode 0660 (owner and group
    // read/write). The check masks the stat mode bits with 0777.
    struct stat st {};
    ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A failed listing must throw, never read as "file not found" or as a smaller folder. In the
// second part the page size is 1, so a.bak (3 bytes) and b.bak (2 bytes) sit on separate pages.
// The faults skip one listing, so the first page succeeds and a later one fails. GetFolderSize
// must throw instead of returning the partial 3. Once the queued faults are used up, it returns 3
// + 2 = 5.
TEST(DriveListingFailure, LookupsAndSizesFailInsteadOfReadingEmpty) {
    TDriveTestEnv env;
    const std::string folder = env.Google.SeedFolder("F");
    env.Google.SeedFile("a.bak", folder, "abc");
    env.Google.QueueStatuses("files.list", FailuresOutlastingRetries(500));
    EXPECT_THROW(env.Drive->FindFileInFolder(folder, "a.bak"), EDriveError);
    // The second page of a folder tree: an under-count would let uploads past a quota.
    env.Google.SetPageSize(1);
    env.Google.SeedFile("b.bak", folder, "de");
    env.Google.QueueStatuses("files.list", FailuresOutlastingRetries(503), 1);
    EXPECT_THROW(env.Drive->GetFolderSize(folder), EDriveError);
    EXPECT_EQ(env.Drive->GetFolderSize(folder), 5);
}

// Three refusals in a row must be waited out, and the listing must still return the one file. Wait
// i must lie between step/2 and step, with step = 1000 << i. That gives 500–1000 ms, then
// 1000–2000 ms, then 2000–4000 ms. The 429 and both 403 rate-limit reasons are expected to act the
// same.
TEST(DriveRateLimits, RefusalsAreWaitedOutWithGrowingJitteredPauses) {
    struct TCase {
        const char* Trace;
        TAnswer Answer;
    };
    const TCase cases[] = {
        {"429", TAnswer{429, "", "", ""}},
        {"403 userRateLimitExceeded", TAnswer{403, "userRateLimitExceeded", "", ""}},
        {"403 rateLimitExceeded", TAnswer{403, "rateLimitExceeded", "", ""}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        env.Google.SeedFile("a.bak", "root", "x");
        env.Google.QueueAnswers("files.list", {c.Answer, c.Answer, c.Answer});
        EXPECT_EQ(env.Drive->ListFiles("root").size(), 1u);
        ASSERT_EQ(env.Waits.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const int step = 1000 << i;
            EXPECT_GE(env.Waits[i], step / 2);
            EXPECT_LE(env.Waits[i], step);
        }
        // A refused upload is sent again too: nothing happened on Drive.
        env.Waits.clear();
        env.Google.QueueAnswers("upload.multipart", {c.Answer});
        const TDriveFileInfo up = env.Drive->UploadFile(env.WriteLocal("k.bak", "kucuk"), "root");
        EXPECT_FALSE(up.FileID.empty());
        EXPECT_EQ(env.Waits.size(), 1u);
        EXPECT_EQ(env.Google.FileContent(env.Google.FindPath("k.bak")), "kucuk");
        EXPECT_EQ(env.Google.Children("root").size(), 2u);  // a.bak and one k.bak
        EXPECT_EQ(env.Google.RequestCount("upload.multipart"), 2);
    }
}

// A Retry-After of 7 seconds must give one wait of exactly 7000 ms, with no jitter.
TEST(DriveRateLimits, RetryAfterIsHonouredAndTheWaitingEndsWithinMinutes) {
    TDriveTestEnv env;
    env.Google.QueueAnswers("files.list", {TAnswer{429, "", "7", ""}});
    EXPECT_TRUE(env.Drive->ListFiles("root").empty());
    EXPECT_EQ(env.Waits, (std::vector<int>{7000}));

    // A Retry-After beyond what is left of the budget: no point waiting.
    env.Waits.clear();
    // 3600 seconds is more than the remaining wait budget, so the request fails at once with no
    // wait.
    env.Google.QueueAnswers("files.list", {TAnswer{429, "", "3600", ""}});
    EXPECT_THROW(env.Drive->ListFiles("root"), EDriveError);
    EXPECT_TRUE(env.Waits.empty());

    // A limit that never lifts: several minutes of waiting in all, then the request fails.
    env.Waits.clear();
    // The request log is reset so that the count below covers only the third part.
    env.Google.ClearRequests();
    // One hundred 429s are more than the budget allows. Total waiting must stay within TotalWaitMs
    // but reach at least 120000 ms. Requests must equal waits + 1, since every failed attempt
    // except the last is followed by a pause.
    env.Google.QueueAnswers("files.list", std::vector<TAnswer>(100, TAnswer{429, "", "", ""}));
    EXPECT_THROW(env.Drive->ListFiles("root"), EDriveError);
    long long total = 0;
    for (int w : env.Waits) total += w;
    EXPECT_LE(total, TDriveRetryPolicy().TotalWaitMs);
    EXPECT_GE(total, 120000);
    EXPECT_EQ(env.Google.RequestCount("files.list"), static_cast<int>(env.Waits.size()) + 1);
    // Drops the unused queued 429s.
    env.Google.ClearFaults();
}

// A daily or upload limit must throw EDriveDailyLimitError with the fixed message after a single
// request, with no wait. The cases cover multipart upload, the start and a chunk of a resumable
// upload, a plain content update, and the start of a resumable update.
TEST(DriveRateLimits, TheDailyUploadLimitStopsAtOnce) {
    struct TCase {
        const char* Trace;
        const char* Reason;
        const char* Route;
        std::int64_t Size;
        bool Update;
    };
    const TCase cases[] = {
        {"multipart, uploadLimitExceeded", "uploadLimitExceeded", "upload.multipart", 1000, false},
        {"resumable start, dailyLimitExceeded", "dailyLimitExceeded", "upload.init", 6 * MiB, false},
        {"resumable chunk, uploadLimitExceeded", "uploadLimitExceeded", "upload.chunk", 6 * MiB, false},
        {"update, dailyLimitExceeded", "dailyLimitExceeded", "upload.media", 1000, true},
        {"resumable update start, dailyLimitExceeded", "dailyLimitExceeded", "upload.update", 6 * MiB, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        const std::string path = env.WriteLocal("gunluk.bak", PatternBytes(static_cast<std::size_t>(c.Size)));
        const std::string existing = c.Update ? env.Google.SeedFile("gunluk.bak", "root", "eski") : "";
        env.Google.QueueAnswers(c.Route, {TAnswer{403, c.Reason, "", ""}});
        try {
            if (c.Update) env.Drive->UpdateFileContent(existing, path);
            else env.Drive->UploadFile(path, "root");
            // Reached only if nothing was thrown. An exception of another type escapes the catch
            // and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const EDriveDailyLimitError& e) {
            EXPECT_EQ(std::string(e.what()), kDriveDailyLimitMessage);
        }
        EXPECT_EQ(env.Google.RequestCount(c.Route), 1);
        EXPECT_TRUE(env.Waits.empty());
    }
}

TEST(DriveTransfers, ALongTransferCompletesAStalledOneFails) {
    // The stall limit shortened to under 1 KiB/s for 2 s.
    TDriveTestEnv env;
    // Going by the comment above, this sets a stall as under 1024 bytes per second, sustained for
    // 2 seconds.
    env.Drive->SetStallLimit(1024, 2);
    const std::string data = PatternBytes(64 * 1024);
    const std::string id = env.Google.SeedFile("uzun.bak", "root", data);

    // 4 KiB every 200 ms: about three seconds, longer than the stall window, never stalled.
    env.Google.SetDownloadPacing(4096, 200);
    const std::string slow = (env.Dir / "uzun.bak").string();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(env.Drive->DownloadFile(id, slow));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(TDriveTestEnv::ReadLocal(slow), data);

    // 1 KiB, then nothing for 6 s: the transfer is given up, nothing is left behind.
    env.Google.SetDownloadPacing(1024, 0, 1024, 6000);
    const std::string stalled = (env.Dir / "duran.bak").string();
    EXPECT_FALSE(env.Drive->DownloadFile(id, stalled));
    EXPECT_FALSE(std::filesystem::exists(stalled));
    EXPECT_FALSE(std::filesystem::exists(stalled + ".part"));
    env.Google.ClearFaults();
}

// A resumable session whose 308 answers never confirm new bytes must fail after NoProgressLimit
// chunk requests. The error message must name the file. Skip counts the chunks answered normally
// before the stuck 308s begin.
TEST(DriveUpload, ASessionThatDoesNotMoveOnFailsWithAClearMessage) {
    struct TCase {
        const char* Trace;
        int Skip;           // chunks answered normally first
        std::string Range;  // of the 308 answers ("" = none)
    };
    const TCase cases[] = {
        {"308 without Range", 0, ""},
        {"308 repeating the same Range", 1, "bytes=0-8388607"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        const std::string path = env.WriteLocal("takilan.bak", PatternBytes(20 * MiB));
        const int limit = TDriveRetryPolicy().NoProgressLimit;
        env.Google.QueueAnswers("upload.chunk", std::vector<TAnswer>(100, TAnswer{308, "", "", c.Range}), c.Skip);
        try {
            env.Drive->UploadFile(path, "root");
            ADD_FAILURE() << "no error";
        } catch (const EDriveError& e) {
            EXPECT_NE(std::string(e.what()).find("Drive yuklemesi ilerlemiyor: takilan.bak"), std::string::npos)
                << e.what();
        }
        // The normal chunks plus exactly NoProgressLimit chunks that made no progress.
        EXPECT_EQ(env.Google.RequestCount("upload.chunk"), c.Skip + limit);
        env.Google.ClearFaults();
    }
}

TEST(DriveUpload, ALocalFileThatCannotBeReadIsALocalErrorNotANetworkFault) {
    // The file shrinks after the first chunk: reading the next chunk fails on this machine.
    TDriveTestEnv env;
    const std::string path = env.WriteLocal("kisalan.bak", PatternBytes(20 * MiB));
    bool truncated = false;
    // The progress callback shrinks the file to 1 MiB on its first call only. The flag records
    // whether ::truncate returned 0, so later calls do nothing.
    auto shrink = [&](std::int64_t, std::int64_t) {
        if (!truncated) truncated = ::truncate(path.c_str(), MiB) == 0;
    };
    // A read failure on this machine must come out as EInOutError, not as a Drive error.
    EXPECT_THROW(env.Drive->UploadFileResumable(path, "root", shrink), EInOutError);
    EXPECT_TRUE(truncated);
    // Not sent again, no status query, no wait: the network was never the problem.
    EXPECT_EQ(env.Google.RequestCount("upload.chunk"), 1);
    EXPECT_EQ(env.Google.RequestCount("upload.query"), 0);
    EXPECT_TRUE(env.Waits.empty());
}

TEST(DriveRateLimits, AStopRequestEndsTheWaitingWithTheStopItself) {
    // The service stops while a listing or a folder creation sits out a rate limit: the stop
    // comes through as itself, not as a Drive failure.
    for (const char* route : {"files.list", "files.create"}) {
        SCOPED_TRACE(route);
        TDriveTestEnv env;
        // The sleeper raises a stop instead of sleeping. The wait caused by the one 429 therefore
        // ends in a stop request.
        env.Drive->SetSleeper([](int) { RequestStop(); });
        env.Google.QueueAnswers(route, {TAnswer{429, "", "", ""}});
        // The stop must surface as EStopRequested, not wrapped in EDriveError. For "files.create"
        // the listing succeeds first and the refused create makes no folder.
        EXPECT_THROW(env.Drive->EnsureFolderPath("root", "ortak"), EStopRequested);
        // Clears the stop so the next round, and later tests, do not start with one pending.
        ClearStopRequest();
        EXPECT_EQ(FoldersNamed(env.Google, "root", "ortak"), 0);
    }
}

// Each failing call must report a failure whose Text() is "HTTP <status>, <reason>". A bare 404
// must read as notFound and a bare 401 as authError. After the cases, a connection cut with no
// answer must give status 0 and a non-empty error text.
TEST(DriveFailureReasons, AFailedTransferCarriesWhatDriveAnswered) {
    struct TCase {
        const char* Trace;
        const char* Route;
        TAnswer Answer;
        std::function<TDriveFailure(TDriveTestEnv&)> Call;
        const char* Text;
    };
    // Returns a call that uploads a file of the given size and checks that no file ID came back.
    // 1000 bytes and 6 MiB reach the multipart and resumable routes the cases name.
    auto upload = [](std::int64_t size) {
        return [size](TDriveTestEnv& env) {
            const TDriveUploadResult r =
                env.Drive->UploadFile(env.WriteLocal("a.bak", PatternBytes(static_cast<std::size_t>(size))), "root");
            EXPECT_TRUE(r.FileID.empty());
            return r.Failure;
        };
    };
    const TCase cases[] = {
        {"multipart upload", "upload.multipart", TAnswer{403, "storageQuotaExceeded", "", ""}, upload(1000),
         "HTTP 403, storageQuotaExceeded"},
        {"resumable start", "upload.init", TAnswer{403, "storageQuotaExceeded", "", ""}, upload(6 * MiB),
         "HTTP 403, storageQuotaExceeded"},
        {"resumable chunk of a session gone", "upload.chunk", TAnswer{404, "", "", ""}, upload(6 * MiB),
         "HTTP 404, notFound"},
        {"new content of a file", "upload.media", TAnswer{403, "insufficientFilePermissions", "", ""},
         [](TDriveTestEnv& env) {
             const std::string id = env.Google.SeedFile("a.bak", "root", "eski");
             const TDriveUploadResult r = env.Drive->UpdateFileContent(id, env.WriteLocal("a.bak", "yeni"));
             EXPECT_TRUE(r.FileID.empty());
             return r.Failure;
         },
         "HTTP 403, insufficientFilePermissions"},
        {"download", "files.download", TAnswer{403, "cannotDownloadAbusiveFile", "", ""},
         [](TDriveTestEnv& env) {
             const std::string id = env.Google.SeedFile("a.bak", "root", "icerik");
             const TDriveResult r = env.Drive->DownloadFile(id, (env.Dir / "indirilen.bak").string());
             EXPECT_FALSE(r.Ok);
             return r.Failure;
         },
         "HTTP 403, cannotDownloadAbusiveFile"},
        {"deletion", "files.delete", TAnswer{403, "insufficientFilePermissions", "", ""},
         [](TDriveTestEnv& env) {
             const std::string id = env.Google.SeedFile("a.bak", "root", "icerik");
             const TDriveResult r = env.Drive->DeleteFile(id);
             EXPECT_FALSE(r.Ok);
             EXPECT_TRUE(env.Google.HasFile(id));
             return r.Failure;
         },
         "HTTP 403, insufficientFilePermissions"},
        {"storage quota", "about", TAnswer{401, "", "", ""},
         [](TDriveTestEnv& env) {
             TDriveStorageQuota quota;
             const TDriveResult r = env.Drive->GetStorageQuota(quota);
             EXPECT_FALSE(r.Ok);
             return r.Failure;
         },
         "HTTP 401, authError"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        // Ten copies of the answer, so that every retry the route makes meets the same refusal and
        // the reported failure is the final one.
        env.Google.QueueAnswers(c.Route, std::vector<TAnswer>(10, c.Answer));
        EXPECT_EQ(c.Call(env).Text(), c.Text);
        env.Google.ClearFaults();
    }

    // No answer at all: curl's own words.
    TDriveTestEnv env;
    env.Google.DropConnectionAfter("upload.multipart", 0);
    const TDriveUploadResult dropped = env.Drive->UploadFile(env.WriteLocal("b.bak", "kucuk"), "root");
    EXPECT_TRUE(dropped.FileID.empty());
    EXPECT_EQ(dropped.Failure.HttpStatus, 0);
    EXPECT_FALSE(dropped.Failure.Error.empty());
}

TEST(DriveFailureReasons, AListingThatFailsSaysWhyAndIsNeverEmpty) {
    TDriveTestEnv env;
    env.Google.SeedFile("a.bak", "root", "x");
    // The refusal must turn into EDriveError whose message ends with the failure text in
    // parentheses. The bare reason must stay readable through Failure().Reason.
    env.Google.QueueAnswers("files.list", {TAnswer{403, "insufficientFilePermissions", "", ""}});
    try {
        env.Drive->ListFiles("root");
        ADD_FAILURE() << "no error";
    } catch (const EDriveError& e) {
        EXPECT_EQ(std::string(e.what()), "Drive klasor listesi alinamadi. (HTTP 403, insufficientFilePermissions)");
        EXPECT_EQ(e.Failure().Reason, "insufficientFilePermissions");
    }
}
