// takeImageContents: each image's content is exactly its text in the reply, whichever of them
// is cut out of the reply in place and whatever stands around it.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "reply/compact_reply.h"
#include "reply/image_contents.h"
#include "reply/reply_scanner.h"

using kelvora::CompactReply;
using kelvora::ReplyScanner;

namespace {

// One parameter of the suite. The name also becomes the suffix of the gtest test name, so it must
// be unique and made of letters, digits and underscores.
struct ContentsCase {
    const char* name;
    std::vector<std::string> contents;  // in the reply's order
    std::string tail;                   // members after the image list
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const ContentsCase& c, std::ostream* out) { *out << c.name; }

// Base64-like text of `size` characters, different at every position, so
// that a content shifted or cut elsewhere never equals its text.
std::string content(std::size_t size, char first)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, first);
    for (std::size_t i = 1; i < size; ++i) {
        // 7 shares no factor with 64, so the pattern uses each letter once in every 64 positions,
        // and i / 64 moves the next block on by one: position 64 gives 449 % 64 = 1, a 'B', where
        // the first block would start with 'A'.
        text[i] = kAlphabet[(i * 7 + i / 64) % kAlphabet.size()];
    }
    return text;
}

std::string replyOf(const ContentsCase& c)
{
    std::string reply = R"({"header":{"code":0,"message":"Success"},"payload":{"choices":{"text":[)";
    for (std::size_t i = 0; i < c.contents.size(); ++i) {
        reply += (i > 0 ? "," : "");
        reply += R"({"content":")" + c.contents[i] + R"(","index":)" + std::to_string(i) + "}";
    }
    // The three closers end the list, choices and payload, so the tail adds members to the root
    // and must be empty or begin with a comma.
    return reply + "]}}" + c.tail + "}";
}

class ImageContents : public testing::TestWithParam<ContentsCase> {};

TEST_P(ImageContents, AreExactlyTheirTextInTheReply)
{
    const ContentsCase& c = GetParam();
    // Passed on as a modifiable string and possibly cut, so the checks compare with c.contents and
    // never with this text.
    std::string text = replyOf(c);
    ReplyScanner scanner;
    scanner.feed(text.data(), text.size());
    ASSERT_TRUE(scanner.closed());
    std::size_t parsed = 0;
    const CompactReply compact(text, scanner, parsed);
    std::vector<std::string> contents;
    ASSERT_TRUE(kelvora::takeImageContents(compact, text, contents));
    // Fatal, because the loop indexes c.contents by the same i.
    ASSERT_EQ(contents.size(), c.contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Compared inside EXPECT_TRUE so that a failure prints sizes and 16 bytes of each end, not
        // thousands of characters twice.
        EXPECT_TRUE(contents[i] == c.contents[i])
            << "content " << i << ": " << contents[i].size() << " bytes, expected " << c.contents[i].size()
            << "; begins " << contents[i].substr(0, 16) << ", ends "
            << contents[i].substr(contents[i].size() > 16 ? contents[i].size() - 16 : 0);
    }
}

const std::string kTail = R"(,"sid":")" + std::string(3000, 's') + R"(","status":2)";

INSTANTIATE_TEST_SUITE_P(
    Replies, ImageContents,
    testing::Values(ContentsCase{"one_long", {content(5000, 'a')}, ""},
                    ContentsCase{"one_long_before_a_long_tail", {content(5000, 'a')}, kTail},
                    ContentsCase{"one_short", {content(100, 'a')}, kTail},
                    ContentsCase{"long_then_shorter", {content(6000, 'a'), content(3000, 'b')}, kTail},
                    ContentsCase{"short_then_longer", {content(3000, 'a'), content(6000, 'b')}, kTail},
                    ContentsCase{"long_between_short_ones",
                                 {content(40, 'a'), content(2000, 'b'), content(1500, 'c'), content(40, 'd')},
                                 kTail},
                    ContentsCase{"two_of_one_length", {content(2048, 'a'), content(2048, 'b')}, ""},
                    ContentsCase{"empty_and_long", {content(0, 'a'), content(4096, 'b')}, kTail}),
    [](const testing::TestParamInfo<ContentsCase>& info) { return std::string(info.param.name); });

}  // namespace
