// The demo's loopback engine: thin forwarding to the same guarded operations
// the exported class uses, over a private object pointed at the stand-in.
#include "endpoint_engine.h"

#include <utility>

#include "engine/guarded_operations.h"
#include "engine/kelvora_vision_engine_private.h"

namespace guarded = kelvora_vision_guarded;

// The private object made here holds the state; the forwarding methods below pass it by reference
// to the guarded operations.
EndpointImageEngine::EndpointImageEngine(std::string serviceUrl)
    : d_(std::make_unique<KelvoraVisionEnginePrivate>(std::move(serviceUrl)))
{
}

// Defined here because unique_ptr needs the complete private type to delete it, and the header
// only declares that type.
EndpointImageEngine::~EndpointImageEngine() = default;

// A const method can still pass a mutable *d_, since the constness of a unique_ptr does not reach
// the object it owns.
std::string EndpointImageEngine::engineName() const { return guarded::engineName(*d_); }

// Fixed, whatever URL was given, loopback included.
bool EndpointImageEngine::isCloud() const { return true; }

bool EndpointImageEngine::isBuiltInEngine() const { return false; }

// Follows isCloud(), so changing that answer changes this one too.
bool EndpointImageEngine::isCustomModelEngine() const { return isCloud(); }

std::string EndpointImageEngine::modelInfo() const { return guarded::modelInfo(*d_); }

bool EndpointImageEngine::setCurrentModel(const std::string& model)
{
    return guarded::setCurrentModel(*d_, model);
}

std::string EndpointImageEngine::currentModel() const { return guarded::currentModel(*d_); }

std::string EndpointImageEngine::currentModelName() const { return guarded::currentModelName(*d_); }

void EndpointImageEngine::setConfig(const std::string& config) { guarded::setConfig(*d_, config); }

void EndpointImageEngine::setGenerationResultCallback(
    ai_engine::gen_ai::vision::ImageGenerationResultCallback callback)
{
    guarded::setGenerationResultCallback(*d_, std::move(callback));
}

// Starts nothing and reports success; the private object already exists once the constructor has
// run.
ai_engine::EngineOutcome EndpointImageEngine::init() { return guarded::okOutcome(); }

// Releases nothing: it returns the same success as init(), and d_ stays valid until the
// destructor.
ai_engine::EngineOutcome EndpointImageEngine::destroy() { return init(); }

std::vector<std::string> EndpointImageEngine::supportedImageStyles() const
{
    return guarded::supportedImageStyles(*d_);
}

int EndpointImageEngine::supportedImageNumber() const { return guarded::supportedImageNumber(*d_); }

std::vector<std::pair<int, int>> EndpointImageEngine::supportedImageSizes() const
{
    return guarded::supportedImageSizes(*d_);
}

void EndpointImageEngine::setImageStyle(const std::string& style) { guarded::setImageStyle(*d_, style); }

void EndpointImageEngine::setImageNumber(int number) { guarded::setImageNumber(*d_, number); }

void EndpointImageEngine::setImageSize(int width, int height) { guarded::setImageSize(*d_, width, height); }

ai_engine::EngineOutcome EndpointImageEngine::generateImage(const std::string& prompt)
{
    return guarded::generateImage(*d_, prompt);
}

void EndpointImageEngine::stopImageGeneration() { guarded::stopImageGeneration(*d_); }
