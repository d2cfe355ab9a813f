/*
 * Tests the Drive client's ordinary folder and listing work against the fake Google. It covers
 * path normalisation and caching in EnsureFolderPath, quoting of names in search queries, paging,
 * file lookups, metadata, deletion, folder sizes, token refresh, storage quota fields, Drive time
 * parsing, and the table that sorts an HTTP status and body into an outcome. Each test builds its
 * own TDriveTestEnv. Most check the fake's request log to pin down how many calls the client made.
 */
#include <gtest/gtest.h>

#include "support/DriveTestEnv.h"
#include "core/uText.h"

TEST(DriveFolders, EnsureFolderPathNormalisesCreatesAndCaches) {
    TDriveTestEnv env;
    // Backslashes and repeated, leading or trailing separators must collapse into "Yedekler/2024",
    // giving two nested folders.
    std::string id = env.Drive->EnsureFolderPath("root", "\\Yedekler\\\\2024\\");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(env.Google.FindPath("Yedekler/2024"), id);
    EXPECT_EQ(env.Google.TreeText(), "Yedekler/\nYedekler/2024/\n");
    int before = static_cast<int>(env.Google.Requests().size());
    // The same path written with slashes is answered from the cache, so the request log does not
    // grow.
    EXPECT_EQ(env.Drive->EnsureFolderPath("root", "/Yedekler/2024/"), id);
    EXPECT_EQ(static_cast<int>(env.Google.Requests().size()), before);  // answered from the cache

    // A new instance finds the existing folders instead of creating duplicates.
    TGoogleDrive other(*env.Auth, env.Google.Endpoints());
    EXPECT_EQ(other.EnsureFolderPath("root", "Yedekler/2024"), id);
    // Still only the two creates from the first call: the new instance found both folders by
    // listing.
    EXPECT_EQ(env.Google.RequestCount("files.create"), 2);

    // Case makes a different folder.
    std::string upper = env.Drive->EnsureFolderPath("root", "YEDEKLER");
    EXPECT_NE(upper, env.Google.FindPath("Yedekler"));
}

TEST(DriveFolders, EmptyOrSlashOnlyPathIsTheRootWithoutRequest) {
    TDriveTestEnv env;
    // An empty path, or one made only of separators, returns the parent ID unchanged without any
    // request.
    for (const char* path : {"", "/", "\\\\//"}) EXPECT_EQ(env.Drive->EnsureFolderPath("root", path), "root");
    EXPECT_TRUE(env.Google.Requests().empty());
}

TEST(DriveFolders, ApostropheEscapedInSearchAndKeptInName) {
    TDriveTestEnv env;
    std::string existing = env.Google.SeedFolder("Ali'nin");
    EXPECT_EQ(env.Drive->FindSubFolder("root", "Ali'nin"), existing);
    auto reqs = env.Google.Requests("files.list");
    ASSERT_EQ(reqs.size(), 1u);
    // The apostrophe is escaped as \' inside the quoted name of the q parameter, otherwise it
    // would end the quoted string early. The created folder keeps the plain apostrophe in its
    // name.
    EXPECT_NE(reqs[0].Params.at("q").find("name='Ali\\'nin'"), std::string::npos);
    std::string created = env.Drive->CreateFolder("O'nun", "root");
    EXPECT_EQ(env.Google.GetFile(created).Name, "O'nun");
}

TEST(DriveFolders, CreateFolderErrorGivesEmptyAndTransportFailureThrows) {
    TDriveTestEnv env;
    // The single queued 500 makes CreateFolder return an empty ID rather than throw. The fault is
    // then used up, so EnsureFolderPath succeeds. A dropped connection, by contrast, makes
    // CreateFolder throw.
    env.Google.QueueStatuses("files.create", {500});
    EXPECT_EQ(env.Drive->CreateFolder("A", "root"), "");
    EXPECT_EQ(env.Drive->EnsureFolderPath("root", "A/B").empty(), false);  // fault consumed: works again
    env.Google.DropConnectionAfter("files.create", 0);
    EXPECT_THROW(env.Drive->CreateFolder("C", "root"), std::exception);
}

