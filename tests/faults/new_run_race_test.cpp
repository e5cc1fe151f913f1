// Runs that meet on one engine. A new run started on another thread while a
// stopped run is still winding down waits for the stopped one to let go, then
// delivers its own image and nothing of the stopped run's reply; if the
// stopped run keeps the engine past the wait, the new run is refused. A call
// that overlaps a run nobody stopped, or that comes from inside the result
// callback, is refused at once and leaves the running one untouched. Meant to
// be repeated under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/engine_error.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "run_steps.h"

using kelvora::EngineSettings;
using kelvora::RunStep;

namespace {

using Peer = KelvoraVisionEngineTestPeer;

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
        EXPECT_EQ(Peer::generationCounter(*engine_), 0);
        EXPECT_FALSE(Peer::stopRequested(*engine_).load());
    }
}

void expectRefused(const ai_engine::EngineOutcome& outcome)
{
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.module, "AI Engine");
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_EQ(outcome.error.message, "Another generation of this engine is running");
}

void expectSameError(const ai_engine::EngineError& a, const ai_engine::EngineError& b)
{
    EXPECT_EQ(a.module, b.module);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.message, b.message);
}

std::size_t countOf(const std::string& text, const std::string& line)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
        ++count;
    }
    return count;
}

class OverlappingRuns : public StandInEngineTest {
protected:
    void expectIdle()
    {
        EXPECT_EQ(Peer::generationCounter(*engine_), 0);
        EXPECT_FALSE(Peer::stopRequested(*engine_).load());
        EXPECT_FALSE(Peer::runIsActive(*engine_));
    }
};

class OverlapAtStep : public OverlappingRuns, public testing::WithParamInterface<RunStep> {};

TEST_P(OverlapAtStep, ACallOnAnotherThreadIsRefusedAndTheRunGoesOn)
{
    // Before any stop: an earlier error is in lastError so that a refusal
    // that wrote it would show, until the run's delivery resets it.
    Peer::lastError(*engine_) = engineError(7, "from an earlier run");
    ai_engine::EngineOutcome second{true, {}};
    ai_engine::EngineError before;
    ai_engine::EngineError after;
    StepScript script;
    script.at(
        GetParam(),
        [&] {
            before = Peer::lastError(*engine_);
            std::thread([&] { second = engine_->generateImage("second"); }).join();
            after = Peer::lastError(*engine_);
        },
        std::this_thread::get_id());
    script.install(*engine_);

    testing::internal::CaptureStdout();
    const auto first = engine_->generateImage("first");
    const std::string out = testing::internal::GetCapturedStdout();

    expectRefused(second);
    expectSameError(after, before);
    EXPECT_EQ(countOf(out, "KelvoraVisionEnginePrivate::generateImage\n"), 2u) << out;
    EXPECT_TRUE(first.ok) << first.error.code << " " << first.error.message;
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].prompt, "first");
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].format, "png");
    expectSameError(Peer::lastError(*engine_), noEngineError());
    expectIdle();
}

INSTANTIATE_TEST_SUITE_P(RunSteps, OverlapAtStep,
                         testing::Values(RunStep::Claimed, RunStep::CounterRaised, RunStep::TransferStarting,
                                         RunStep::TransferEnded, RunStep::OutcomeStarting,
                                         RunStep::OutcomeDone),
                         [](const testing::TestParamInfo<RunStep>& info) {
                             return std::string(runStepName(info.param));
                         });

struct NestedCase {
    const char* name;
    bool serviceError;  // the callback is reached with an error result instead of an image
    bool stopTried;     // the callback first tries to stop the run from another thread, then calls
};

class NestedCall : public OverlappingRuns, public testing::WithParamInterface<NestedCase> {
protected:
    // A wait for the pending stop would last this long: far beyond the bound
    // below, so that only a call that waited can miss it.
    static constexpr std::chrono::seconds kStopWait{20};
    static constexpr std::chrono::seconds kAtOnce{5};

    NestedCall()
    {
        EngineSettings settings = generousLimits(service_.endpoint());
        settings.stopWait = kStopWait;
        useEngine(settings);
    }
};

