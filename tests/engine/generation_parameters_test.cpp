// The generation parameters: the fixed lists, the size and number tables, rejections kept in
// the last error, and the style stored as given.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"

namespace {

using Peer = KelvoraVisionEngineTestPeer;

// Both lists are compared whole, so the order of the entries matters as much as their spelling:
// swapping two sizes fails this test just as dropping one does.
TEST(GenerationParameters, PublishesTheFixedLists)
{
    // The engine is const, so the three getters have to stay callable on a const object.
    const KelvoraVisionEnginePrivate engine;
    const std::vector<std::pair<int, int>> sizes{{512, 512},  {640, 360},  {640, 480}, {640, 640},
                                                 {680, 512},  {512, 680},  {768, 768}, {720, 1280},
                                                 {1280, 720}, {1024, 1024}};
    EXPECT_EQ(engine.supportedImageSizes(), sizes);
    EXPECT_EQ(engine.supportedImageNumber(), 1);
    const std::vector<std::string> styles{"探索无限",   "古风",       "二次元",     "写实风格", "浮世绘",
                                          "low poly",   "未来主义",   "像素风格",   "概念艺术", "赛博朋克",
                                          "洛丽塔风格", "巴洛克风格", "超现实主义", "水彩画",   "蒸汽波艺术",
                                          "油画",       "卡通画"};
    EXPECT_EQ(engine.supportedImageStyles(), styles);
}

// One row of the size table: the pair handed to setImageSize and whether the engine should take
// it.
struct SizeCase {
    int width;
    int height;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing row, for example
// "360x640 (not listed)"; without it the row would appear as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.width << "x" << c.height << (c.accepted ? " (listed)" : " (not listed)");
}

// A test name may hold letters, digits and underscores only.
std::string numberName(int value)
{
    // The minus sign is not allowed in a test name, so -512 becomes "minus512". Negation overflows
    // for the smallest int, so rows must stay above that value.
    return value < 0 ? "minus" + std::to_string(-value) : std::to_string(value);
}

class ImageSizeTable : public testing::TestWithParam<SizeCase> {};

// Each row gets a new engine, so neither a size nor an error can carry over from another row.
TEST_P(ImageSizeTable, AcceptsOnlyListedOrderedPairs)
{
    const SizeCase& c = GetParam();
    KelvoraVisionEnginePrivate engine;
    engine.setImageSize(c.width, c.height);
    if (c.accepted) {
        EXPECT_EQ(Peer::imageWidth(engine), c.width);
        EXPECT_EQ(Peer::imageHeight(engine), c.height);
        EXPECT_TRUE(engine.currentStatus());
    } else {
        // A refused size does not leave the previous one in place: both fields become -1, even if
        // only one side is wrong, as in 1024x1023.
        EXPECT_EQ(Peer::imageWidth(engine), -1);
        EXPECT_EQ(Peer::imageHeight(engine), -1);
        // For the row -1x-1 the fields would look the same if the input had simply been stored, so
        // only the error shows that it was refused.
        EXPECT_EQ(Peer::lastError(engine).module, "AI Engine");
        EXPECT_EQ(Peer::lastError(engine).code, 102);
        EXPECT_EQ(Peer::lastError(engine).message, "Unsupported size of images");
    }
    EXPECT_EQ(Peer::imageNumber(engine), 1) << "a size never changes the number";
}

// The refused rows probe how pairs match. 640x360 is listed but its reverse 360x640 is not, and
// 720 occurs in listed pairs but never with itself, so checking each side alone would wrongly
// accept 720x720.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageSizeTable,
                         testing::Values(SizeCase{1280, 720, true}, SizeCase{720, 1280, true},
                                         SizeCase{640, 360, true}, SizeCase{512, 512, true},
                                         SizeCase{1024, 1024, true}, SizeCase{360, 640, false},
                                         SizeCase{720, 720, false}, SizeCase{0, 0, false},
                                         SizeCase{-512, -512, false}, SizeCase{-1, -1, false},
                                         SizeCase{1024, 1023, false}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             // GoogleTest needs a distinct name for each row of a suite, so
                             // repeating a pair here would clash.
                             return numberName(info.param.width) + "x" + numberName(info.param.height);
                         });

class ImageNumberTable : public testing::TestWithParam<std::pair<int, bool>> {};

// The first half of the parameter is the number to set, the second whether it should be accepted.
TEST_P(ImageNumberTable, AcceptsOneOnly)
{
    KelvoraVisionEnginePrivate engine;
    engine.setImageNumber(GetParam().first);
    if (GetParam().second) {
        EXPECT_EQ(Peer::imageNumber(engine), GetParam().first);
        EXPECT_TRUE(engine.currentStatus());
    } else {
        EXPECT_EQ(Peer::imageNumber(engine), -1);
        // Input -1 equals the value stored on refusal, so for that row the code and message are
        // what prove the refusal.
        EXPECT_EQ(Peer::lastError(engine).code, 103);
        EXPECT_EQ(Peer::lastError(engine).message, "Unsupported number of images");
    }
    // Nothing here sets a size, so 1024x1024 is what a new engine starts with.
    EXPECT_EQ(Peer::imageWidth(engine), 1024) << "a number never changes the size";
    EXPECT_EQ(Peer::imageHeight(engine), 1024);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ImageNumberTable,
                         testing::Values(std::make_pair(1, true), std::make_pair(0, false),
                                         std::make_pair(2, false), std::make_pair(-1, false)),
                         [](const testing::TestParamInfo<std::pair<int, bool>>& info) {
                             return "number_" + numberName(info.param.first);
                         });

// Setting a good value repairs the field but does not clear the error left by the earlier bad one.
TEST(GenerationParameters, RejectionStaysInLastErrorAfterARepair)
{
    KelvoraVisionEnginePrivate engine;
    engine.setImageSize(720, 720);
    engine.setImageSize(512, 512);
    EXPECT_EQ(Peer::imageWidth(engine), 512);
    EXPECT_EQ(Peer::imageHeight(engine), 512);
    EXPECT_EQ(Peer::lastError(engine).code, 102);
    // 512x512 is valid again and the status is still false, so callers cannot read it as a check
    // of the current parameters.
    EXPECT_FALSE(engine.currentStatus());

    engine.setImageNumber(2);
    engine.setImageNumber(1);
    EXPECT_EQ(Peer::imageNumber(engine), 1);
    // There is one last error, not a list: 103 from the number has replaced 102 from the size.
    EXPECT_EQ(Peer::lastError(engine).code, 103);
}

TEST(GenerationParameters, StyleIsStoredUnchecked)
{
    KelvoraVisionEnginePrivate engine;
    // Only "油画" is in the published list. The empty text and the trailing space in "LOW POLY "
    // must come back unchanged, so the setter may not trim, change case or substitute a default.
    for (const std::string style : {"watercolor", "", "油画", "LOW POLY "}) {
        engine.setImageStyle(style);
        EXPECT_EQ(Peer::imageStyle(engine), style);
    }
    EXPECT_TRUE(engine.currentStatus());
}

}  // namespace
