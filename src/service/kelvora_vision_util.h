#ifndef KELVORA_SERVICE_KELVORA_VISION_UTIL_H
#define KELVORA_SERVICE_KELVORA_VISION_UTIL_H

#include <string>
#include <unordered_map>

namespace kelvora_vision_util {

// Percent-encodes every byte outside the RFC 3986 unreserved set as "%XX"
// (upper-case hex).
std::string urlEncode(const std::string& text);

// Standard base64 with padding, on one line.
std::string base64Encode(const std::string& bytes);

// Decodes standard base64, stopping silently at the first "=" or non-alphabet
// byte; a trailing partial group yields its complete bytes.
std::string base64Decode(const std::string& text);

// Base64 (44 characters) of HMAC-SHA256(key, data).
std::string hmacSha256Encode(const std::string& data, const std::string& key);

// The current time as an IMF-fixdate, e.g. "Tue, 17 Dec 2024 09:28:00 GMT".
// Does not touch the process locale.
std::string getGmtTime();

// Splits a URL into exactly the keys "Protocol", "Host", "Port", "Path",
// "Query" and "Fragment"; a missing part is an empty text.
std::unordered_map<std::string, std::string> parseURL(const std::string& url);

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_KELVORA_VISION_UTIL_H