TEST_P(NestedCall, FromTheResultCallbackIsRefusedAtOnce)
{
    const NestedCase& c = GetParam();
    if (c.serviceError) {
        service_.setResponder([](const ReceivedRequest&) {
            ScriptedReply reply;
            reply.steps = kelvora_standin::pieces(kelvora_standin::serviceErrorReply(10110, "busy"), 0);
            return reply;
        });
    }
    std::vector<ai_engine::EngineOutcome> nested;
    std::chrono::steady_clock::duration nestedTook{};
    engine_->setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        recorder_(r);
        const bool stopNotice = r.success && r.imageData.empty();
        // Once, and from the run's own delivery: an engine that let the call
        // through would otherwise nest transfers until the stack ran out.
        if (stopNotice || !nested.empty()) {
            return;
        }
        if (c.stopTried) {
            // The delivered result is the run's: the stop finds nothing to
            // stop, and the nested call has no stop to wait for either.
            std::thread([&] { engine_->stopImageGeneration(); }).join();
        }
        const auto start = std::chrono::steady_clock::now();
        nested.push_back(engine_->generateImage("nested"));
        nestedTook = std::chrono::steady_clock::now() - start;
    });

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto outer = engine_->generateImage("outer");
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(nested.size(), 1u);
    expectRefused(nested[0]);
    EXPECT_LT(nestedTook, kAtOnce) << "the nested call waited for a stop of its own run";
    EXPECT_EQ(countOf(out, "KelvoraVisionEnginePrivate::generateImage\n"), 2u) << out;
    EXPECT_TRUE(outer.ok) << outer.error.code << " " << outer.error.message;
    EXPECT_EQ(service_.requests().size(), 1u);
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u) << "the delivered result only, no stop notice";
    EXPECT_EQ(results[0].success, !c.serviceError);
    if (c.stopTried) {
        EXPECT_NE(out.find("imageGeneration is not running"), std::string::npos) << out;
    }
    expectIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, NestedCall,
    testing::Values(NestedCase{"WhileAnImageIsDelivered", false, false},
                    NestedCase{"WhileAServiceErrorIsDelivered", true, false},
                    NestedCase{"WhileAnImageIsDeliveredAndAStopIsTried", false, true},
                    NestedCase{"WhileAServiceErrorIsDeliveredAndAStopIsTried", true, true}),
    [](const testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

// The stand-in sends 1 KB pieces 20 ms apart, so a run lasts long enough for
// a second one started with it to meet it.
TEST_F(OverlappingRuns, TwoRunsStartedTogetherNeverOverlap)
{
    // A small image keeps each run to about ten pieces.
    service_.setResponder([](const ReceivedRequest& request) {
        ScriptedReply reply;
        const std::string image = kelvora_standin::renderPromptImage(request.prompt, 128, 96, FIF_PNG);
        reply.steps = kelvora_standin::pieces(kelvora_standin::imageReply({image}), 1024,
                                              std::chrono::milliseconds(20));
        return reply;
    });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t resultsBefore = recorder_.results().size();
        const std::size_t requestsBefore = service_.requests().size();
        std::mutex mutex;
        std::condition_variable go;
        bool started = false;
        ai_engine::EngineOutcome outcomes[2];
        const auto runner = [&](int i) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            outcomes[i] = engine_->generateImage(i == 0 ? "left" : "right");
        };
        std::thread left(runner, 0);
        std::thread right(runner, 1);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        go.notify_all();
        left.join();
        right.join();

        // Usually one run delivers and the other is refused; two runs that
        // did not meet both deliver, one after the other.
        std::size_t delivered = 0;
        for (const auto& outcome : outcomes) {
            if (outcome.ok) {
                ++delivered;
            } else {
                expectRefused(outcome);
            }
        }
        EXPECT_GE(delivered, 1u);
        EXPECT_EQ(service_.requests().size() - requestsBefore, delivered);
        const auto results = recorder_.results();
        ASSERT_EQ(results.size() - resultsBefore, delivered);
        for (std::size_t i = resultsBefore; i < results.size(); ++i) {
            EXPECT_EQ(results[i].width, 128);
        }
        expectSameError(Peer::lastError(*engine_), noEngineError());
        expectIdle();
    }
}

