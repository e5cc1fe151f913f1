// CompactReply: a reply parsed with its long string values left out, so that the parse
// touches a few hundred bytes instead of megabytes of base64.
#ifndef KELVORA_REPLY_COMPACT_REPLY_H
#define KELVORA_REPLY_COMPACT_REPLY_H

#include <json/value.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "reply/reply_scanner.h"

namespace kelvora {

// The reply text parsed with its long string values left empty. The scanner
// vouches that those strings are complete and free of escapes, so their
// values are exactly their bytes in the reply text.
class CompactReply {
public:
    // `scanner` has scanned exactly `text`. Adds the bytes it hands the
    // parser to `parsedBytes`.
    CompactReply(const std::string& text, const ReplyScanner& scanner, std::size_t& parsedBytes);

    const Json::Value& root() const { return root_; }

    // The span in the reply text of a string value left out of the parse, or
    // nullptr for any other value.
    const ReplyScanner::StringSpan* omittedSpan(const Json::Value& value) const;

    // `value` as text, taken from `text` when it was left out of the parse.
    // Throws Json::Exception for values that have no text form.
    std::string asString(const Json::Value& value, const std::string& text) const;

private:
    using Omitted = std::pair<std::ptrdiff_t, ReplyScanner::StringSpan>;

    Json::Value root_;
    std::vector<Omitted> omitted_;  // by offset in the compact text
};

}  // namespace kelvora

#endif  // KELVORA_REPLY_COMPACT_REPLY_H
