// What the host receives as an image's base64: the service's text itself when it is
// canonical, the engine's encoding of the decoded bytes otherwise, the same bytes either way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_delivery.h"
#include "facade/kelvora_vision_engine_private.h"
#include "image/image_loader.h"
#include "reply/reply_delivery.h"
#include "service/base64.h"
#include "standin_service.h"

using kelvora::ReplyOutcome;

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;

// Short images go through the JSON parser, long ones are cut from the reply text.
const std::string& image(bool large)
{
    static const std::string small = kelvora_standin::renderPromptImage("fox", 48, 32, FIF_PNG);
    static const std::string big = kelvora_standin::noisyImage(200, 120, 3);
    return large ? big : small;
}

struct ContentCase {
    const char* name;
    bool large;
    // The content as the service writes it in JSON, and as it reads once the
    // JSON escapes are undone, from the canonical base64 of the image.
    std::string (*json)(const std::string& canonical);
    std::string (*value)(const std::string& canonical);
    bool canonical;  // the value is what our encoder writes for its bytes
};

std::string same(const std::string& b64) { return b64; }
std::string slashesEscaped(const std::string& b64)
{
    std::string out;
    for (const char c : b64) {
        out += c == '/' ? std::string("\\/") : std::string(1, c);
    }
    return out;
}
std::string wrapped(const std::string& b64, const char* lineEnd)
{
    std::string out;
    for (std::size_t at = 0; at < b64.size(); at += 76) {
        out += b64.substr(at, 76) + (at + 76 < b64.size() ? lineEnd : "");
    }
    return out;
}
std::string wrappedJson(const std::string& b64) { return wrapped(b64, "\\n"); }
std::string wrappedValue(const std::string& b64) { return wrapped(b64, "\n"); }
std::string unpadded(const std::string& b64) { return b64.substr(0, b64.find('=')); }
// The padded group's unused bits set: decodes to the same bytes.
std::string padBitsSet(const std::string& b64)
{
    std::string out = b64;
    const std::size_t last = out.find('=') - 1;
    // Its value is even (its low bits are the unused ones): the next
    // character of the alphabet sets the lowest.
    out[last] = out[last] == '+' ? '/' : static_cast<char>(out[last] + 1);
    return out;
}
std::string strayByte(const std::string& b64)
{
    return b64.substr(0, b64.size() / 2) + "!" + b64.substr(b64.size() / 2);
}
// Still canonical base64, but of damaged image bytes.
std::string damagedImage(const std::string& b64)
{
    std::string out = b64;
    out[out.size() / 2] = out[out.size() / 2] == 'Q' ? 'R' : 'Q';
    return out;
}
std::string cutShort(const std::string& b64) { return b64.substr(0, b64.size() / 3 * 2 / 4 * 4); }
std::string urlSafe(const std::string& b64)
{
    std::string out = b64;
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}
std::string nothing(const std::string&) { return ""; }

class ReceivedBase64 : public testing::TestWithParam<ContentCase> {};

TEST_P(ReceivedBase64, TheHostReceivesTheEncodingOfTheDecodedBytes)
{
    const ContentCase& c = GetParam();
    const std::string canonical = kelvora_vision_util::base64Encode(image(c.large));
    ASSERT_NE(canonical.find('/'), std::string::npos);
    ASSERT_NE(canonical.find('='), std::string::npos);
    const std::string value = c.value(canonical);
    ASSERT_EQ(kelvora_vision_util::isCanonicalBase64(value), c.canonical);

    // What the engine delivered before it passed canonical text on: the
    // bytes decoded, measured and encoded again.
    std::string bytes = kelvora_vision_util::base64Decode(value);
    const std::string expected = kelvora_vision_util::base64Encode(bytes);
    const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
        reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));

    std::string reply = kelvora_standin::imageReply({image(c.large)});
    reply.replace(reply.find(canonical), canonical.size(), c.json(canonical));
    for (const std::size_t pieceSize : {reply.size(), std::size_t{4096}, std::size_t{7}}) {
        KelvoraVisionEnginePrivate engine;
        std::vector<ImageGenerationResult> delivered;
        engine.setGenerationResultCallback([&](const ImageGenerationResult& r) { delivered.push_back(r); });
        EngineDelivery delivery(engine);
        for (std::size_t at = 0; at < reply.size() && delivery.handlePiece(reply.substr(at, pieceSize));
             at += pieceSize) {
        }
        const std::optional<ReplyOutcome> outcome = delivery.end(false, 200);
        ASSERT_TRUE(outcome && outcome->ok) << c.name;
        ASSERT_EQ(delivered.size(), 1u) << c.name;
        const ImageGenerationResult& r = delivered[0];
        EXPECT_TRUE(r.imageData == expected) << c.name << " in pieces of " << pieceSize;
        if (c.canonical) {
            EXPECT_TRUE(r.imageData == value) << c.name << ": the text as it came";
        }
        EXPECT_EQ(r.format, info.format) << c.name;
        EXPECT_EQ(r.width, info.width) << c.name;
        EXPECT_EQ(r.height, info.height) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ReceivedBase64,
    testing::Values(ContentCase{"canonical", false, same, same, true},
                    ContentCase{"canonical_long", true, same, same, true},
                    ContentCase{"slashes_escaped", false, slashesEscaped, same, true},
                    ContentCase{"slashes_escaped_long", true, slashesEscaped, same, true},
                    ContentCase{"canonical_damaged_image_long", true, damagedImage, damagedImage, true},
                    ContentCase{"line_breaks", false, wrappedJson, wrappedValue, false},
                    ContentCase{"line_breaks_long", true, wrappedJson, wrappedValue, false},
                    ContentCase{"padding_missing", false, unpadded, unpadded, false},
                    ContentCase{"padding_missing_long", true, unpadded, unpadded, false},
                    ContentCase{"pad_bits_set_long", true, padBitsSet, padBitsSet, false},
                    ContentCase{"stray_byte_long", true, strayByte, strayByte, false},
                    ContentCase{"cut_short_long", true, cutShort, cutShort, true},
                    ContentCase{"url_safe_alphabet_long", true, urlSafe, urlSafe, false},
                    ContentCase{"empty", false, nothing, nothing, true}),
    [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

}  // namespace
