#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/kelvora_vision_engine_private.h"

namespace {

TEST(RunControl, CounterNeverGoesBelowZero)
{
    KelvoraVisionEnginePrivate engine;
    EXPECT_FALSE(engine.isGenerating());
    engine.decreaseGenerationCounter();
    EXPECT_EQ(engine.generationCounter.load(), 0);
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
    EXPECT_EQ(engine.generationCounter.load(), 0);
}

TEST(RunControl, WaitReturnsOnceAPendingStopIsConsumed)
{
    KelvoraVisionEnginePrivate engine;
    EXPECT_TRUE(engine.waitForStopped());

    engine.stopRequested = true;
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        engine.stopRequested.exchange(false);
    });
    EXPECT_TRUE(engine.waitForStopped());
    consumer.join();
}

TEST(RunControl, WaitGivesUpOnAStopNobodyConsumes)
{
    EngineSettings settings;
    settings.stopWait = std::chrono::milliseconds(300);
    KelvoraVisionEnginePrivate engine(settings);
    engine.stopRequested = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine.waitForStopped());
    EXPECT_GT(std::chrono::steady_clock::now() - start, settings.stopWait);
    EXPECT_TRUE(engine.stopRequested.load()) << "the wait only looks";
}

}  // namespace
