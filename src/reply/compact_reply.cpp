// CompactReply: the reply text without its long strings, parsed, and the way back from a
// parsed value to its bytes in the reply text.
#include "reply/compact_reply.h"

#include <algorithm>

#include "service/json_parse.h"

namespace kelvora {

// Parses a copy of the reply text in which each long string is cut down to its two quotes, and
// records the offset where each emptied string starts. A lookup later matches a parsed value's
// start offset against that record to find its span in the full text, so asString needs the same
// text, still unchanged.
CompactReply::CompactReply(const std::string& text, const ReplyScanner& scanner, std::size_t& parsedBytes)
{
    const std::vector<ReplyScanner::StringSpan>& spans = scanner.longStrings();
    std::size_t omittedBytes = 0;
    for (const ReplyScanner::StringSpan& span : spans) {
        omittedBytes += span.close - span.open - 1;
    }
    // jsoncpp counts offsets after a byte order mark it skipped.
    const std::size_t base = scanner.skippedBom() ? 3 : 0;
    std::string compact;
    compact.reserve(text.size() - omittedBytes);
    std::size_t from = 0;
    omitted_.reserve(spans.size());
    for (const ReplyScanner::StringSpan& span : spans) {
        compact.append(text, from, span.open + 1 - from);
        // The opening quote is the last byte appended, hence size - 1. For {"a":"XXXX"} the copy
        // holds 6 bytes here, giving offset 5; behind a byte order mark it holds 9, and 9 - 1 - 3
        // is 5 again.
        omitted_.push_back({static_cast<std::ptrdiff_t>(compact.size() - 1 - base), span});
        // Resuming at the closing quote keeps it, so the parser sees "".
        from = span.close;
    }
    compact.append(text, from, std::string::npos);
    parsedBytes += compact.size();
    root_ = kelvora_vision_util::formatJsonFromString(compact);
}

const ReplyScanner::StringSpan* CompactReply::omittedSpan(const Json::Value& value) const
{
    if (!value.isString()) {
        return nullptr;
    }
    const std::ptrdiff_t start = value.getOffsetStart();
    // The binary search relies on the spans coming in text order.
    const auto entry = std::lower_bound(
        omitted_.begin(), omitted_.end(), start,
        [](const Omitted& omitted, std::ptrdiff_t offset) { return omitted.first < offset; });
    const char* begin = nullptr;
    const char* end = nullptr;
    // A matching offset is not enough: the parsed string must also be empty, as an omitted one is.
    if (entry == omitted_.end() || entry->first != start || !value.getString(&begin, &end) || begin != end) {
        return nullptr;
    }
    return &entry->second;
}

std::string CompactReply::asString(const Json::Value& value, const std::string& text) const
{
    const ReplyScanner::StringSpan* span = omittedSpan(value);
    if (span == nullptr) {
        return value.asString();
    }
    return text.substr(span->open + 1, span->close - span->open - 1);
}

}  // namespace kelvora
