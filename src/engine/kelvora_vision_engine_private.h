#ifndef KELVORA_ENGINE_KELVORA_VISION_ENGINE_PRIVATE_H
#define KELVORA_ENGINE_KELVORA_VISION_ENGINE_PRIVATE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ai_engine/engine_error.h"
#include "ai_engine/engine_outcome.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"
#include "engine_settings.h"

namespace cpr {
class Response;
}

class GenerationReply;

// All state of one engine. Fields are plain and public: the reply handling
// (a free function called from inside the HTTP transfer) works on them
// directly. Only stopRequested and generationCounter are shared between
// threads.
class KelvoraVisionEnginePrivate {
public:
    static constexpr const char* kDefaultServiceUrl = EngineSettings::kProductionServiceUrl;

    // Our own tools and tests point the engine at a local stand-in service
    // and shorten its limits; the exported class always uses the production
    // settings.
    explicit KelvoraVisionEnginePrivate(EngineSettings settings = EngineSettings::production());
    // The production limits against `serviceUrl`.
    explicit KelvoraVisionEnginePrivate(std::string serviceUrl);
    ~KelvoraVisionEnginePrivate();

    KelvoraVisionEnginePrivate(const KelvoraVisionEnginePrivate&) = delete;
    KelvoraVisionEnginePrivate& operator=(const KelvoraVisionEnginePrivate&) = delete;

    // Identity, configuration and model selection.
    std::string engineName() const;
    std::string modelInfo() const;
    void setConfig(const std::string& config);
    bool setCurrentModel(const std::string& model);
    std::string currentModel() const;
    std::string currentModelName() const;
    bool currentStatus() const;
    void setGenerationResultCallback(ai_engine::gen_ai::vision::ImageGenerationResultCallback callback);

    // Generation parameters.
    std::vector<std::pair<int, int>> supportedImageSizes() const;
    void setImageSize(int width, int height);
    int supportedImageNumber() const;
    void setImageNumber(int number);
    std::vector<std::string> supportedImageStyles() const;
    void setImageStyle(const std::string& style);

    // The generation run.
    ai_engine::EngineOutcome generateImage(const std::string& prompt);
    ai_engine::EngineOutcome processPrompt2ImageResult(cpr::Response& response, GenerationReply& reply);

    // Run control, shared with the stopping thread.
    void increaseGenerationCounter();
    void decreaseGenerationCounter();
    bool tryDecreaseGenerationCounter();
    bool isGenerating() const;
    bool waitForStopped();

    // Error fan-out and stop. runCallbackWithError is false when the host's
    // callback threw; the error results after that one are not delivered.
    bool runCallbackWithError(const ai_engine::EngineError& error, const int& index, const int& total);
    void stopImageGeneration();

    // Hands a record to the host; false when the host's callback threw (the
    // exception is recorded in lastError and never propagates).
    bool deliver(const ai_engine::gen_ai::vision::ImageGenerationResult& result);

    const EngineSettings settings;
    std::string appId;
    std::string apiKey;
    std::string secretKey;
    std::string currentModel_;
    const std::string currentModelName_;
    const std::string modelDisplayName;
    const std::string serviceUrl;
    ai_engine::gen_ai::vision::ImageGenerationResultCallback resultCallback;
    std::int32_t imageWidth = 1024;
    std::int32_t imageHeight = 1024;
    std::int32_t imageNumber = 1;
    std::string imageStyle;
    std::atomic<bool> stopRequested{false};
    std::atomic<std::int32_t> generationCounter{0};
    ai_engine::EngineError lastError;
};

// The no-error value: ("AI Engine", -1, "").
ai_engine::EngineError noEngineError();
// An error of this engine's module.
ai_engine::EngineError engineError(std::int32_t code, std::string message);

#endif  // KELVORA_ENGINE_KELVORA_VISION_ENGINE_PRIVATE_H
