// What the tests accept in error output: lines that no terminal would act on.
#ifndef KELVORA_TESTS_PIPELINE_PRINTABLE_LINES_H
#define KELVORA_TESTS_PIPELINE_PRINTABLE_LINES_H

#include <cstddef>
#include <string>

// Error output with the logger's colour tags taken out.
inline std::string withoutColourTags(std::string log)
{
    const std::string tag = "\x1b[31merror\x1b[0m";
    for (std::size_t at; (at = log.find(tag)) != std::string::npos;) {
        log.erase(at, tag.size());
    }
    return log;
}

// No byte of the error output could move the cursor, colour the terminal,
// start a line or reorder the text, but the line ends themselves.
inline bool holdsOnlyPrintableLines(const std::string& log)
{
    const std::string plain = withoutColourTags(log);
    const auto at = [&](std::size_t i) {
        return i < plain.size() ? static_cast<unsigned char>(plain[i]) : 0;
    };
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto c = static_cast<unsigned char>(plain[i]);
        const bool c1 = c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F;
        const bool layout = c == 0xE2 && ((at(i + 1) == 0x80 && at(i + 2) >= 0xA8 && at(i + 2) <= 0xAE) ||
                                          (at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9));
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1 || layout) {
            return false;
        }
    }
    return true;
}

#endif  // KELVORA_TESTS_PIPELINE_PRINTABLE_LINES_H
