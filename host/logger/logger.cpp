// The host framework's logger, built here so that the engine and the demo log as they would
// inside the host: level from AI_ENGINE_LOG_LEVEL, time stamps, line ends.
#include "ai_engine/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace {

std::int32_t levelFromEnvironment()
{
    const char* text = std::getenv("AI_ENGINE_LOG_LEVEL");
    if (text == nullptr || *text == '\0') {
        return 1;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return 1;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

Logger::Logger() : level(levelFromEnvironment()) {}

std::string Logger::currentTime()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char result[40];
    std::snprintf(result, sizeof result, "%.*s.%03d", static_cast<int>(length), text,
                  static_cast<int>(millis));
    return result;
}

void Logger::printErrorLn() { std::cerr << '\n' << std::flush; }
