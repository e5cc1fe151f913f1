// The one lenient JSON parse that configuration, the model descriptor and replies all go
// through, so that all of them judge a text alike.
#ifndef KELVORA_SERVICE_JSON_PARSE_H
#define KELVORA_SERVICE_JSON_PARSE_H

#include <json/value.h>

#include <string>

namespace kelvora_vision_util {

// Parses leniently and never fails or throws: null for a text that holds no
// JSON value, the document for well-formed JSON, and for a text that breaks off
// or goes wrong part-way whatever the reader had built up to that point (also
// when the reader gives up on nesting deeper than its limit). Text after the
// first complete value is ignored.
Json::Value formatJsonFromString(const std::string& text);

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_JSON_PARSE_H
