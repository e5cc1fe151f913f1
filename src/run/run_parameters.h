// RunParameters: what one run uses of the host's settings, taken in one step before its guards.
#ifndef KELVORA_RUN_RUN_PARAMETERS_H
#define KELVORA_RUN_RUN_PARAMETERS_H

#include <cstdint>
#include <memory>
#include <string>

#include "ai_engine/engine_error.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"

namespace kelvora {

using ResultCallback = ai_engine::gen_ai::vision::ImageGenerationResultCallback;

// A setter called during the run changes the next run, never this one.
struct RunParameters {
    std::string appId;
    std::string apiKey;
    std::string secretKey;
    std::int32_t imageWidth = 0;
    std::int32_t imageHeight = 0;
    std::int32_t imageNumber = 0;
    std::string imageStyle;
    // Shared with the settings: replacing the callback during a run leaves
    // this one alive until the run is over.
    std::shared_ptr<const ResultCallback> callback;
    // The last error as the run found it, which its guards answer with, and
    // how many times the host had written it by then: a rejection made during
    // the run is what the next run answers, so the run's end never writes
    // over it.
    ai_engine::EngineError lastError;
    std::uint64_t lastErrorWrites = 0;
};

}  // namespace kelvora

#endif  // KELVORA_RUN_RUN_PARAMETERS_H