TEST_F(OverlappingRuns, ANewRunFromTheStopNoticeRunsOnceTheStoppedOneIsOver)
{
    // A host that restarts from its stop notice: the new run waits on the
    // stopping thread for the stopped run to wind down, with the fixture's
    // generous wait.
    std::atomic<int> requests{0};
    service_.setResponder([&](const ReceivedRequest& request) {
        ScriptedReply reply;
        if (requests.fetch_add(1) == 0) {
            reply.stallAfterSteps = std::chrono::seconds(30);
        } else {
            const std::string image = kelvora_standin::renderPromptImage(request.prompt, 64, 48, FIF_PNG);
            reply.steps = kelvora_standin::pieces(kelvora_standin::imageReply({image}), 0);
        }
        return reply;
    });
    std::vector<ai_engine::EngineOutcome> restarted;
    engine_->setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        recorder_(r);
        if (r.success && r.imageData.empty() && restarted.empty()) {
            restarted.push_back(engine_->generateImage("again"));
        }
    });

    auto first = std::async(std::launch::async, [&] { return engine_->generateImage("first"); });
    ASSERT_TRUE(waitForRequests(1));
    engine_->stopImageGeneration();
    const auto firstOutcome = first.get();

    EXPECT_TRUE(firstOutcome.ok) << firstOutcome.error.message;
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_TRUE(restarted[0].ok) << restarted[0].error.code << " " << restarted[0].error.message;
    ASSERT_EQ(service_.requests().size(), 2u);
    EXPECT_EQ(service_.requests()[1].prompt, "again");
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].imageData.empty());
    EXPECT_EQ(results[1].format, "png");
    expectIdle();
}

