// The host framework's error record, in a header of its own because engines, outcomes and
// result records all carry it.
#ifndef AI_ENGINE_ENGINE_ERROR_H
#define AI_ENGINE_ENGINE_ERROR_H

#include <cstdint>
#include <string>

namespace ai_engine {

// The host's error record. `code` -1 means "no error".
struct EngineError {
    std::string module;
    std::int32_t code = -1;
    std::string message;
};

}  // namespace ai_engine

#endif  // AI_ENGINE_ENGINE_ERROR_H
