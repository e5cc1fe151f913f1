// Error lines through the host's logger: the engine's logger object and logErrorLine().
#ifndef KELVORA_BASE_LOG_ERROR_LINE_H
#define KELVORA_BASE_LOG_ERROR_LINE_H

#include <iostream>
#include <mutex>

#include "ai_engine/logger.h"

namespace kelvora_vision_log {

// The engine's one logger object, built when the library is loaded.
Logger& engineLogger();

}  // namespace kelvora_vision_log

// Writes one error line: time, red "error" tag, then each part followed by a
// space. Nothing is written at level 0 or above 4.
template <typename... Parts>
inline void logErrorLine(const Parts&... parts)
{
    Logger& logger = kelvora_vision_log::engineLogger();
    const std::lock_guard<std::mutex> lock(logger.mutex);
    if (logger.level == 0 || logger.level > 4) {
        return;
    }
    std::cerr << Logger::currentTime() << ' ' << "\x1b[31merror\x1b[0m" << ' ';
    ((std::cerr << parts << ' '), ...);
    Logger::printErrorLn();
}

#endif  // KELVORA_BASE_LOG_ERROR_LINE_H
