#include <gtest/gtest.h>

#include <string>

#include "core/uJson.h"

namespace {
constexpr int kMaxJsonDepth = 512; // the reader's limit
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
} // namespace

// Writing and reading values walk documents recursively, so a document nested deeper than any
// format we read is refused at parsing (false) instead of overflowing the stack later.
TEST(Json, NestingDepthIsBounded) {
    struct TCase {
        int Levels;
        bool Accepted;
    } cases[] = {{1, true}, {kMaxJsonDepth, true}, {kMaxJsonDepth + 2, false}, {300000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Levels);
        TJson doc;
        ASSERT_EQ(TryParseJson(Nested(c.Levels), doc), c.Accepted);
        if (c.Accepted) {
            EXPECT_EQ(WriteJsonAscii(doc), Nested(c.Levels));
        }
    }
    // Deep nesting inside an object member, as a crafted store file would carry it.
    TJson doc;
    EXPECT_FALSE(TryParseJson("[{\"ID\":\"a\",\"Name\":" + Nested(300000) + "}]", doc));
    EXPECT_TRUE(TryParseJson("\xEF\xBB\xBF[{\"ID\":\"a\",\"Name\":" + Nested(50) + "}]", doc));
    EXPECT_EQ(JsonValueText(doc[0]["Name"]), Nested(50));
}
