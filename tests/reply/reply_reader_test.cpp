// The reply reader after its verdict: whatever way the reply ended, it reads nothing more and
// says so, distinctly from a reply that goes on.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

#include "reply/reply_reader.h"
#include "reply_builders.h"

using kelvora::ReplyReader;
using kelvora::ReplyVerdict;

namespace {

// Each case must stay undecided over its first five bytes and be judged by the rest, so text has
// to be longer than five bytes and ceiling has to leave room for them.
struct JudgedCase {
    const char* name;
    std::string text;
    std::size_t ceiling;
    ReplyVerdict::Kind verdict;  // what the read of the whole text answers
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JudgedCase; without it a failing case would be printed as raw bytes.
void PrintTo(const JudgedCase& c, std::ostream* out) { *out << c.name; }

class ReplyReaderJudged : public testing::TestWithParam<JudgedCase> {};

TEST_P(ReplyReaderJudged, AnswersAlreadyJudgedToEveryLaterCall)
{
    const JudgedCase& c = GetParam();
    ReplyReader reader(c.ceiling);
    const std::string head = c.text.substr(0, 5);
    EXPECT_EQ(reader.read(head).kind, ReplyVerdict::Kind::MoreNeeded) << "the reply has only begun";
    // The verdict has to come from this read itself, with no finish() before it.
    EXPECT_EQ(reader.read(c.text.substr(5)).kind, c.verdict);
    const std::size_t received = reader.received();

    // "{}" is a complete object, so a reader that started over would have something to judge here.
    EXPECT_EQ(reader.read("{}").kind, ReplyVerdict::Kind::AlreadyJudged);
    EXPECT_EQ(reader.finish().kind, ReplyVerdict::Kind::AlreadyJudged);
    EXPECT_EQ(reader.received(), received) << "nothing is taken after the verdict";
}

// In too_large the 4096 characters of image data alone pass the ceiling of 1024, while the first
// five bytes stay below it. The names become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, ReplyReaderJudged,
    testing::Values(JudgedCase{"images", kelvora_standin::imageReply({"bm90IGFuIGltYWdl"}),
                               std::size_t{1} << 20, ReplyVerdict::Kind::Images},
                    JudgedCase{"service_error", kelvora_standin::serviceErrorReply(10110, "busy"),
                               std::size_t{1} << 20, ReplyVerdict::Kind::ServiceError},
                    JudgedCase{"too_large", kelvora_standin::imageReply({std::string(4096, 'x')}), 1024,
                               ReplyVerdict::Kind::TooLarge},
                    JudgedCase{"closed_object_without_payload",
                               R"({"header":{"code":0,"message":"Success"}})", std::size_t{1} << 20,
                               ReplyVerdict::Kind::NoReply}),
    [](const testing::TestParamInfo<JudgedCase>& info) { return std::string(info.param.name); });

TEST(ReplyReader, AfterTheTransferEndedFinishIsJudgedOnce)
{
    // Unlike the closed object without payload, this text gets no verdict from read(); finish()
    // supplies NoReply, and that too counts as the one verdict.
    ReplyReader reader(std::size_t{1} << 20);
    EXPECT_EQ(reader.read("<html>").kind, ReplyVerdict::Kind::MoreNeeded);
    EXPECT_EQ(reader.finish().kind, ReplyVerdict::Kind::NoReply);
    EXPECT_EQ(reader.finish().kind, ReplyVerdict::Kind::AlreadyJudged);
}

}  // namespace
