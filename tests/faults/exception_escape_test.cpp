// An exception that leaves a run on its way to the guarded engine's last-resort
// catch, whatever it is (std::bad_alloc, or no exception class at all): the
// run's counter share, its hold on the engine and the stop flag go with it, and
// the last error records the failure the catch reports, which is what the host
// interface answers.

#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <string>
#include <thread>

#include "base/engine_error.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "facade/guarded_engine.h"
#include "run_steps.h"

using kelvora::GuardedEngine;
using kelvora::RunStep;

namespace {

using Peer = KelvoraVisionEngineTestPeer;

struct EscapeCase {
    RunStep step;
    bool stopped;  // a stop came first (at the POST), so the flag is up when the exception leaves
    bool notAnExceptionClass = false;  // an int is thrown instead of std::bad_alloc
};

void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << runStepName(c.step) << (c.stopped ? " after a stop" : "")
        << (c.notAnExceptionClass ? ", an int" : "");
}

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
        if (c.notAnExceptionClass) {
            script.at(c.step, [] { throw 42; });
        } else {
            script.at(c.step, [] { throw std::bad_alloc(); });
        }
        script.install(*engine_);
    }

    StepScript script;
};

TEST_P(ExceptionLeavingARun, LeavesCounterFlagAndLastErrorConsistent)
{
    testing::internal::CaptureStdout();
    if (GetParam().notAnExceptionClass) {
        EXPECT_THROW(engine_->generateImage("a red fox"), int);
    } else {
        EXPECT_THROW(engine_->generateImage("a red fox"), std::bad_alloc);
    }
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(Peer::generationCounter(*engine_), 0);
    EXPECT_FALSE(Peer::stopRequested(*engine_).load());
    EXPECT_FALSE(Peer::runIsActive(*engine_));
    const ai_engine::EngineError failure = unexpectedEngineFailure();
    EXPECT_EQ(Peer::lastError(*engine_).module, failure.module);
    EXPECT_EQ(Peer::lastError(*engine_).code, failure.code);
    EXPECT_EQ(Peer::lastError(*engine_).message, failure.message);
    EXPECT_EQ(Peer::lastError(*engine_).message, "Unexpected failure inside the engine");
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
    EXPECT_EQ(Peer::lastError(*engine_).message, outcome.error.message);
    const auto next = host.generateImage("a red fox");
    EXPECT_TRUE(next.ok) << next.error.code << " " << next.error.message;
    EXPECT_EQ(recorder_.results().back().format, "png");
}

INSTANTIATE_TEST_SUITE_P(
    RunSteps, ExceptionLeavingARun,
    testing::Values(EscapeCase{RunStep::Claimed, false}, EscapeCase{RunStep::CounterRaised, false},
                    EscapeCase{RunStep::TransferStarting, false}, EscapeCase{RunStep::TransferEnded, false},
                    EscapeCase{RunStep::TransferEnded, true}, EscapeCase{RunStep::OutcomeStarting, false},
                    EscapeCase{RunStep::OutcomeDone, false},
                    // What leaves a run need not be a std::exception.
                    EscapeCase{RunStep::TransferStarting, false, true},
                    EscapeCase{RunStep::OutcomeDone, false, true}),
    [](const testing::TestParamInfo<EscapeCase>& info) {
        return std::string(runStepName(info.param.step)) + (info.param.stopped ? "AfterAStop" : "") +
               (info.param.notAnExceptionClass ? "_Int" : "");
    });

}  // namespace
