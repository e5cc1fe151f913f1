// Text from outside the engine (the service's replies) made safe for an error
// line: kept apart from the logger so that what reaches a terminal is decided
// in one place.
#ifndef KELVORA_REPLY_LOG_TEXT_H
#define KELVORA_REPLY_LOG_TEXT_H

#include <cstddef>
#include <string>

namespace kelvora_vision_log {

// Bytes of a text written to an error line at most; the rest is summed up by
// the text's full length.
constexpr std::size_t kLoggedTextLimit = 4096;

// `text` as an error line may show it: control characters (C0, DEL, and C1
// encoded in UTF-8), the line and paragraph separators (U+2028, U+2029), the
// bidirectional controls (U+202A to U+202E, U+2066 to U+2069) and bytes that
// are not valid UTF-8 become \xNN, byte by byte, and a backslash becomes
// \\, so that no escape sequence, line break or reordering of the text
// reaches the terminal or the log and every escape in the line is one of
// ours; all other UTF-8 stays as it is. A text longer than kLoggedTextLimit is
// cut before the first character that does not fit and followed by
// "… (N bytes)", N its full length.
std::string escapedForLog(const std::string& text);

}  // namespace kelvora_vision_log

#endif  // KELVORA_REPLY_LOG_TEXT_H
