// Error results for one image or every image of a batch.
#include "run/error_fan_out.h"

namespace kelvora {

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

bool fanOutError(RunHost& host, const ai_engine::EngineError& error, const std::string& modelName, int index,
                 int total)
{
    if (index != total) {
        return host.deliver(errorResult(error, modelName, index, total));
    }
    for (int i = 0; i < total; ++i) {
        // A host that threw has not been told; the run reports that instead.
        if (!host.deliver(errorResult(error, modelName, i, total))) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvora
