// KelvoraVisionEnginePrivate: all state of one engine behind the exported class, and its
// operations, defined across the engine's source files by topic.
#ifndef KELVORA_FACADE_KELVORA_VISION_ENGINE_PRIVATE_H
#define KELVORA_FACADE_KELVORA_VISION_ENGINE_PRIVATE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai_engine/engine_error.h"
#include "ai_engine/engine_outcome.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"
#include "base/engine_settings.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "run/run_control.h"
#include "run/run_host.h"
#include "run/run_parameters.h"
#include "run/run_step.h"
#include "transfer/service_transfer.h"

namespace kelvora {
class GenerationRun;
class ReplyDelivery;
}  // namespace kelvora

// All state of one engine and the wiring of its runs: a generation is a
// kelvora::GenerationRun, made for each generateImage call with a copy of the
// settings, the transfer, the run control and the reply's host, which reaches
// the engine through the RunHost it implements; every field is private.
// Shared between threads: the run's state (RunControl, under its own lock),
// and the host's settings (with the last error) under settingsMutex, so that a
// setter called during a run never races it.
class KelvoraVisionEnginePrivate : private kelvora::RunHost {
public:
    // Our own tools and tests point the engine at a local stand-in service
    // and shorten its limits; the exported class always uses the production
    // settings.
    explicit KelvoraVisionEnginePrivate(
        kelvora::EngineSettings settings = kelvora::EngineSettings::production());
    // The production limits against `serviceUrl`.
    explicit KelvoraVisionEnginePrivate(std::string serviceUrl);
    // Stops a running generation (without a stop notice: the host is
    // tearing down) and waits until every generateImage call has returned,
    // then frees the engine.
    ~KelvoraVisionEnginePrivate() override;

    KelvoraVisionEnginePrivate(const KelvoraVisionEnginePrivate&) = delete;
    KelvoraVisionEnginePrivate& operator=(const KelvoraVisionEnginePrivate&) = delete;

    // Identity, configuration and model selection.
    std::string engineName() const;
    std::string modelInfo() const;
    void setConfig(const std::string& config) KELVORA_EXCLUDES(settingsMutex);
    bool setCurrentModel(const std::string& model) KELVORA_EXCLUDES(settingsMutex);
    std::string currentModel() const KELVORA_EXCLUDES(settingsMutex);
    std::string currentModelName() const;
    bool currentStatus() const KELVORA_EXCLUDES(settingsMutex);
    void setGenerationResultCallback(ai_engine::gen_ai::vision::ImageGenerationResultCallback callback)
        KELVORA_EXCLUDES(settingsMutex);

    // Generation parameters.
    std::vector<std::pair<int, int>> supportedImageSizes() const;
    void setImageSize(int width, int height) KELVORA_EXCLUDES(settingsMutex);
    int supportedImageNumber() const;
    void setImageNumber(int number) KELVORA_EXCLUDES(settingsMutex);
    std::vector<std::string> supportedImageStyles() const;
    void setImageStyle(const std::string& style) KELVORA_EXCLUDES(settingsMutex);

    // The generation run: one kelvora::GenerationRun for this call.
    // Calls out to the host: holds none of the engine's locks.
    ai_engine::EngineOutcome generateImage(const std::string& prompt)
        KELVORA_EXCLUDES(settingsMutex, callsMutex);
    // The outcome step of `run`, whose transfer ended with `transfer`.
    ai_engine::EngineOutcome processPrompt2ImageResult(kelvora::GenerationRun& run,
                                                       const kelvora::ServiceTransfer::Result& transfer,
                                                       kelvora::ReplyDelivery& reply)
        KELVORA_EXCLUDES(settingsMutex);

    // The run's counter share, as the run knows it: the rise (Claimed to
    // Generating), the outcome step's lowering (Generating to Finishing;
    // false when a stop took the share first) and a look at it.
    // The run control's lock and the settings lock are never nested.
    void increaseGenerationCounter() KELVORA_EXCLUDES(settingsMutex);
    bool decreaseGenerationCounter() KELVORA_EXCLUDES(settingsMutex);
    bool isGenerating() const KELVORA_EXCLUDES(settingsMutex);
    // The stop (Generating to Stopped), with its notice to the host.
    void stopImageGeneration() KELVORA_EXCLUDES(settingsMutex, callsMutex);
    // Error fan-out: false when the host's callback threw; the error results
    // after that one are not delivered.
    bool runCallbackWithError(const ai_engine::EngineError& error, const int& index, const int& total)
        KELVORA_EXCLUDES(settingsMutex, callsMutex);

