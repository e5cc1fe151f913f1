// The tests' one door into the private object's state: what an operation set
// is read back here, and what no operation can set (a batch of several images)
// is seeded here, so that no test reaches into the fields themselves.
#ifndef KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H
#define KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H

#include <cstdint>
#include <mutex>
#include <string>

#include "facade/kelvora_vision_engine_private.h"

class KelvoraVisionEngineTestPeer {
public:
    using Engine = KelvoraVisionEnginePrivate;

    // The stop flag as a view of the run's state, read and, to stand for a
    // stopping thread where no run could be stopped (a reply fed by hand),
    // seeded: raised is Stopped; lowered leaves Stopped for Idle, or for
    // Finishing while a run holds the engine.
    class StopFlag {
    public:
        explicit StopFlag(kelvora::RunControl& control) : control_(control) {}
        bool load() const { return control_.stopRequested(); }
        bool exchange(bool raised)
        {
            const std::lock_guard<std::mutex> lock(control_.mutex_);
            const bool was = control_.state_ == kelvora::RunState::Stopped;
            if (raised) {
                control_.state_ = kelvora::RunState::Stopped;
            } else if (was) {
                control_.state_ =
                    control_.parameters_ ? kelvora::RunState::Finishing : kelvora::RunState::Idle;
            }
            return was;
        }
        StopFlag& operator=(bool raised)
        {
            exchange(raised);
            return *this;
        }

    private:
        kelvora::RunControl& control_;
    };

    static const std::string& appId(const Engine& e) { return e.appId; }
    static const std::string& apiKey(const Engine& e) { return e.apiKey; }
    static const std::string& secretKey(const Engine& e) { return e.secretKey; }
    static const std::string& serviceUrl(const Engine& e) { return e.serviceUrl; }
    static std::int32_t imageWidth(const Engine& e) { return e.imageWidth; }
    static std::int32_t imageHeight(const Engine& e) { return e.imageHeight; }
    static std::int32_t imageNumber(const Engine& e) { return e.imageNumber; }
    static const std::string& imageStyle(const Engine& e) { return e.imageStyle; }
    static bool hasResultCallback(const Engine& e) { return e.resultCallback && *e.resultCallback; }
    static std::int32_t generationCounter(const Engine& e) { return e.runControl.generationCounter(); }
    static StopFlag stopRequested(Engine& e) { return StopFlag(e.runControl); }
    // Read only: a const flag cannot be seeded.
    static const StopFlag stopRequested(const Engine& e)
    {
        return StopFlag(const_cast<kelvora::RunControl&>(e.runControl));
    }
    // A run holds the engine.
    static bool runIsActive(const Engine& e) { return e.runControl.state() != kelvora::RunState::Idle; }
    // Read while nothing runs; seeded where no operation can set it.
    static ai_engine::EngineError& lastError(Engine& e) { return e.lastError; }
    static const ai_engine::EngineError& lastError(const Engine& e) { return e.lastError; }
    static const std::string& displayName(const Engine& e) { return e.displayName(); }
    // The number of images the holding run asked for (the setting, when no
    // run holds the engine).
    static std::int32_t requestedImageNumber(const Engine& e)
    {
        if (const auto run = e.runControl.runParameters()) {
            return run->imageNumber;
        }
        const std::lock_guard<std::mutex> lock(e.settingsMutex);
        return e.imageNumber;
    }
    static const kelvora::EngineSettings& engineSettings(const Engine& e) { return e.engineSettings(); }
    // What a run is wired to: the engine as its host, and its run control.
    static kelvora::RunHost& runHost(Engine& e) { return e; }
    static kelvora::RunControl& runControl(Engine& e) { return e.runControl; }

    // The service offers one image per request, so setImageNumber accepts
    // only 1; the fan-out of a service error over a batch is tested with more.
    static void seedImageNumber(Engine& e, std::int32_t number) { e.imageNumber = number; }
};

#endif  // KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H
