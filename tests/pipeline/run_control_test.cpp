// Run control on its own: the counter never below zero, and the wait for a pending stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/kelvora_vision_engine_private.h"
#include "engine_test_peer.h"

namespace {

using Peer = KelvoraVisionEngineTestPeer;

TEST(RunControl, CounterNeverGoesBelowZero)
{
    KelvoraVisionEnginePrivate engine;
    EXPECT_FALSE(engine.isGenerating());
    engine.decreaseGenerationCounter();
    EXPECT_EQ(Peer::generationCounter(engine), 0);
    engine.increaseGenerationCounter();
    EXPECT_TRUE(engine.isGenerating());

    // Many threads racing to lower a counter of 1: exactly one succeeds.
    std::vector<std::thread> threads;
    std::atomic<int> lowered{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (engine.tryDecreaseGenerationCounter()) {
                ++lowered;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(lowered.load(), 1);
    EXPECT_EQ(Peer::generationCounter(engine), 0);
}

TEST(RunControl, WaitReturnsOnceAPendingStopIsConsumed)
{
    KelvoraVisionEnginePrivate engine;
    int polls = 0;
    engine.stepHook = [&](RunStep step) {
        ASSERT_EQ(step, RunStep::StopWaitPolled);
        ++polls;
        EXPECT_TRUE(Peer::stopRequested(engine).load()) << "the wait went on after the stop was consumed";
        // Consumed while the wait is under way, after its third look.
        if (polls == 3) {
            Peer::stopRequested(engine).exchange(false);
        }
    };
    EXPECT_TRUE(engine.waitForStopped());
    EXPECT_EQ(polls, 0) << "with no pending stop the wait does not sleep";

    Peer::stopRequested(engine) = true;
    EXPECT_TRUE(engine.waitForStopped());
    EXPECT_EQ(polls, 3) << "the wait must last until the stop is consumed, and no longer";
    EXPECT_FALSE(Peer::stopRequested(engine).load());
}

TEST(RunControl, WaitGivesUpOnAStopNobodyConsumes)
{
    EngineSettings settings;
    settings.stopWait = std::chrono::milliseconds(300);
    KelvoraVisionEnginePrivate engine(settings);
    Peer::stopRequested(engine) = true;
    const auto start = std::chrono::steady_clock::now();
    int polls = 0;
    engine.stepHook = [&](RunStep) { ++polls; };
    EXPECT_FALSE(engine.waitForStopped());
    EXPECT_GT(std::chrono::steady_clock::now() - start, settings.stopWait);
    EXPECT_GT(polls, 1) << "the wait polls the flag until its limit";
    EXPECT_TRUE(Peer::stopRequested(engine).load()) << "the wait only looks";
}

}  // namespace
