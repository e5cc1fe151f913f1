// The host framework's result of init(), destroy() and generateImage(): ok, or the error.
#ifndef AI_ENGINE_ENGINE_OUTCOME_H
#define AI_ENGINE_ENGINE_OUTCOME_H

#include "ai_engine/engine_error.h"

namespace ai_engine {

// Result of init(), destroy() and generateImage(): on failure `error` is a copy
// of the engine's last error.
struct EngineOutcome {
    bool ok;
    ai_engine::EngineError error;
};

}  // namespace ai_engine

#endif  // AI_ENGINE_ENGINE_OUTCOME_H