TEST(DriveListing, PagesArriveInOrderAndFilesCarryAllFields) {
    TDriveTestEnv env;
    // Five entries at two per page need three listing requests. They must come back in seeded
    // order, and the file in root must not appear. File i holds i + 1 bytes, so "c.bak" has size 3
    // and the MD5 of "xxx". The folder entry has the folder MIME type and size 0.
    env.Google.SetPageSize(2);
    std::string folder = env.Google.SeedFolder("F");
    std::vector<std::string> names = {"a.bak", "b.bak", "c.bak", "d.bak", "sub"};
    for (int i = 0; i < 4; ++i)
        env.Google.SeedFile(names[i], folder, std::string(i + 1, 'x'), "2024-05-01T10:20:30.123Z");
    env.Google.SeedFolder("sub", folder);
    env.Google.SeedFile("elsewhere.bak", "root", "z");

    auto files = env.Drive->ListFiles(folder);
    EXPECT_EQ(env.Google.RequestCount("files.list"), 3);
    ASSERT_EQ(files.size(), 5u);
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].Name, names[i]);
    EXPECT_EQ(files[2].Size, 3);
    EXPECT_EQ(files[2].MD5, FakeGoogleMd5Hex("xxx"));
    EXPECT_EQ(files[2].MimeType, "application/octet-stream");
    EXPECT_EQ(files[4].MimeType, TGoogleDrive::kFolderMimeType);
    EXPECT_EQ(files[4].Size, 0);
    // TZ=Europe/Istanbul (UTC+3)
    EXPECT_EQ(files[0].ModifiedTime, EncodeDateTime(2024, 5, 1, 13, 20, 30, 123));
}

// Skip is the number of pages that pass before the fault. A persistent fault costs Skip +
// MaxAttempts requests and throws. A single 500 on page 1, or a dropped connection on page 3,
// costs one extra request: 3 pages + 1 = 4. The final listing shows the faults are used up.
TEST(DriveListing, AFailingPageFailsTheListingAndAPassingFaultIsRetried) {
    // A Drive error answer that outlasts the retries on page 1, 2 or 3 fails the whole listing
    // (never an empty or partial folder); a dropped connection or a single 500 is sent again.
    struct TCase {
        int Skip;
        bool Drop;
        bool Persistent;
    };
    for (TCase c : {TCase{0, false, true}, TCase{1, false, true}, TCase{2, false, true}, TCase{2, true, false},
                    TCase{0, false, false}}) {
        SCOPED_TRACE(std::to_string(c.Skip) + (c.Drop ? " drop" : " status") + (c.Persistent ? " persistent" : ""));
        TDriveTestEnv env;
        env.Google.SetPageSize(1);
        std::string folder = env.Google.SeedFolder("F");
        for (const char* n : {"a", "b", "c"}) env.Google.SeedFile(n, folder, "1");
        if (c.Drop) env.Google.DropConnectionAfter("files.list", 0, c.Skip);
        else env.Google.QueueStatuses("files.list", c.Persistent ? FailuresOutlastingRetries(500) : std::vector<int>{500},
                                      c.Skip);
        if (c.Persistent) {
            EXPECT_THROW(env.Drive->ListFiles(folder), EDriveError);
            EXPECT_EQ(env.Google.RequestCount("files.list"), c.Skip + TDriveRetryPolicy().MaxAttempts);
        } else {
            EXPECT_EQ(env.Drive->ListFiles(folder).size(), 3u);
            EXPECT_EQ(env.Google.RequestCount("files.list"), 4);
        }
        EXPECT_EQ(env.Drive->ListFiles(folder).size(), 3u);
    }
}

TEST(DriveListing, FindFileInFolderSkipsFoldersAndIgnoresCase) {
    TDriveTestEnv env;
    std::string folder = env.Google.SeedFolder("F");
    // A folder named "rapor.bak" must be skipped. The file "RAPOR.BAK" must match regardless of
    // case. An unknown name, or a blank folder ID, gives an empty FileID rather than an exception.
    env.Google.SeedFolder("rapor.bak", folder);
    std::string file = env.Google.SeedFile("RAPOR.BAK", folder, "data");
    EXPECT_EQ(env.Drive->FindFileInFolder(folder, "rapor.bak").FileID, file);
    EXPECT_EQ(env.Drive->FindFileInFolder(folder, "yok.bak").FileID, "");
    EXPECT_EQ(env.Drive->FindFileInFolder("  ", "rapor.bak").FileID, "");
}

