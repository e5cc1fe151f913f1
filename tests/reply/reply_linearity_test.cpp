// The reply handling's cost, counted instead of timed: the bytes a run hands
// the JSON parser stay a small multiple of the reply size, however small the
// pieces and whether or not the scanner can follow the reply.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "reply/reply_reader.h"
#include "reply_corpus.h"
#include "side_by_side.h"
#include "standin_service.h"

using kelvora::ReplyReader;
using kelvora::ReplyVerdict;

namespace {

// The text is parsed once, when it is judged; a small multiple leaves room
// for a reader that must look twice.
constexpr std::size_t kParsesPerByte = 2;

struct LinearityCase {
    std::string name;
    std::string text;
    std::size_t pieceSize;
    bool givesUp;  // the scanner cannot follow it: the run ends as malformed
    // When not 0: the most bytes the parser may see, for replies whose long
    // strings are left out of the parse.
    std::size_t parsedAtMost = 0;
};

void PrintTo(const LinearityCase& c, std::ostream* out) { *out << c.name; }

std::string noisyImageReply(int side)
{
    return kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 5)});
}

std::vector<LinearityCase> linearityCases()
{
    const std::string image = noisyImageReply(96);
    const std::string longNumber = R"({"n":1.)" + std::string(400, '0') + ",";
    std::vector<LinearityCase> cases = {
        {"image_in_16_byte_pieces", image, 16, false},
        {"image_byte_by_byte", noisyImageReply(24), 1, false},
        {"two_images_in_7_byte_pieces",
         kelvora_standin::imageReply(
             {kelvora_standin::noisyImage(40, 40, 1), kelvora_standin::noisyImage(30, 50, 2)}),
         7, false},
        {"service_error_byte_by_byte", kelvora_standin::serviceErrorReply(10110, std::string(3000, 'x')), 1,
         false},
        {"rejection_in_3_byte_pieces", kelvora_standin::rejectionReply(std::string(3000, 'r')), 3, false},
        {"html_page_in_16_byte_pieces", "<html>" + std::string(20000, 'p') + "</html>", 16, false},
        {"truncated_image_in_16_byte_pieces", image.substr(0, image.size() / 2), 16, false},
        // Closing braces inside one string close nothing.
        {"braces_in_a_string", R"({"a":")" + std::string(30000, '}'), 3, false},
        {"long_number_first_in_16_byte_pieces", longNumber + image.substr(1), 16, true},
        {"long_number_first_byte_by_byte", longNumber + noisyImageReply(24).substr(1), 1, true},
        {"long_number_last_in_16_byte_pieces",
         image.substr(0, image.size() - 1) + "," + longNumber.substr(1) + "1}", 16, true},
        // An escape in an earlier string does not put the image into the parse.
        {"escaped_value_before_a_1_mib_image",
         R"({"sid":"a\/b","header":{"code":0,"message":"Success"},"payload":{"choices":{"text":[{"content":")" +
             std::string(std::size_t{1} << 20, 'A') + R"("}]}}})",
         16384, false, 4096},
    };
    for (const CorpusEntry& entry : oddReplies()) {
        cases.push_back({"odd_" + entry.name + "_in_5_byte_pieces", entry.text, 5, false});
    }
    return cases;
}

class ReplyLinearity : public testing::TestWithParam<LinearityCase> {};

TEST_P(ReplyLinearity, TheParserSeesEachByteAFewTimesAtMost)
{
    const LinearityCase& c = GetParam();
    ReplyReader reader(std::size_t{64} << 20);
    ReplyVerdict verdict;
    for (const std::string& piece : splitEvery(c.text, c.pieceSize)) {
        verdict = reader.read(piece);
        if (verdict.kind != ReplyVerdict::Kind::MoreNeeded) {
            break;
        }
    }
    if (verdict.kind == ReplyVerdict::Kind::MoreNeeded) {
        verdict = reader.finish();
    }
    EXPECT_LE(reader.parsedBytes(), kParsesPerByte * c.text.size() + 64)
        << reader.parsedBytes() << " bytes parsed for a reply of " << c.text.size();
    if (c.parsedAtMost != 0) {
        EXPECT_LE(reader.parsedBytes(), c.parsedAtMost) << "bytes parsed for a reply of " << c.text.size();
    }
    EXPECT_EQ(reader.scannerGaveUp(), c.givesUp);
    if (c.givesUp) {
        EXPECT_EQ(verdict.kind, ReplyVerdict::Kind::Malformed);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyLinearity, testing::ValuesIn(linearityCases()),
                         [](const testing::TestParamInfo<LinearityCase>& info) { return info.param.name; });

}  // namespace
