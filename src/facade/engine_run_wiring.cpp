// The private object's run members: generateImage wired to one GenerationRun, the outcome
// step, the counter share and the stop with its notice as the run control's transitions,
// and the error fan-out.
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "base/engine_error.h"
#include "facade/kelvora_vision_engine_private.h"
#include "run/engine_reply_host.h"
#include "run/error_fan_out.h"
#include "run/generation_run.h"

using kelvora::EngineReplyHost;
using kelvora::GenerationRun;
using kelvora::ResultCallback;
using kelvora::RunParameters;

ai_engine::EngineOutcome KelvoraVisionEnginePrivate::generateImage(const std::string& prompt)
{
    const CallInside inside(*this);
    std::cout << "KelvoraVisionEnginePrivate::generateImage" << std::endl;
    // The settings as they are now, in one step: the run's guards judge
    // them and the run uses them; a setter called from here on changes the
    // next run.
    auto parameters = std::make_shared<const RunParameters>(currentParameters());
    EngineReplyHost replyHost(*this, runControl, modelDisplayName);
    const std::int32_t requestedImages = parameters->imageNumber;
    GenerationRun run(std::move(parameters), {modelDisplayName, requestedImages, settings.replyCeiling},
                      serviceUrl, *transfer, runControl, replyHost, *this);
    return run.generate(prompt);
}

ai_engine::EngineOutcome KelvoraVisionEnginePrivate::processPrompt2ImageResult(
    GenerationRun& run, const kelvora::ServiceTransfer::Result& transfer, kelvora::ReplyDelivery& reply)
{
    return run.outcome(transfer, reply);
}

void KelvoraVisionEnginePrivate::increaseGenerationCounter() { runControl.rise(); }

bool KelvoraVisionEnginePrivate::decreaseGenerationCounter() { return runControl.finish(); }

bool KelvoraVisionEnginePrivate::isGenerating() const { return runControl.generationCounter() > 0; }

bool KelvoraVisionEnginePrivate::runCallbackWithError(const ai_engine::EngineError& error, const int& index,
                                                      const int& total)
{
    return kelvora::fanOutError(*this, error, modelDisplayName, index, total);
}

void KelvoraVisionEnginePrivate::stopImageGeneration()
{
    std::cout << "KelvoraVisionEnginePrivate::stopImageGeneration" << std::endl;
    // One transition from Generating to Stopped: of two racing stops only one
    // stops the run and delivers a notice, and a run that ends meanwhile, or
    // whose reply's verdict took it, is no longer Generating.
    std::shared_ptr<const ResultCallback> callback;
    if (!runControl.stop(&callback)) {
        std::cout << "KelvoraVisionEnginePrivate::stopImageGeneration: imageGeneration is not running"
                  << std::endl;
        return;
    }
    // The transfer ends at once, whatever it is waiting for; the notice
    // below reaches the host meanwhile.
    transfer->wake();

    ai_engine::gen_ai::vision::ImageGenerationResult notice;
    notice.success = true;
    notice.error = noEngineError();
    notice.modelName = currentModelName_;
    notice.width = 0;
    notice.height = 0;
    notice.index = 1;
    notice.total = 1;
    // To the callback the stopped run started with, whatever was installed
    // since.
    deliverTo(callback.get(), notice);
}
