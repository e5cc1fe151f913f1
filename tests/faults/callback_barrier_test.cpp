// A host callback that throws while an image is delivered: the exception stops
// at the engine, the transfer is abandoned at once, the run reports an error
// and the same engine goes on working.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

#include "engine_fixture.h"
#include "engine_test_peer.h"

namespace {

using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;

struct ThrowCase {
    const char* name;
    std::function<void()> raise;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class CallbackBarrier : public StandInEngineTest, public testing::WithParamInterface<ThrowCase> {};

TEST_P(CallbackBarrier, EndsTheTransferAndTheNextRunWorks)
{
    // The complete reply, then a connection kept open: a transfer that went on
    // after the throw would sit out the stall (or the low-speed limit, 60 s).
    service_.setResponder([](const ReceivedRequest& request) {
        ScriptedReply reply;
        const std::string image =
            kelvora_standin::renderPromptImage(request.prompt, request.width, request.height, FIF_PNG);
        reply.steps = kelvora_standin::pieces(kelvora_standin::imageReply({image, image}), 4096);
        reply.stallAfterSteps = std::chrono::seconds(60);
        return reply;
    });
    int calls = 0;
    engine_->setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        ++calls;
        if (r.success && !r.imageData.empty()) {
            GetParam().raise();
        }
    });
    engine_->setImageSize(512, 512);

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = engine_->generateImage("a red fox");
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_EQ(outcome.error.message, "The result callback threw while an image was delivered");
    EXPECT_EQ(calls, 1) << "the second image must not be delivered after the first threw";
    EXPECT_LT(took, std::chrono::seconds(20)) << "the transfer went on after the callback threw";
    EXPECT_NE(log.find("The result callback threw:"), std::string::npos) << log;
    EXPECT_FALSE(engine_->isGenerating());
    EXPECT_FALSE(KelvoraVisionEngineTestPeer::stopRequested(*engine_).load());

    service_.setResponder(nullptr);
    engine_->setGenerationResultCallback([this](const auto& r) { recorder_(r); });
    const auto next = engine_->generateImage("a red fox");
    EXPECT_TRUE(next.ok) << next.error.code << " " << next.error.message;
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(results[0].format, "png");
    EXPECT_EQ(results[0].width, 512);
    EXPECT_EQ(service_.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, CallbackBarrier,
    testing::Values(ThrowCase{"runtime_error", [] { throw std::runtime_error("host failed"); }},
                    ThrowCase{"bad_alloc", [] { throw std::bad_alloc(); }},
                    ThrowCase{"not_an_exception_class", [] { throw 42; }}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

}  // namespace