TEST(DriveListing, MetadataDeleteAndFolderSize) {
    TDriveTestEnv env;
    std::string a = env.Google.SeedFolder("A");
    std::string b = env.Google.SeedFolder("B", a);
    std::string f1 = env.Google.SeedFile("1", a, std::string(100, 'a'));
    env.Google.SeedFile("2", b, std::string(23, 'b'));
    // The size counts subfolders: 100 bytes in A plus 23 in B gives 123. A blank folder ID gives
    // 0.
    EXPECT_EQ(env.Drive->GetFolderSize(a), 123);
    EXPECT_EQ(env.Drive->GetFolderSize(" "), 0);

    TDriveFileInfo meta = env.Drive->GetFileMetadata(f1);
    EXPECT_EQ(meta.FileID, f1);
    EXPECT_EQ(meta.Size, 100);
    // An unknown ID gives empty metadata, and deleting it returns false.
    EXPECT_EQ(env.Drive->GetFileMetadata("unknown").FileID, "");

    EXPECT_TRUE(env.Drive->DeleteFile(f1));
    EXPECT_FALSE(env.Google.HasFile(f1));
    EXPECT_FALSE(env.Drive->DeleteFile("unknown"));
}

TEST(DriveListing, RequestsWithoutValidTokenFailWithoutRetry) {
    TDriveTestEnv env;
    env.Google.SeedFile("a", "root", "1");
    // With no refresh token, a revoked access token gives one 401 listing and an exception, with
    // no retry.
    env.Google.RevokeAllAccessTokens();
    EXPECT_THROW(env.Drive->ListFiles("root"), EDriveError);
    auto reqs = env.Google.Requests("files.list");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Status, 401);
}

// Google stops taking an access token before its expiry (the access was withdrawn): one refresh
// and the request again; a refresh token refused too is the typed AuthInvalid failure.
TEST(DriveListing, AWithdrawnAccessTokenIsRefreshedOnceOrSaidToBeInvalid) {
    TDriveTestEnv env;
    env.Google.SeedFile("a", "root", "1");
    TTokenData token = env.Auth->TokenData();
    // Hands the client a refresh token the fake will accept. The 401 can then be cured by one
    // token request and the listing repeated once.
    token.RefreshToken = env.Google.IssueRefreshToken();
    env.Auth->SetTokenData(token);
    env.Google.RevokeAllAccessTokens();
    EXPECT_EQ(env.Drive->ListFiles("root").size(), 1u);
    auto lists = env.Google.Requests("files.list");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].Status, 401);
    EXPECT_EQ(lists[1].Status, 200);
    EXPECT_EQ(env.Google.RequestCount("token"), 1);

    // Now the refresh token is refused too. Expected are one listing, one token request, and
    // EGoogleAuthInvalid of kind AuthInvalid, with no further attempts.
    env.Google.RevokeAllTokens();
    env.Google.ClearRequests();
    try {
        env.Drive->ListFiles("root");
        ADD_FAILURE() << "no error";
    } catch (const EGoogleAuthInvalid& e) {
        EXPECT_EQ(std::string(e.what()), kGoogleAuthInvalidMessage);
        EXPECT_EQ(e.Failure().Kind, TDriveFailureKind::AuthInvalid);
    }
    EXPECT_EQ(env.Google.RequestCount("files.list"), 1);
    EXPECT_EQ(env.Google.RequestCount("token"), 1);
}

