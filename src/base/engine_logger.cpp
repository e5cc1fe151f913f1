// The engine's one logger object, defined in a file of its own so that it exists once and is
// built when the library loads.
#include "base/log_error_line.h"

namespace kelvora_vision_log {

namespace {
// Built at load time, as the host expects of every engine library.
Logger theLogger;
}  // namespace

Logger& engineLogger() { return theLogger; }

}  // namespace kelvora_vision_log
