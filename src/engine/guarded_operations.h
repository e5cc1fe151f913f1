// The host-facing operations of one engine, each guarded so that nothing
// unwinds into the host. The exported class and the demo's loopback engine
// both forward here, so the guards exist once.
#ifndef KELVORA_ENGINE_GUARDED_OPERATIONS_H
#define KELVORA_ENGINE_GUARDED_OPERATIONS_H

#include <string>
#include <utility>
#include <vector>

#include "ai_engine/engine_outcome.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"

class KelvoraVisionEnginePrivate;

namespace kelvora_vision_guarded {

// Each forwards to the private object and never throws. A failure that
// escapes the engine (allocation failure, a fault in a library beneath it) is
// logged where possible and answered with the operation's neutral value: an
// empty text or list, false, or for generateImage a failed outcome.
std::string engineName(const KelvoraVisionEnginePrivate& d) noexcept;
std::string modelInfo(const KelvoraVisionEnginePrivate& d) noexcept;
bool setCurrentModel(KelvoraVisionEnginePrivate& d, const std::string& model) noexcept;
std::string currentModel(const KelvoraVisionEnginePrivate& d) noexcept;
std::string currentModelName(const KelvoraVisionEnginePrivate& d) noexcept;
void setConfig(KelvoraVisionEnginePrivate& d, const std::string& config) noexcept;
void setGenerationResultCallback(KelvoraVisionEnginePrivate& d,
                                 ai_engine::gen_ai::vision::ImageGenerationResultCallback callback) noexcept;
std::vector<std::string> supportedImageStyles(const KelvoraVisionEnginePrivate& d) noexcept;
int supportedImageNumber(const KelvoraVisionEnginePrivate& d) noexcept;
std::vector<std::pair<int, int>> supportedImageSizes(const KelvoraVisionEnginePrivate& d) noexcept;
void setImageStyle(KelvoraVisionEnginePrivate& d, const std::string& style) noexcept;
void setImageNumber(KelvoraVisionEnginePrivate& d, int number) noexcept;
void setImageSize(KelvoraVisionEnginePrivate& d, int width, int height) noexcept;
ai_engine::EngineOutcome generateImage(KelvoraVisionEnginePrivate& d, const std::string& prompt) noexcept;
void stopImageGeneration(KelvoraVisionEnginePrivate& d) noexcept;

// What init() and destroy() answer: ok with the no-error value. They create,
// reset and release nothing.
ai_engine::EngineOutcome okOutcome() noexcept;

}  // namespace kelvora_vision_guarded

#endif  // KELVORA_ENGINE_GUARDED_OPERATIONS_H
