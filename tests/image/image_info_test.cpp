// Image inspection from bytes: real files of every format, hostile headers, size limits and
// memory kept across calls.
#include <sys/resource.h>

#include "image/image_format_name.h"
#include "image/image_loader.h"
#include "service/base64.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using vision::image_loader::freeImageFormatToString;
using vision::image_loader::getImageInfoFromData;
using vision::image_loader::ImageInfo;

// Encodes images in memory with FreeImage, passes the bytes to getImageInfoFromData and compares
// the reported format name, width and height with what was encoded. encodeImage makes the input,
// inspect hands a vector over as pointer and length, and expectInfo checks the three fields; the
// tests share no state. A size of 0x0 means that nothing was decoded, whether or not the format
// was named. Two tests also measure the process itself, one by its peak resident memory and one by
// the heap bytes still in use.
struct BitmapUnload {
    void operator()(FIBITMAP* bitmap) const noexcept { FreeImage_Unload(bitmap); }
};
struct MemoryClose {
    void operator()(FIMEMORY* stream) const noexcept { FreeImage_CloseMemory(stream); }
};

// An encoded image file of the given size, written by FreeImage's own encoder.
std::vector<unsigned char> encodeImage(FREE_IMAGE_FORMAT format, int width, int height, int bitsPerPixel)
{
    // Both handles are owned from the start, so the early returns below release them too.
    const std::unique_ptr<FIBITMAP, BitmapUnload> bitmap(FreeImage_Allocate(width, height, bitsPerPixel));
    const std::unique_ptr<FIMEMORY, MemoryClose> stream(FreeImage_OpenMemory());
    // This function returns a value, so the ASSERT macros cannot be used in it. ADD_FAILURE
    // records the failure and the empty vector tells the caller that there is no file.
    if (!bitmap || !stream || !FreeImage_SaveToMemory(format, bitmap.get(), stream.get(), 0)) {
        ADD_FAILURE() << "FreeImage could not write format " << format;
        return {};
    }
    BYTE* bytes = nullptr;
    DWORD size = 0;
    // The pointer refers to the stream's own buffer, which goes away when the stream is closed.
    // The bytes are therefore copied into the returned vector while the stream is still open.
    if (!FreeImage_AcquireMemory(stream.get(), &bytes, &size)) {
        ADD_FAILURE() << "no encoded bytes for format " << format;
        return {};
    }
    return {bytes, bytes + size};
}