// A call on another thread that a guard refuses, while a run holds the engine
// (or right after a stop of it): the guard answers, not the run control, and
// what a setter rejected during the run is what the next run answers.
struct GuardCase {
    const char* name;
    std::function<void(KelvoraVisionEnginePrivate&)> before;  // on the other thread, before its call
    const char* prompt;
    int code;             // what the other thread's call answers
    const char* message;  // ... and, for a rejection, the next run after the running one too
    bool afterStop;       // the running run is stopped first, and still holds the engine
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class GuardsDuringARun : public OverlappingRuns, public testing::WithParamInterface<GuardCase> {
protected:
    GuardsDuringARun()
    {
        // A call that waited for the stopped run would wait this long.
        EngineSettings settings = generousLimits(service_.endpoint());
        settings.stopWait = std::chrono::seconds(20);
        useEngine(settings);
    }
};

TEST_P(GuardsDuringARun, AnswerFirstAndTheirRejectionOutlivesTheRun)
{
    const GuardCase& c = GetParam();
    ai_engine::EngineOutcome second{true, {}};
    StepScript script;
    script.at(
        RunStep::TransferStarting,
        [&] {
            std::thread([&] {
                if (c.afterStop) {
                    engine_->stopImageGeneration();
                }
                c.before(*engine_);
                second = engine_->generateImage(c.prompt);
            }).join();
        },
        std::this_thread::get_id());
    script.install(*engine_);

    const auto first = engine_->generateImage("first");

    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error.code, c.code) << second.error.message;
    EXPECT_EQ(second.error.message, c.message);
    EXPECT_FALSE(script.reachedAnywhere(RunStep::WaitingForStoppedRun)) << "a guard waited for the run";
    EXPECT_TRUE(first.ok) << first.error.code << " " << first.error.message;
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    if (c.afterStop) {
        EXPECT_TRUE(results[0].imageData.empty()) << "the stop notice";
    } else {
        // The running run kept the values it started with.
        EXPECT_EQ(results[0].width, 1024);
        ASSERT_EQ(service_.requests().size(), 1u);
        EXPECT_EQ(service_.requests()[0].width, 1024);
    }
    // The run's end left the guard's error in place...
    EXPECT_EQ(Peer::lastError(*engine_).code, c.code);
    EXPECT_EQ(Peer::lastError(*engine_).message, c.message);
    // ...and a rejected setting is what the next run answers.
    if (std::string(c.prompt) != "") {
        const auto next = engine_->generateImage("next");
        EXPECT_FALSE(next.ok);
        EXPECT_EQ(next.error.code, c.code);
        EXPECT_EQ(next.error.message, c.message);
    }
    expectIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Guards, GuardsDuringARun,
    testing::Values(
        GuardCase{"EmptyPrompt", [](KelvoraVisionEnginePrivate&) {}, "", 100, "The prompt is empty", false},
        GuardCase{"RejectedSize", [](KelvoraVisionEnginePrivate& e) { e.setImageSize(360, 640); }, "second",
                  102, "Unsupported size of images", false},
        GuardCase{"RejectedNumber", [](KelvoraVisionEnginePrivate& e) { e.setImageNumber(2); }, "second", 103,
                  "Unsupported number of images", false},
        GuardCase{"EmptyPromptRightAfterAStop", [](KelvoraVisionEnginePrivate&) {}, "", 100,
                  "The prompt is empty", true},
        GuardCase{"RejectedSizeRightAfterAStop", [](KelvoraVisionEnginePrivate& e) { e.setImageSize(0, 0); },
                  "second", 102, "Unsupported size of images", true}),
    [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

// A run stopped at its POST, and a second run started on another thread at a
// later point of the stopped one.
struct AfterStopCase {
    RunStep step;
    bool letsGo;  // the stopped run ends while the second waits; else it keeps the engine past the wait
};

class StartAfterAStop : public OverlappingRuns, public testing::WithParamInterface<AfterStopCase> {
protected:
    StartAfterAStop()
    {
        // Where the second run gives up, the wait is the subject: the stopped
        // run holds the engine until then whatever the machine's speed, so a
        // second suffices. Where it runs, the fixture's generous wait stays.
        if (!GetParam().letsGo) {
            EngineSettings settings = generousLimits(service_.endpoint());
            settings.stopWait = std::chrono::seconds(1);
            useEngine(settings);
        }
    }
};

TEST_P(StartAfterAStop, WaitsForTheStoppedRunAndNeverOverlapsIt)
{
    const AfterStopCase& c = GetParam();
    StepScript script;
    std::thread secondThread;
    ai_engine::EngineOutcome second{false, {}};
    ai_engine::EngineError before;
    ai_engine::EngineError after;
    const std::thread::id firstThread = std::this_thread::get_id();
    script.at(
        RunStep::TransferStarting, [&] { std::thread([&] { engine_->stopImageGeneration(); }).join(); },
        firstThread);
    script.at(
        c.step,
        [&] {
            before = Peer::lastError(*engine_);
            secondThread = std::thread([&] { second = engine_->generateImage("second"); });
            if (c.letsGo) {
                // The second run is waiting; the stopped one now winds down.
                ASSERT_TRUE(script.waitUntilReached(RunStep::WaitingForStoppedRun));
            } else {
                // The stopped run holds the engine until the second gives up.
                secondThread.join();
                after = Peer::lastError(*engine_);
            }
        },
        firstThread);
    script.install(*engine_);

    const auto first = engine_->generateImage("first");
    if (secondThread.joinable()) {
        secondThread.join();
    }

    EXPECT_TRUE(first.ok) << first.error.code << " " << first.error.message;
    EXPECT_TRUE(script.reachedAnywhere(RunStep::WaitingForStoppedRun));
    const auto results = recorder_.results();
    std::size_t notices = 0;
    std::size_t images = 0;
    for (const auto& result : results) {
        result.imageData.empty() ? ++notices : ++images;
    }
    EXPECT_EQ(notices, 1u);
    if (c.letsGo) {
        EXPECT_TRUE(second.ok) << second.error.code << " " << second.error.message;
        EXPECT_EQ(images, 1u);
        ASSERT_FALSE(service_.requests().empty());
        EXPECT_EQ(service_.requests().back().prompt, "second");
    } else {
        expectRefused(second);
        expectSameError(after, before);
        EXPECT_EQ(images, 0u);
        for (const auto& request : service_.requests()) {
            EXPECT_EQ(request.prompt, "first") << "the refused run sent a request";
        }
    }
    expectIdle();
}

INSTANTIATE_TEST_SUITE_P(
    RunSteps, StartAfterAStop,
    testing::Values(AfterStopCase{RunStep::TransferEnded, true}, AfterStopCase{RunStep::TransferEnded, false},
                    AfterStopCase{RunStep::OutcomeStarting, true},
                    AfterStopCase{RunStep::OutcomeStarting, false}, AfterStopCase{RunStep::OutcomeDone, true},
                    AfterStopCase{RunStep::OutcomeDone, false}),
    [](const testing::TestParamInfo<AfterStopCase>& info) {
        return std::string(runStepName(info.param.step)) + (info.param.letsGo ? "ThenRuns" : "GivesUp");
    });

}  // namespace
