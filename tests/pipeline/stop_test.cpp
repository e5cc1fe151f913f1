// Stopping a run: during the transfer, twice at once, without a callback, at every step of a
// run, and racing the end of a transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "run_steps.h"

using kelvora::RunStep;

namespace {

using Peer = KelvoraVisionEngineTestPeer;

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
    // The fixture's low-speed limit is longer than the bound below: only the
    // stop can end this transfer in time.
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
    EXPECT_FALSE(Peer::stopRequested(*engine_).load());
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
    EXPECT_FALSE(Peer::stopRequested(*engine_).load());
}

TEST_F(StopDuringTransfer, TheNoticeGoesToTheCallbackTheRunStartedWith)
{
    // A callback installed (or removed) during a run holds from the next run:
    // the stop notice of this one goes to the callback it started with.
    std::atomic<int> firstCalls{0};
    engine_->setGenerationResultCallback([&](const auto&) { ++firstCalls; });
    auto run = std::async(std::launch::async, [&] { return engine_->generateImage("a red fox"); });
    ASSERT_TRUE(waitForRequests(1));
    engine_->setGenerationResultCallback(nullptr);
    engine_->stopImageGeneration();
    EXPECT_TRUE(Peer::stopRequested(*engine_).load() ||
                run.wait_for(milliseconds(0)) == std::future_status::ready);
    EXPECT_TRUE(run.get().ok);
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(Peer::generationCounter(*engine_), 0);
    EXPECT_FALSE(Peer::hasResultCallback(*engine_));
    // The removal holds now: a run needs a callback.
    const auto refused = engine_->generateImage("a red fox");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(firstCalls.load(), 1);
}

TEST_F(StopDuringTransfer, ANewRunAfterAStoppedOneStartsAtOnce)
{
    auto run = std::async(std::launch::async, [&] { return engine_->generateImage("first"); });
    ASSERT_TRUE(waitForRequests(1));
    engine_->stopImageGeneration();
    EXPECT_TRUE(run.get().ok);
    ASSERT_FALSE(Peer::stopRequested(*engine_).load()) << "a pending flag would make the next run wait";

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
    // Fast replies and a stop fired at a varying moment: whichever wins, the
    // run ends ok, the flag ends with the run and the counter is back at zero.
    // The reply is made once: a run the stop misses must not depend on how
    // fast a loaded machine renders an image. The responder keeps its own
    // copy, as a request whose run was stopped may still be answered after
    // the test body.
    const std::string image = kelvora_standin::renderPromptImage("race", 64, 48, FIF_PNG);
    const auto steps = kelvora_standin::pieces(kelvora_standin::imageReply({image}), 0);
    service_.setResponder([steps](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = steps;
        return reply;
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const std::size_t before = recorder_.results().size();
        auto run = std::async(std::launch::async, [&] { return engine_->generateImage("race"); });
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 8)));
        engine_->stopImageGeneration();
        const auto outcome = run.get();
        EXPECT_TRUE(outcome.ok) << outcome.error.message;
        EXPECT_EQ(Peer::generationCounter(*engine_), 0);
        EXPECT_FALSE(Peer::stopRequested(*engine_).load()) << "a stop outlived the run it stopped";
        EXPECT_FALSE(Peer::runIsActive(*engine_));
        // The image or the notice, never both: one result per run.
        EXPECT_EQ(recorder_.results().size() - before, 1u);
    }
}

TEST_F(StopRaces, AStopRacingAnEnginesFirstTransferWakesItSafely)
{
    // Each round a new engine, whose first run makes the transfer's handles
    // while the stop, on this thread, wakes the transfer: under
    // ThreadSanitizer a wake-up that looked at the handles without the
    // transfer's lock, or a stop outside the run-control lock, is reported.
    service_.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.stallAfterSteps = std::chrono::seconds(30);
        return reply;
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        useEngine(generousLimits(service_.endpoint()));
        std::atomic<bool> starting{false};
        StepScript script;
        script.at(RunStep::TransferStarting, [&] { starting = true; });
        script.install(*engine_);
        const std::size_t before = recorder_.results().size();
        auto run = std::async(std::launch::async, [&] { return engine_->generateImage("a red fox"); });
        while (!starting) {
            std::this_thread::yield();
        }
        engine_->stopImageGeneration();
        const auto outcome = run.get();
        EXPECT_TRUE(outcome.ok) << outcome.error.message;
        EXPECT_EQ(recorder_.results().size() - before, 1u) << "one stop notice";
        EXPECT_FALSE(Peer::stopRequested(*engine_).load());
        EXPECT_EQ(Peer::generationCounter(*engine_), 0);
        EXPECT_FALSE(Peer::runIsActive(*engine_));
    }
}

