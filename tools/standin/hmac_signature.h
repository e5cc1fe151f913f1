// The signature check's own HMAC, computed apart from the engine's signing code so that the
// check cannot share a fault with the client.
#pragma once

#include <string>

namespace kelvora_standin {

// The text the client signs: host line, date line and request line, joined by line feeds.
std::string signatureOrigin(const std::string& host, const std::string& date, const std::string& requestLine);

// base64(HMAC-SHA256(secret, data)), computed here with OpenSSL so the check does not share
// code with any client.
std::string hmacSha256Base64(const std::string& secret, const std::string& data);

}  // namespace kelvora_standin
