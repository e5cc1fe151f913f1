// The engine behind the host interface, pointed at a service URL of our
// choosing: how the demo reaches the bundled stand-in on loopback.
#ifndef KELVORA_DEMO_ENDPOINT_ENGINE_H
#define KELVORA_DEMO_ENDPOINT_ENGINE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai_engine/gen_ai/vision/abstract_image_generation_engine.h"

class KelvoraVisionEnginePrivate;

// Forwards exactly as the exported class does (both use the same guarded
// operations); only its endpoint differs. The real service goes through the
// exported library, which cannot be pointed elsewhere.
class EndpointImageEngine final : public ai_engine::gen_ai::vision::AbstractImageGenerationEngine {
public:
    explicit EndpointImageEngine(std::string serviceUrl);
    ~EndpointImageEngine() override;

    std::string engineName() const override;
    bool isCloud() const override;
    bool isBuiltInEngine() const override;
    bool isCustomModelEngine() const override;
    std::string modelInfo() const override;
    bool setCurrentModel(const std::string& model) override;
    std::string currentModel() const override;
    std::string currentModelName() const override;
    void setConfig(const std::string& config) override;

    void setGenerationResultCallback(
        ai_engine::gen_ai::vision::ImageGenerationResultCallback callback) override;
    ai_engine::EngineOutcome init() override;
    ai_engine::EngineOutcome destroy() override;
    std::vector<std::string> supportedImageStyles() const override;
    int supportedImageNumber() const override;
    std::vector<std::pair<int, int>> supportedImageSizes() const override;
    void setImageStyle(const std::string& style) override;
    void setImageNumber(int number) override;
    void setImageSize(int width, int height) override;
    ai_engine::EngineOutcome generateImage(const std::string& prompt) override;
    void stopImageGeneration() override;

private:
    // Owned like the exported class owns its own: one private object for life.
    std::unique_ptr<KelvoraVisionEnginePrivate> const d_;
};

#endif  // KELVORA_DEMO_ENDPOINT_ENGINE_H
