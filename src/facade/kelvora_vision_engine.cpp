// The exported class: a fixed endpoint and one private object for life, with
// every operation forwarded to the guarded engine over that object.
#include "kelvora_vision_engine.h"

#include <utility>

#include "facade/guarded_engine.h"
#include "facade/kelvora_vision_engine_private.h"

using kelvora::EngineSettings;
using kelvora::GuardedEngine;

namespace {

// The class's layout holds only the private object (its ABI), so the guards
// come as a view over it, made for each call: a reference and nothing to free.
GuardedEngine guards(KelvoraVisionEnginePrivate& d) noexcept { return GuardedEngine(d); }

}  // namespace

KelvoraVisionEngine::KelvoraVisionEngine()
    : d(std::make_unique<KelvoraVisionEnginePrivate>(EngineSettings::production()))
{
}

KelvoraVisionEngine::~KelvoraVisionEngine() = default;

std::string KelvoraVisionEngine::engineName() const { return guards(*d).engineName(); }

bool KelvoraVisionEngine::isCloud() const { return guards(*d).isCloud(); }

bool KelvoraVisionEngine::isBuiltInEngine() const { return guards(*d).isBuiltInEngine(); }

bool KelvoraVisionEngine::isCustomModelEngine() const { return guards(*d).isCustomModelEngine(); }

std::string KelvoraVisionEngine::modelInfo() const { return guards(*d).modelInfo(); }

bool KelvoraVisionEngine::setCurrentModel(const std::string& model)
{
    return guards(*d).setCurrentModel(model);
}

std::string KelvoraVisionEngine::currentModel() const { return guards(*d).currentModel(); }

std::string KelvoraVisionEngine::currentModelName() const { return guards(*d).currentModelName(); }

void KelvoraVisionEngine::setConfig(const std::string& config) { guards(*d).setConfig(config); }

void KelvoraVisionEngine::setGenerationResultCallback(
    ai_engine::gen_ai::vision::ImageGenerationResultCallback callback)
{
    guards(*d).setGenerationResultCallback(std::move(callback));
}

ai_engine::EngineOutcome KelvoraVisionEngine::init() { return guards(*d).init(); }

ai_engine::EngineOutcome KelvoraVisionEngine::destroy() { return guards(*d).destroy(); }

std::vector<std::string> KelvoraVisionEngine::supportedImageStyles() const
{
    return guards(*d).supportedImageStyles();
}

int KelvoraVisionEngine::supportedImageNumber() const { return guards(*d).supportedImageNumber(); }

std::vector<std::pair<int, int>> KelvoraVisionEngine::supportedImageSizes() const
{
    return guards(*d).supportedImageSizes();
}

void KelvoraVisionEngine::setImageStyle(const std::string& style) { guards(*d).setImageStyle(style); }

void KelvoraVisionEngine::setImageNumber(int number) { guards(*d).setImageNumber(number); }

void KelvoraVisionEngine::setImageSize(int width, int height) { guards(*d).setImageSize(width, height); }

ai_engine::EngineOutcome KelvoraVisionEngine::generateImage(const std::string& prompt)
{
    return guards(*d).generateImage(prompt);
}

void KelvoraVisionEngine::stopImageGeneration() { guards(*d).stopImageGeneration(); }
