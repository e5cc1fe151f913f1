// Destroying an engine while a generation runs on another thread: the destructor stops the
// run and returns only after generateImage has, whatever the run was doing. Run under
// ThreadSanitizer and valgrind in CI, where any touch of the freed engine is reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "run_steps.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

using kelvora::RunStep;

namespace {

using Clock = std::chrono::steady_clock;
using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;
using std::chrono::milliseconds;

// Far longer than any destruction takes; the service's stall is longer still.
// Not checked under valgrind either: a run the stop missed may be decoding its
// image there, which takes seconds, and the destructor rightly waits for it.
constexpr std::chrono::seconds kDestroyBound{5};
// A destructor that wakes the transfer returns within a millisecond or two; one
// that leaves the transfer to notice at its next timer (about 200 ms away
// while it waits for the reply) takes that long every time. The fastest of
// several destructions is held below this bound: a loaded machine may slow
// some of them, not all. Not checked under valgrind, whose time means nothing.
constexpr std::chrono::milliseconds kWokenBound{120};
constexpr int kWokenRounds = 5;

enum class Moment {
    WaitingForTheReply,  // the request has arrived; the service says nothing
    RightAfterAStop,     // stopImageGeneration has just returned; the run is winding down
    BeforeTheCounter,    // the run has claimed the engine and not yet counted itself
    InTheCallback,       // the host's result callback is still running
    AtTheFirstHandle,    // a new engine's first run is about to make the transfer's handles
    AfterTheTransfer,    // the transfer has ended with a reply cut short; the outcome is next
};

struct DestroyCase {
    const char* name;
    Moment moment;
};

// Names the case in test listings.
void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class EngineDestruction : public StandInEngineTest, public testing::WithParamInterface<DestroyCase> {
protected:
    void stallReplies()
    {
        service_.setResponder([](const ReceivedRequest&) {
            ScriptedReply reply;
            reply.stallAfterSteps = std::chrono::seconds(30);
            return reply;
        });
    }

    // A small image, made once: a run the stop misses costs little.
    void smallReplies()
    {
        const auto steps = kelvora_standin::pieces(
            kelvora_standin::imageReply({kelvora_standin::renderPromptImage("small", 64, 48, FIF_PNG)}), 0);
        service_.setResponder([steps](const ReceivedRequest&) {
            ScriptedReply reply;
            reply.steps = steps;
            return reply;
        });
    }

    // Half an image reply, then the connection dropped.
    void cutReplies()
    {
        service_.setResponder([](const ReceivedRequest&) {
            const std::string text =
                kelvora_standin::imageReply({kelvora_standin::renderPromptImage("cut", 48, 32, FIF_PNG)});
            ScriptedReply reply;
            reply.steps = {{text.substr(0, text.size() / 2)}};
            reply.closeAfterSteps = true;
            return reply;
        });
    }
};

TEST_P(EngineDestruction, StopsTheRunAndWaitsForGenerateImageToReturn)
{
    const DestroyCase& c = GetParam();
    // Owned by the test, not the engine: they outlive it.
    std::atomic<bool> inCallback{false};
    std::atomic<bool> callbackDone{false};
    std::atomic<bool> claimed{false};
    std::atomic<bool> atStep{false};
    int rounds = 1;
    if (c.moment == Moment::RightAfterAStop) {
        rounds = 20;
    } else if (c.moment == Moment::AtTheFirstHandle) {
        rounds = 10;
    } else if (c.moment == Moment::WaitingForTheReply) {
        rounds = kWokenRounds;
    }
    auto fastest = Clock::duration::max();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (!engine_) {
            engine_ = std::make_unique<KelvoraVisionEnginePrivate>(generousLimits(service_.endpoint()));
            const kelvora_standin::Credentials credentials;
            engine_->setConfig(credentials.configJson());
        }
        KelvoraVisionEnginePrivate& engine = *engine_;
        engine.setGenerationResultCallback([&](const auto& result) {
            recorder_(result);
            if (c.moment == Moment::InTheCallback && !result.imageData.empty()) {
                inCallback = true;
                std::this_thread::sleep_for(milliseconds(300));
                callbackDone = true;
            }
        });
        if (c.moment == Moment::WaitingForTheReply || c.moment == Moment::BeforeTheCounter ||
            c.moment == Moment::AtTheFirstHandle) {
            stallReplies();
        }
        if (c.moment == Moment::AfterTheTransfer) {
            cutReplies();
        }
        if (c.moment == Moment::RightAfterAStop) {
            smallReplies();
        }
        // A destructor may only meet a call that has begun.
        claimed = false;
        StepScript script;
        script.at(RunStep::Claimed, [&] {
            claimed = true;
            if (c.moment == Moment::BeforeTheCounter) {
                // Time for the destructor to begin before the run goes on.
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
        // The destructor meets a first transfer being set up, racing it.
        atStep = false;
        script.at(RunStep::TransferStarting, [&] { atStep = c.moment == Moment::AtTheFirstHandle; });
        // The transfer is over; the outcome step waits until the destructor
        // has stopped the run (or, for an engine that does not, gives up).
        script.at(RunStep::TransferEnded, [&] {
            if (c.moment != Moment::AfterTheTransfer) {
                return;
            }
            atStep = true;
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!KelvoraVisionEngineTestPeer::stopRequested(engine).load() && Clock::now() < until) {
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
        script.install(engine);
        const std::size_t requestsBefore = service_.requests().size();
        ai_engine::EngineOutcome outcome{false, {}};
        std::thread generation([&engine, &outcome] { outcome = engine.generateImage("a red fox"); });

        while (!claimed) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        switch (c.moment) {
            case Moment::WaitingForTheReply:
                ASSERT_TRUE(waitForRequests(requestsBefore + 1));
                break;
            case Moment::RightAfterAStop:
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 8)));
                engine.stopImageGeneration();
                break;
            case Moment::BeforeTheCounter:
                break;
            case Moment::InTheCallback:
                while (!inCallback) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
                break;
            case Moment::AtTheFirstHandle:
            case Moment::AfterTheTransfer:
                while (!atStep) {
                    std::this_thread::yield();
                }
                break;
        }
        const auto start = Clock::now();
        engine_.reset();
        const auto took = Clock::now() - start;
        // Everything the run did is over once the destructor has returned.
        if (c.moment == Moment::InTheCallback) {
            EXPECT_TRUE(callbackDone.load()) << "the engine was freed while its callback ran";
        }
        generation.join();
        if (!RUNNING_ON_VALGRIND) {
            EXPECT_LT(took, kDestroyBound);
        }
        fastest = std::min(fastest, took);
        // A run the destructor stopped returns as stopped, whatever its
        // transfer saw (a reply cut short included).
        EXPECT_EQ(outcome.error.code, -1) << outcome.error.message;
        EXPECT_TRUE(outcome.ok);
    }
    if (c.moment == Moment::WaitingForTheReply && !RUNNING_ON_VALGRIND) {
        EXPECT_LT(fastest, kWokenBound) << "the destructor did not wake the transfer: the fastest took "
                                        << std::chrono::duration_cast<milliseconds>(fastest).count() << " ms";
    }
    // The destructor delivers no stop notice of its own.
    const auto results = recorder_.results();
    if (c.moment != Moment::RightAfterAStop && c.moment != Moment::InTheCallback) {
        EXPECT_TRUE(results.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, EngineDestruction,
                         testing::Values(DestroyCase{"waiting_for_the_reply", Moment::WaitingForTheReply},
                                         DestroyCase{"right_after_a_stop", Moment::RightAfterAStop},
                                         DestroyCase{"before_the_counter", Moment::BeforeTheCounter},
                                         DestroyCase{"in_the_callback", Moment::InTheCallback},
                                         DestroyCase{"at_the_first_handle", Moment::AtTheFirstHandle},
                                         DestroyCase{"after_the_transfer", Moment::AfterTheTransfer}),
                         [](const testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
