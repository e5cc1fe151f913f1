// The generation counter and the wait for a pending stop, shared by the generating and the
// stopping thread.
#include <chrono>
#include <thread>

#include "engine/kelvora_vision_engine_private.h"

void KelvoraVisionEnginePrivate::increaseGenerationCounter() { generationCounter.fetch_add(1); }

bool KelvoraVisionEnginePrivate::tryDecreaseGenerationCounter()
{
    std::int32_t current = generationCounter.load();
    while (current > 0) {
        if (generationCounter.compare_exchange_weak(current, current - 1)) {
            return true;
        }
    }
    return false;
}

void KelvoraVisionEnginePrivate::decreaseGenerationCounter() { tryDecreaseGenerationCounter(); }

bool KelvoraVisionEnginePrivate::isGenerating() const { return generationCounter.load() > 0; }

bool KelvoraVisionEnginePrivate::waitForStopped()
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    for (;;) {
        if (!stopRequested.load()) {
            return true;
        }
        if (steady_clock::now() - start > settings.stopWait) {
            return false;
        }
        // sleep_for resumes after a signal, so the poll interval holds.
        std::this_thread::sleep_for(milliseconds(10));
    }
}
