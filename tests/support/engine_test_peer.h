// The tests' one door into the private object's state: what an operation set
// is read back here, and what no operation can set (a batch of several images)
// is seeded here, so that no test reaches into the fields themselves.
#ifndef KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H
#define KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H

#include <cstdint>
#include <memory>
#include <string>

#include "facade/kelvora_vision_engine_private.h"

class KelvoraVisionEngineTestPeer {
public:
    using Engine = KelvoraVisionEnginePrivate;

    // The stop flag as a view of the run's state, read and, to stand for a
    // stopping thread where no run could be stopped (a reply fed by hand),
    // seeded through the run control's own transitions: raised is a run of
    // this thread claimed, counted and stopped; lowered is that run's end.
    class StopFlag {
    public:
        explicit StopFlag(Engine& engine) : engine_(engine) {}
        bool load() const { return engine_.runControl.stopRequested(); }
        bool exchange(bool raised)
        {
            kelvora::RunControl& control = engine_.runControl;
            const bool was = control.stopRequested();
            if (raised && !was) {
                if (control.state() == kelvora::RunState::Idle) {
                    control.claim(
                        std::make_shared<const kelvora::RunParameters>(engine_.currentParameters()));
                }
                control.rise();
                control.stop();
            } else if (!raised && was) {
                control.end();
            }
            return was;
        }
        StopFlag& operator=(bool raised)
        {
            exchange(raised);
            return *this;
        }

    private:
        Engine& engine_;
    };

    static std::string appId(const Engine& e) { return setting(e, &Engine::appId); }
    static std::string apiKey(const Engine& e) { return setting(e, &Engine::apiKey); }
    static std::string secretKey(const Engine& e) { return setting(e, &Engine::secretKey); }
    static const std::string& serviceUrl(const Engine& e) { return e.serviceUrl; }
    static std::int32_t imageWidth(const Engine& e) { return setting(e, &Engine::imageWidth); }
    static std::int32_t imageHeight(const Engine& e) { return setting(e, &Engine::imageHeight); }
    static std::int32_t imageNumber(const Engine& e) { return setting(e, &Engine::imageNumber); }
    static std::string imageStyle(const Engine& e) { return setting(e, &Engine::imageStyle); }
    static bool hasResultCallback(const Engine& e)
    {
        const auto callback = setting(e, &Engine::resultCallback);
        return callback && *callback;
    }
    static std::int32_t generationCounter(const Engine& e) { return e.runControl.generationCounter(); }
    static StopFlag stopRequested(Engine& e) { return StopFlag(e); }
    // Read only: a const flag cannot be seeded.
    static const StopFlag stopRequested(const Engine& e) { return StopFlag(const_cast<Engine&>(e)); }
    // A run holds the engine.
    static bool runIsActive(const Engine& e) { return e.runControl.state() != kelvora::RunState::Idle; }
    // Read while nothing runs; seeded where no operation can set it. A
    // reference outlives any lock taken here, so the analysis is left out.
    static ai_engine::EngineError& lastError(Engine& e) KELVORA_NO_THREAD_SAFETY_ANALYSIS
    {
        return e.lastError;
    }
    static const ai_engine::EngineError& lastError(const Engine& e) KELVORA_NO_THREAD_SAFETY_ANALYSIS
    {
        return e.lastError;
    }
    static const std::string& displayName(const Engine& e) { return e.displayName(); }
    // The number of images the holding run asked for (the setting, when no
    // run holds the engine).
    static std::int32_t requestedImageNumber(const Engine& e)
    {
        if (const auto run = e.runControl.runParameters()) {
            return run->imageNumber;
        }
        const kelvora::MutexLock lock(e.settingsMutex);
        return e.imageNumber;
    }
    static const kelvora::EngineSettings& engineSettings(const Engine& e) { return e.engineSettings(); }
    // What a run is wired to: the engine as its host, and its run control.
    static kelvora::RunHost& runHost(Engine& e) { return e; }
    static kelvora::RunControl& runControl(Engine& e) { return e.runControl; }

    // The service offers one image per request, so setImageNumber accepts
    // only 1; the fan-out of a service error over a batch is tested with more.
    static void seedImageNumber(Engine& e, std::int32_t number)
    {
        const kelvora::MutexLock lock(e.settingsMutex);
        e.imageNumber = number;
    }

private:
    // A copy of one of the host's settings, taken under their lock.
    template <typename Value>
    static Value setting(const Engine& e, Value Engine::*field)
    {
        const kelvora::MutexLock lock(e.settingsMutex);
        return e.*field;
    }
};

#endif  // KELVORA_TESTS_SUPPORT_ENGINE_TEST_PEER_H
