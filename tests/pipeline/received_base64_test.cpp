// What the host receives as an image's base64: the service's text itself when it is
// canonical, the engine's encoding of the decoded bytes otherwise, the same bytes either way.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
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

// A real image file, its format and its size.
struct RealImage {
    std::string bytes;
    const char* format;
    int width;
    int height;
};

// Short images go through the JSON parser, long ones are cut from the reply text.
const RealImage& smallPng()
{
    static const RealImage image{kelvora_standin::renderPromptImage("fox", 48, 32, FIF_PNG), "png", 48, 32};
    return image;
}
const RealImage& largePng()
{
    static const RealImage image{kelvora_standin::noisyImage(200, 120, 3), "png", 200, 120};
    return image;
}
const RealImage& largeJpeg()
{
    static const RealImage image{kelvora_standin::noisyImage(161, 96, 5, FIF_JPEG), "jpeg", 161, 96};
    return image;
}

struct ContentCase {
    const char* name;
    const RealImage& (*image)();
    // The content as the service writes it in JSON, and as it reads once the
    // JSON escapes are undone, from the canonical base64 of the image.
    std::string (*json)(const std::string& canonical);
    std::string (*value)(const std::string& canonical);
    bool canonical;   // the value is what our encoder writes for its bytes
    bool wholeImage;  // the value decodes to the whole image
};

void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.name; }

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
std::string crlfWrappedJson(const std::string& b64) { return wrapped(b64, "\\r\\n"); }
std::string crlfWrappedValue(const std::string& b64) { return wrapped(b64, "\r\n"); }
// MIME's line breaks with the padding missing as well.
std::string crlfWrappedUnpaddedJson(const std::string& b64)
{
    return crlfWrappedJson(b64.substr(0, b64.find('=')));
}
std::string crlfWrappedUnpaddedValue(const std::string& b64)
{
    return crlfWrappedValue(b64.substr(0, b64.find('=')));
}
// A tab where a line break would be: not skipped, the text ends there.
std::string tabWrappedJson(const std::string& b64) { return wrapped(b64, "\\t"); }
std::string tabWrappedValue(const std::string& b64) { return wrapped(b64, "\t"); }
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
    const RealImage& image = c.image();
    const std::string canonical = kelvora_vision_util::base64Encode(image.bytes);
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

    std::string reply = kelvora_standin::imageReply({image.bytes});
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
        if (c.wholeImage) {
            EXPECT_TRUE(r.imageData == canonical)
                << c.name << ": the canonical base64 of the whole image, " << r.imageData.size() << " of "
                << canonical.size() << " characters";
            EXPECT_EQ(r.format, image.format) << c.name;
            EXPECT_EQ(r.width, image.width) << c.name;
            EXPECT_EQ(r.height, image.height) << c.name;
        } else {
            EXPECT_FALSE(r.imageData == canonical) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ReceivedBase64,
    testing::Values(
        ContentCase{"canonical", smallPng, same, same, true, true},
        ContentCase{"canonical_long", largePng, same, same, true, true},
        ContentCase{"canonical_jpeg_long", largeJpeg, same, same, true, true},
        ContentCase{"slashes_escaped", smallPng, slashesEscaped, same, true, true},
        ContentCase{"slashes_escaped_long", largePng, slashesEscaped, same, true, true},
        ContentCase{"canonical_damaged_image_long", largePng, damagedImage, damagedImage, true, false},
        ContentCase{"line_breaks", smallPng, wrappedJson, wrappedValue, false, true},
        ContentCase{"line_breaks_long", largePng, wrappedJson, wrappedValue, false, true},
        ContentCase{"crlf_line_breaks", smallPng, crlfWrappedJson, crlfWrappedValue, false, true},
        ContentCase{"crlf_line_breaks_long", largePng, crlfWrappedJson, crlfWrappedValue, false, true},
        ContentCase{"crlf_line_breaks_jpeg_long", largeJpeg, crlfWrappedJson, crlfWrappedValue, false, true},
        ContentCase{"crlf_line_breaks_padding_missing_long", largePng, crlfWrappedUnpaddedJson,
                    crlfWrappedUnpaddedValue, false, true},
        ContentCase{"tabs_for_line_breaks_long", largePng, tabWrappedJson, tabWrappedValue, false, false},
        ContentCase{"padding_missing", smallPng, unpadded, unpadded, false, true},
        ContentCase{"padding_missing_long", largePng, unpadded, unpadded, false, true},
        ContentCase{"pad_bits_set_long", largePng, padBitsSet, padBitsSet, false, true},
        ContentCase{"stray_byte_long", largePng, strayByte, strayByte, false, false},
        ContentCase{"cut_short_long", largePng, cutShort, cutShort, true, false},
        ContentCase{"url_safe_alphabet_long", largePng, urlSafe, urlSafe, false, false},
        ContentCase{"empty", smallPng, nothing, nothing, true, false}),
    [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

}  // namespace
