// A bound on the number of JSON values in a text, checked before a reply is
// parsed: a parse tree costs about a hundred bytes per value, so a reply of
// millions of tiny values would need many times its own size.
#ifndef KELVORA_ENGINE_REPLY_VALUE_COUNT_H
#define KELVORA_ENGINE_REPLY_VALUE_COUNT_H

#include <cstddef>
#include <string>

// Replies the engine parses hold at most this many values; a real reply has
// a few dozen.
constexpr std::size_t kMaxReplyValues = 100000;

// True when a lenient parse of `text` can make more than `limit` values. Counts
// the characters that may open a value (',' ':' '[') outside strings and
// comments, which is never fewer than the values parsed.
bool exceedsValueCount(const std::string& text, std::size_t limit = kMaxReplyValues);

#endif  // KELVORA_ENGINE_REPLY_VALUE_COUNT_H
