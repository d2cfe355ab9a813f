// THttpClient over loopback against the fake Google: a callback that throws ends its transfer
// without the exception passing through libcurl, and clients on several threads at once each
// get their own answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/DriveTestEnv.h"

namespace {

struct TCallbackCase {
    const char* Trace;
    bool Upload;  // the throwing callback watches the request body; otherwise the answer's
};

TEST(HttpClient, ACallbackThatThrowsEndsTheTransferAndTheClientServesTheNextRequest) {
    TDriveTestEnv env;
    const std::string data = PatternBytes(2 * 1048576, 3);
    const std::string id = env.Google.SeedFile("a.bak", TFakeGoogle::kRootID, data);
    // The next request reads another file: the fake may still be finishing the aborted upload to a.bak.
    const std::string otherID = env.Google.SeedFile("b.bak", TFakeGoogle::kRootID, data);
    const std::string auth = "Authorization: Bearer " + env.Google.IssueAccessToken();
    const std::string download = env.Google.BaseUrl() + "/drive/v3/files/" + id + "?alt=media";
    const std::string nextDownload = env.Google.BaseUrl() + "/drive/v3/files/" + otherID + "?alt=media";
    const TCallbackCase cases[] = {{"send progress", true}, {"receive progress", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        THttpClient client;
        THttpRequest req;
        req.Headers = {auth};
        auto fail = [](std::int64_t, std::int64_t) { throw std::runtime_error("ilerleme gostergesi kapandi"); };
        const std::string dest = (env.Dir / "out.bin").string();
        if (c.Upload) {
            req.Method = "PATCH";
            req.Url = env.Google.BaseUrl() + "/upload/drive/v3/files/" + id + "?uploadType=media";
            req.Body = PatternBytes(2 * 1048576, 4);
            req.OnSendProgress = fail;
        } else {
            req.Url = download;
            req.ResponseFile = dest;
            req.OnReceiveProgress = fail;
        }
        THttpResponse res;
        EXPECT_FALSE(client.Execute(req, res));
        EXPECT_EQ(res.TransportError, "Aktarim iptal edildi: ilerleme gostergesi kapandi");
        ASSERT_TRUE(res.CallbackError);
        EXPECT_THROW(std::rethrow_exception(res.CallbackError), std::runtime_error);
        EXPECT_FALSE(res.LocalError);

        // The same client, the next request: nothing of the aborted one is left in it.
        THttpRequest next;
        next.Url = nextDownload;
        next.Headers = {auth};
        next.ResponseFile = dest;
        THttpResponse ok;
        ASSERT_TRUE(client.Execute(next, ok)) << ok.TransportError;
        EXPECT_EQ(ok.Status, 200);
        EXPECT_FALSE(ok.CallbackError);
        EXPECT_TRUE(TDriveTestEnv::ReadLocal(dest) == data);
    }
}

TEST(HttpClient, ClientsOnSeveralThreadsEachGetTheirOwnAnswers) {
    TDriveTestEnv env;
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    std::vector<std::string> ids, contents;
    for (int i = 0; i < kThreads; ++i) {
        contents.push_back(PatternBytes(300000 + 1000 * static_cast<std::size_t>(i), 10 + static_cast<unsigned>(i)));
        ids.push_back(env.Google.SeedFile("f" + std::to_string(i) + ".bak", TFakeGoogle::kRootID, contents.back()));
    }
    const std::string auth = "Authorization: Bearer " + env.Google.IssueAccessToken();
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            THttpClient client;
            const std::string dest = (env.Dir / ("t" + std::to_string(i) + ".bin")).string();
            for (int round = 0; round < kRounds && errors[i].empty(); ++round) {
                THttpRequest req;
                req.Url = env.Google.BaseUrl() + "/drive/v3/files/" + ids[i] + "?alt=media";
                req.Headers = {auth};
                // Alternately into memory and into a file.
                if (round % 2) req.ResponseFile = dest;
                THttpResponse res;
                if (!client.Execute(req, res) || res.Status != 200)
                    errors[i] = "round " + std::to_string(round) + ": HTTP " + std::to_string(res.Status) + " " +
                                res.TransportError;
                else if ((round % 2 ? TDriveTestEnv::ReadLocal(dest) : res.Body) != contents[i])
                    errors[i] = "round " + std::to_string(round) + ": another body";
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;
}

}  // namespace
