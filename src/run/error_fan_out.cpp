// Error results for one image or every image of a batch.
#include "base/engine_error.h"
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
