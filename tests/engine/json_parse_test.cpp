// The lenient JSON parse: what it yields for broken texts, and nesting beyond the reader's limit.
#include <gtest/gtest.h>

#include <string>

#include "service/json_parse.h"

namespace {

using kelvora_vision_util::formatJsonFromString;

TEST(LenientJsonParse, YieldsWhatCouldBeRead)
{
    EXPECT_TRUE(formatJsonFromString("").isNull());
    EXPECT_TRUE(formatJsonFromString("plain words").isNull());
    EXPECT_TRUE(formatJsonFromString("<html><body>502</body></html>").isNull());

    const Json::Value empty = formatJsonFromString("{}");
    EXPECT_TRUE(empty.isObject());
    EXPECT_EQ(empty.size(), 0u);

    const Json::Value followed = formatJsonFromString(R"({"a":1} and more text)");
    ASSERT_TRUE(followed.isObject());
    EXPECT_EQ(followed["a"].asInt(), 1);

    const Json::Value truncated = formatJsonFromString(R"({"a":1,"b")");
    ASSERT_TRUE(truncated.isObject());
    EXPECT_EQ(truncated["a"].asInt(), 1);
    EXPECT_FALSE(truncated.isMember("b"));

    EXPECT_TRUE(formatJsonFromString("[1,2]").isArray());
    EXPECT_TRUE(formatJsonFromString("{").isObject());
}

TEST(LenientJsonParse, NestingBeyondTheReadersLimitNeverThrows)
{
    // The reader gives up (by throwing) after 1000 levels; what it had built is
    // returned, as for any other failed parse.
    const std::string deep(100000, '[');
    Json::Value value;
    ASSERT_NO_THROW(value = formatJsonFromString(deep));
    EXPECT_TRUE(value.isArray());

    const Json::Value inObject = formatJsonFromString(R"({"a":1,"b":)" + deep);
    ASSERT_TRUE(inObject.isObject());
    EXPECT_EQ(inObject["a"].asInt(), 1);
}

}  // namespace
