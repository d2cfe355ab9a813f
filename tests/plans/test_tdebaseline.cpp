// The TDE baseline: first sight, confirmation, and the sticky anomalies that stay reported
// until the operator deletes the file.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/uJson.h"
#include "core/uLogger.h"
#include "plans/uTdeBaselineStore.h"
#include "support/uEngineTestEnv.h"

namespace {

// Store() builds a new store from the config directory on every call, so whatever one check leaves
// for the next must pass through the file.
class TdeBaselineTest : public ::testing::Test {
protected:
    // Server defaults to SQL01 and database to Sales. Previous receives the prior thumbprint that
    // CheckTdeBaseline reports.
    TTdeBaselineResult Check(const std::string& thumb, const std::string& server = "SQL01",
                             const std::string& db = "Sales") {
        return Store().CheckTdeBaseline(server, db, thumb, Previous);
    }
    // Fails the test non-fatally when the file does not parse as JSON.
    TJson Doc() {
        TJson doc;
        EXPECT_TRUE(TryParseJson(TEngineTestEnv::ReadFile(Store().FilePath()), doc));
        return doc;
    }
    std::string Raw() { return TEngineTestEnv::ReadFile(Store().FilePath()); }

    TTdeBaselineStore Store() const { return TTdeBaselineStore(Env.Config().GetConfigDir()); }

    TEngineTestEnv Env;
    std::string Previous;
};

// A blank thumbprint is stored as "NONE" under the lower-cased "server|database" key, and the file
// begins with the UTF-8 BOM bytes. On first sight firstSeenAt equals lastCheckedAt and is 19
// characters long.
TEST_F(TdeBaselineTest, FirstSightStoresTheStateInPlainBomAsciiJson) {
    EXPECT_EQ(Check(""), tbrFirstSeen);
    EXPECT_EQ(Previous, "");
    const std::string raw = Raw();
    // The prefix also fixes the order of fields: thumbprint comes before firstSeenAt.
    ASSERT_TRUE(raw.starts_with("\xEF\xBB\xBF{\"sql01|sales\":{\"thumbprint\":\"NONE\",\"firstSeenAt\":\"")) << raw;
    const TJson e = Doc()["sql01|sales"];
    EXPECT_EQ(e["firstSeenAt"], e["lastCheckedAt"]);
    EXPECT_EQ(e["firstSeenAt"].get<std::string>().size(), 19u);
}

// Each check reports the same anomaly again, and the file stays byte-identical, so the baseline
// never absorbs it. Only deleting the file starts over, and the new thumbprint is then stored
// upper-cased.
TEST_F(TdeBaselineTest, NewlyEnabledIsStickyUntilTheFileIsDeleted) {
    ASSERT_EQ(Check("NONE"), tbrFirstSeen);
    const std::string before = Raw();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Check("ab12"), tbrNewlyEnabled);
        EXPECT_EQ(Previous, "NONE");
        EXPECT_EQ(Raw(), before); // nothing written
    }
    std::filesystem::remove(Store().FilePath());
    EXPECT_EQ(Check("ab12"), tbrFirstSeen);
    EXPECT_EQ(Doc()["sql01|sales"]["thumbprint"], "AB12");
}

// A lower-case repeat of the new thumbprint is still a change. Returning to AB12 is unchanged
// because the stored baseline never moved.
TEST_F(TdeBaselineTest, CertificateChangeIsStickyAndReportsThePreviousThumbprint) {
    ASSERT_EQ(Check("AB12"), tbrFirstSeen);
    const std::string before = Raw();
    EXPECT_EQ(Check("CD34"), tbrCertificateChanged);
    EXPECT_EQ(Previous, "AB12");
    EXPECT_EQ(Check("cd34"), tbrCertificateChanged);
    EXPECT_EQ(Raw(), before);
    EXPECT_EQ(Check("ab12"), tbrUnchanged);
}

// Server, database and thumbprint are trimmed and case-folded, so both spellings meet in one
// entry.
TEST_F(TdeBaselineTest, ThumbprintsAndKeysAreNormalised) {
    ASSERT_EQ(Check(" ab12 ", "  SQL01 ", "Sales  "), tbrFirstSeen);
    EXPECT_EQ(Check("AB12", "sql01", " sales"), tbrUnchanged);
    EXPECT_EQ(Previous, "AB12");
    const TJson doc = Doc();
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc.begin().key(), "sql01|sales");
    EXPECT_EQ(doc["sql01|sales"]["thumbprint"], "AB12");
    // Another database on the same server is its own entry.
    EXPECT_EQ(Check("", "SQL01", "Hr"), tbrFirstSeen);
    EXPECT_EQ(Doc().size(), 2u);
}

