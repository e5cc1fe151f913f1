#include "endpoint_engine.h"

EndpointImageEngine::EndpointImageEngine(std::string serviceUrl) : d_(std::move(serviceUrl)) {}

std::string EndpointImageEngine::engineName() const { return d_.engineName(); }

bool EndpointImageEngine::isCloud() const { return true; }

bool EndpointImageEngine::isBuiltInEngine() const { return false; }

bool EndpointImageEngine::isCustomModelEngine() const { return true; }

std::string EndpointImageEngine::modelInfo() const { return d_.modelInfo(); }

bool EndpointImageEngine::setCurrentModel(const std::string& model) { return d_.setCurrentModel(model); }

std::string EndpointImageEngine::currentModel() const { return d_.currentModel(); }

std::string EndpointImageEngine::currentModelName() const { return d_.currentModelName(); }

void EndpointImageEngine::setConfig(const std::string& config) { d_.setConfig(config); }

void EndpointImageEngine::setGenerationResultCallback(
    ai_engine::gen_ai::vision::ImageGenerationResultCallback callback)
{
    d_.setGenerationResultCallback(std::move(callback));
}

ai_engine::EngineOutcome EndpointImageEngine::init() { return {true, noEngineError()}; }

ai_engine::EngineOutcome EndpointImageEngine::destroy() { return {true, noEngineError()}; }

std::vector<std::string> EndpointImageEngine::supportedImageStyles() const
{
    return d_.supportedImageStyles();
}

int EndpointImageEngine::supportedImageNumber() const { return d_.supportedImageNumber(); }

std::vector<std::pair<int, int>> EndpointImageEngine::supportedImageSizes() const
{
    return d_.supportedImageSizes();
}

void EndpointImageEngine::setImageStyle(const std::string& style) { d_.setImageStyle(style); }

void EndpointImageEngine::setImageNumber(int number) { d_.setImageNumber(number); }

void EndpointImageEngine::setImageSize(int width, int height) { d_.setImageSize(width, height); }

ai_engine::EngineOutcome EndpointImageEngine::generateImage(const std::string& prompt)
{
    return d_.generateImage(prompt);
}

void EndpointImageEngine::stopImageGeneration() { d_.stopImageGeneration(); }
