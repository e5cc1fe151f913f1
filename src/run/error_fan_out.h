// Error fan-out: one error result for a single named image, or one for every image of a
// batch, handed to the host through the run's host.
#ifndef KELVORA_RUN_ERROR_FAN_OUT_H
#define KELVORA_RUN_ERROR_FAN_OUT_H

#include <string>

#include "ai_engine/engine_error.h"
#include "run/run_host.h"

namespace kelvora {

// Equal `index` and `total` stand for every image of the batch (none when not
// above zero). False when the host's callback threw; the error results after
// that one are not delivered.
bool fanOutError(RunHost& host, const ai_engine::EngineError& error, const std::string& modelName, int index,
                 int total);

}  // namespace kelvora

#endif  // KELVORA_RUN_ERROR_FAN_OUT_H
