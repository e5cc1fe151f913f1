// Replies a broken or hostile service might send, against the real stand-in:
// a connection dropped early, a trickle, tens of megabytes of garbage, nesting
// far deeper than any parser stack.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "process_memory.h"

namespace {

using kelvora_standin::ReceivedRequest;
using kelvora_standin::ReplyStep;
using kelvora_standin::ScriptedReply;
using std::chrono::milliseconds;

class HostileReplies : public StandInEngineTest {
protected:
    // Serves `reply` once, moved out so that the stand-in makes no copy of it.
    void serveOnce(ScriptedReply reply)
    {
        scripted_ = std::move(reply);
        service_.setResponder([this](const ReceivedRequest&) { return std::move(scripted_); });
    }

    ScriptedReply scripted_;
};

std::string smallImageReply()
{
    return kelvora_standin::imageReply({kelvora_standin::renderPromptImage("trickle", 16, 12, FIF_PNG)});
}

TEST_F(HostileReplies, ConnectionDroppedBeforeTheFirstByteIsATransportFailure)
{
    ScriptedReply reply;
    reply.closeAfterSteps = true;
    serveOnce(reply);
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_FALSE(outcome.error.message.empty());
    EXPECT_TRUE(recorder_.results().empty());
    EXPECT_FALSE(engine_->isGenerating());
}

TEST_F(HostileReplies, ConnectionDroppedInsideTheImageLeavesIncompleteImageData)
{
    const std::string full = smallImageReply();
    ScriptedReply reply;
    reply.steps = kelvora_standin::pieces(full.substr(0, full.size() / 2), 40, milliseconds(5));
    reply.closeAfterSteps = true;
    serveOnce(reply);
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 105);
    EXPECT_EQ(outcome.error.message, "Incomplete image data");
    EXPECT_TRUE(recorder_.results().empty());

    // Nothing of the broken reply is left behind for the next run.
    service_.setResponder(nullptr);
    engine_->setImageSize(512, 512);
    EXPECT_TRUE(engine_->generateImage("a red fox").ok);
    ASSERT_EQ(recorder_.results().size(), 1u);
    EXPECT_EQ(recorder_.results()[0].width, 512);
}

TEST_F(HostileReplies, ATrickleAboveTheLowSpeedLimitStillFinishes)
{
    // Three bytes every half second for six seconds against a one-second
    // low-speed window: six windows, and longer than curl's five-second speed
    // average, so that the burst before the trickle no longer props the
    // average up. Six bytes a second stay far above the limit of one however
    // late a loaded machine sends them.
    useEngine(stallLimits(service_.endpoint()));
    const std::string full = smallImageReply();
    const std::size_t trickled = 36;
    ASSERT_GT(full.size(), trickled);
    ScriptedReply reply;
    reply.steps.push_back({full.substr(0, full.size() - trickled), milliseconds(0)});
    for (std::size_t at = full.size() - trickled; at < full.size(); at += 3) {
        reply.steps.push_back({full.substr(at, 3), milliseconds(500)});
    }
    serveOnce(reply);

    const auto start = std::chrono::steady_clock::now();
    const auto outcome = engine_->generateImage("a red fox");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.ok) << outcome.error.code << " " << outcome.error.message;
    EXPECT_GE(took, 6 * KelvoraVisionEngineTestPeer::engineSettings(*engine_).lowSpeedTime)
        << "the reply was not trickled";
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(results[0].format, "png");
    EXPECT_EQ(results[0].width, 16);
    EXPECT_EQ(results[0].height, 12);
}

struct GarbageCase {
    const char* name;
    std::string head;  // what the garbage starts with
    int code;
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class HugeGarbage : public HostileReplies, public testing::WithParamInterface<GarbageCase> {};

TEST_P(HugeGarbage, EndsInAnErrorWithMemoryBoundedByWhatWasReceived)
{
    constexpr std::size_t kSize = 50u << 20;
    constexpr std::size_t kPiece = 64u << 10;
    const GarbageCase& c = GetParam();
    ScriptedReply reply;
    {
        // Printable noise without quotes or backslashes, so that an opened
        // string never ends.
        std::mt19937 random(7);
        std::string garbage = c.head;
        garbage.reserve(kSize);
        while (garbage.size() < kSize) {
            garbage.push_back(static_cast<char>('A' + random() % 26));
        }
        for (std::size_t at = 0; at < garbage.size(); at += kPiece) {
            reply.steps.push_back({garbage.substr(at, kPiece), milliseconds(0)});
        }
    }
    serveOnce(std::move(reply));

    ASSERT_TRUE(resetPeakResidentMemory());
    const long long before = statusBytes("VmHWM");
    const auto outcome = engine_->generateImage("a red fox");
    const long long peak = statusBytes("VmHWM");

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, c.code) << outcome.error.message;
    EXPECT_TRUE(recorder_.results().empty());
    EXPECT_FALSE(engine_->isGenerating());
    std::cout << c.name << ": peak resident memory grew by " << (peak - before) / (1 << 20) << " MB for "
              << (kSize >> 20) << " MB received" << std::endl;
    if (kMemoryFiguresMeaningful) {
        EXPECT_LT(peak - before, static_cast<long long>(3 * kSize))
            << "peak grew by " << (peak - before) / (1 << 20) << " MB for " << (kSize >> 20)
            << " MB received";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HugeGarbage,
    testing::Values(GarbageCase{"noise", "<", 1},
                    GarbageCase{"unterminated_image", R"({"payload":{"choices":{"text":[{"content":")", 105}),
    [](const testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.name); });

struct NestingCase {
    const char* name;
    std::string reply;
    int code;
};

// The name only: the reply is a few hundred kilobytes of brackets.
void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

std::string nested(const std::string& prefix, char open, char close, int depth, const std::string& suffix)
{
    return prefix + std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close) + suffix;
}

class DeepNesting : public HostileReplies, public testing::WithParamInterface<NestingCase> {};

TEST_P(DeepNesting, IsAnErrorNeverAStackOverflow)
{
    const NestingCase& c = GetParam();
    ScriptedReply reply;
    reply.steps = kelvora_standin::pieces(c.reply, 16384);
    serveOnce(reply);
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, c.code) << outcome.error.message;
    EXPECT_TRUE(recorder_.results().empty());

    // The engine is unharmed.
    service_.setResponder(nullptr);
    EXPECT_TRUE(engine_->generateImage("a red fox").ok);
}

constexpr int kDepth = 100000;

INSTANTIATE_TEST_SUITE_P(
    Replies, DeepNesting,
    testing::Values(NestingCase{"arrays_in_payload", nested(R"({"payload":)", '[', ']', kDepth, "}"), 105},
                    // Too deep for the parser, so the reply never closes: its
                    // end comes with the transfer's, as that of an image reply
                    // cut short.
                    NestingCase{"arrays_as_image_list",
                                nested(R"({"payload":{"choices":{"text":)", '[', ']', kDepth, "}}}"), 105},
                    NestingCase{"arrays_left_open", nested(R"({"payload":)", '[', ' ', kDepth, ""), 105}),
    [](const testing::TestParamInfo<NestingCase>& info) { return std::string(info.param.name); });

}  // namespace
