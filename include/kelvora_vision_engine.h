// KelvoraVisionEngine, the one class the library exports: the host interface over Kelvora's
// cloud service, with all state in a private object so that the class layout never changes.
#ifndef KELVORA_VISION_ENGINE_H
#define KELVORA_VISION_ENGINE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai_engine/engine_error.h"
#include "ai_engine/engine_outcome.h"
#include "ai_engine/gen_ai/vision/abstract_image_generation_engine.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"
#include "kelvora_vision_export.h"

class KelvoraVisionEnginePrivate;

// Text-to-image engine over Kelvora's cloud service.
//
// Thread safety: every operation runs on its caller's thread. While
// generateImage() blocks one thread, stopImageGeneration() may be called from
// another, and so may the setters (configuration, model, size, number, style,
// callback) and the queries: a setter called during a run changes the next
// run, never the running one, and a setting it rejects (error 102 or 103) is
// what the next generateImage() answers. generateImage() judges its prompt and
// settings first, whatever another run is doing; a call that passes them while
// another one runs (from another thread or from the result callback) returns
// at once with code 1, unless the running one was stopped: then it waits for
// that one to end. The destructor may overlap a generation (see there). The
// result callback may be invoked from the generating and the stopping thread
// at once. No operation throws.
//
// One result per run: the run's images (or its service error's results), or
// else its stop notice, never both. Once the reply has been judged an image
// reply, a stop finds no generation running and sends no notice; a stop
// before that wins and no image is delivered.
//
// Every generation opens its own connection to the service and closes it when
// it ends.
class KELVORA_VISION_EXPORT KelvoraVisionEngine
    : public ai_engine::gen_ai::vision::AbstractImageGenerationEngine {
public:
    // Creates an engine with default parameters (1024x1024, one image, no
    // style) and no credentials.
    KelvoraVisionEngine();
    // Stops a generation running on another thread (without a stop notice)
    // and waits until its generateImage() has returned, then frees the engine;
    // also right after stopImageGeneration(), while the stopped run is still
    // returning. Must not be called from the result callback, nor while
    // another operation than generateImage() is running, nor overlap a
    // generateImage() call that has not yet begun.
    ~KelvoraVisionEngine() override;

    KelvoraVisionEngine(const KelvoraVisionEngine&) = delete;
    KelvoraVisionEngine& operator=(const KelvoraVisionEngine&) = delete;
    KelvoraVisionEngine(KelvoraVisionEngine&&) = delete;
    KelvoraVisionEngine& operator=(KelvoraVisionEngine&&) = delete;

    // "kelvora".
    std::string engineName() const override;
    // Always true.
    bool isCloud() const override;
    // Always false.
    bool isBuiltInEngine() const override;
    // Always true.
    bool isCustomModelEngine() const override;
    // The model descriptor JSON (vendor, models, configuration fields).
    std::string modelInfo() const override;
    // Selects a model by its descriptor "model" value; false and no change for
    // any other text.
    bool setCurrentModel(const std::string& model) override;
    std::string currentModel() const override;
    std::string currentModelName() const override;
    // Takes a JSON object with the string members "appId", "apiKey" and
    // "secretKey". An invalid text changes nothing and writes one error line
    // (never the text itself).
    void setConfig(const std::string& config) override;
    // Replaces the callback that receives results.
    void setGenerationResultCallback(
        ai_engine::gen_ai::vision::ImageGenerationResultCallback callback) override;
    // Both return ok and touch nothing; the engine works before init() and
    // after destroy() alike.
    ai_engine::EngineOutcome init() override;
    ai_engine::EngineOutcome destroy() override;
    std::vector<std::string> supportedImageStyles() const override;
    int supportedImageNumber() const override;
    std::vector<std::pair<int, int>> supportedImageSizes() const override;
    // Stores any text; it is folded into the prompt.
    void setImageStyle(const std::string& style) override;
    // A number outside 1..supportedImageNumber() leaves -1 and error 103.
    void setImageNumber(int number) override;
    // A size outside supportedImageSizes() leaves -1 x -1 and error 102.
    void setImageSize(int width, int height) override;
    // Sends one signed request, on a connection of its own, and delivers every
    // image through the result callback before it returns. The outcome is ok
    // for a delivered reply, a stopped run and a service error already
    // reported through the callback.
    ai_engine::EngineOutcome generateImage(const std::string& prompt) override;
    // Stops the running generation: delivers a stop notice on this thread and
    // makes generateImage() return at once, in whatever phase its transfer is
    // (name resolution included). After its reply has been judged an image
    // reply (or a service error) there is no generation to stop: nothing is
    // sent and the call returns at once.
    void stopImageGeneration() override;

private:
    std::unique_ptr<KelvoraVisionEnginePrivate> const d;
};

#endif  // KELVORA_VISION_ENGINE_H
