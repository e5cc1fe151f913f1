// The private object's construction, configuration, model selection and delivery to the
// host's callback; its other operations live in files named after them.
#include "facade/kelvora_vision_engine_private.h"

#include <json/value.h>

#include <utility>

#include "base/engine_error.h"
#include "base/log_error_line.h"
#include "facade/model_descriptor.h"
#include "service/json_parse.h"

using kelvora::EngineSettings;
using kelvora::ResultCallback;
using kelvora::RunParameters;
using kelvora::ServiceTransfer;

// Settings, credentials, the last error and the host's callback are kept here under settingsMutex,
// and currentParameters() hands a run one consistent copy of them. Results go through deliver(),
// which picks the callback, to deliverTo(), which calls it with no settings lock held and contains
// its exceptions. lastErrorWrites counts errors recorded outside a run's own result, so that an
// older run does not overwrite a newer error. The constructor reads this->settings because the
// parameter of the same name has already been moved from.
KelvoraVisionEnginePrivate::KelvoraVisionEnginePrivate(EngineSettings settings)
    : lastError(noEngineError()),
      settings(std::move(settings)),
      currentModel_(kelvora_vision_model::kModelDisplayName),
      currentModelName_(kelvora_vision_model::kModelName),
      modelDisplayName(kelvora_vision_model::kModelDisplayName),
      serviceUrl(this->settings.serviceUrl),
      runControl(this->settings.stopWait, TEST_stepHook),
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
    // isObject() comes first because JsonCpp's isMember() must not be asked of, say, an array or a
    // number. All three keys must be present as strings: a config without appId, or with a numeric
    // one, is refused whole.
    const bool valid = root.isObject() && root.isMember("apiKey") && root.isMember("secretKey") &&
                       root.isMember("appId") && root["apiKey"].isString() && root["secretKey"].isString() &&
                       root["appId"].isString();
    if (!valid) {
        // The text holds the API secret, so it is never written to the log.
        logErrorLine("Invalid config for kelvora vision engine:");
        // The earlier credentials stay in force, and lastError is not touched.
        return;
    }
    std::string newAppId = root["appId"].asString();
    std::string newApiKey = root["apiKey"].asString();
    std::string newSecretKey = root["secretKey"].asString();
    // All three strings are ready before the lock, so a run copies either the old set or the new
    // one, never a mixture.
    const kelvora::MutexLock lock(settingsMutex);
    appId = std::move(newAppId);
    apiKey = std::move(newApiKey);
    secretKey = std::move(newSecretKey);
}

bool KelvoraVisionEnginePrivate::setCurrentModel(const std::string& model)
{
    // Names are checked against the same descriptor the host gets from modelInfo(). If "models"
    // were absent, JsonCpp would yield a null value, the loop would not run and the model would be
    // refused.
    const Json::Value descriptor = kelvora_vision_util::formatJsonFromString(modelInfo());
    for (const Json::Value& entry : descriptor["models"]) {
        if (entry["model"].asString() == model) {
            // Only currentModel_ changes here; currentModelName() answers from another field, and
            // currentParameters() does not carry the model into a run.
            const kelvora::MutexLock lock(settingsMutex);
            currentModel_ = model;
            return true;
        }
    }
    logErrorLine("Invalid current model name:", model);
    return false;
}

std::string KelvoraVisionEnginePrivate::currentModel() const
{
    const kelvora::MutexLock lock(settingsMutex);
    return currentModel_;
}

std::string KelvoraVisionEnginePrivate::currentModelName() const { return currentModelName_; }

bool KelvoraVisionEnginePrivate::currentStatus() const
{
    const kelvora::MutexLock lock(settingsMutex);
    // A refused size, recorded as error 102, makes this false until a later write replaces
    // lastError.
    return lastError.code == -1;
}

void KelvoraVisionEnginePrivate::recordError(ai_engine::EngineError error)
{
    const kelvora::MutexLock lock(settingsMutex);
    lastError = std::move(error);
    ++lastErrorWrites;
}

void KelvoraVisionEnginePrivate::recordRunError(ai_engine::EngineError error, std::uint64_t writesAtStart)
{
    const kelvora::MutexLock lock(settingsMutex);
    // A run that started at count 4 finds 5 if a setter was refused meanwhile, and its own error
    // is dropped in favour of the newer one. The count is not raised here, so it tracks only
    // writes from elsewhere.
    if (lastErrorWrites == writesAtStart) {
        lastError = std::move(error);
    }
}

void KelvoraVisionEnginePrivate::setGenerationResultCallback(ResultCallback callback)
{
    // A run under way keeps the callback it started with; the one replaced
    // here is released when the last run holding it is over.
    auto installed = std::make_shared<const ResultCallback>(std::move(callback));
    const kelvora::MutexLock lock(settingsMutex);
    // After the swap, installed holds the old callback. It was declared before the lock and so is
    // destroyed after the unlock, which keeps the destructors of whatever the host captured from
    // running under settingsMutex.
    resultCallback.swap(installed);
}

RunParameters KelvoraVisionEnginePrivate::currentParameters() const
{
    const kelvora::MutexLock lock(settingsMutex);
    // The values are positional, so their order must match RunParameters. The callback is shared
    // by pointer, which keeps it alive for the run even if the host installs another.
    return {appId,       apiKey,     secretKey,      imageWidth, imageHeight,
            imageNumber, imageStyle, resultCallback, lastError,  lastErrorWrites};
}

bool KelvoraVisionEnginePrivate::deliver(const ai_engine::gen_ai::vision::ImageGenerationResult& result)
{
    std::shared_ptr<const ResultCallback> callback;
    if (const auto run = runControl.runParameters()) {
        callback = run->callback;
    }
    // Without a run, or with one that started without a callback, the installed one is used. The
    // lock ends with this block, so a host callback may call the setters without deadlock.
    if (!callback) {
        const kelvora::MutexLock lock(settingsMutex);
        callback = resultCallback;
    }
    return deliverTo(callback.get(), result);
}

bool KelvoraVisionEnginePrivate::deliverTo(const ResultCallback* callback,
                                           const ai_engine::gen_ai::vision::ImageGenerationResult& result)
{
    // No callback, or an empty one, counts as delivered: false is kept for a callback that threw.
    if (callback == nullptr || !*callback) {
        return true;
    }
    // The host's callback runs inside the HTTP transfer or on the host's
    // stopping thread; an exception from it must not unwind through either.
    try {
        (*callback)(result);
        return true;
    } catch (const std::exception& e) {
        logErrorLine("The result callback threw:", e.what());
    } catch (...) {
        logErrorLine("The result callback threw:", "unknown exception");
    }
    return false;
}
