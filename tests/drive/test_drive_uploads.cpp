/*
 * Exercises TGoogleDrive uploads end to end against the server held by TDriveTestEnv, which
 * records every request by route name (upload.multipart, upload.init, upload.chunk, upload.query,
 * upload.media, upload.update) and can be told to answer with queued statuses, drop connections or
 * delay. Each test builds its own environment, so request counts and env.Waits, the waits the
 * client's sleeper was asked for, start empty. Files up to 5 MiB go up in one multipart or media
 * request. Larger ones open a resumable session and send 8 MiB chunks, with retries, a status
 * query after a chunk gives up, and stop requests checked between chunks.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/uErrors.h"
#include "core/uStopRequest.h"
#include "support/DriveTestEnv.h"

namespace {

// Bytes in one mebibyte; the thresholds and chunk sizes below are multiples of it.
constexpr std::int64_t MiB = 1048576;

// Returns the Content-Range header of each chunk request in the order sent, with an empty string
// where a request carried none so positions still line up with the requests.
std::vector<std::string> ChunkRanges(const TFakeGoogle& google) {
    std::vector<std::string> out;
    for (auto& r : google.Requests("upload.chunk")) {
        auto it = r.Headers.find("content-range");
        out.push_back(it == r.Headers.end() ? "" : it->second);
    }
    return out;
}

}  // namespace

TEST(DriveUpload, MultipartThresholdAndContent) {
    struct TCase {
        std::int64_t Size;
        const char* Route;
    };
    // 5242880 is exactly 5 MiB and still goes multipart, while one byte more switches to a
    // resumable session; 0 and 1 byte check that empty and tiny files take the multipart way.
    for (TCase c : {TCase{5242880, "upload.multipart"}, TCase{5242881, "upload.init"}, TCase{0, "upload.multipart"},
                    TCase{1, "upload.multipart"}}) {
        TDriveTestEnv env;
        std::string folder = env.Google.SeedFolder("Yedek");
        std::string data = PatternBytes(static_cast<std::size_t>(c.Size), 7);
        // The name has a non-ASCII letter and a space and must come back unchanged in info.Name.
        std::string path = env.WriteLocal("veri ş.bak", data);
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        TDriveFileInfo info =
            env.Drive->UploadFile(path, folder, [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); });
        ASSERT_FALSE(info.FileID.empty()) << c.Size;
        EXPECT_EQ(env.Google.RequestCount(c.Route), 1) << c.Size;
        EXPECT_EQ(info.Name, "veri ş.bak");
        EXPECT_EQ(info.Size, c.Size);
        EXPECT_EQ(info.MD5, FakeGoogleMd5Hex(data));
        EXPECT_EQ(env.Google.FileContent(info.FileID), data);
        EXPECT_EQ(env.Google.GetFile(info.FileID).ParentID, folder);
        if (std::string(c.Route) == "upload.init") {
            // 5242881 bytes fit in one 8 MiB chunk, so the single range ends at size - 1 = 5242880
            // and progress is reported once with the full size.
            EXPECT_EQ(ChunkRanges(env.Google), std::vector<std::string>{"bytes 0-5242880/5242881"});
            EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5242881, 5242881}}));
        } else {
            EXPECT_TRUE(progress.empty());  // the multipart way reports no progress
        }
    }
}

TEST(DriveUpload, MultipartBodyByteForByte) {
    std::string meta = TGoogleDrive::BuildFileMetadataJson("/x/y/Şube.bak", "P1");
    EXPECT_EQ(meta, "{\"name\":\"\\u015eube.bak\",\"parents\":[\"P1\"]}");
    EXPECT_EQ(TGoogleDrive::BuildFileMetadataJson("a.bak", ""), "{\"name\":\"a.bak\"}");
    // An existing file's time goes along, to the millisecond, in UTC.
    TDriveTestEnv env;
    const std::string path = env.WriteLocal("zamanli.bak", "x");
    // Access and modification time are both set with 999999999 ns; the expected .999 shows the
    // nanoseconds are cut to milliseconds, not rounded up into the next second.
    const struct timespec times[2] = {{1709280000, 999999999}, {1709280000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(TGoogleDrive::BuildFileMetadataJson(path, "P1"),
              "{\"name\":\"zamanli.bak\",\"parents\":[\"P1\"],\"modifiedTime\":\"2024-03-01T08:00:00.999Z\"}");
    EXPECT_EQ(TGoogleDrive::BuildUpdateMetadataJson(path), "{\"modifiedTime\":\"2024-03-01T08:00:00.999Z\"}");
    // The expected bytes fix the layout: a JSON part, then a media part, CRLF CRLF between headers
    // and body, and a closing boundary ending in "--" with no trailing line break.
    EXPECT_EQ(TGoogleDrive::BuildMultipartBody("{}", "AB"),
              "--QuillmarkBoundary7E8F9A\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{}"
              "\r\n--QuillmarkBoundary7E8F9A\r\nContent-Type: application/octet-stream\r\n\r\nAB"
              "\r\n--QuillmarkBoundary7E8F9A--");
}

// Every way content goes up carries the local file's modification time; Drive keeps it on the
// file and on the new revision (a restore gives it back).
TEST(DriveUpload, UploadsAndUpdatesCarryTheLocalModificationTime) {
    struct TCase {
        const char* Trace;
        std::int64_t Size;
        bool Update;
        const char* Route;
    };
    // One case per route: small and large new files, then small and large new content for an
    // existing file.
    const TCase cases[] = {
        {"new file, multipart", 1000, false, "upload.multipart"},
        {"new file, resumable", 6 * MiB, false, "upload.init"},
        {"new content, multipart", 1000, true, "upload.media"},
        {"new content, resumable", 6 * MiB, true, "upload.update"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        // The seeded file carries an older modified time, so a match afterwards proves the local
        // time replaced it.
        const std::string existing = env.Google.SeedFile("a.bak", "root", "eski", "2023-01-01T00:00:00.000Z");
        const std::string path = env.WriteLocal("a.bak", PatternBytes(static_cast<std::size_t>(c.Size), 5));
        // 2024-03-01T08:00:00.250Z
        const struct timespec times[2] = {{1709280000, 250000000}, {1709280000, 250000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const TDriveUploadResult r =
            c.Update ? env.Drive->UpdateFileContent(existing, path) : env.Drive->UploadFile(path, "root");
        ASSERT_FALSE(r.FileID.empty()) << r.Failure.Text();
        EXPECT_EQ(env.Google.RequestCount(c.Route), 1);
        EXPECT_EQ(env.Google.GetFile(r.FileID).ModifiedTime, "2024-03-01T08:00:00.250Z");
        EXPECT_EQ(env.Google.Revisions(r.FileID).back().ModifiedTime, "2024-03-01T08:00:00.250Z");
        // An update adds a revision after the seeded one; a new upload has only its own.
        EXPECT_EQ(env.Google.Revisions(r.FileID).size(), c.Update ? 2u : 1u);
        EXPECT_EQ(env.Google.FileContent(r.FileID), PatternBytes(static_cast<std::size_t>(c.Size), 5));
    }
}

TEST(DriveUpload, ResumableChunksOf20MiB) {
    TDriveTestEnv env;
    std::string data = PatternBytes(20 * MiB, 3);
    std::string path = env.WriteLocal("big.bak", data);
    std::vector<std::int64_t> sent;
    TDriveFileInfo info =
        env.Drive->UploadFile(path, "root", [&](std::int64_t a, std::int64_t b) {
            EXPECT_EQ(b, 20 * MiB);
            sent.push_back(a);
        });
    ASSERT_FALSE(info.FileID.empty());
    // 20 MiB is 20971520 bytes: two full chunks of 8388608 and a last one of 4194304, each range
    // inclusive of its end byte.
    EXPECT_EQ(ChunkRanges(env.Google),
              (std::vector<std::string>{"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520",
                                        "bytes 16777216-20971519/20971520"}));
    // Progress is called once per accepted chunk with the running total of bytes sent, ending at
    // the file size.
    EXPECT_EQ(sent, (std::vector<std::int64_t>{8388608, 16777216, 20971520}));
    EXPECT_EQ(info.MD5, FakeGoogleMd5Hex(data));
    EXPECT_EQ(env.Google.FileContent(info.FileID), data);
    // Chunk requests carry no Authorization; the initiation does.
    for (auto& r : env.Google.Requests("upload.chunk")) EXPECT_EQ(r.Headers.count("authorization"), 0u);
    auto init = env.Google.Requests("upload.init");
    ASSERT_EQ(init.size(), 1u);
    // The initiation announces the total size in x-upload-content-length before any chunk is sent.
    EXPECT_EQ(init[0].Headers.find("x-upload-content-length")->second, "20971520");
    // A run without faults sits out no waits at all.
    EXPECT_TRUE(env.Waits.empty());
}

TEST(DriveUpload, InitiationRetriesThenFails) {
    TDriveTestEnv env;
    std::string path = env.WriteLocal("big.bak", PatternBytes(6 * MiB));
    // Three 503 answers use up the initiation's three attempts, giving the 1 s and 2 s waits of
    // its linear growth, and no chunk is sent without a session.
    env.Google.QueueStatuses("upload.init", {503, 503, 503});
    EXPECT_TRUE(env.Drive->UploadFile(path, "root").FileID.empty());
    EXPECT_EQ(env.Google.RequestCount("upload.init"), 3);
    EXPECT_EQ(env.Waits, (std::vector<int>{1000, 2000}));
    EXPECT_EQ(env.Google.RequestCount("upload.chunk"), 0);

    // Two refusals then success: the upload goes through.
    TDriveTestEnv ok;
    std::string data = PatternBytes(6 * MiB, 2);
    std::string p2 = ok.WriteLocal("big.bak", data);
    // After the two queued answers the initiation succeeds on its third attempt, the last one
    // allowed.
    ok.Google.QueueStatuses("upload.init", {429, 500});
    TDriveFileInfo info = ok.Drive->UploadFile(p2, "root");
    EXPECT_EQ(info.MD5, FakeGoogleMd5Hex(data));
    // The 429 is waited out by the rate-limit backoff (first step 1 s with jitter), the 500 by
    // the initiation's own 1 s.
    ASSERT_EQ(ok.Waits.size(), 2u);
    EXPECT_GE(ok.Waits[0], 500);
    EXPECT_LE(ok.Waits[0], 1000);
    EXPECT_EQ(ok.Waits[1], 1000);

    // A non-retryable refusal is not repeated.
    TDriveTestEnv bad;
    // A 403 is answered once and not tried again, so the upload fails after a single request.
    bad.Google.QueueStatuses("upload.init", {403});
    EXPECT_TRUE(bad.Drive->UploadFile(bad.WriteLocal("b", PatternBytes(6 * MiB)), "root").FileID.empty());
    EXPECT_EQ(bad.Google.RequestCount("upload.init"), 1);
}

TEST(DriveUpload, ChunkFailuresThenStatusQuery) {
    // The second chunk fails five times. When Drive did keep it (only the answers were lost),
    // the status query says so and the upload continues with the third chunk; otherwise the
    // upload fails with "Chunk PUT nihai hata".
    for (bool driveKeptChunk : {true, false}) {
        TDriveTestEnv env;
        std::string data = PatternBytes(20 * MiB, 11);
        std::string path = env.WriteLocal("big.bak", data);
        // The trailing arguments aim the five 503s at the chunk with index 1, the second, and set
        // whether Drive keeps its bytes despite the failed answers.
        env.Google.QueueStatuses("upload.chunk", {503, 503, 503, 503, 503}, 1, driveKeptChunk);
        TDriveFileInfo info = env.Drive->UploadFile(path, "root");
        EXPECT_EQ(env.Google.RequestCount("upload.query"), 1);
        // The chunk policy allows five attempts, so four linear waits of 1 to 4 s come before the
        // single status query.
        EXPECT_EQ(env.Waits, (std::vector<int>{1000, 2000, 3000, 4000}));
        if (driveKeptChunk) {
            ASSERT_FALSE(info.FileID.empty());
            EXPECT_EQ(env.Google.FileContent(info.FileID), data);
            // Seven chunk requests: the first chunk, five tries of the second, and the third once
            // the query confirms the second; without the kept bytes it stops at six and fails.
            EXPECT_EQ(env.Google.RequestCount("upload.chunk"), 7);
            EXPECT_EQ(ChunkRanges(env.Google).back(), "bytes 16777216-20971519/20971520");
        } else {
            EXPECT_TRUE(info.FileID.empty());
            EXPECT_EQ(env.Google.RequestCount("upload.chunk"), 6);
        }
    }
}

TEST(DriveUpload, ChunkAnsweredWithShorterRangeResendsTheRest) {
    // The first chunk is kept but its answer lost; the resend overlaps what Drive holds.
    TDriveTestEnv env;
    std::string data = PatternBytes(10 * MiB, 13);
    // 10 MiB splits into 8 MiB and 2 MiB; the 500 hits the first chunk while Drive keeps it, and
    // the content check proves the overlapping resend doubles no bytes.
    env.Google.QueueStatuses("upload.chunk", {500}, 0, true);
    TDriveFileInfo info = env.Drive->UploadFile(env.WriteLocal("a.bak", data), "root");
    ASSERT_FALSE(info.FileID.empty());
    EXPECT_EQ(env.Google.FileContent(info.FileID), data);
}

TEST(DriveUpload, DroppedConnectionInTheMiddleOfAChunkIsRetried) {
    TDriveTestEnv env;
    std::string data = PatternBytes(20 * MiB, 5);
    std::string path = env.WriteLocal("big.bak", data);
    // The second chunk's connection is dropped after 3 MiB of its body; one resend of that chunk
    // brings the count to four requests and costs one 1 s wait.
    env.Google.DropConnectionAfter("upload.chunk", 3 * MiB, 1);
    TDriveFileInfo info = env.Drive->UploadFile(path, "root");
    ASSERT_FALSE(info.FileID.empty());
    EXPECT_EQ(env.Google.FileContent(info.FileID), data);
    EXPECT_EQ(env.Google.RequestCount("upload.chunk"), 4);
    EXPECT_EQ(env.Waits, (std::vector<int>{1000}));
}

TEST(DriveUpload, EmptyFileResumableSendsNoChunk) {
    TDriveTestEnv env;
    std::string path = env.WriteLocal("empty.bak", "");
    // A zero-byte file still opens a session, but no chunk goes out and the result carries no file
    // ID.
    EXPECT_TRUE(env.Drive->UploadFileResumable(path, "root").FileID.empty());
    EXPECT_EQ(env.Google.RequestCount("upload.init"), 1);
    EXPECT_EQ(env.Google.RequestCount("upload.chunk"), 0);
}

TEST(DriveUpload, MissingFileAndNoToken) {
    TDriveTestEnv env;
    // Each of the three calls must throw before any request, with the message naming the missing
    // path; a blank file ID throws its own message.
    std::string missing = (env.Dir / "yok.bak").string();
    for (auto call : {0, 1, 2}) {
        try {
            if (call == 0) env.Drive->UploadFile(missing, "root");
            if (call == 1) env.Drive->UploadFileResumable(missing, "root");
            if (call == 2) env.Drive->UpdateFileContent("id", missing);
            ADD_FAILURE() << "no exception for call " << call;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "Dosya bulunamadı: " + missing);
        }
    }
    try {
        env.Drive->UpdateFileContent("   ", env.WriteLocal("a", "1"));
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Guncellenecek Drive dosya ID bos.");
    }
    EXPECT_TRUE(env.Google.Requests().empty());

    // No token at all: small files are refused without a request; large ones are refused by Drive.
    TFakeGoogle google;
    // An auth object with no tokens, and a sleeper stubbed so no real wait happens.
    TGoogleAuth auth("c", "s", 0, false, google.Endpoints());
    TGoogleDrive drive(auth, google.Endpoints());
    drive.SetSleeper([](int) {});
    EXPECT_TRUE(drive.UploadFile(env.WriteLocal("small", "abc"), "root").FileID.empty());
    EXPECT_TRUE(google.Requests().empty());
    // A file above 5 MiB does reach the initiation, which the server answers with 401, and no
    // second initiation follows.
    EXPECT_TRUE(drive.UploadFile(env.WriteLocal("large", PatternBytes(6 * MiB)), "root").FileID.empty());
    auto init = google.Requests("upload.init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].Status, 401);
}

TEST(DriveUpload, UpdateKeepsOldContentAsRevision) {
    // Up to the simple-upload size one PATCH with the content; above it a resumable session of
    // the file in 8 MiB chunks, like a new file.
    struct TCase {
        std::int64_t Size;
        const char* Route;
        std::vector<std::string> Chunks;
        std::vector<std::int64_t> Progress;
    };
    // 5242880 bytes go up as one media request with a single progress report; 9 MiB = 9437184
    // bytes take a session of an 8388608-byte chunk and a 1048576-byte one.
    const TCase cases[] = {
        {5242880, "upload.media", {}, {5242880}},
        {9 * MiB, "upload.update", {"bytes 0-8388607/9437184", "bytes 8388608-9437183/9437184"}, {8388608, 9437184}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Route);
        TDriveTestEnv env;
        std::string folder = env.Google.SeedFolder("Yedek");
        std::string id = env.Google.SeedFile("a.bak", folder, "old content");
        std::string data = PatternBytes(static_cast<std::size_t>(c.Size), 9);
        std::vector<std::int64_t> progress;
        TDriveFileInfo info = env.Drive->UpdateFileContent(id, env.WriteLocal("a.bak", data),
                                                           [&](std::int64_t a, std::int64_t b) {
                                                               EXPECT_EQ(b, c.Size);
                                                               progress.push_back(a);
                                                           });
        EXPECT_EQ(info.FileID, id);
        EXPECT_EQ(info.Size, c.Size);
        EXPECT_EQ(info.MD5, FakeGoogleMd5Hex(data));
        EXPECT_EQ(progress, c.Progress);
        EXPECT_EQ(env.Google.RequestCount(c.Route), 1);
        // No initiation means no second file was created; the content went into the existing ID.
        EXPECT_EQ(env.Google.RequestCount("upload.init"), 0) << "no second file";
        EXPECT_EQ(ChunkRanges(env.Google), c.Chunks);
        auto revs = env.Google.Revisions(id);
        ASSERT_EQ(revs.size(), 2u);
        // The old content stays as the first revision and the new bytes become the second, while
        // the name, the parent and the folder's single child stay as they were.
        EXPECT_EQ(revs[0].Content, "old content");
        EXPECT_EQ(revs[1].Content, data);
        EXPECT_EQ(env.Google.GetFile(id).Name, "a.bak");
        EXPECT_EQ(env.Google.GetFile(id).ParentID, folder);
        EXPECT_EQ(env.Google.Children(folder).size(), 1u);
    }

    TDriveTestEnv env;
    // An unknown ID fails both ways; for the large file the 404 is kept in Failure.HttpStatus and
    // no chunk is sent.
    EXPECT_TRUE(env.Drive->UpdateFileContent("unknown", env.WriteLocal("b", "x")).FileID.empty());
    const TDriveUploadResult gone = env.Drive->UpdateFileContent("unknown", env.WriteLocal("c", PatternBytes(6 * MiB)));
    EXPECT_TRUE(gone.FileID.empty());
    EXPECT_EQ(gone.Failure.HttpStatus, 404);
    EXPECT_EQ(env.Google.RequestCount("upload.chunk"), 0);
}

// A changed large file that meets a network error goes on from what Drive holds: no byte range
// is received twice, and the update never starts again from byte 0.
TEST(DriveUpload, ALargeUpdateResumesAfterANetworkError) {
    struct TCase {
        const char* Trace;
        std::function<void(TFakeGoogle&)> Arrange;
        std::vector<std::string> Chunks;  // as sent
        int Queries;
        bool DroppedTookNothing;  // the failed attempts left nothing on Drive
    };
    // First case: the dropped second chunk is resent once with the same range and no query is
    // needed. Second case: five failed tries of the second chunk, a query confirming Drive holds
    // it, then only the third chunk.
    const TCase cases[] = {
        {"connection dropped in the middle of the second chunk",
         [](TFakeGoogle& g) { g.DropConnectionAfter("upload.chunk", 3 * MiB, 1); },
         {"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520", "bytes 8388608-16777215/20971520",
          "bytes 16777216-20971519/20971520"},
         0, true},
        {"answers of the second chunk lost, Drive kept it: resumed from the range Drive confirms",
         [](TFakeGoogle& g) { g.QueueStatuses("upload.chunk", {503, 503, 503, 503, 503}, 1, true); },
         {"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520", "bytes 8388608-16777215/20971520",
          "bytes 8388608-16777215/20971520", "bytes 8388608-16777215/20971520", "bytes 8388608-16777215/20971520",
          "bytes 16777216-20971519/20971520"},
         1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        TDriveTestEnv env;
        const std::string id = env.Google.SeedFile("buyuk.bak", "root", "eski surum");
        const std::string data = PatternBytes(20 * MiB, 17);
        c.Arrange(env.Google);
        const TDriveUploadResult info = env.Drive->UpdateFileContent(id, env.WriteLocal("buyuk.bak", data));
        ASSERT_EQ(info.FileID, id) << info.Failure.Text();
        EXPECT_EQ(info.MD5, FakeGoogleMd5Hex(data));
        EXPECT_EQ(env.Google.FileContent(id), data);
        // A single upload.update request across all retries shows the session is reused rather
        // than restarted from byte 0.
        EXPECT_EQ(env.Google.RequestCount("upload.update"), 1) << "one session, never a new start";
        EXPECT_EQ(env.Google.RequestCount("upload.media"), 0);
        EXPECT_EQ(env.Google.RequestCount("upload.query"), c.Queries);
        EXPECT_EQ(ChunkRanges(env.Google), c.Chunks);
        if (c.DroppedTookNothing) {
            // What Drive took in: every byte once (the dropped chunk took no effect).
            std::int64_t kept = 0;
            // Only requests answered 200 or 308 took bytes; their bodies must add up to the file
            // size exactly once, so the dropped attempt contributed nothing.
            for (const auto& r : env.Google.Requests("upload.chunk"))
                if (r.Status == 200 || r.Status == 308) kept += r.BodyBytes;
            EXPECT_EQ(kept, 20 * MiB);
        }
        EXPECT_EQ(env.Google.Revisions(id).size(), 2u);
    }
}

// A stop request (the service's SIGTERM) during a large transfer ends it at the next chunk
// boundary, for new content of a file on Drive as for a new file; Drive keeps what it had.
TEST(DriveUpload, AStopRequestEndsALargeTransferAtAChunkBoundary) {
    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "new file");
        TDriveTestEnv env;
        const std::string id = update ? env.Google.SeedFile("buyuk.bak", "root", "eski surum") : "";
        const std::string path = env.WriteLocal("buyuk.bak", PatternBytes(20 * MiB, 23));
        int reports = 0;
        // The callback runs after the first chunk is accepted and raises the stop flag; the
        // transfer then throws EStopRequested before the second chunk.
        auto stopAfterFirstChunk = [&](std::int64_t, std::int64_t) {
            ++reports;
            RequestStop();
        };
        try {
            if (update) env.Drive->UpdateFileContent(id, path, stopAfterFirstChunk);
            else env.Drive->UploadFile(path, "root", stopAfterFirstChunk);
            ADD_FAILURE() << "the stop request was not honoured";
        } catch (const EStopRequested& e) {
            EXPECT_EQ(std::string(e.what()), kServiceStoppedMessage);
        }
        // The stop flag stays set until cleared, so it is reset before the next iteration or test
        // can see it.
        ClearStopRequest();
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(ChunkRanges(env.Google), std::vector<std::string>{"bytes 0-8388607/20971520"});
        if (update) {
            // The unfinished session leaves the old content as the only revision; for a new file
            // nothing appears in root.
            EXPECT_EQ(env.Google.FileContent(id), "eski surum");
            EXPECT_EQ(env.Google.Revisions(id).size(), 1u);
        } else {
            EXPECT_TRUE(env.Google.Children("root").empty());
        }
    }
}

TEST(DriveUpload, FaultsNeverEndInSuccessWithOtherContent) {
    // Each fault plan either ends with Drive holding exactly the local bytes or with a failure.
    struct TCase {
        const char* Name;
        std::function<void(TFakeGoogle&)> Arrange;
    };
    // 17 MiB + 123 bytes makes the last chunk partial: 8 MiB, 8 MiB, then 1 MiB + 123 bytes.
    const std::int64_t size = 17 * MiB + 123;
    // The plans cover drops at the first byte, one byte short of a full second chunk and early in
    // the last chunk, runs of failing answers, a failing status query, a dropped initiation and a
    // slowed chunk.
    std::vector<TCase> cases = {
        {"drop first chunk at 0", [](TFakeGoogle& g) { g.DropConnectionAfter("upload.chunk", 0); }},
        {"drop second chunk late", [&](TFakeGoogle& g) { g.DropConnectionAfter("upload.chunk", 8 * MiB - 1, 1); }},
        {"drop last chunk", [](TFakeGoogle& g) { g.DropConnectionAfter("upload.chunk", 100, 2); }},
        {"5xx storm", [](TFakeGoogle& g) { g.QueueStatuses("upload.chunk", {500, 502, 503, 504, 500, 500}, 1); }},
        {"query fails too", [](TFakeGoogle& g) {
             g.QueueStatuses("upload.chunk", {500, 500, 500, 500, 500});
             g.QueueStatuses("upload.query", {500});
         }},
        {"init dropped", [](TFakeGoogle& g) { g.DropConnectionAfter("upload.init", 0); }},
        {"slow chunk", [](TFakeGoogle& g) { g.SetDelayMs("upload.chunk", 50); }},
    };
    for (auto& c : cases) {
        TDriveTestEnv env;
        std::string data = PatternBytes(static_cast<std::size_t>(size), 21);
        std::string path = env.WriteLocal("x.bak", data);
        c.Arrange(env.Google);
        TDriveFileInfo info = env.Drive->UploadFile(path, "root");
        // A reported failure passes; only a success whose MD5 or content differs from the local
        // bytes fails the test.
        if (info.FileID.empty()) continue;  // a reported failure is acceptable
        EXPECT_EQ(info.MD5, FakeGoogleMd5Hex(data)) << c.Name;
        EXPECT_EQ(env.Google.FileContent(info.FileID), data) << c.Name;
    }
}

// The Range header of a 308 answer comes from the server: numbers that are no byte position
// (negative, or the largest, whose next byte would overflow) are unreadable, not an offset.
TEST(DriveUpload, UploadRangeHeaderReading) {
    // ParseUploadRange reads the last byte of "bytes=first-last" and sets next to last + 1,
    // tolerating spaces around the number; 9223372036854775807 is rejected because adding one
    // would overflow, as are too-large, negative or missing ends and a form without "=".
    struct TCase {
        const char* Header;
        bool Readable;
        std::int64_t Next;
    } cases[] = {
        {"bytes=0-8388607", true, 8388608},
        {"bytes=0-0", true, 1},
        {"bytes=0- 12 ", true, 13},
        {"bytes=0-9223372036854775806", true, 9223372036854775807LL},
        {"bytes=0-9223372036854775807", false, 0},
        {"bytes=0-99999999999999999999", false, 0},
        {"bytes=0--1", false, 0},
        {"bytes=0-", false, 0},
        {"bytes 12", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Header);
        std::int64_t next = 0;
        EXPECT_EQ(TGoogleDrive::ParseUploadRange(c.Header, next), c.Readable);
        // next is checked only for readable headers; for the others only the false result is part
        // of the rule.
        if (c.Readable) {
            EXPECT_EQ(next, c.Next);
        }
    }
}
