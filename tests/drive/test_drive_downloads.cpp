/*
 * Checks the Drive client's file and revision downloads against a fake Google service. Each
 * TDriveTestEnv supplies a temporary folder, a fake server and a Drive client. Tests seed files
 * and revisions, queue failures on named operations, and then inspect the local target, the
 * ".part" file beside it, the progress callbacks and the requests the fake received.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/uErrors.h"
#include "support/DriveTestEnv.h"

namespace fs = std::filesystem;

TEST(DriveDownload, ReplacesTargetCreatesFoldersAndRemovesStalePart) {
    TDriveTestEnv env;
    // The file is 3 MiB plus 5 bytes, a size that is not a whole number of megabytes.
    std::string data = PatternBytes(3 * 1048576 + 5, 4);
    std::string id = env.Google.SeedFile("a.bak", "root", data);
    std::string dest = (env.Dir / "yeni" / "alt" / "a.bak").string();
    fs::create_directories(env.Dir / "yeni" / "alt");
    env.WriteLocal("yeni/alt/a.bak", "old target");
    // Both an old target and a stale ".part" are left in place beforehand. The download must
    // replace the first and leave no ".part" behind.
    env.WriteLocal("yeni/alt/a.bak.part", "stale part");
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    ASSERT_TRUE(env.Drive->DownloadFile(id, dest, [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); }));
    EXPECT_EQ(TDriveTestEnv::ReadLocal(dest), data);
    EXPECT_FALSE(fs::exists(dest + ".part"));
    // Exactly one progress call is expected, with done and total both equal to the file size.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                            {static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(data.size())}}));

    std::string fresh = (env.Dir / "x" / "y" / "z.bak").string();
    // The path's folders do not exist yet, so the download must create them.
    ASSERT_TRUE(env.Drive->DownloadFile(id, fresh));
    EXPECT_EQ(TDriveTestEnv::ReadLocal(fresh), data);
}

TEST(DriveDownload, ADownloadedBackupIsNotForEveryLocalUser) {
    TDriveTestEnv env;
    const std::string id = env.Google.SeedFile("a.bak", "root", "company data");
    const std::string dest = (env.Dir / "a.bak").string();
    // With umask 0, the 0640 result must come from the download itself and not from the process
    // mask.
    const mode_t old = ::umask(0);
    const bool ok = env.Drive->DownloadFile(id, dest).Ok;
    ::umask(old);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(DriveDownload, RefusedOrBrokenTransferLeavesTargetAndNoPart) {
    struct TCase {
        const char* Name;
        std::function<void(TFakeGoogle&)> Arrange;
        bool UnknownID;
    };
    std::vector<TCase> cases = {
        {"404 unknown", [](TFakeGoogle&) {}, true},
        {"500", [](TFakeGoogle& g) { g.QueueStatuses("files.download", {500}); }, false},
        {"dropped mid-body", [](TFakeGoogle& g) { g.DropConnectionAfter("files.download", 1000000); }, false},
    };
    for (auto& c : cases) {
        TDriveTestEnv env;
        std::string id = env.Google.SeedFile("a.bak", "root", PatternBytes(2 * 1048576));
        std::string dest = env.WriteLocal("a.bak", "keep me");
        c.Arrange(env.Google);
        bool called = false;
        EXPECT_FALSE(env.Drive->DownloadFile(c.UnknownID ? "unknown" : id, dest,
                                             [&](std::int64_t, std::int64_t) { called = true; }))
            << c.Name;
        EXPECT_EQ(TDriveTestEnv::ReadLocal(dest), "keep me") << c.Name;
        EXPECT_FALSE(fs::exists(dest + ".part")) << c.Name;
        // No progress is reported for a transfer that fails.
        EXPECT_FALSE(called) << c.Name;
    }
}

TEST(DriveDownload, MoveFailureRemovesPart) {
    TDriveTestEnv env;
    std::string id = env.Google.SeedFile("a.bak", "root", "data");
    // A non-empty folder at the target path makes the final move fail. The ".part" must still be
    // removed and the folder kept.
    fs::create_directories(env.Dir / "target.bak" / "inside");  // a non-empty folder cannot be replaced
    std::string dest = (env.Dir / "target.bak").string();
    EXPECT_FALSE(env.Drive->DownloadFile(id, dest));
    EXPECT_FALSE(fs::exists(dest + ".part"));
    EXPECT_TRUE(fs::is_directory(env.Dir / "target.bak" / "inside"));
}

TEST(DriveRevisions, ListDownloadAndKeepForever) {
    TDriveTestEnv env;
    // With a page size of 2, the five revisions come in pages of 2, 2 and 1, which gives 3 list
    // requests.
    env.Google.SetPageSize(2);
    std::string id = env.Google.SeedFile("a.bak", "root", "v1", "2024-01-01T00:00:00.000Z");
    for (const char* v : {"v2", "v3", "v4", "v5"}) env.Google.SeedRevision(id, v);
    auto revs = env.Drive->ListFileRevisions(id);
    ASSERT_EQ(revs.size(), 5u);
    EXPECT_EQ(env.Google.RequestCount("revisions.list"), 3);
    // "v1" is 2 bytes long, and its MD5 is compared with the fake's own hash of the same text.
    EXPECT_EQ(revs[0].Size, 2);
    EXPECT_EQ(revs[0].MD5, FakeGoogleMd5Hex("v1"));
    EXPECT_EQ(revs[0].OriginalFilename, "a.bak");
    // The revision is seeded at midnight UTC, and the listing is expected to give 03:00 in this
    // test environment.
    EXPECT_EQ(revs[0].ModifiedTime, EncodeDateTime(2024, 1, 1, 3, 0, 0));
    EXPECT_FALSE(revs[0].KeepForever);

    std::string dest = (env.Dir / "r" / "v1.bak").string();
    ASSERT_TRUE(env.Drive->DownloadFileRevision(id, revs[0].RevisionID, dest));
    EXPECT_EQ(TDriveTestEnv::ReadLocal(dest), "v1");
    // A failed revision download leaves the earlier file as it was.
    EXPECT_FALSE(env.Drive->DownloadFileRevision(id, "nope", dest));
    EXPECT_EQ(TDriveTestEnv::ReadLocal(dest), "v1");

    ASSERT_TRUE(env.Drive->SetRevisionKeepForever(id, revs[1].RevisionID, true));
    // The flag is checked both on the fake's stored revision and in a fresh listing.
    EXPECT_TRUE(env.Google.Revisions(id)[1].KeepForever);
    EXPECT_TRUE(env.Drive->ListFileRevisions(id)[1].KeepForever);
    ASSERT_TRUE(env.Drive->SetRevisionKeepForever(id, revs[1].RevisionID, false));
    EXPECT_FALSE(env.Google.Revisions(id)[1].KeepForever);
    EXPECT_FALSE(env.Drive->SetRevisionKeepForever(id, "nope", true));

    // Blank file or revision ids are rejected before any request is sent, so the request count
    // must not change. The revision download throws a fixed message instead of returning false.
    int before = static_cast<int>(env.Google.Requests().size());
    EXPECT_FALSE(env.Drive->SetRevisionKeepForever("", revs[1].RevisionID, true));
    EXPECT_TRUE(env.Drive->ListFileRevisions("  ").empty());
    try {
        env.Drive->DownloadFileRevision(id, "   ", dest);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Drive surum indirme icin dosya ya da surum kimligi bos.");
    }
    EXPECT_EQ(static_cast<int>(env.Google.Requests().size()), before);
}

TEST(DriveRevisions, ASecondPageFailureDiscardsEverything) {
    TDriveTestEnv env;
    env.Google.SetPageSize(1);
    std::string id = env.Google.SeedFile("a.bak", "root", "v1");
    env.Google.SeedRevision(id, "v2");
    env.Google.SeedRevision(id, "v3");
    // A passing failure is tried again; one that outlasts the retries discards every page.
    env.Google.QueueStatuses("revisions.list", {500}, 1);
    EXPECT_EQ(env.Drive->ListFileRevisions(id).size(), 3u);
    // Failures that outlast the retries make the whole listing throw, with the HTTP status kept in
    // Failure(). No partial list is returned.
    env.Google.QueueStatuses("revisions.list", FailuresOutlastingRetries(500), 1);
    try {
        env.Drive->ListFileRevisions(id);
        ADD_FAILURE() << "a failed page gave a list";
    } catch (const EDriveError& e) {
        EXPECT_STREQ(e.what(), "Drive surum listesi alinamadi. (HTTP 500, backendError)");
        EXPECT_EQ(e.Failure().HttpStatus, 500);
    }
    // Once the queued failures are used up, the same listing succeeds again with all three
    // revisions.
    EXPECT_EQ(env.Drive->ListFileRevisions(id).size(), 3u);
}
