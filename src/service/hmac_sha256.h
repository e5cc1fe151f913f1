// The keyed hash that signs every request to the service.
#ifndef KELVORA_SERVICE_HMAC_SHA256_H
#define KELVORA_SERVICE_HMAC_SHA256_H

#include <string>

namespace kelvora_vision_util {

// Base64 (44 characters) of HMAC-SHA256 of `data` under `key`; empty only if
// the crypto library fails.
std::string hmacSha256Encode(const std::string& data, const std::string& key);

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_HMAC_SHA256_H
