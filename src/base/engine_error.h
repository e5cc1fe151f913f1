// The engine's error values: the no-error record and errors of the "AI Engine" module.
#ifndef KELVORA_BASE_ENGINE_ERROR_H
#define KELVORA_BASE_ENGINE_ERROR_H

#include <cstdint>
#include <string>

#include "ai_engine/engine_error.h"

// The no-error value: ("AI Engine", -1, "").
ai_engine::EngineError noEngineError();
// An error of this engine's module.
ai_engine::EngineError engineError(std::int32_t code, std::string message);
// What a run that ended by an unexpected exception reports (the guarded
// engine's last-resort catch) and records.
ai_engine::EngineError unexpectedEngineFailure();

#endif  // KELVORA_BASE_ENGINE_ERROR_H
