// Error results for one image or every image of a batch, and the stop that delivers a notice.
#include <iostream>

#include "facade/kelvora_vision_engine_private.h"

namespace {

ai_engine::gen_ai::vision::ImageGenerationResult errorResult(const ai_engine::EngineError& error,
                                                             const std::string& modelName, int index,
                                                             int total)
{
    ai_engine::gen_ai::vision::ImageGenerationResult result;
    result.success = false;
    result.error = error;
    result.modelName = modelName;
    result.width = 0;
    result.height = 0;
    result.index = index;
    result.total = total;
    return result;
}

}  // namespace

bool KelvoraVisionEnginePrivate::runCallbackWithError(const ai_engine::EngineError& error, const int& index,
                                                      const int& total)
{
    // Equal index and total stand for every image of the batch.
    if (index != total) {
        return deliver(errorResult(error, modelDisplayName, index, total));
    }
    for (int i = 0; i < total; ++i) {
        // A host that threw has not been told; the run reports that instead.
        if (!deliver(errorResult(error, modelDisplayName, i, total))) {
            return false;
        }
    }
    return true;
}

void KelvoraVisionEnginePrivate::stopImageGeneration()
{
    std::cout << "KelvoraVisionEnginePrivate::stopImageGeneration" << std::endl;
    // One transition from Generating to Stopped: of two racing stops only one
    // stops the run and delivers a notice, and a run that ends meanwhile
    // leaves Stopped for Idle or is no longer Generating.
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
