// Base64 in both directions: the service carries images as base64 text, the
// signature and its authorization are base64 too.
#ifndef KELVORA_SERVICE_BASE64_H
#define KELVORA_SERVICE_BASE64_H

#include <string>

namespace kelvora_vision_util {

// Standard base64 with padding, on one line.
std::string base64Encode(const std::string& bytes);

// Decodes standard base64, stopping silently at the first "=" or non-alphabet
// byte (line breaks and the URL-safe "-" and "_" included); a trailing partial
// group of k characters yields k - 1 bytes.
std::string base64Decode(const std::string& text);

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_BASE64_H
