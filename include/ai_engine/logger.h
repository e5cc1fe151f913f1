// The host framework's logging class, through which every engine library writes its error
// lines; host/logger/ provides it here.
#ifndef AI_ENGINE_LOGGER_H
#define AI_ENGINE_LOGGER_H

#include <cstdint>
#include <mutex>
#include <string>

#include "ai_engine/host_export.h"

// The host's logging class. Engines write their error lines under `mutex`
// and only while `level` is between 1 and 4.
class AI_ENGINE_HOST_API Logger {
public:
    // Reads the level from AI_ENGINE_LOG_LEVEL (an integer; 1 when unset or not
    // a number).
    Logger();

    // Local time as "YYYY-MM-DD HH:MM:SS.mmm".
    static std::string currentTime();
    // Ends the current error line on standard error.
    static void printErrorLn();

    std::mutex mutex;
    std::int32_t level;
};

#endif  // AI_ENGINE_LOGGER_H
