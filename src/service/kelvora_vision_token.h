// The signed service URL every request goes to, built from the API key and secret.
#ifndef KELVORA_SERVICE_KELVORA_VISION_TOKEN_H
#define KELVORA_SERVICE_KELVORA_VISION_TOKEN_H

#include <string>

namespace kelvora_vision_token {

// The endpoint URL signed for one request: "?authorization=...&date=...&host=..."
// appended, with an HMAC-SHA256 signature over host, date and request line.
std::string getAuthenticationUrl(const std::string& apiKey, const std::string& secretKey,
                                 const std::string& url);

// The same with a given date text, so that a signature can be reproduced.
std::string getAuthenticationUrlAt(const std::string& apiKey, const std::string& secretKey,
                                   const std::string& url, const std::string& date);

}  // namespace kelvora_vision_token

#endif  // KELVORA_SERVICE_KELVORA_VISION_TOKEN_H
