// The host framework's interface of a text-to-image engine, which KelvoraVisionEngine
// implements.
#ifndef AI_ENGINE_GEN_AI_VISION_ABSTRACT_IMAGE_GENERATION_ENGINE_H
#define AI_ENGINE_GEN_AI_VISION_ABSTRACT_IMAGE_GENERATION_ENGINE_H

#include <string>
#include <utility>
#include <vector>

#include "ai_engine/abstract_ai_engine.h"
#include "ai_engine/engine_outcome.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"
#include "ai_engine/host_export.h"

namespace ai_engine::gen_ai::vision {

// Interface of a text-to-image engine. Pure interface, no data; the operations
// continue the slot order of AbstractAiEngine.
class AI_ENGINE_HOST_API AbstractImageGenerationEngine : public ai_engine::AbstractAiEngine {
public:
    ~AbstractImageGenerationEngine() override = default;

    // Installs the callback that receives every image, error result and stop
    // notice. It may be called from two threads at once (generation and stop).
    virtual void setGenerationResultCallback(ImageGenerationResultCallback callback) = 0;
    virtual ai_engine::EngineOutcome init() = 0;
    virtual ai_engine::EngineOutcome destroy() = 0;
    virtual std::vector<std::string> supportedImageStyles() const = 0;
    virtual int supportedImageNumber() const = 0;
    virtual std::vector<std::pair<int, int>> supportedImageSizes() const = 0;
    virtual void setImageStyle(const std::string& style) = 0;
    virtual void setImageNumber(int number) = 0;
    virtual void setImageSize(int width, int height) = 0;
    // Blocks the calling thread for the whole generation.
    virtual ai_engine::EngineOutcome generateImage(const std::string& prompt) = 0;
    // Safe to call from any thread while generateImage() runs.
    virtual void stopImageGeneration() = 0;
};

}  // namespace ai_engine::gen_ai::vision

#endif  // AI_ENGINE_GEN_AI_VISION_ABSTRACT_IMAGE_GENERATION_ENGINE_H
