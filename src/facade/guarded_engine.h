// GuardedEngine: the host-facing operations of one engine, written once, each
// guarded so that nothing unwinds into the host. The exported class forwards
// to it; our own tools drive it directly, pointed at a stand-in service.
#ifndef KELVORA_FACADE_GUARDED_ENGINE_H
#define KELVORA_FACADE_GUARDED_ENGINE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai_engine/engine_outcome.h"
#include "ai_engine/gen_ai/vision/abstract_image_generation_engine.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"
#include "base/engine_settings.h"

class KelvoraVisionEnginePrivate;

namespace kelvora {

// The host interface over one private object. No operation throws: a failure
// that escapes the engine (allocation failure, a fault in a library beneath
// it) is logged where possible and answered with the operation's neutral
// value: an empty text or list, false, or for generateImage a failed outcome.
// The three fixed questions, init() and destroy() are answered here and never
// reach the private object; init() and destroy() create, reset and release
// nothing. Thread safety is the private object's (see the exported class).
class GuardedEngine final : public ai_engine::gen_ai::vision::AbstractImageGenerationEngine {
public:
    // An engine of its own, with the endpoint and limits of `settings`.
    explicit GuardedEngine(EngineSettings settings);
    // The guards over a private object owned elsewhere, which must outlive
    // this one: how the exported class, whose layout holds only its private
    // object, reaches them.
    explicit GuardedEngine(KelvoraVisionEnginePrivate& d) noexcept;
    ~GuardedEngine() override;

    GuardedEngine(const GuardedEngine&) = delete;
    GuardedEngine& operator=(const GuardedEngine&) = delete;

    std::string engineName() const noexcept override;
    bool isCloud() const noexcept override;
    bool isBuiltInEngine() const noexcept override;
    bool isCustomModelEngine() const noexcept override;
    std::string modelInfo() const noexcept override;
    bool setCurrentModel(const std::string& model) noexcept override;
    std::string currentModel() const noexcept override;
    std::string currentModelName() const noexcept override;
    void setConfig(const std::string& config) noexcept override;
    void setGenerationResultCallback(
        ai_engine::gen_ai::vision::ImageGenerationResultCallback callback) noexcept override;
    ai_engine::EngineOutcome init() noexcept override;
    ai_engine::EngineOutcome destroy() noexcept override;
    std::vector<std::string> supportedImageStyles() const noexcept override;
    int supportedImageNumber() const noexcept override;
    std::vector<std::pair<int, int>> supportedImageSizes() const noexcept override;
    void setImageStyle(const std::string& style) noexcept override;
    void setImageNumber(int number) noexcept override;
    void setImageSize(int width, int height) noexcept override;
    ai_engine::EngineOutcome generateImage(const std::string& prompt) noexcept override;
    void stopImageGeneration() noexcept override;

private:
    // Empty when the private object is owned elsewhere.
    const std::unique_ptr<KelvoraVisionEnginePrivate> owned_;
    KelvoraVisionEnginePrivate& d_;
};

}  // namespace kelvora

#endif  // KELVORA_FACADE_GUARDED_ENGINE_H
