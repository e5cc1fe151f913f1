// The request body: the style folded into the prompt, and exactly the members the service reads.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <ostream>
#include <string>

#include "run/request_body.h"

namespace {

// Checks the request's JSON text from two sides. A table compares the output of messageText byte
// for byte, and one test builds a whole body and reads it back through parse(), so that names,
// types and values count while member order and spacing do not. parse() reports bad JSON as a
// non-fatal failure and still returns a value, so the checks after it run on whatever was read.
Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

struct StyleCase {
    const char* name;
    std::string style;
    std::string content;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StyleCase.
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name << " (style \"" << c.style << "\")"; }

class MessageTextTable : public testing::TestWithParam<StyleCase> {};

TEST_P(MessageTextTable, FoldsTheStyleAfterAFullWidthComma)
{
    EXPECT_EQ(kelvora_vision_request::messageText("a red fox", GetParam().style), GetParam().content);
}

// Only the exact text "low poly" is translated in these rows: capitals or one trailing space leave
// the style as typed. An empty style adds no comma.
INSTANTIATE_TEST_SUITE_P(
    Styles, MessageTextTable,
    testing::Values(StyleCase{"none", "", "a red fox"},
                    StyleCase{"low_poly_translated", "low poly", "a red fox\xEF\xBC\x8C低多边形"},
                    StyleCase{"upper_case_kept", "LOW POLY", "a red fox，LOW POLY"},
                    StyleCase{"trailing_space_kept", "low poly ", "a red fox，low poly "},
                    StyleCase{"listed_chinese_style", "写实风格", "a red fox，写实风格"},
                    StyleCase{"unlisted_style", "watercolor", "a red fox，watercolor"}),
    [](const testing::TestParamInfo<StyleCase>& info) { return std::string(info.param.name); });

TEST(RequestBody, HoldsAppIdChatSizeAndOneUserMessageOnly)
{
    // Holds characters that JSON must escape; the last check expects them back unchanged.
    const std::string prompt = "quote \" backslash \\ newline \n end";
    const Json::Value body = parse(kelvora_vision_request::buildRequestBody("app-7", 720, 1280, "", prompt));
    // JsonCpp returns member names sorted, so the expected list must be alphabetical.
    EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"header", "parameter", "payload"}));
    EXPECT_EQ(body["header"].getMemberNames(), std::vector<std::string>{"app_id"});
    EXPECT_EQ(body["header"]["app_id"].asString(), "app-7");
    const Json::Value& chat = body["parameter"]["chat"];
    EXPECT_EQ(body["parameter"].size(), 1u);
    EXPECT_EQ(chat.size(), 3u);
    EXPECT_EQ(chat["domain"].asString(), "general");
    ASSERT_TRUE(chat["width"].isInt());
    ASSERT_TRUE(chat["height"].isInt());
    EXPECT_EQ(chat["width"].asInt(), 720);
    EXPECT_EQ(chat["height"].asInt(), 1280);
    const Json::Value& text = body["payload"]["message"]["text"];
    EXPECT_EQ(body["payload"].size(), 1u);
    EXPECT_EQ(body["payload"]["message"].size(), 1u);
    ASSERT_TRUE(text.isArray());
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].size(), 2u);
    EXPECT_EQ(text[0]["role"].asString(), "user");
    EXPECT_EQ(text[0]["content"].asString(), prompt);
}

}  // namespace
