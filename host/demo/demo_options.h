// The demo's command line: its options, the usage text and the parser. Apart from main.cpp
// so that tests check the parsing without running the program.
#ifndef KELVORA_DEMO_DEMO_OPTIONS_H
#define KELVORA_DEMO_DEMO_OPTIONS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the command line asks for, checked only for its shape; whether the
// engine supports a size or style is decided later, by asking the engine.
struct DemoOptions {
    enum class Action { Generate, ListStyles, ListSizes, Help };

    Action action = Action::Generate;
    bool promptGiven = false;
    std::string prompt;
    std::optional<std::string> style;
    std::optional<std::pair<int, int>> size;
    std::string outDir = "out";
    std::optional<std::string> configFile;
};

// Either options or a one-line reason the command line is unusable.
struct ParsedCommandLine {
    std::optional<DemoOptions> options;
    std::string error;
};

// `args` excludes the program name.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// "1280x720" (or "1280X720") as a width and a height, both positive.
std::optional<std::pair<int, int>> parseSize(const std::string& text);

extern const char* const kDemoUsage;

#endif  // KELVORA_DEMO_DEMO_OPTIONS_H
