/*
 * Passes the host's calls on to the private object behind `d`, which holds all the state and does
 * the work. Nearly every forwarded call runs inside a guard that turns an escaping exception into
 * a neutral answer, while a few queries and the init/destroy pair are answered here without
 * touching `d`. No lock is taken at this level, so a stop on one thread and a generation on
 * another reach the same private object concurrently.
 */
#include "kelvora_vision_engine.h"

#include <exception>
#include <new>
#include <utility>

#include "kelvora_vision_engine_private.h"
#include "log_error_line.h"

namespace {

// Nothing may unwind into the host. The engine itself throws nothing; what
// remains is allocation failure or a fault in a library beneath it.
template <typename Result, typename Operation>
Result guarded(Operation&& operation, Result fallback) noexcept
{
    try {
        return operation();
    } catch (const std::exception& e) {
        // Logging may itself throw, for instance when memory is short. An exception leaving this
        // noexcept function would terminate the process, so a second failure is dropped.
        try {
            logErrorLine("kelvora vision engine: unexpected failure:", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    // Reached only after an exception. The caller built this value before the try began, so a
    // failed operation still has an answer: false, or an empty string or list.
    return fallback;
}

template <typename Operation>
void guardedVoid(Operation&& operation) noexcept
{
    // A void operation has no result to fall back on, so a bool stands in for it and is discarded;
    // the caller can't tell that the operation failed.
    guarded<bool>(
        [&] {
            operation();
            return true;
        },
        false);
}

// A run that held the engine has released its counter share and recorded
// this same failure in lastError on its way out (ActiveRun); a call refused
// before that records nothing, as the running run owns lastError.
ai_engine::EngineOutcome failedOutcome() noexcept
{
    // Building the error can fail too; the default-constructed one then stands in, still with ok =
    // false.
    try {
        return {false, unexpectedEngineFailure()};
    } catch (...) {
        return {false, ai_engine::EngineError{}};
    }
}

}  // namespace

// `d` is a const pointer filled here once, so the forwarding methods use it without a null check.
KelvoraVisionEngine::KelvoraVisionEngine()
    : d(std::make_unique<KelvoraVisionEnginePrivate>(EngineSettings::production()))
{
}

// Defaulted here rather than in the header, because unique_ptr can delete the private object only
// where its type is complete.
KelvoraVisionEngine::~KelvoraVisionEngine() = default;

std::string KelvoraVisionEngine::engineName() const
{
    return guarded([&] { return d->engineName(); }, std::string());
}

bool KelvoraVisionEngine::isCloud() const { return true; }

bool KelvoraVisionEngine::isBuiltInEngine() const { return false; }

bool KelvoraVisionEngine::isCustomModelEngine() const { return isCloud(); }

std::string KelvoraVisionEngine::modelInfo() const
{
    return guarded([&] { return d->modelInfo(); }, std::string());
}

bool KelvoraVisionEngine::setCurrentModel(const std::string& model)
{
    return guarded([&] { return d->setCurrentModel(model); }, false);
}

std::string KelvoraVisionEngine::currentModel() const
{
    return guarded([&] { return d->currentModel(); }, std::string());
}

std::string KelvoraVisionEngine::currentModelName() const
{
    return guarded([&] { return d->currentModelName(); }, std::string());
}

void KelvoraVisionEngine::setConfig(const std::string& config)
{
    guardedVoid([&] { d->setConfig(config); });
}

void KelvoraVisionEngine::setGenerationResultCallback(
    ai_engine::gen_ai::vision::ImageGenerationResultCallback callback)
{
    guardedVoid([&] { d->setGenerationResultCallback(std::move(callback)); });
}

ai_engine::EngineOutcome KelvoraVisionEngine::init() { return {true, noEngineError()}; }

// `d` outlives this call, so the configuration, parameters and callback stay set.
ai_engine::EngineOutcome KelvoraVisionEngine::destroy() { return init(); }

std::vector<std::string> KelvoraVisionEngine::supportedImageStyles() const
{
    return guarded([&] { return d->supportedImageStyles(); }, std::vector<std::string>());
}

int KelvoraVisionEngine::supportedImageNumber() const { return d->supportedImageNumber(); }

std::vector<std::pair<int, int>> KelvoraVisionEngine::supportedImageSizes() const
{
    return guarded([&] { return d->supportedImageSizes(); }, std::vector<std::pair<int, int>>());
}

void KelvoraVisionEngine::setImageStyle(const std::string& style)
{
    guardedVoid([&] { d->setImageStyle(style); });
}

void KelvoraVisionEngine::setImageNumber(int number)
{
    guardedVoid([&] { d->setImageNumber(number); });
}

void KelvoraVisionEngine::setImageSize(int width, int height)
{
    guardedVoid([&] { d->setImageSize(width, height); });
}

ai_engine::EngineOutcome KelvoraVisionEngine::generateImage(const std::string& prompt)
{
    // Has its own catch because guarded() would need the failed outcome built before every run. A
    // refused overlapping call throws nothing and returns its code 1 through the normal path.
    try {
        return d->generateImage(prompt);
    } catch (...) {
        return failedOutcome();
    }
}

void KelvoraVisionEngine::stopImageGeneration()
{
    guardedVoid([&] { d->stopImageGeneration(); });
}
