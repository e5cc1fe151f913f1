// A host callback that throws while an image is delivered: the exception stops
// at the engine, the transfer is abandoned at once, the run reports an error
// and the same engine goes on working. And an exception that leaves a run on
// its way to the guarded engine's last-resort catch: the run's counter share,
// its hold on the engine and the stop flag go with it, and the last error
// records the failure the catch reports, which is what the host interface
// answers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/guarded_engine.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "run_steps.h"

namespace {

using Peer = KelvoraVisionEngineTestPeer;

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
    // after the throw would sit out the stall (the low-speed limit, 10 s).
    service_.setResponder([](const ReceivedRequest& request) {
        ScriptedReply reply;
        const std::string image =
            kelvora_standin::renderPromptImage(request.prompt, request.width, request.height, FIF_PNG);
        reply.steps = kelvora_standin::pieces(kelvora_standin::imageReply({image, image}), 4096);
        reply.stallAfterSteps = std::chrono::seconds(30);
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
    EXPECT_LT(took, std::chrono::seconds(8)) << "the transfer went on after the callback threw";
    EXPECT_NE(log.find("The result callback threw:"), std::string::npos) << log;
    EXPECT_FALSE(engine_->isGenerating());
    EXPECT_FALSE(engine_->stopRequested.load());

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

struct EscapeCase {
    RunStep step;
    bool stopped;  // a stop came first (at the POST), so the flag is up when the exception leaves
};

class ExceptionLeavingARun : public StandInEngineTest, public testing::WithParamInterface<EscapeCase> {
protected:
    // The case's stop, if it has one, then the exception at its step.
    ExceptionLeavingARun()
    {
        const EscapeCase& c = GetParam();
        if (c.stopped) {
            script.at(RunStep::TransferStarting,
                      [this] { std::thread([this] { engine_->stopImageGeneration(); }).join(); });
        }
        script.at(c.step, [] { throw std::bad_alloc(); });
        script.install(*engine_);
    }

    StepScript script;
};

TEST_P(ExceptionLeavingARun, LeavesCounterFlagAndLastErrorConsistent)
{
    testing::internal::CaptureStdout();
    EXPECT_THROW(engine_->generateImage("a red fox"), std::bad_alloc);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(Peer::generationCounter(*engine_), 0);
    EXPECT_FALSE(engine_->stopRequested.load());
    EXPECT_FALSE(engine_->runIsActive());
    const ai_engine::EngineError failure = unexpectedEngineFailure();
    EXPECT_EQ(engine_->lastError.module, failure.module);
    EXPECT_EQ(engine_->lastError.code, failure.code);
    EXPECT_EQ(engine_->lastError.message, failure.message);
    EXPECT_EQ(engine_->lastError.message, "Unexpected failure inside the engine");
    const std::size_t delivered = recorder_.results().size();

    // The run is gone: a stop finds nothing and delivers no notice.
    testing::internal::CaptureStdout();
    engine_->stopImageGeneration();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("imageGeneration is not running"),
              std::string::npos);
    EXPECT_EQ(recorder_.results().size(), delivered);

    // And the next run starts at once and delivers.
    const auto next = engine_->generateImage("a red fox");
    EXPECT_TRUE(next.ok) << next.error.code << " " << next.error.message;
    EXPECT_FALSE(script.reachedAnywhere(RunStep::WaitingForStoppedRun));
    ASSERT_EQ(recorder_.results().size(), delivered + 1);
    EXPECT_EQ(recorder_.results().back().format, "png");
}

TEST_P(ExceptionLeavingARun, StopsAtTheHostInterfaceAsTheRecordedFailure)
{
    GuardedEngine host(*engine_);

    testing::internal::CaptureStdout();
    ai_engine::EngineOutcome outcome{true, {}};
    EXPECT_NO_THROW(outcome = host.generateImage("a red fox"));
    testing::internal::GetCapturedStdout();

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.module, "AI Engine");
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_EQ(outcome.error.message, "Unexpected failure inside the engine");
    EXPECT_EQ(engine_->lastError.message, outcome.error.message);
    const auto next = host.generateImage("a red fox");
    EXPECT_TRUE(next.ok) << next.error.code << " " << next.error.message;
    EXPECT_EQ(recorder_.results().back().format, "png");
}

INSTANTIATE_TEST_SUITE_P(
    RunSteps, ExceptionLeavingARun,
    testing::Values(EscapeCase{RunStep::Claimed, false}, EscapeCase{RunStep::CounterRaised, false},
                    EscapeCase{RunStep::TransferStarting, false}, EscapeCase{RunStep::TransferEnded, false},
                    EscapeCase{RunStep::TransferEnded, true}, EscapeCase{RunStep::OutcomeChecked, false},
                    EscapeCase{RunStep::OutcomeDone, false}),
    [](const testing::TestParamInfo<EscapeCase>& info) {
        return std::string(runStepName(info.param.step)) + (info.param.stopped ? "AfterAStop" : "");
    });

}  // namespace
