// The host logger stand-in and the error line: the level from the environment, the time text
// and the levels at which a line is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>

#include "ai_engine/logger.h"
#include "base/log_error_line.h"

namespace {

// One row: the text put into the environment and the level a new Logger should then have.
struct LevelCase {
    const char* environment;  // nullptr: unset
    std::int32_t expected;
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    // Streaming a null char pointer is undefined, so the unset case is handled before the text is
    // used.
    if (c.environment == nullptr) {
        *os << "AI_ENGINE_LOG_LEVEL unset";
    } else {
        *os << "AI_ENGINE_LOG_LEVEL=\"" << c.environment << "\"";
    }
}

// A test name may hold letters, digits and underscores only.
std::string levelName(const std::string& text)
{
    std::string name;
    for (const char c : text) {
        // Only the minus sign is replaced, so "-3" gives "minus3"; a row with another symbol, such
        // as a dot, would need its own replacement.
        name += c == '-' ? std::string("minus") : std::string(1, c);
    }
    return name;
}

std::string levelCaseName(const testing::TestParamInfo<LevelCase>& info)
{
    // The null check must come first, because the next line dereferences the pointer.
    if (info.param.environment == nullptr) return "unset";
    if (*info.param.environment == '\0') return "empty";
    return "set_to_" + levelName(info.param.environment);
}

class LoggerLevelFromEnvironment : public testing::TestWithParam<LevelCase> {};

TEST_P(LoggerLevelFromEnvironment, ReadsIntegerOrFallsBackToOne)
{
    const LevelCase& c = GetParam();
    if (c.environment == nullptr) {
        unsetenv("AI_ENGINE_LOG_LEVEL");
    } else {
        // The last argument, 1, makes setenv replace a value that is already there.
        setenv("AI_ENGINE_LOG_LEVEL", c.environment, 1);
    }
    // The logger is built after the variable is set, and its level is checked with no further
    // call, so construction has to read the environment.
    const Logger logger;
    EXPECT_EQ(logger.level, c.expected);
    // The environment belongs to the whole process, so the value is removed before another test
    // can see it.
    unsetenv("AI_ENGINE_LOG_LEVEL");
}

// "3x" yields 1 and not 3, so a leading number is not enough; 5 and -3 are kept as they are, not
// clamped to a range.
INSTANTIATE_TEST_SUITE_P(Cases, LoggerLevelFromEnvironment,
                         testing::Values(LevelCase{nullptr, 1}, LevelCase{"", 1}, LevelCase{"0", 0},
                                         LevelCase{"4", 4}, LevelCase{"5", 5}, LevelCase{"-3", -3},
                                         LevelCase{"abc", 1}, LevelCase{"3x", 1}),
                         levelCaseName);

TEST(Logger, CurrentTimeIsLocalTimeWithMilliseconds)
{
    const std::string now = Logger::currentTime();
    // regex_match must cover the whole text, so anything before or after the time fails. Only the
    // shape is tested, not the clock value.
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << now;
}

class ErrorLineLevelGate : public testing::TestWithParam<std::pair<std::int32_t, bool>> {};

TEST_P(ErrorLineLevelGate, WritesOnlyBetweenOneAndFour)
{
    Logger& logger = kelvora_vision_log::engineLogger();
    // The engine's logger is shared, so its level is saved here and put back before the first
    // expectation, which also covers the early return below.
    const std::int32_t saved = logger.level;
    logger.level = GetParam().first;
    testing::internal::CaptureStderr();
    logErrorLine("first part:", "second", 3);
    const std::string written = testing::internal::GetCapturedStderr();
    logger.level = saved;

    if (!GetParam().second) {
        EXPECT_EQ(written, "");
        return;
    }
    // time, space, red tag, space, every part followed by one space, line end
    const std::regex shape(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \x1b\[31merror\x1b\[0m first part: second 3 \n$)");
    // The trailing space before the line end is part of the format, and the int 3 shows that parts
    // need not be strings.
    EXPECT_TRUE(std::regex_match(written, shape)) << written;
}

// The rows sit on the edges: 1 and 4 write, 0 and 5 are silent. -1 writes too, so a negative level
// does not silence the line as 0 does.
INSTANTIATE_TEST_SUITE_P(Levels, ErrorLineLevelGate,
                         testing::Values(std::make_pair(0, false), std::make_pair(1, true),
                                         std::make_pair(4, true), std::make_pair(5, false),
                                         std::make_pair(-1, true)),
                         [](const testing::TestParamInfo<std::pair<std::int32_t, bool>>& info) {
                             return "level_" + levelName(std::to_string(info.param.first));
                         });

}  // namespace
