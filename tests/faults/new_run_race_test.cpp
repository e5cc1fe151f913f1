// A new run started on another thread while a stopped run is still winding
// down: the new run waits for the stopped one to consume the stop, then
// delivers its own image and nothing of the stopped run's reply. Meant to be
// repeated under ThreadSanitizer. (Two runs that overlap before the stop are
// outside the engine's contract: the stop flag is the engine's, not a run's.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "engine_fixture.h"

namespace {

using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;

class StopRacingANewRun : public StandInEngineTest {};

TEST_F(StopRacingANewRun, TheNewRunDeliversOnlyItsOwnImage)
{
    // Odd requests are the runs to be stopped: half a reply, then silence.
    // Even ones are answered in full.
    std::atomic<int> requests{0};
    service_.setResponder([&](const ReceivedRequest& request) {
        ScriptedReply reply;
        if (requests.fetch_add(1) % 2 == 0) {
            const std::string image = kelvora_standin::renderPromptImage("stopped", 64, 48, FIF_PNG);
            const std::string text = kelvora_standin::imageReply({image});
            reply.steps = {{text.substr(0, text.size() / 2), std::chrono::milliseconds(0)}};
            reply.stallAfterSteps = std::chrono::seconds(30);
        } else {
            const std::string image =
                kelvora_standin::renderPromptImage(request.prompt, request.width, request.height, FIF_PNG);
            reply.steps = kelvora_standin::pieces(kelvora_standin::imageReply({image}), 2048);
        }
        return reply;
    });
    engine_->setImageSize(512, 512);

    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = recorder_.results().size();
        auto stopped = std::async(std::launch::async, [&] { return engine_->generateImage("first"); });
        ASSERT_TRUE(waitForRequests(static_cast<std::size_t>(2 * round + 1)));

        // The stop returns at once; the stopped run then needs a moment to
        // notice and wind down, and the new run starts somewhere in it.
        engine_->stopImageGeneration();
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        auto next = std::async(std::launch::async, [&] { return engine_->generateImage("second"); });
        const auto first = stopped.get();
        const auto second = next.get();

        EXPECT_TRUE(first.ok) << first.error.code << " " << first.error.message;
        EXPECT_TRUE(second.ok) << second.error.code << " " << second.error.message;
        const auto results = recorder_.results();
        ASSERT_EQ(results.size(), before + 2);
        int notices = 0;
        int images = 0;
        for (std::size_t i = before; i < results.size(); ++i) {
            if (results[i].imageData.empty()) {
                ++notices;
                EXPECT_EQ(results[i].index, 1);
            } else {
                ++images;
                EXPECT_EQ(results[i].width, 512) << "an image of the stopped run's reply was delivered";
            }
        }
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(images, 1);
        EXPECT_EQ(engine_->generationCounter.load(), 0);
        EXPECT_FALSE(engine_->stopRequested.load());
    }
}

}  // namespace
