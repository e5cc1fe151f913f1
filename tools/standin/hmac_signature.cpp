// The stand-in's HMAC-SHA256 and the text the client signs.
#include "hmac_signature.h"

#include "base64.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace kelvora_standin {

// Rebuilds the three-line text that a request signature covers and computes its base64 HMAC-SHA256
// through OpenSSL, throwing when OpenSSL reports failure; no line feed follows the request line.
std::string signatureOrigin(const std::string& host, const std::string& date, const std::string& requestLine)
{
    return "host: " + host + "\ndate: " + date + "\n" + requestLine;
}

std::string hmacSha256Base64(const std::string& secret, const std::string& data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), mac.size(),
                  &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    // Only the first length bytes are the MAC, 32 for SHA-256; the rest of the buffer is unused
    // and must not be encoded.
    return base64(std::string(reinterpret_cast<const char*>(mac.data()), length));
}

}  // namespace kelvora_standin
