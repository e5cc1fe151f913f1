// The host framework's record of one delivery to the result callback, and the callback's type.
#ifndef AI_ENGINE_GEN_AI_VISION_IMAGE_GENERATION_RESULT_H
#define AI_ENGINE_GEN_AI_VISION_IMAGE_GENERATION_RESULT_H

#include <cstdint>
#include <functional>
#include <string>

#include "ai_engine/engine_error.h"

namespace ai_engine::gen_ai::vision {

// One delivery to the host's result callback: an image, an error result or a
// stop notice. The record lives only for the duration of the callback.
struct ImageGenerationResult {
    bool success = false;
    ai_engine::EngineError error;
    std::string modelName;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t index = 0;
    std::int32_t total = 0;
    std::string format;
    std::string imageData;  // base64 text of the encoded image file
};

using ImageGenerationResultCallback = std::function<void(ImageGenerationResult const&)>;

}  // namespace ai_engine::gen_ai::vision

#endif  // AI_ENGINE_GEN_AI_VISION_IMAGE_GENERATION_RESULT_H
