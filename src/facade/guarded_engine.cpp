// Guards between the host and the private object: nothing may unwind into the
// host. The engine itself throws nothing; what remains is allocation failure
// or a fault in a library beneath it.
#include "facade/guarded_engine.h"

#include <exception>
#include <new>

#include "base/engine_error.h"
#include "base/log_error_line.h"
#include "facade/kelvora_vision_engine_private.h"

namespace kelvora {

namespace {

// Host calls that can fail run as lambdas through guarded(), which returns the given fallback if
// the private object throws; guardedVoid() adapts it to operations without a result.
// generateImage() catches for itself, because its answer to a failure is an outcome from
// failedOutcome(). init(), destroy() and the fixed questions are answered without the private
// object.
template <typename Result, typename Operation>
Result guarded(Operation&& operation, Result fallback) noexcept
{
    try {
        return operation();
    } catch (const std::exception& e) {
        // Logging can itself run out of memory. A second exception leaving this noexcept function
        // would end the process, so it is swallowed and the fallback is still returned.
        try {
            logErrorLine("kelvora vision engine: unexpected failure:", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    // Reached only after an exception was caught; a normal result has already been returned.
    return fallback;
}

template <typename Operation>
void guardedVoid(Operation&& operation) noexcept
{
    // guarded() needs a value to return, so the operation is given a dummy bool that is dropped
    // here.
    guarded<bool>(
        [&] {
            operation();
            return true;
        },
        false);
}

// A run that held the engine has released its counter share and recorded
// this same failure in lastError on its way out (GenerationRun::Hold); a call refused
// before that records nothing, as the running run owns lastError.
ai_engine::EngineOutcome failedOutcome() noexcept
{
    // If building the error throws as well, the outcome still says false, with a
    // default-constructed error.
    try {
        return {false, unexpectedEngineFailure()};
    } catch (...) {
        return {false, ai_engine::EngineError{}};
    }
}

}  // namespace

// owned_ is declared before d_ in the class and so initialised first; with the two declarations
// swapped, d_ would be bound through a pointer not yet set.
GuardedEngine::GuardedEngine(EngineSettings settings)
    : owned_(std::make_unique<KelvoraVisionEnginePrivate>(std::move(settings))), d_(*owned_)
{
}

GuardedEngine::GuardedEngine(KelvoraVisionEnginePrivate& d) noexcept : d_(d) {}

// Defaulted here because unique_ptr needs the complete private class to delete it, and the header
// only forward-declares it.
GuardedEngine::~GuardedEngine() = default;

std::string GuardedEngine::engineName() const noexcept
{
    return guarded([&] { return d_.engineName(); }, std::string());
}

bool GuardedEngine::isCloud() const noexcept { return true; }

bool GuardedEngine::isBuiltInEngine() const noexcept { return false; }

bool GuardedEngine::isCustomModelEngine() const noexcept { return isCloud(); }

std::string GuardedEngine::modelInfo() const noexcept
{
    return guarded([&] { return d_.modelInfo(); }, std::string());
}

bool GuardedEngine::setCurrentModel(const std::string& model) noexcept
{
    // False stands both for a model that is not offered and for an exception on the way.
    return guarded([&] { return d_.setCurrentModel(model); }, false);
}

std::string GuardedEngine::currentModel() const noexcept
{
    return guarded([&] { return d_.currentModel(); }, std::string());
}

std::string GuardedEngine::currentModelName() const noexcept
{
    return guarded([&] { return d_.currentModelName(); }, std::string());
}

void GuardedEngine::setConfig(const std::string& config) noexcept
{
    guardedVoid([&] { d_.setConfig(config); });
}

void GuardedEngine::setGenerationResultCallback(
    ai_engine::gen_ai::vision::ImageGenerationResultCallback callback) noexcept
{
    guardedVoid([&] { d_.setGenerationResultCallback(std::move(callback)); });
}

ai_engine::EngineOutcome GuardedEngine::init() noexcept
{
    // The answer is true either way, as there is nothing to set up; a throw from noEngineError()
    // costs only the error's contents.
    try {
        return {true, noEngineError()};
    } catch (...) {
        return {true, ai_engine::EngineError{}};
    }
}

ai_engine::EngineOutcome GuardedEngine::destroy() noexcept { return init(); }

std::vector<std::string> GuardedEngine::supportedImageStyles() const noexcept
{
    return guarded([&] { return d_.supportedImageStyles(); }, std::vector<std::string>());
}

// Called without guarded() because the private object just returns a constant; if it ever could
// throw, noexcept would end the process.
int GuardedEngine::supportedImageNumber() const noexcept { return d_.supportedImageNumber(); }

std::vector<std::pair<int, int>> GuardedEngine::supportedImageSizes() const noexcept
{
    return guarded([&] { return d_.supportedImageSizes(); }, std::vector<std::pair<int, int>>());
}

void GuardedEngine::setImageStyle(const std::string& style) noexcept
{
    guardedVoid([&] { d_.setImageStyle(style); });
}

void GuardedEngine::setImageNumber(int number) noexcept
{
    guardedVoid([&] { d_.setImageNumber(number); });
}

void GuardedEngine::setImageSize(int width, int height) noexcept
{
    guardedVoid([&] { d_.setImageSize(width, height); });
}

ai_engine::EngineOutcome GuardedEngine::generateImage(const std::string& prompt) noexcept
{
    // The failed outcome is built only once something has been thrown, where guarded() would need
    // it ready before every run.
    try {
        return d_.generateImage(prompt);
    } catch (...) {
        return failedOutcome();
    }
}

void GuardedEngine::stopImageGeneration() noexcept
{
    guardedVoid([&] { d_.stopImageGeneration(); });
}

}  // namespace kelvora
