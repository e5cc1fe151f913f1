// Escaping and cutting of outside text for error lines.
#include "reply/log_text.h"

#include <cstdio>

namespace kelvora_vision_log {

namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there
// starts none (a stray continuation byte, an overlong form, a surrogate, a
// code point above U+10FFFF or a sequence cut short).
std::size_t sequenceLength(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // The second byte's range depends on the lead byte; later bytes are plain
    // continuation bytes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(byte(i))) {
            return 0;
        }
    }
    return length;
}

// U+2028 and U+2029 (line and paragraph separators), U+202A to U+202E and
// U+2066 to U+2069 (bidirectional embeddings, overrides and isolates): a
// terminal or viewer would break the line or reorder the text around them.
bool isLayoutControl(const std::string& text, std::size_t at, std::size_t length)
{
    if (length != 3 || static_cast<unsigned char>(text[at]) != 0xE2) {
        return false;
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    return (second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
           (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// U+0080 to U+009F: C2 80 to C2 9F.
bool isC1Control(const std::string& text, std::size_t at, std::size_t length)
{
    return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

void appendEscaped(std::string& out, unsigned char c)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
}

}  // namespace

std::string escapedForLog(const std::string& text)
{
    std::string out;
    out.reserve(text.size() < kLoggedTextLimit ? text.size() : kLoggedTextLimit);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = sequenceLength(text, at);
        const std::size_t taken = length == 0 ? 1 : length;
        if (at + taken > kLoggedTextLimit) {
            break;
        }
        if (c == '\\') {
            // So that an escape in the line always stands for one made here.
            out += "\\\\";
        } else if (length == 1 && c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (length > 1 && !isC1Control(text, at, length) && !isLayoutControl(text, at, length)) {
            out.append(text, at, length);
        } else {
            // C0, DEL, C1, the layout controls and broken UTF-8.
            for (std::size_t i = 0; i < taken; ++i) {
                appendEscaped(out, static_cast<unsigned char>(text[at + i]));
            }
        }
        at += taken;
    }
    if (at < text.size()) {
        out += "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

}  // namespace kelvora_vision_log