// Unlike the sticky anomalies, disabling rewrites the thumbprint to NONE while keeping
// firstSeenAt. A later NONE is unchanged, and AB12 then reports newly enabled.
TEST_F(TdeBaselineTest, DisablingIsRecordedAndReEnablingIsReported) {
    ASSERT_EQ(Check("AB12"), tbrFirstSeen);
    const std::string firstSeen = Doc()["sql01|sales"]["firstSeenAt"];
    EXPECT_EQ(Check("  "), tbrDisabled);
    EXPECT_EQ(Previous, "AB12");
    const TJson e = Doc()["sql01|sales"];
    EXPECT_EQ(e["thumbprint"], "NONE");
    EXPECT_EQ(e["firstSeenAt"], firstSeen);
    EXPECT_EQ(e.size(), 3u); // each field once
    EXPECT_EQ(Check("NONE"), tbrUnchanged);
    EXPECT_EQ(Check("AB12"), tbrNewlyEnabled);
}

// A baseline that cannot be understood is never silently replaced (that would clear a standing
// alarm): it is moved aside whole under a time-stamped name, the check fails saying so (with the
// parser's line and column), and the next check starts a new baseline.
TEST_F(TdeBaselineTest, UnusableFilesAreMovedAsideAndReported) {
    // The logger writes into the test environment so the error line can be read back;
    // ShutdownLogger runs only after the log has been read.
    const std::string logDir = Env.Path("log");
    std::filesystem::create_directories(logDir);
    InitLogger(logDir);
    struct TCase {
        const char* Name;
        const char* Content;
        const char* Message;
    };
    // Text that is not valid JSON yields a message with line and column. Valid JSON that is not an
    // object (array, number) yields a different message.
    const TCase cases[] = {
        {"array", R"([{"sql01|sales":{"thumbprint":"AB12"}}])", "nesnesi degil"},
        {"not JSON", "this is not json", "satir 1, sutun 2"},
        {"missing brace", "{\"sql01|sales\":{\"thumbprint\":\"AB12\"}\n", "satir 2, sutun 1"},
        {"number", "42", "nesnesi degil"},
    };
    const std::string path = Store().FilePath();
    const std::string dir = path.substr(0, path.rfind('/'));
    size_t copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TEngineTestEnv::WriteFile(path, c.Content);
        try {
            Check("AB12", "SQL01", "Other");
            ADD_FAILURE() << "a fresh baseline replaced the file";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        }
        // The original path is gone after a failure, so the file was moved aside, not copied.
        EXPECT_FALSE(TEngineTestEnv::Exists(path));
        size_t now = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().find("tdebaseline.json.corrupt-") == 0) ++now;
        // The count grows by one each round, so every moved-aside copy gets a name of its own.
        EXPECT_EQ(now, ++copies) << "an earlier copy was overwritten";
        EXPECT_EQ(Check("AB12", "SQL01", "Other"), tbrFirstSeen);
    }
    const std::string log = TEngineTestEnv::ReadFile(logDir + "/log.txt");
    ShutdownLogger();
    EXPECT_NE(log.find("[ERROR] TDE baseline dosyasi okunamadi"), std::string::npos) << log;
}

// A directory in the file's place cannot be read: the check throws and leaves the directory where
// it is.
TEST_F(TdeBaselineTest, AnUnreadableFileIsReportedAndKept) {
    std::filesystem::create_directories(Store().FilePath());
    EXPECT_THROW(Check("AB12"), std::exception);
    EXPECT_TRUE(std::filesystem::is_directory(Store().FilePath()));
}

// A null thumbprint reads as NONE, and an entry that is not an object counts as no entry at all.
// Unrelated keys such as "keep" survive the rewrite.
TEST_F(TdeBaselineTest, AnEntryWithoutThumbprintCountsAsNone) {
    TEngineTestEnv::WriteFile(Store().FilePath(), R"({"sql01|sales":{"thumbprint":null},"keep":{"x":1}})");
    EXPECT_EQ(Check("AB12"), tbrNewlyEnabled);
    EXPECT_EQ(Previous, "NONE");
    TEngineTestEnv::WriteFile(Store().FilePath(), R"({"sql01|sales":"not an object","keep":{"x":1}})");
    EXPECT_EQ(Check("AB12"), tbrFirstSeen);
    EXPECT_TRUE(Doc().contains("keep"));
}

} // namespace
