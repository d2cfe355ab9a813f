// THttpClient streaming a response into a file that already exists: the file must end up holding
// exactly the body (no stale tail from a longer earlier content), and an error answer must leave it
// alone.
#include <gtest/gtest.h>

#include "support/DriveTestEnv.h"

namespace {

struct TCase {
    const char* Name;
    const char* Before;  // nullptr: the file does not exist beforehand
};

TEST(HttpResponseFile, HoldsExactlyTheBodyWhateverWasThereBefore) {
    TDriveTestEnv env;
    const std::string body = "yeni icerik";
    std::string id = env.Google.SeedFile("a.bak", TFakeGoogle::kRootID, body);
    const TCase cases[] = {
        {"missing", nullptr},
        {"empty", ""},
        {"longer stale content", "eski ve cok daha uzun bir icerik, sonu kalmamali"},
        {"shorter stale content", "x"},
    };
    for (const auto& c : cases) {
        std::string dest = (env.Dir / "out.bin").string();
        std::filesystem::remove(dest);
        if (c.Before) env.WriteLocal("out.bin", c.Before);
        THttpClient client;
        THttpRequest req;
        req.Url = env.Google.BaseUrl() + "/drive/v3/files/" + id + "?alt=media";
        req.Headers = {"Authorization: Bearer " + env.Google.IssueAccessToken()};
        req.ResponseFile = dest;
        THttpResponse res;
        ASSERT_TRUE(client.Execute(req, res)) << c.Name << ": " << res.TransportError;
        EXPECT_EQ(res.Status, 200) << c.Name;
        EXPECT_EQ(TDriveTestEnv::ReadLocal(dest), body) << c.Name;
    }
}

TEST(HttpResponseFile, ErrorAnswerLeavesTheFileAlone) {
    TDriveTestEnv env;
    std::string dest = env.WriteLocal("out.bin", "onceki icerik");
    THttpClient client;
    THttpRequest req;
    req.Url = env.Google.BaseUrl() + "/drive/v3/files/bilinmeyen?alt=media";
    req.Headers = {"Authorization: Bearer " + env.Google.IssueAccessToken()};
    req.ResponseFile = dest;
    THttpResponse res;
    ASSERT_TRUE(client.Execute(req, res)) << res.TransportError;
    EXPECT_EQ(res.Status, 404);
    EXPECT_NE(res.Body.find("error"), std::string::npos);
    EXPECT_EQ(TDriveTestEnv::ReadLocal(dest), "onceki icerik");
}

}  // namespace
