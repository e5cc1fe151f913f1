// Run control on its own: every transition from every state, the share taken by one side
// only when a stop races the outcome step, and the wait for a pending stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/run_control.h"

using kelvora::ResultCallback;
using kelvora::RunControl;
using kelvora::RunParameters;
using kelvora::RunState;
using kelvora::RunStep;

namespace {

// Drives a RunControl directly, with no engine or service around it, and checks the state it ends
// in and the views derived from that state. A table of cases builds a new control, walks it to a
// starting state through its own transitions, applies one more and compares the result. Three
// further tests cover what a table cannot: threads competing for the same run, a wait that ends
// when the stop is consumed, and a wait that runs out. The wait tests follow progress through the
// step hook given to the constructor, so they can count polls.
constexpr std::chrono::milliseconds kLongWait{10000};

// The text becomes part of generated test names, so each state needs its own word made of letters
// only.
const char* stateName(RunState state)
{
    switch (state) {
        case RunState::Idle:
            return "Idle";
        case RunState::Claimed:
            return "Claimed";
        case RunState::Generating:
            return "Generating";
        case RunState::Stopped:
            return "Stopped";
        case RunState::Finishing:
            return "Finishing";
    }
    return "unknown";
}

// Each call makes a new object with a callback that does nothing: these tests only look at whether
// the control holds parameters, never at a delivered result.
std::shared_ptr<const RunParameters> someParameters()
{
    auto parameters = std::make_shared<RunParameters>();
    parameters->imageNumber = 1;
    parameters->callback = std::make_shared<const ResultCallback>(
        [](const ai_engine::gen_ai::vision::ImageGenerationResult&) {});
    return parameters;
}

// Brings a new control into `state` through its own transitions, on this thread.
void reach(RunControl& control, RunState state)
{
    if (state == RunState::Idle) {
        return;
    }
    // A failed ASSERT returns from this helper only, and the calling test goes on. The claim
    // belongs to the calling thread, which is what sets ClaimHere apart from ClaimElsewhere later.
    ASSERT_TRUE(control.claim(someParameters()));
    if (state == RunState::Claimed) {
        return;
    }
    ASSERT_TRUE(control.rise());
    // Generating matches neither branch: after claim and rise the control is already there.
    // Stopped and Finishing each need one more step, and both can only be entered from Generating.
    if (state == RunState::Stopped) {
        ASSERT_TRUE(control.stop());
    } else if (state == RunState::Finishing) {
        ASSERT_TRUE(control.finish());
    }
    ASSERT_EQ(control.state(), state);
}

// Claim appears twice because the calling thread matters: when a run is Stopped, a claim from
// another thread waits for its end before it is refused.
enum class Transition { ClaimHere, ClaimElsewhere, Rise, Stop, Finish, TakeResult, End };

const char* transitionName(Transition transition)
{
    switch (transition) {
        case Transition::ClaimHere:
            return "ClaimOnTheHoldingThread";
        case Transition::ClaimElsewhere:
            return "ClaimOnAnotherThread";
        case Transition::Rise:
            return "Rise";
        case Transition::Stop:
            return "Stop";
        case Transition::Finish:
            return "Finish";
        case Transition::TakeResult:
            return "TakeResult";
        case Transition::End:
            return "End";
    }
    return "unknown";
}

bool apply(RunControl& control, Transition transition)
{
    switch (transition) {
        case Transition::ClaimHere:
            return control.claim(someParameters());
        case Transition::ClaimElsewhere: {
            bool claimed = false;
            // The join comes before the read of `claimed`, so the plain bool is not shared between
            // running threads and the captured references outlive the thread.
            std::thread([&] { claimed = control.claim(someParameters()); }).join();
            return claimed;
        }
        case Transition::Rise:
            return control.rise();
        case Transition::Stop:
            return control.stop();
        case Transition::Finish:
            return control.finish();
        case Transition::TakeResult:
            return control.takeResult();
        case Transition::End:
            return control.end();
    }
    return false;
}

// One row of the table. `taken` does not imply a change of state: TakeResult from Idle returns
// true and leaves Idle, so `from` and `to` may be equal in either case.
struct TransitionCase {
    RunState from;
    Transition transition;
    bool taken;  // false: refused, and the state is left as it was
    RunState to;
};

class EveryTransition : public testing::TestWithParam<TransitionCase> {};

TEST_P(EveryTransition, LeavesOnlyTheStatesItMayLeave)
{
    const TransitionCase& c = GetParam();
    const RunControl::StepHook noHook;
    // A claim of a Stopped run from another thread waits: a short wait, as
    // nothing ends the stopped run here.
    RunControl control(std::chrono::milliseconds(50), noHook);
    reach(control, c.from);

    EXPECT_EQ(apply(control, c.transition), c.taken);
    EXPECT_EQ(control.state(), c.to);
    // The views the run's parts read.
    EXPECT_EQ(control.generationCounter(), c.to == RunState::Generating ? 1 : 0);
    // The flag is a view of the state, so ending a Stopped run must also clear it. For example,
    // TakeResult from Generating gives Finishing: counter 0, no stop requested, parameters still
    // held until the end.
    EXPECT_EQ(control.stopRequested(), c.to == RunState::Stopped);
    EXPECT_EQ(control.runParameters() != nullptr, c.to != RunState::Idle);
}

using S = RunState;
using T = Transition;

// Seven transitions from five states make 35 rows. Nothing checks that the table is complete, so a
// new state or transition needs its rows added by hand.
INSTANTIATE_TEST_SUITE_P(States, EveryTransition,
                         testing::Values(
                             // claim: only from Idle; a Stopped run of another thread is waited for.
                             TransitionCase{S::Idle, T::ClaimHere, true, S::Claimed},
                             TransitionCase{S::Claimed, T::ClaimHere, false, S::Claimed},
                             TransitionCase{S::Generating, T::ClaimHere, false, S::Generating},
                             TransitionCase{S::Stopped, T::ClaimHere, false, S::Stopped},
                             TransitionCase{S::Finishing, T::ClaimHere, false, S::Finishing},
                             TransitionCase{S::Idle, T::ClaimElsewhere, true, S::Claimed},
                             TransitionCase{S::Claimed, T::ClaimElsewhere, false, S::Claimed},
                             TransitionCase{S::Generating, T::ClaimElsewhere, false, S::Generating},
                             TransitionCase{S::Stopped, T::ClaimElsewhere, false, S::Stopped},
                             TransitionCase{S::Finishing, T::ClaimElsewhere, false, S::Finishing},
                             // rise: only from Claimed, so the share is taken once per run.
                             TransitionCase{S::Idle, T::Rise, false, S::Idle},
                             TransitionCase{S::Claimed, T::Rise, true, S::Generating},
                             TransitionCase{S::Generating, T::Rise, false, S::Generating},
                             TransitionCase{S::Stopped, T::Rise, false, S::Stopped},
                             TransitionCase{S::Finishing, T::Rise, false, S::Finishing},
                             // stop: only from Generating.
                             TransitionCase{S::Idle, T::Stop, false, S::Idle},
                             TransitionCase{S::Claimed, T::Stop, false, S::Claimed},
                             TransitionCase{S::Generating, T::Stop, true, S::Stopped},
                             TransitionCase{S::Stopped, T::Stop, false, S::Stopped},
                             TransitionCase{S::Finishing, T::Stop, false, S::Finishing},
                             // finish: only from Generating; the counter never goes below zero.
                             TransitionCase{S::Idle, T::Finish, false, S::Idle},
                             TransitionCase{S::Claimed, T::Finish, false, S::Claimed},
                             TransitionCase{S::Generating, T::Finish, true, S::Finishing},
                             TransitionCase{S::Stopped, T::Finish, false, S::Stopped},
                             TransitionCase{S::Finishing, T::Finish, false, S::Finishing},
                             // takeResult (the reply's verdict): leaves Generating as finish does;
                             // refused only when a stop took the run first.
                             TransitionCase{S::Idle, T::TakeResult, true, S::Idle},
                             TransitionCase{S::Claimed, T::TakeResult, true, S::Claimed},
                             TransitionCase{S::Generating, T::TakeResult, true, S::Finishing},
                             TransitionCase{S::Stopped, T::TakeResult, false, S::Stopped},
                             TransitionCase{S::Finishing, T::TakeResult, true, S::Finishing},
                             // end: from every state a run holds.
                             TransitionCase{S::Idle, T::End, false, S::Idle},
                             TransitionCase{S::Claimed, T::End, true, S::Idle},
                             TransitionCase{S::Generating, T::End, true, S::Idle},
                             TransitionCase{S::Stopped, T::End, true, S::Idle},
                             TransitionCase{S::Finishing, T::End, true, S::Idle}),
                         [](const testing::TestParamInfo<TransitionCase>& info) {
                             // GoogleTest requires unique names of letters, digits and
                             // underscores. A row reads, for example,
                             // ClaimOnAnotherThreadFromStopped.
                             return std::string(transitionName(info.param.transition)) + "From" +
                                    stateName(info.param.from);
                         });

// One finish and seven stops start from Generating. Whichever moves first leaves that state, and
// the other seven must be refused. Twenty rounds give the scheduler a chance to vary the winner.
TEST(RunControl, OfRacingStopsAndTheOutcomeStepOneTakesTheShare)
{
    for (int round = 0; round < 20; ++round) {
        const RunControl::StepHook noHook;
        RunControl control(kLongWait, noHook);
        reach(control, RunState::Generating);
        std::vector<std::thread> threads;
        std::atomic<int> taken{0};
        std::atomic<int> stops{0};
        for (int i = 0; i < 8; ++i) {
            // `i` is captured by value because the loop changes it while earlier threads may still
            // be reading it.
            threads.emplace_back([&, i] {
                const bool took = i == 0 ? control.finish() : control.stop();
                if (took) {
                    ++taken;
                    // Counts a win only for a stop, so after the joins `stops` tells which final
                    // state to expect: 1 means Stopped, 0 means finish won and the state is
                    // Finishing.
                    stops += i == 0 ? 0 : 1;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(taken.load(), 1);
        EXPECT_EQ(control.generationCounter(), 0);
        EXPECT_EQ(control.state(), stops.load() == 1 ? RunState::Stopped : RunState::Finishing);
    }
}

TEST(RunControl, WaitReturnsOnceAPendingStopIsConsumed)
{
    int polls = 0;
    // The hook must exist before the control it is passed to, so it reaches the control through a
    // pointer filled in afterwards.
    RunControl* watched = nullptr;
    // Turned off while reach() runs, so that a step reported by the setup neither trips the check
    // on the step nor adds to `polls`.
    bool waiting = true;
    const RunControl::StepHook hook = [&](RunStep step) {
        if (!waiting) {
            return;
        }
        ASSERT_EQ(step, RunStep::StopWaitPolled);
        ++polls;
        EXPECT_TRUE(watched->stopRequested()) << "the wait went on after the stop was consumed";
        // Consumed (the stopped run's end) while the wait is under way, after its third look.
        if (polls == 3) {
            // Runs on the waiting thread, from inside its own poll, so no second thread is needed
            // and the expected count is exactly three.
            watched->end();
        }
    };
    RunControl control(kLongWait, hook);
    watched = &control;
    EXPECT_TRUE(control.waitForStopped());
    EXPECT_EQ(polls, 0) << "with no pending stop the wait does not sleep";

    waiting = false;
    reach(control, RunState::Stopped);
    waiting = true;
    // The limit of ten seconds is far beyond three polls, so a true result here comes from the
    // stop being consumed, not from time running out.
    EXPECT_TRUE(control.waitForStopped());
    EXPECT_EQ(polls, 3) << "the wait must last until the stop is consumed, and no longer";
    EXPECT_FALSE(control.stopRequested());
}

// The counterpart of the test above: nothing calls end(), so the wait must return false by itself.
// The limit is short because the test sits through all of it.
TEST(RunControl, WaitGivesUpOnAStopNobodyConsumes)
{
    const std::chrono::milliseconds stopWait(300);
    int polls = 0;
    // Counts only the wait's polls, so steps reported while reach() prepares the state do not
    // matter and no on/off switch is needed.
    const RunControl::StepHook hook = [&](RunStep step) { polls += step == RunStep::StopWaitPolled ? 1 : 0; };
    RunControl control(stopWait, hook);
    reach(control, RunState::Stopped);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(control.waitForStopped());
    EXPECT_GT(std::chrono::steady_clock::now() - start, stopWait);
    // Only a lower bound, as the exact number depends on the polling interval and on how loaded
    // the machine is.
    EXPECT_GT(polls, 1) << "the wait polls the state until its limit";
    // Giving up must not clear the stop: it still belongs to the stopped run, whose end() is what
    // consumes it.
    EXPECT_TRUE(control.stopRequested()) << "the wait only looks";
}

}  // namespace
