// Destroying an engine while a generation runs on another thread: the destructor stops the
// run and returns only after generateImage has, whatever the run was doing. Run under
// ThreadSanitizer and valgrind in CI, where any touch of the freed engine is reported.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "run_steps.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;
using std::chrono::milliseconds;

// Far longer than any destruction takes; the service's stall is longer still.
constexpr std::chrono::seconds kDestroyBound{5};

enum class Moment {
    WaitingForTheReply,  // the request has arrived; the service says nothing
    RightAfterAStop,     // stopImageGeneration has just returned; the run is winding down
    BeforeTheCounter,    // the run has claimed the engine and not yet counted itself
    InTheCallback,       // the host's result callback is still running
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
};

TEST_P(EngineDestruction, StopsTheRunAndWaitsForGenerateImageToReturn)
{
    const DestroyCase& c = GetParam();
    // Owned by the test, not the engine: they outlive it.
    std::atomic<bool> inCallback{false};
    std::atomic<bool> callbackDone{false};
    std::atomic<bool> claimed{false};
    const int rounds = c.moment == Moment::RightAfterAStop ? 20 : 1;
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
        if (c.moment == Moment::WaitingForTheReply || c.moment == Moment::BeforeTheCounter) {
            stallReplies();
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
        }
        const auto start = Clock::now();
        engine_.reset();
        const auto took = Clock::now() - start;
        // Everything the run did is over once the destructor has returned.
        if (c.moment == Moment::InTheCallback) {
            EXPECT_TRUE(callbackDone.load()) << "the engine was freed while its callback ran";
        }
        generation.join();
        EXPECT_LT(took, kDestroyBound);
        EXPECT_EQ(outcome.error.code, -1) << outcome.error.message;
        EXPECT_TRUE(outcome.ok);
    }
    // The destructor delivers no stop notice of its own.
    const auto results = recorder_.results();
    if (c.moment == Moment::WaitingForTheReply || c.moment == Moment::BeforeTheCounter) {
        EXPECT_TRUE(results.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, EngineDestruction,
                         testing::Values(DestroyCase{"waiting_for_the_reply", Moment::WaitingForTheReply},
                                         DestroyCase{"right_after_a_stop", Moment::RightAfterAStop},
                                         DestroyCase{"before_the_counter", Moment::BeforeTheCounter},
                                         DestroyCase{"in_the_callback", Moment::InTheCallback}),
                         [](const testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