TEST(DriveQuota, FieldsAndMissingLimit) {
    struct TCase {
        std::int64_t Limit;
        std::int64_t Expected;
    };
    // A limit of -1 must read as LimitBytes 0. The expected 1017 is 1000 + 10 + 7: the 10 bytes of
    // the seeded file plus the 7 bytes of trash, which is read back separately.
    for (TCase c : {TCase{-1, 0}, TCase{15LL << 30, 15LL << 30}}) {
        TDriveTestEnv env;
        env.Google.SetQuota(c.Limit, 1000, 7);
        env.Google.SeedFile("a", "root", std::string(10, 'a'));
        TDriveStorageQuota q;
        ASSERT_TRUE(env.Drive->GetStorageQuota(q));
        EXPECT_EQ(q.LimitBytes, c.Expected);
        EXPECT_EQ(q.UsedBytes, 1017);
        EXPECT_EQ(q.UsedInDriveBytes, 10);
        EXPECT_EQ(q.TrashBytes, 7);
    }
    TDriveTestEnv env;
    env.Google.QueueStatuses("about", {403});
    TDriveStorageQuota q;
    // On a refused request GetStorageQuota returns false and resets the struct, so the 5 planted
    // here must become 0.
    q.UsedBytes = 5;
    EXPECT_FALSE(env.Drive->GetStorageQuota(q));
    EXPECT_EQ(q.UsedBytes, 0);
}

TEST(DriveTime, ParseDriveTimeForms) {
    TFormatSettings tr = TFormatSettings::Turkish();
    struct TCase {
        const char* Text;
        TDateTime Expected;
    };
    // Z and +02:00 are converted to local UTC+3: 10:20 becomes 13:20, and 10:20 at +02:00 becomes
    // 11:20. Surrounding spaces are trimmed. A time with no zone is taken as local and its half
    // second dropped. Empty or malformed text gives 0.
    const TCase cases[] = {
        {"2024-05-01T10:20:30.123Z", EncodeDateTime(2024, 5, 1, 13, 20, 30, 123)},
        {"  2024-05-01T10:20:30Z ", EncodeDateTime(2024, 5, 1, 13, 20, 30)},
        {"2024-05-01T10:20:30+02:00", EncodeDateTime(2024, 5, 1, 11, 20, 30)},
        {"2024-05-01T10:20:30.5", EncodeDateTime(2024, 5, 1, 10, 20, 30)},
        {"", 0},
        {"bozuk", 0},
    };
    for (const TCase& c : cases) EXPECT_DOUBLE_EQ(TGoogleDrive::ParseDriveTime(c.Text, tr), c.Expected) << c.Text;
}

TEST(DriveClassify, OneTableOfOutcomes) {
    struct TCase {
        long Status;
        const char* Body;
        THttpOutcome Expected;
    };
    // 200 and 308 count as success, and 408 and 500–599 as retryable. 429 is a rate limit and 401
    // unauthorised. A 403 depends on its reason: rate-limit reasons count as RateLimit, daily or
    // upload limits as DailyLimit, and storageQuotaExceeded as Quota even in a bare body. Any
    // other 403, 404 and 600 are fatal.
    const TCase cases[] = {
        {200, "", THttpOutcome::Success},         {308, "", THttpOutcome::Success},
        {408, "", THttpOutcome::Retryable},       {429, "", THttpOutcome::RateLimit},
        {500, "", THttpOutcome::Retryable},       {599, "", THttpOutcome::Retryable},
        {401, "", THttpOutcome::Unauthorised},    {403, "{\"reason\":\"storageQuotaExceeded\"}", THttpOutcome::Quota},
        {403, "forbidden", THttpOutcome::Fatal},  {404, "", THttpOutcome::Fatal},
        {600, "", THttpOutcome::Fatal},
        {403, R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"userRateLimitExceeded"}]}})",
         THttpOutcome::RateLimit},
        {403, R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"rateLimitExceeded"}]}})",
         THttpOutcome::RateLimit},
        {403, R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"dailyLimitExceeded"}]}})",
         THttpOutcome::DailyLimit},
        {403, R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"uploadLimitExceeded"}]}})",
         THttpOutcome::DailyLimit},
        {403, R"({"error":{"code":403,"errors":[{"domain":"global","reason":"storageQuotaExceeded"}]}})",
         THttpOutcome::Quota},
        {403, R"({"error":{"code":403,"errors":[{"domain":"global","reason":"insufficientFilePermissions"}]}})",
         THttpOutcome::Fatal},
    };
    for (const TCase& c : cases) EXPECT_EQ(ClassifyHttpOutcome(c.Status, c.Body), c.Expected) << c.Status;
}