    // Hands a record to the host: to the callback the holding run started
    // with, or to the installed one when no run holds the engine. False when
    // the host's callback threw (the exception is logged and never
    // propagates).
    bool deliver(const ai_engine::gen_ai::vision::ImageGenerationResult& result) override
        KELVORA_EXCLUDES(settingsMutex, callsMutex);
    // The same, to the given callback (none: nothing is delivered).
    static bool deliverTo(const kelvora::ResultCallback* callback,
                          const ai_engine::gen_ai::vision::ImageGenerationResult& result);
    // A copy of the settings as they are now, taken in one step.
    kelvora::RunParameters currentParameters() const KELVORA_EXCLUDES(settingsMutex);
    // lastError, read and written under settingsMutex: by the host's side
    // (a setter's rejection, a guard) ...
    void recordError(ai_engine::EngineError error) override KELVORA_EXCLUDES(settingsMutex);
    // ... and at a run's end, only when the host's side has not written it
    // since the run took its settings (`writesAtStart`).
    void recordRunError(ai_engine::EngineError error, std::uint64_t writesAtStart) override
        KELVORA_EXCLUDES(settingsMutex);

    // Tests only: called at the named points of every run; empty in production.
    std::function<void(kelvora::RunStep)> TEST_stepHook;

private:
    // Counts one generateImage call as inside the engine from its first
    // step to its last, so that the destructor can wait for it.
    class CallInside {
    public:
        explicit CallInside(KelvoraVisionEnginePrivate& engine);
        ~CallInside();
        CallInside(const CallInside&) = delete;
        CallInside& operator=(const CallInside&) = delete;

    private:
        KelvoraVisionEnginePrivate& engine_;
    };

    // Tests read the state their operations set (and seed what no operation
    // can) through this one named door, never by reaching into the fields.
    friend class KelvoraVisionEngineTestPeer;

    // The most recent failure (code -1: none): written by the parameter
    // setters and the prompt guard, and once at the end of every run that
    // reached the transfer, from what that run saw. Guarded by
    // settingsMutex (recordError, recordRunError); tests read it through
    // their peer while nothing runs.
    ai_engine::EngineError lastError KELVORA_GUARDED_BY(settingsMutex);
    // How many times the host's side has written lastError; guarded by
    // settingsMutex.
    std::uint64_t lastErrorWrites KELVORA_GUARDED_BY(settingsMutex) = 0;
    // The text image and error results name their model by.
    const std::string& displayName() const { return modelDisplayName; }
    // The limits and endpoint this engine was made with.
    const kelvora::EngineSettings& engineSettings() const { return settings; }

    const kelvora::EngineSettings settings;
    // Guards the host's settings below (credentials, model, callback,
    // parameters) and lastError. Never held while a callback of the host
    // runs, nor while the run control's lock is taken.
    mutable kelvora::Mutex settingsMutex;
    std::string appId KELVORA_GUARDED_BY(settingsMutex);
    std::string apiKey KELVORA_GUARDED_BY(settingsMutex);
    std::string secretKey KELVORA_GUARDED_BY(settingsMutex);
    std::string currentModel_ KELVORA_GUARDED_BY(settingsMutex);
    const std::string currentModelName_;
    const std::string modelDisplayName;
    const std::string serviceUrl;
    std::shared_ptr<const kelvora::ResultCallback> resultCallback KELVORA_GUARDED_BY(settingsMutex);
    std::int32_t imageWidth KELVORA_GUARDED_BY(settingsMutex) = 1024;
    std::int32_t imageHeight KELVORA_GUARDED_BY(settingsMutex) = 1024;
    std::int32_t imageNumber KELVORA_GUARDED_BY(settingsMutex) = 1;
    std::string imageStyle KELVORA_GUARDED_BY(settingsMutex);
    // The length of this engine's last image-sized reply. A reply without a
    // Content-Length gets room for a quarter more in one block, so that a
    // reply of about that size is held once and never copied to be taken.
    // Read and written only by the run that holds the engine.
    std::size_t replyTextHint = 0;
    // Which run holds the engine and how far it is: generationCounter and
    // stopRequested are views of its state. No callback of the host is ever
    // called under its lock.
    kelvora::RunControl runControl;
    // The one HTTP(S) client of all runs; its wake() serves the stop.
    const std::unique_ptr<kelvora::ServiceTransfer> transfer;
    // The destructor has begun: every transfer ends at once.
    std::atomic<bool> closing{false};

    // What a run asks of the engine beyond delivery and lastError.
    bool isClosing() const override { return closing.load(); }
    std::size_t lastReplyTextLength() const override { return replyTextHint; }
    void noteReplyText(std::size_t length) override { replyTextHint = length; }
    // generateImage calls inside the engine, guarded by callsMutex; the
    // last one out notifies callsLeft.
    kelvora::Mutex callsMutex;
    std::condition_variable callsLeft;
    int callsInside KELVORA_GUARDED_BY(callsMutex) = 0;
};

#endif  // KELVORA_FACADE_KELVORA_VISION_ENGINE_PRIVATE_H
