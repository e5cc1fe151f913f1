// The exported class: answers its fixed questions itself and forwards every
// other operation, guarded, to the one private object it owns.
#include "kelvora_vision_engine.h"

#include <utility>

#include "engine/guarded_operations.h"
#include "engine/kelvora_vision_engine_private.h"

namespace guarded = kelvora_vision_guarded;

KelvoraVisionEngine::KelvoraVisionEngine()
    : d(std::make_unique<KelvoraVisionEnginePrivate>(EngineSettings::production()))
{
}

KelvoraVisionEngine::~KelvoraVisionEngine() = default;

std::string KelvoraVisionEngine::engineName() const { return guarded::engineName(*d); }

bool KelvoraVisionEngine::isCloud() const { return true; }

bool KelvoraVisionEngine::isBuiltInEngine() const { return false; }

bool KelvoraVisionEngine::isCustomModelEngine() const { return isCloud(); }

std::string KelvoraVisionEngine::modelInfo() const { return guarded::modelInfo(*d); }

bool KelvoraVisionEngine::setCurrentModel(const std::string& model)
{
    return guarded::setCurrentModel(*d, model);
}

std::string KelvoraVisionEngine::currentModel() const { return guarded::currentModel(*d); }

std::string KelvoraVisionEngine::currentModelName() const { return guarded::currentModelName(*d); }

void KelvoraVisionEngine::setConfig(const std::string& config) { guarded::setConfig(*d, config); }

void KelvoraVisionEngine::setGenerationResultCallback(
    ai_engine::gen_ai::vision::ImageGenerationResultCallback callback)
{
    guarded::setGenerationResultCallback(*d, std::move(callback));
}

ai_engine::EngineOutcome KelvoraVisionEngine::init() { return guarded::okOutcome(); }

ai_engine::EngineOutcome KelvoraVisionEngine::destroy() { return init(); }

std::vector<std::string> KelvoraVisionEngine::supportedImageStyles() const
{
    return guarded::supportedImageStyles(*d);
}

int KelvoraVisionEngine::supportedImageNumber() const { return guarded::supportedImageNumber(*d); }

std::vector<std::pair<int, int>> KelvoraVisionEngine::supportedImageSizes() const
{
    return guarded::supportedImageSizes(*d);
}

void KelvoraVisionEngine::setImageStyle(const std::string& style) { guarded::setImageStyle(*d, style); }

void KelvoraVisionEngine::setImageNumber(int number) { guarded::setImageNumber(*d, number); }

void KelvoraVisionEngine::setImageSize(int width, int height) { guarded::setImageSize(*d, width, height); }

ai_engine::EngineOutcome KelvoraVisionEngine::generateImage(const std::string& prompt)
{
    return guarded::generateImage(*d, prompt);
}

void KelvoraVisionEngine::stopImageGeneration() { guarded::stopImageGeneration(*d); }