TEST_F(StopRaces, ARunEndsOnlyAfterTheStopThatTookItsShareHasRaisedTheFlag)
{
    // The stop takes the run's share at the reply's verdict, then pauses
    // before it raises the flag. A stop made under the run-control lock holds the
    // run's end back until the flag is up, and the end clears it. A stop
    // outside the lock would let the run end first and then leave the flag
    // raised with no run to clear it: the next run would wait for nothing.
    std::atomic<bool> returned{false};
    std::thread stopper;
    StepScript script;
    script.at(RunStep::VerdictReached, [&] {
        stopper = std::thread([&] { engine_->stopImageGeneration(); });
        ASSERT_TRUE(script.waitUntilReached(RunStep::StopRaisingTheFlag));
    });
    script.at(RunStep::StopRaisingTheFlag, [&] {
        // However long this waits, the run cannot end meanwhile.
        const auto until = std::chrono::steady_clock::now() + milliseconds(300);
        while (!returned && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    script.install(*engine_);
    testing::internal::CaptureStdout();
    const auto outcome = engine_->generateImage("a red fox");
    returned = true;
    stopper.join();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(outcome.ok) << outcome.error.message;
    ASSERT_FALSE(Peer::stopRequested(*engine_).load()) << "a stop outlived the run it stopped";
    EXPECT_EQ(Peer::generationCounter(*engine_), 0);
    EXPECT_FALSE(Peer::runIsActive(*engine_));
    // The stop came before the verdict took the run: its notice is the result.
    ASSERT_EQ(recorder_.results().size(), 1u);
    EXPECT_TRUE(recorder_.results()[0].imageData.empty());
}

TEST_F(StopRaces, AStopWhileTheCallbackHoldsAnImageFindsNothingToStop)
{
    // The image is the run's result from its verdict on: a stop from another
    // thread while the host still holds the image returns at once, sends no
    // notice, and the run ends ok with its image.
    engine_->setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        recorder_(r);
        std::thread([&] { engine_->stopImageGeneration(); }).join();
    });
    testing::internal::CaptureStdout();
    const auto outcome = engine_->generateImage("a red fox");
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(outcome.ok) << outcome.error.message;
    EXPECT_NE(out.find("KelvoraVisionEnginePrivate::stopImageGeneration: imageGeneration is not running"),
              std::string::npos)
        << out;
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u) << "the image only, no stop notice";
    EXPECT_EQ(results[0].format, "png");
    EXPECT_FALSE(Peer::stopRequested(*engine_).load());
    EXPECT_FALSE(Peer::runIsActive(*engine_));
}

TEST_F(StopRaces, StopWhileIdleChangesNothing)
{
    testing::internal::CaptureStdout();
    engine_->stopImageGeneration();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "KelvoraVisionEnginePrivate::stopImageGeneration\n"
              "KelvoraVisionEnginePrivate::stopImageGeneration: imageGeneration is not running\n");
    EXPECT_FALSE(Peer::stopRequested(*engine_).load());
    EXPECT_EQ(Peer::generationCounter(*engine_), 0);
    EXPECT_TRUE(recorder_.results().empty());
}

TEST_F(StopRaces, ACounterRaisedOutsideARunCountsNothing)
{
    // Only a run that holds the engine takes a share of the counter: a rise
    // outside one is refused, so a stop finds nothing to stop, raises no
    // flag nobody would clear, and the next run neither waits nor is stopped.
    engine_->increaseGenerationCounter();
    EXPECT_FALSE(engine_->isGenerating());
    testing::internal::CaptureStdout();
    engine_->stopImageGeneration();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("imageGeneration is not running"),
              std::string::npos);
    EXPECT_FALSE(engine_->decreaseGenerationCounter());
    EXPECT_FALSE(Peer::stopRequested(*engine_).load());
    EXPECT_EQ(Peer::generationCounter(*engine_), 0);
    EXPECT_TRUE(recorder_.results().empty());

    StepScript script;
    script.install(*engine_);
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_TRUE(outcome.ok) << outcome.error.message;
    EXPECT_FALSE(script.reachedAnywhere(RunStep::WaitingForStoppedRun));
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].format, "png");
}

// What the service answers the stopped run with.
enum class ReplyKind {
    Image,         // one image
    ServiceError,  // a header with a non-zero code: one error result for the one image asked for
};

// A stop placed at one named point of a run, from another thread.
struct StopAtStepCase {
    RunStep step;
    bool stops;               // the stop finds the run counted and delivers a notice
    int requests;             // requests the service receives; -1: either 0 or 1
    bool deliversReply;       // the run's image, or its service error, reaches the host
    bool endsBeforeTransfer;  // the run ends with "no generation is running"
    ReplyKind reply = ReplyKind::Image;
};

// The code a busy service's error maps to, as the host receives it.
constexpr int kBusyServiceCode = 10110;
constexpr int kBusyHostCode = 104;

class StopAtStep : public StopDuringTransfer, public testing::WithParamInterface<StopAtStepCase> {
protected:
    StopAtStep()
    {
        if (GetParam().reply == ReplyKind::ServiceError) {
            service_.setResponder([](const ReceivedRequest&) {
                ScriptedReply reply;
                reply.steps = kelvora_standin::pieces(
                    kelvora_standin::serviceErrorReply(kBusyServiceCode, "the service is busy"), 0);
                return reply;
            });
        } else {
            service_.setResponder(nullptr);
        }
    }
};

