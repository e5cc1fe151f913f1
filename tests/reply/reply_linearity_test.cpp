// The reply handling's cost, counted instead of timed: the bytes a run hands
// the JSON parser stay a small multiple of the reply size, however small the
// pieces and whether or not the scanner can follow the reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/generation_reply.h"
#include "engine/kelvora_vision_engine_private.h"
#include "engine/log_error_line.h"
#include "reply_corpus.h"
#include "side_by_side.h"
#include "standin_service.h"

namespace {

// Each byte is parsed at most once as part of its piece (the service error
// check) and once as part of the text that ends the reply.
constexpr std::size_t kParsesPerByte = 2;

struct LinearityCase {
    std::string name;
    std::string text;
    std::size_t pieceSize;
    bool givesUp;  // the scanner cannot follow it: the run ends as malformed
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
        // Pieces that each end in the completion mark inside one string.
        {"braces_in_a_string", R"({"a":")" + std::string(30000, '}'), 3, false},
        {"long_number_first_in_16_byte_pieces", longNumber + image.substr(1), 16, true},
        {"long_number_first_byte_by_byte", longNumber + noisyImageReply(24).substr(1), 1, true},
        {"long_number_last_in_16_byte_pieces",
         image.substr(0, image.size() - 1) + "," + longNumber.substr(1) + "1}", 16, true},
    };
    for (const CorpusEntry& entry : oddReplies()) {
        cases.push_back({"odd_" + entry.name + "_in_5_byte_pieces", entry.text, 5, false});
    }
    return cases;
}

class ReplyLinearity : public testing::TestWithParam<LinearityCase> {
protected:
    void SetUp() override { kelvora_vision_log::engineLogger().level = 0; }
    void TearDown() override { kelvora_vision_log::engineLogger().level = 1; }
};

TEST_P(ReplyLinearity, TheParserSeesEachByteAFewTimesAtMost)
{
    const LinearityCase& c = GetParam();
    // Heap-allocated: it holds a whole engine.
    const auto engine = std::make_unique<KelvoraVisionEnginePrivate>();
    engine->setGenerationResultCallback([](const ai_engine::gen_ai::vision::ImageGenerationResult&) {});
    GenerationReply reply(*engine);
    bool accepted = true;
    for (const std::string& piece : splitEvery(c.text, c.pieceSize)) {
        accepted = writePrompt2ImageResult(piece, reinterpret_cast<std::intptr_t>(&reply));
        if (!accepted) {
            break;
        }
    }
    EXPECT_LE(reply.parsedBytes, kParsesPerByte * c.text.size() + 64)
        << reply.parsedBytes << " bytes parsed for a reply of " << c.text.size();
    EXPECT_EQ(reply.scannerGaveUp, c.givesUp);
    if (c.givesUp) {
        EXPECT_FALSE(accepted);
        EXPECT_EQ(engine->lastError.code, 1);
        EXPECT_EQ(engine->lastError.message, "The service's reply was malformed");
        EXPECT_FALSE(reply.replyHandled);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyLinearity, testing::ValuesIn(linearityCases()),
                         [](const testing::TestParamInfo<LinearityCase>& info) { return info.param.name; });

}  // namespace
