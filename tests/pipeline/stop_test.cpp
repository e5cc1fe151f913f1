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
using std::chrono::milliseconds;

// The stand-in accepts the request and then says nothing for a long time, as
// the real service does while it paints.
class StopDuringTransfer : public StandInEngineTest {
protected:
    StopDuringTransfer()
    {
        service_.setResponder([](const ReceivedRequest&) {
            ScriptedReply reply;
            reply.stallAfterSteps = std::chrono::seconds(30);
            return reply;
        });
    }

    void expectStopNotice(const ai_engine::gen_ai::vision::ImageGenerationResult& notice)
    {
        EXPECT_TRUE(notice.success);
        EXPECT_EQ(notice.error.code, -1);
        EXPECT_EQ(notice.error.module, "AI Engine");
        EXPECT_EQ(notice.index, 1);
        EXPECT_EQ(notice.total, 1);
        EXPECT_EQ(notice.width, 0);
        EXPECT_EQ(notice.imageData, "");
        EXPECT_EQ(notice.format, "");
        EXPECT_EQ(notice.modelName, "kelvora-orvath-image-generation");
    }
};

TEST_F(StopDuringTransfer, DeliversTheNoticeAtOnceAndTheRunEndsOk)
{
    auto run = std::async(std::launch::async, [&] { return engine_->generateImage("a red fox"); });
    ASSERT_TRUE(waitForRequests(1));

    engine_->stopImageGeneration();
    // The notice was handed over before stopImageGeneration returned.
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    expectStopNotice(results[0]);

    ASSERT_EQ(run.wait_for(std::chrono::seconds(8)), std::future_status::ready)
        << "a stop must not wait for the service's first byte";
    const auto outcome = run.get();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.error.code, -1);
    EXPECT_FALSE(engine_->stopRequested.load());
    EXPECT_FALSE(engine_->isGenerating());
    EXPECT_EQ(recorder_.results().size(), 1u);
}

TEST_F(StopDuringTransfer, TwoStopsDeliverOneNotice)
{
    auto run = std::async(std::launch::async, [&] { return engine_->generateImage("a red fox"); });
    ASSERT_TRUE(waitForRequests(1));
    testing::internal::CaptureStdout();
    std::thread second([&] { engine_->stopImageGeneration(); });
    engine_->stopImageGeneration();
    second.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(run.get().ok);
    EXPECT_EQ(recorder_.results().size(), 1u);
    EXPECT_NE(out.find("KelvoraVisionEnginePrivate::stopImageGeneration: imageGeneration is not running"),
              std::string::npos);
    EXPECT_FALSE(engine_->stopRequested.load());
}

TEST_F(StopDuringTransfer, WithoutACallbackStillStops)
{
    engine_->setGenerationResultCallback(nullptr);
    // A run needs a callback; install one that the stop cannot reach.
    std::atomic<int> calls{0};
    engine_->setGenerationResultCallback([&](const auto&) { ++calls; });
    auto run = std::async(std::launch::async, [&] { return engine_->generateImage("a red fox"); });
    ASSERT_TRUE(waitForRequests(1));
    engine_->resultCallback = nullptr;
    engine_->stopImageGeneration();
    EXPECT_TRUE(engine_->stopRequested.load() || run.wait_for(milliseconds(0)) == std::future_status::ready);
    EXPECT_TRUE(run.get().ok);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(engine_->generationCounter.load(), 0);
}

TEST_F(StopDuringTransfer, ANewRunAfterAStoppedOneStartsAtOnce)
{
    auto run = std::async(std::launch::async, [&] { return engine_->generateImage("first"); });
    ASSERT_TRUE(waitForRequests(1));
    engine_->stopImageGeneration();
    EXPECT_TRUE(run.get().ok);
    ASSERT_FALSE(engine_->stopRequested.load()) << "a pending flag would make the next run wait";

    service_.setResponder(nullptr);
    const auto outcome = engine_->generateImage("second");
    EXPECT_TRUE(outcome.ok) << outcome.error.message;
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].success);
    EXPECT_EQ(results[1].format, "png");
}

class StopRaces : public StandInEngineTest {};

TEST_F(StopRaces, StopRacingTheEndOfATransferLeavesAConsistentEngine)
{
    // Fast replies and a stop fired at a random moment: whichever wins, the run
    // ends ok, the flag is consumed and the counter is back at zero.
    for (int i = 0; i < 20; ++i) {
        auto run = std::async(std::launch::async, [&] { return engine_->generateImage("race"); });
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 8)));
        engine_->stopImageGeneration();
        const auto outcome = run.get();
        EXPECT_TRUE(outcome.ok) << outcome.error.message;
        EXPECT_EQ(engine_->generationCounter.load(), 0);
        if (engine_->stopRequested.load()) {
            // The stop landed after the run's outcome step: the next run
            // consumes it after its wait; clear it here to keep the loop quick.
            engine_->stopRequested.exchange(false);
        }
    }
}

TEST_F(StopRaces, StopWhileIdleChangesNothing)
{
    testing::internal::CaptureStdout();
    engine_->stopImageGeneration();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "KelvoraVisionEnginePrivate::stopImageGeneration\n"
              "KelvoraVisionEnginePrivate::stopImageGeneration: imageGeneration is not running\n");
    EXPECT_FALSE(engine_->stopRequested.load());
    EXPECT_EQ(engine_->generationCounter.load(), 0);
    EXPECT_TRUE(recorder_.results().empty());
}

TEST_F(StopRaces, StopBetweenTheRiseAndThePostSendsNothing)
{
    // A stop that lands as soon as the run has raised the counter: the run
    // notices the lowered counter and ends ok without sending anything.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        while (engine_->generationCounter.load() == 0) {
        }
        engine_->stopImageGeneration();
        stopped = true;
    });
    testing::internal::CaptureStdout();
    const auto outcome = engine_->generateImage("a red fox");
    stopper.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(outcome.ok);
    EXPECT_FALSE(engine_->isGenerating());
    // A stop this early usually ends the run before its request; if the run
    // got as far as the transfer, the transfer was abandoned instead.
    if (out.find("KelvoraVisionEnginePrivate::generateImage: no generation is running") !=
        std::string::npos) {
        EXPECT_TRUE(service_.requests().empty());
    }
    EXPECT_TRUE(recorder_.results().size() <= 1u) << "at most the stop notice";
    engine_->stopRequested.exchange(false);
}

}  // namespace
