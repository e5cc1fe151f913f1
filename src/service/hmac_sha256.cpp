// HMAC-SHA256 through OpenSSL's one-shot MAC, returned as base64.
#include "service/hmac_sha256.h"
#include "service/base64.h"

#include <openssl/evp.h>

#include <cstddef>
#include <exception>

namespace kelvora_vision_util {

std::string hmacSha256Encode(const std::string& data, const std::string& key)
{
    try {
        // The one-shot MAC takes size_t lengths, so no key or message is cut
        // short by a narrowing cast.
        unsigned char digest[EVP_MAX_MD_SIZE];
        std::size_t digestLength = 0;
        if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, sizeof digest,
                      &digestLength) == nullptr) {
            return {};
        }
        return base64Encode(std::string(reinterpret_cast<const char*>(digest), digestLength));
    } catch (const std::exception&) {
        // Only allocation can fail here; callers have no error path.
        return {};
    }
}

}  // namespace kelvora_vision_util
