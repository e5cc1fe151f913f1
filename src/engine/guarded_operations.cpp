// Guards between the host and the private object: nothing may unwind into the
// host. The engine itself throws nothing; what remains is allocation failure
// or a fault in a library beneath it.
#include "engine/guarded_operations.h"

#include <exception>
#include <new>

#include "engine/kelvora_vision_engine_private.h"
#include "engine/log_error_line.h"

namespace kelvora_vision_guarded {

namespace {

template <typename Result, typename Operation>
Result guarded(Operation&& operation, Result fallback) noexcept
{
    try {
        return operation();
    } catch (const std::exception& e) {
        try {
            logErrorLine("kelvora vision engine: unexpected failure:", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return fallback;
}

template <typename Operation>
void guardedVoid(Operation&& operation) noexcept
{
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
    try {
        return {false, unexpectedEngineFailure()};
    } catch (...) {
        return {false, ai_engine::EngineError{}};
    }
}

}  // namespace

std::string engineName(const KelvoraVisionEnginePrivate& d) noexcept
{
    return guarded([&] { return d.engineName(); }, std::string());
}

std::string modelInfo(const KelvoraVisionEnginePrivate& d) noexcept
{
    return guarded([&] { return d.modelInfo(); }, std::string());
}

bool setCurrentModel(KelvoraVisionEnginePrivate& d, const std::string& model) noexcept
{
    return guarded([&] { return d.setCurrentModel(model); }, false);
}

std::string currentModel(const KelvoraVisionEnginePrivate& d) noexcept
{
    return guarded([&] { return d.currentModel(); }, std::string());
}

std::string currentModelName(const KelvoraVisionEnginePrivate& d) noexcept
{
    return guarded([&] { return d.currentModelName(); }, std::string());
}

void setConfig(KelvoraVisionEnginePrivate& d, const std::string& config) noexcept
{
    guardedVoid([&] { d.setConfig(config); });
}

void setGenerationResultCallback(KelvoraVisionEnginePrivate& d,
                                 ai_engine::gen_ai::vision::ImageGenerationResultCallback callback) noexcept
{
    guardedVoid([&] { d.setGenerationResultCallback(std::move(callback)); });
}

std::vector<std::string> supportedImageStyles(const KelvoraVisionEnginePrivate& d) noexcept
{
    return guarded([&] { return d.supportedImageStyles(); }, std::vector<std::string>());
}

int supportedImageNumber(const KelvoraVisionEnginePrivate& d) noexcept { return d.supportedImageNumber(); }

std::vector<std::pair<int, int>> supportedImageSizes(const KelvoraVisionEnginePrivate& d) noexcept
{
    return guarded([&] { return d.supportedImageSizes(); }, std::vector<std::pair<int, int>>());
}

void setImageStyle(KelvoraVisionEnginePrivate& d, const std::string& style) noexcept
{
    guardedVoid([&] { d.setImageStyle(style); });
}

void setImageNumber(KelvoraVisionEnginePrivate& d, int number) noexcept
{
    guardedVoid([&] { d.setImageNumber(number); });
}

void setImageSize(KelvoraVisionEnginePrivate& d, int width, int height) noexcept
{
    guardedVoid([&] { d.setImageSize(width, height); });
}

ai_engine::EngineOutcome generateImage(KelvoraVisionEnginePrivate& d, const std::string& prompt) noexcept
{
    try {
        return d.generateImage(prompt);
    } catch (...) {
        return failedOutcome();
    }
}

void stopImageGeneration(KelvoraVisionEnginePrivate& d) noexcept
{
    guardedVoid([&] { d.stopImageGeneration(); });
}

ai_engine::EngineOutcome okOutcome() noexcept
{
    try {
        return {true, noEngineError()};
    } catch (...) {
        return {true, ai_engine::EngineError{}};
    }
}

}  // namespace kelvora_vision_guarded
