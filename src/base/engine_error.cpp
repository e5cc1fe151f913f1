// The engine's error values: the no-error record and errors of the "AI Engine" module.
#include <utility>

#include "base/engine_error.h"

ai_engine::EngineError noEngineError() { return ai_engine::EngineError{"AI Engine", -1, std::string()}; }

ai_engine::EngineError engineError(std::int32_t code, std::string message)
{
    return ai_engine::EngineError{"AI Engine", code, std::move(message)};
}

ai_engine::EngineError unexpectedEngineFailure()
{
    return engineError(1, "Unexpected failure inside the engine");
}
