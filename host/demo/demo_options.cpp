// The usage text and the command-line parser of kelvora-generate.
#include "demo_options.h"

#include <cstdlib>

// Turns the program's arguments into a DemoOptions or a one-line reason for refusing them, and
// holds the help text. parseCommandLine walks the arguments once, collecting loose words and
// reading options as it meets them, while parseSize and positiveNumber check the shape of a size.
// The first bad argument ends the parse; the words are joined into the prompt only after the loop.
const char* const kDemoUsage =
    "Usage: kelvora-generate PROMPT [options]\n"
    "       kelvora-generate --list-styles | --list-sizes | --help\n"
    "Generates images from PROMPT with the Kelvora text-to-image engine and writes them to files.\n"
    "\n"
    "  --style STYLE   style folded into the prompt (see --list-styles; others are sent as given)\n"
    "  --size WxH      image size, one of --list-sizes (default 1024x1024)\n"
    "  --out DIR       directory for the images, created when missing (default out)\n"
    "  --config FILE   JSON with \"appId\", \"apiKey\" and \"secretKey\": use Kelvora's service;\n"
    "                  without it a bundled stand-in service answers, in private namespaces\n"
    "  --list-styles   print the styles the engine offers, one per line\n"
    "  --list-sizes    print the sizes the engine offers, one per line\n"
    "  --help          this text\n"
    "\n"
    "Ctrl-C stops a running generation. Exit status: 0 images written, 1 generation failed,\n"
    "2 unusable input, 130 stopped.\n";

namespace {

std::optional<int> positiveNumber(const std::string& text)
{
    // Nine digits at most: 999999999 fits in an int, so neither strtol nor the cast below can
    // overflow. Signs, spaces and letters are refused.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Digits alone can still spell zero, such as "000".
    if (value <= 0) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

std::optional<std::pair<int, int>> parseSize(const std::string& text)
{
    // Splits at the first x: "1280x720" gives 1280 and 720, while "1x2x3" leaves "2x3" as the
    // height, which is refused.
    const std::size_t cross = text.find_first_of("xX");
    if (cross == std::string::npos) {
        return std::nullopt;
    }
    const auto width = positiveNumber(text.substr(0, cross));
    const auto height = positiveNumber(text.substr(cross + 1));
    if (!width || !height) {
        return std::nullopt;
    }
    return std::make_pair(*width, *height);
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args)
{
    DemoOptions options;
    std::vector<std::string> words;
    bool onlyWords = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as prompt words, as does everything after "--".
        if (onlyWords || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyWords = true;
            continue;
        }
        // Both "--style X" and "--style=X".
        std::string name = arg;
        std::optional<std::string> inlineValue;
        const std::size_t equals = arg.find('=');
        // The value starts after the first '=', so "--out=a=b" names "a=b" and "--style=" gives an
        // empty value. Single-dash options are not split.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            inlineValue = arg.substr(equals + 1);
        }
        // Prefers the inline value; otherwise consumes the next argument by advancing the loop's
        // i, even one that begins with a dash: "--style --help" sets the style to "--help".
        const auto takesValue = [&](std::string& error) -> std::optional<std::string> {
            if (inlineValue) {
                return inlineValue;
            }
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        std::string error;
        if (name == "--help" || name == "-h") {
            // Parsing goes on, so a bad option after --help is still an error, and the last action
            // named wins.
            options.action = DemoOptions::Action::Help;
        } else if (name == "--list-styles") {
            options.action = DemoOptions::Action::ListStyles;
        } else if (name == "--list-sizes") {
            options.action = DemoOptions::Action::ListSizes;
        } else if (name == "--style") {
            const auto value = takesValue(error);
            if (!value) {
                return {std::nullopt, error};
            }
            options.style = *value;
        } else if (name == "--size") {
            const auto value = takesValue(error);
            if (!value) {
                return {std::nullopt, error};
            }
            options.size = parseSize(*value);
            if (!options.size) {
                return {std::nullopt, "bad size '" + *value + "': expected WIDTHxHEIGHT, such as 1280x720"};
            }
        } else if (name == "--out") {
            const auto value = takesValue(error);
            if (!value) {
                return {std::nullopt, error};
            }
            if (value->empty()) {
                return {std::nullopt, "--out needs a directory name"};
            }
            options.outDir = *value;
        } else if (name == "--config") {
            const auto value = takesValue(error);
            if (!value) {
                return {std::nullopt, error};
            }
            options.configFile = *value;
        } else {
            return {std::nullopt, "unknown option " + name + " (see --help)"};
        }
    }
    // An unquoted prompt arrives as several words.
    for (const std::string& word : words) {
        // The flag, not the prompt's length, records that a word was seen, so an explicitly empty
        // argument counts as a given prompt and is left to the caller to refuse.
        if (options.promptGiven) {
            options.prompt += ' ';
        }
        options.prompt += word;
        options.promptGiven = true;
    }
    if (options.action == DemoOptions::Action::Generate && !options.promptGiven) {
        return {std::nullopt, "no prompt given (see --help)"};
    }
    return {options, ""};
}
