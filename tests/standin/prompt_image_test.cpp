// Rendered prompt pictures, benchmark noise and the stand-in's base64.

#include "decoded_image.h"
#include "image_encoding.h"
#include "standin_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <vector>

namespace kelvora_standin {
namespace {

// Pixels at least this bright in every channel: the letters, not the background.
int brightPixels(const std::string& png)
{
    struct MemoryDeleter {
        void operator()(FIMEMORY* m) const { FreeImage_CloseMemory(m); }
    };
    std::unique_ptr<FIMEMORY, MemoryDeleter> memory(FreeImage_OpenMemory(
        reinterpret_cast<BYTE*>(const_cast<char*>(png.data())), static_cast<DWORD>(png.size())));
    const Bitmap bitmap(FreeImage_LoadFromMemory(FIF_PNG, memory.get(), 0));
    // The loop below steps three bytes per pixel, so a picture that fails to load or has another
    // depth yields -1, a value no real count can take.
    if (!bitmap || FreeImage_GetBPP(bitmap.get()) != 24) return -1;
    int count = 0;
    const int width = static_cast<int>(FreeImage_GetWidth(bitmap.get()));
    const int height = static_cast<int>(FreeImage_GetHeight(bitmap.get()));
    for (int y = 0; y < height; ++y) {
        const BYTE* line = FreeImage_GetScanLine(bitmap.get(), y);
        for (int x = 0; x < width; ++x) {
            // Pixel x = 10 starts at byte 30 of its row. The row start is fetched for each y
            // because FreeImage pads rows to a multiple of four bytes, so rows cannot be assumed
            // to follow each other directly.
            const BYTE* p = line + 3 * x;
            // The three channels face the same limit, so the order in which FreeImage stores them
            // does not matter.
            if (p[0] >= 235 && p[1] >= 235 && p[2] >= 235) ++count;
        }
    }
    return count;
}

// Encoded bytes are compared rather than pixels, so drawing and PNG encoding both have to be
// repeatable. One added full stop must already change the result.
TEST(PromptImage, SamePromptSameBytesOtherPromptOtherPicture)
{
    const std::string a = renderPromptImage("a red fox in the snow", 640, 360, FIF_PNG);
    EXPECT_EQ(a, renderPromptImage("a red fox in the snow", 640, 360, FIF_PNG));
    EXPECT_NE(a, renderPromptImage("a red fox in the snow.", 640, 360, FIF_PNG));
    EXPECT_NE(a, renderPromptImage("a red fox in the snow", 1280, 720, FIF_PNG));
}

TEST(PromptImage, EveryFormatDecodesAtItsSize)
{
    const struct {
        FREE_IMAGE_FORMAT format;
        int width, height;
    } cases[] = {{FIF_PNG, 1024, 1024}, {FIF_PNG, 720, 1280}, {FIF_JPEG, 1280, 720},
                 {FIF_JPEG, 512, 680},  {FIF_WEBP, 680, 512}, {FIF_WEBP, 640, 640}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const DecodedImage image =
            decodeImage(renderPromptImage("a lighthouse at dusk", c.width, c.height, c.format));
        // A failed decode leaves FIF_UNKNOWN and zero sizes in the result, so it shows up here as
        // mismatches under the traced case.
        EXPECT_EQ(image.format, c.format);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
    }
}

TEST(PromptImage, WordsAreDrawnLargeAndLongPromptsStillFit)
{
    const int footerOnly = brightPixels(renderPromptImage("", 512, 512, FIF_PNG));
    const int words = brightPixels(renderPromptImage("a red fox", 512, 512, FIF_PNG));
    // Comparing two pictures of one size cancels bright pixels that do not come from the words.
    // The margin of 5000 is just under 2% of the 262,144 pixels, and a picture that failed to load
    // counts as -1, which cannot pass as `words`.
    EXPECT_GT(words, footerOnly + 5000) << "letters should cover a good part of the picture";

    std::string longPrompt;
    // Adds 2290 characters: ten words of 6 with their space, ninety of 7 and two hundred of 8.
    for (int i = 0; i < 300; ++i) longPrompt += "word" + std::to_string(i) + " ";
    longPrompt += "\xE4\xBD\x8E\xE5\xA4\x9A\xE8\xBE\xB9\xE5\xBD\xA2\xFF";  // CJK and a stray byte
    const DecodedImage image = decodeImage(renderPromptImage(longPrompt, 640, 360, FIF_PNG));
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 360);
}

TEST(NoisyImage, LargeDeterministicAndBarelyCompressible)
{
    const std::string png = noisyImage(1024, 1024, 7);
    // Over 1,048,576 pixels the two bounds allow about 1.9 to 2.7 bytes per pixel.
    EXPECT_GT(png.size(), 2000000u);
    EXPECT_LT(png.size(), 2800000u);
    EXPECT_EQ(png, noisyImage(1024, 1024, 7));
    EXPECT_NE(png, noisyImage(1024, 1024, 8));
    const DecodedImage image = decodeImage(png);
    EXPECT_EQ(image.format, FIF_PNG);
    EXPECT_EQ(image.width, 1024);
    EXPECT_EQ(image.height, 1024);
    EXPECT_EQ(decodeImage(noisyImage(640, 480, 1, FIF_JPEG)).format, FIF_JPEG);
}

TEST(Base64, AgreesWithOpenSslAndDecodesStrictly)
{
    // The fixed seed repeats the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(42);
    for (std::size_t length = 0; length < 70; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
        // appends: length 4 gives 4 * 2 + 1 = 9. Lengths 0 to 69 meet each padding case many
        // times.
        std::vector<unsigned char> expected(4 * ((length + 2) / 3) + 1);
        const int n = EVP_EncodeBlock(expected.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(length));
        const std::string encoded = base64(bytes);
        EXPECT_EQ(encoded,
                  std::string(reinterpret_cast<const char*>(expected.data()), static_cast<std::size_t>(n)));
        EXPECT_EQ(decodeBase64(encoded), bytes);
    }
    EXPECT_FALSE(decodeBase64("YQ"));        // unpadded
    EXPECT_FALSE(decodeBase64("YQ==YQ=="));  // data after padding
    EXPECT_FALSE(decodeBase64("Y Q=="));     // white space
    EXPECT_FALSE(decodeBase64("-_8="));      // URL-safe alphabet
    EXPECT_EQ(decodeBase64(""), std::string());
}

}  // namespace
}  // namespace kelvora_standin
