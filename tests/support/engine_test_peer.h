// The tests' one door into the private object's state: what an operation set
// is read back here, and what no operation can set (a batch of several images)
// is seeded here, so that no test reaches into the fields themselves.
#ifndef KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H
#define KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/kelvora_vision_engine_private.h"

class KelvoraVisionEngineTestPeer {
public:
    using Engine = KelvoraVisionEnginePrivate;

    static const std::string& appId(const Engine& e) { return e.appId; }
    static const std::string& apiKey(const Engine& e) { return e.apiKey; }
    static const std::string& secretKey(const Engine& e) { return e.secretKey; }
    static const std::string& serviceUrl(const Engine& e) { return e.serviceUrl; }
    static std::int32_t imageWidth(const Engine& e) { return e.imageWidth; }
    static std::int32_t imageHeight(const Engine& e) { return e.imageHeight; }
    static std::int32_t imageNumber(const Engine& e) { return e.imageNumber; }
    static const std::string& imageStyle(const Engine& e) { return e.imageStyle; }
    static bool hasResultCallback(const Engine& e) { return e.resultCallback && *e.resultCallback; }
    static std::int32_t generationCounter(const Engine& e) { return e.generationCounter.load(); }
    // The stop flag, read and (to stand for a stopping thread) raised.
    static std::atomic<bool>& stopRequested(Engine& e) { return e.stopRequested; }
    static const std::atomic<bool>& stopRequested(const Engine& e) { return e.stopRequested; }
    // Read while nothing runs; seeded where no operation can set it.
    static ai_engine::EngineError& lastError(Engine& e) { return e.lastError; }
    static const ai_engine::EngineError& lastError(const Engine& e) { return e.lastError; }
    static const std::string& displayName(const Engine& e) { return e.displayName(); }
    static std::int32_t requestedImageNumber(const Engine& e) { return e.requestedImageNumber(); }
    static const EngineSettings& engineSettings(const Engine& e) { return e.engineSettings(); }

    // The service offers one image per request, so setImageNumber accepts
    // only 1; the fan-out of a service error over a batch is tested with more.
    static void seedImageNumber(Engine& e, std::int32_t number) { e.imageNumber = number; }
};

#endif  // KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H