TEST_P(StopAtStep, TheFlagEndsWithTheRunAndTheNextRunStartsAtOnce)
{
    const StopAtStepCase& c = GetParam();
    StepScript script;
    script.at(c.step, [&] { std::thread([&] { engine_->stopImageGeneration(); }).join(); });
    script.install(*engine_);

    testing::internal::CaptureStdout();
    const auto outcome = engine_->generateImage("a red fox");
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(outcome.ok) << outcome.error.code << " " << outcome.error.message;
    EXPECT_EQ(outcome.error.code, -1);
    EXPECT_EQ(out.find("imageGeneration is not running") == std::string::npos, c.stops) << out;
    EXPECT_EQ(out.find("generateImage: no generation is running") != std::string::npos, c.endsBeforeTransfer)
        << out;
    if (c.requests >= 0) {
        EXPECT_EQ(service_.requests().size(), static_cast<std::size_t>(c.requests));
    }
    const auto results = recorder_.results();
    std::size_t notices = 0;
    std::size_t replies = 0;
    for (const auto& result : results) {
        if (!result.success) {
            ++replies;
            EXPECT_EQ(c.reply, ReplyKind::ServiceError);
            EXPECT_EQ(result.error.code, kBusyHostCode);
        } else if (result.imageData.empty()) {
            ++notices;
            expectStopNotice(result);
        } else {
            ++replies;
            EXPECT_EQ(c.reply, ReplyKind::Image);
            EXPECT_EQ(result.format, "png");
        }
    }
    EXPECT_EQ(notices, c.stops ? 1u : 0u);
    EXPECT_EQ(replies, c.deliversReply ? 1u : 0u);
    EXPECT_FALSE(Peer::stopRequested(*engine_).load()) << "a stop outlived the run it stopped";
    EXPECT_EQ(Peer::generationCounter(*engine_), 0);
    EXPECT_FALSE(Peer::runIsActive(*engine_));

    // The next run neither waits for a stop nor is stopped by one.
    service_.setResponder(nullptr);
    const auto next = engine_->generateImage("a red fox");
    EXPECT_TRUE(next.ok) << next.error.message;
    EXPECT_FALSE(script.reachedAnywhere(RunStep::WaitingForStoppedRun));
    ASSERT_EQ(recorder_.results().size(), results.size() + 1);
    EXPECT_EQ(recorder_.results().back().format, "png");
}

INSTANTIATE_TEST_SUITE_P(
    RunSteps, StopAtStep,
    testing::Values(
        // Before the run is counted: nothing to stop, the run goes on.
        StopAtStepCase{RunStep::Claimed, false, 1, true, false},
        // Counted, not yet sent: the run ends at once and sends nothing. The
        // stop is the run's own, so it does not wait for it.
        StopAtStepCase{RunStep::CounterRaised, true, 0, false, true},
        // The flag is up before the POST: the first callback ends the transfer.
        StopAtStepCase{RunStep::TransferStarting, true, -1, false, false},
        // The reply is judged an image reply; a stop before the verdict's
        // move wins: no image, the notice is the result.
        StopAtStepCase{RunStep::VerdictReached, true, 1, false, false},
        // The verdict took the run: the image is the result, a stop finds
        // nothing to stop, from here to the run's end.
        StopAtStepCase{RunStep::ResultTaken, false, 1, true, false},
        StopAtStepCase{RunStep::TransferEnded, false, 1, true, false},
        StopAtStepCase{RunStep::OutcomeStarting, false, 1, true, false},
        StopAtStepCase{RunStep::OutcomeDone, false, 1, true, false},
        // A service error is delivered inside the transfer; the run is
        // counted until its outcome step, exactly as for an image.
        StopAtStepCase{RunStep::Claimed, false, 1, true, false, ReplyKind::ServiceError},
        StopAtStepCase{RunStep::CounterRaised, true, 0, false, true, ReplyKind::ServiceError},
        StopAtStepCase{RunStep::TransferStarting, true, -1, false, false, ReplyKind::ServiceError},
        // A service error's results are the run's result from its verdict on,
        // as images are.
        StopAtStepCase{RunStep::VerdictReached, true, 1, false, false, ReplyKind::ServiceError},
        StopAtStepCase{RunStep::ResultTaken, false, 1, true, false, ReplyKind::ServiceError},
        StopAtStepCase{RunStep::TransferEnded, false, 1, true, false, ReplyKind::ServiceError},
        StopAtStepCase{RunStep::OutcomeStarting, false, 1, true, false, ReplyKind::ServiceError},
        StopAtStepCase{RunStep::OutcomeDone, false, 1, true, false, ReplyKind::ServiceError}),
    [](const testing::TestParamInfo<StopAtStepCase>& info) {
        return std::string(runStepName(info.param.step)) +
               (info.param.reply == ReplyKind::ServiceError ? "_ServiceError" : "");
    });

}  // namespace
