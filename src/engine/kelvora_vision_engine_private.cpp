// The private object's construction, configuration, model selection and delivery to the
// host's callback; its other operations live in files named after them.
#include "engine/kelvora_vision_engine_private.h"

#include <json/value.h>

#include <utility>

#include "engine/log_error_line.h"
#include "engine/model_descriptor.h"
#include "service/json_parse.h"

// Sets up one engine's state, takes credentials and a model choice, and passes results to the
// host's callback. Members are built in the order the class declares them, so the settings member
// is filled before serviceUrl reads it; the initializers say this->settings because the parameter
// of that name has already been moved from. setConfig and setCurrentModel check their input before
// they write, so a rejected call leaves the earlier values in place.
KelvoraVisionEnginePrivate::KelvoraVisionEnginePrivate(EngineSettings settings)
    : lastError(noEngineError()),
      settings(std::move(settings)),
      currentModel_(kelvora_vision_model::kModelDisplayName),
      currentModelName_(kelvora_vision_model::kModelName),
      modelDisplayName(kelvora_vision_model::kModelDisplayName),
      serviceUrl(this->settings.serviceUrl),
      transfer(std::make_unique<ServiceTransfer>(this->settings))
{
}

KelvoraVisionEnginePrivate::KelvoraVisionEnginePrivate(std::string serviceUrl)
    : KelvoraVisionEnginePrivate(EngineSettings::forEndpoint(std::move(serviceUrl)))
{
}

std::string KelvoraVisionEnginePrivate::engineName() const { return "kelvora"; }

std::string KelvoraVisionEnginePrivate::modelInfo() const { return kelvora_vision_model::modelDescriptor(); }

void KelvoraVisionEnginePrivate::setConfig(const std::string& config)
{
    const Json::Value root = kelvora_vision_util::formatJsonFromString(config);
    // isObject is tested first because jsoncpp's isMember throws on arrays and scalars. Presence
    // and type are all that is checked, so empty strings are accepted.
    const bool valid = root.isObject() && root.isMember("apiKey") && root.isMember("secretKey") &&
                       root.isMember("appId") && root["apiKey"].isString() && root["secretKey"].isString() &&
                       root["appId"].isString();
    if (!valid) {
        // The text holds the API secret, so it is never written to the log.
        logErrorLine("Invalid config for kelvora vision engine:");
        return;
    }
    appId = root["appId"].asString();
    apiKey = root["apiKey"].asString();
    secretKey = root["secretKey"].asString();
}

bool KelvoraVisionEnginePrivate::setCurrentModel(const std::string& model)
{
    const Json::Value descriptor = kelvora_vision_util::formatJsonFromString(modelInfo());
    for (const Json::Value& entry : descriptor["models"]) {
        if (entry["model"].asString() == model) {
            // Only this field follows the selection; currentModelName_ is const and keeps its
            // value from construction.
            currentModel_ = model;
            return true;
        }
    }
    logErrorLine("Invalid current model name:", model);
    return false;
}

std::string KelvoraVisionEnginePrivate::currentModel() const { return currentModel_; }

std::string KelvoraVisionEnginePrivate::currentModelName() const { return currentModelName_; }

// -1 is the code of noEngineError(), which the constructor stores, so a new engine reports true.
bool KelvoraVisionEnginePrivate::currentStatus() const { return lastError.code == -1; }

void KelvoraVisionEnginePrivate::setGenerationResultCallback(
    ai_engine::gen_ai::vision::ImageGenerationResultCallback callback)
{
    resultCallback = std::move(callback);
}

bool KelvoraVisionEnginePrivate::deliver(const ai_engine::gen_ai::vision::ImageGenerationResult& result)
{
    // Having no callback counts as delivered. A false result therefore means that the callback
    // threw, and a caller can stop sending on it.
    if (!resultCallback) {
        return true;
    }
    // The host's callback runs inside the HTTP transfer or on the host's
    // stopping thread; an exception from it must not unwind through either.
    try {
        resultCallback(result);
        return true;
    } catch (const std::exception& e) {
        logErrorLine("The result callback threw:", e.what());
    } catch (...) {
        logErrorLine("The result callback threw:", "unknown exception");
    }
    return false;
}

ai_engine::EngineError unexpectedEngineFailure()
{
    // Code 1 differs from the no-error code -1, so currentStatus() is false once this value is
    // stored in lastError.
    return engineError(1, "Unexpected failure inside the engine");
}