ImageInfo inspect(std::vector<unsigned char>& bytes)
{
    return getImageInfoFromData(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

void expectInfo(const ImageInfo& info, const std::string& format, int width, int height)
{
    EXPECT_EQ(info.format, format);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
}

TEST(ImageInfo, NamesAndMeasuresRealFiles)
{
    struct Case {
        FREE_IMAGE_FORMAT format;
        int bitsPerPixel;
        int width;
        int height;
        std::string name;
    };
    const std::vector<Case> cases = {
        {FIF_PNG, 24, 1024, 1024, "png"},
        {FIF_PNG, 32, 3, 700, "png"},
        {FIF_JPEG, 24, 640, 480, "jpeg"},  // the JPEG writer takes 8 or 24 bits only
        {FIF_WEBP, 24, 320, 199, "webp"},
        // Formats outside the table are detected but never decoded: no name, no size.
        {FIF_GIF, 8, 33, 17, "unknown"},
        {FIF_BMP, 24, 7, 5, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<unsigned char> file = encodeImage(c.format, c.width, c.height, c.bitsPerPixel);
        ASSERT_FALSE(file.empty());
        // The expected name also decides the expected size: the 33x17 GIF is "unknown" and must
        // report 0x0, while the 3x700 PNG must report its real size.
        const bool decoded = c.name != "unknown";
        expectInfo(inspect(file), c.name, decoded ? c.width : 0, decoded ? c.height : 0);
    }
}

TEST(ImageInfo, AHeaderClaimingAHugeBitmapCostsNoMemory)
{
    // 69 bytes: a valid PNG header claiming 30000x30000 pixels, no pixel data.
    const std::string hostile = kelvora_vision_util::base64Decode(
        "iVBORw0KGgoAAAANSUhEUgAAdTAAAHUwCAIAAADpRW/tAAAADElEQVR4nGNgoD0AAABkAAGGZDw1AAAAAElFTkSuQmCC");
    std::vector<unsigned char> bytes(hostile.begin(), hostile.end());
    rusage before{};
    // ru_maxrss is a high-water mark, so the difference also shows memory that was freed again
    // before the second reading.
    getrusage(RUSAGE_SELF, &before);
    expectInfo(inspect(bytes), "png", 0, 0);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The allowance is 256 MiB. At one byte per pixel, 30000x30000 would already fill about 858
    // MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "peak resident memory grew (KiB)";
}

TEST(ImageInfo, DecodesUpToSixteenMegapixels)
{
    struct Case {
        int width;
        int height;
        bool decoded;
    };
    // The limit is inclusive: 4096x4096 is 16,777,216 pixels and is decoded, while one more column
    // makes 16,781,312 and gives no size.
    for (const Case& c : {Case{4096, 4096, true}, Case{4097, 4096, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<unsigned char> file = encodeImage(FIF_PNG, c.width, c.height, 8);
        expectInfo(inspect(file), "png", c.decoded ? c.width : 0, c.decoded ? c.height : 0);
    }
}

TEST(ImageInfo, BadBytesGiveNoSize)
{
    std::vector<unsigned char> damagedPng = encodeImage(FIF_PNG, 64, 64, 24);
    ASSERT_GT(damagedPng.size(), 8u);
    // Starting at 8 keeps the eight-byte PNG signature and overwrites everything after it; byte
    // 40, for example, becomes 280 modulo 256, which is 24.
    for (std::size_t i = 8; i < damagedPng.size(); ++i) {
        damagedPng[i] = static_cast<unsigned char>(i * 7);
    }
    expectInfo(inspect(damagedPng), "png", 0, 0);  // named by its signature, not decodable

    std::vector<unsigned char> truncatedJpeg = encodeImage(FIF_JPEG, 64, 64, 24);
    // Four bytes still hold the JPEG start marker but no dimensions.
    truncatedJpeg.resize(4);
    expectInfo(inspect(truncatedJpeg), "jpeg", 0, 0);

    // The fixed seed yields the same noise in each run.
    std::mt19937 generator(42);
    std::vector<unsigned char> noise(4096);
    for (auto& byte : noise) {
        byte = static_cast<unsigned char>(generator());
    }
    expectInfo(inspect(noise), "unknown", 0, 0);

    std::vector<unsigned char> text = {'h', 'e', 'l', 'l', 'o'};
    expectInfo(inspect(text), "unknown", 0, 0);
    // This is the first byte of the PNG signature, too little to name the format.
    std::vector<unsigned char> oneByte = {0x89};
    expectInfo(inspect(oneByte), "unknown", 0, 0);

    std::vector<unsigned char> empty;
    expectInfo(inspect(empty), "unknown", 0, 0);
    expectInfo(getImageInfoFromData(nullptr, 0), "unknown", 0, 0);
    // A null pointer must be refused even when the length claims 100 bytes.
    expectInfo(getImageInfoFromData(nullptr, 100), "unknown", 0, 0);
    expectInfo(getImageInfoFromData(noise.data(), 0), "unknown", 0, 0);
}

TEST(ImageInfo, FormatNames)
{
    // Only values FREE_IMAGE_FORMAT can represent: converting others is undefined.
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, "unknown"}, {2, "jpeg"},    {13, "png"},     {35, "webp"},    {25, "unknown"},
        {0, "unknown"},  {1, "unknown"}, {36, "unknown"}, {-2, "unknown"},
    };
    for (const auto& [format, name] : cases) {
        EXPECT_EQ(freeImageFormatToString(static_cast<FREE_IMAGE_FORMAT>(format)), name) << format;
    }
}

TEST(ImageInfo, RepeatedCallsKeepNothingAllocated)
{
    std::vector<std::vector<unsigned char>> files = {
        encodeImage(FIF_PNG, 64, 64, 24),
        encodeImage(FIF_JPEG, 64, 64, 24),
        encodeImage(FIF_WEBP, 64, 64, 24),
        encodeImage(FIF_GIF, 64, 64, 8),
    };
    // The copy keeps the intact PNG in the list and adds a damaged one, so the failing decode path
    // is measured for leaks as well.
    std::vector<unsigned char> damaged = files[0];
    for (std::size_t i = 8; i < damaged.size(); ++i) {
        damaged[i] = 0xFF;
    }
    files.push_back(damaged);
    // Decoders set up their own tables on first use; that is not a leak.
    for (auto& file : files) {
        inspect(file);
    }

    // uordblks counts bytes in blocks still in use, so freed memory that the allocator keeps for
    // reuse does not add to it.
    const std::size_t before = mallinfo2().uordblks;
    // Even if a single file leaked its bitmap, 100 rounds would keep about 1,200 KiB, far above
    // the 64 KiB allowed.
    for (int round = 0; round < 100; ++round) {
        for (auto& file : files) {
            inspect(file);
        }
    }
    const std::size_t after = mallinfo2().uordblks;
    // One kept 64x64 bitmap is 12 KiB, so 500 calls leaking would show in megabytes.
    EXPECT_LT(after, before + 64 * 1024) << "before " << before << ", after " << after;
}

}  // namespace
