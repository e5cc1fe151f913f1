// Percent-encoding of query values for the signed URL.
#include "service/url.h"

#include <exception>

namespace kelvora_vision_util {

namespace {

constexpr bool isUnreserved(const unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string urlEncode(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    try {
        std::string encoded;
        encoded.reserve(text.size() * 3);
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (isUnreserved(byte)) {
                encoded.push_back(c);
            } else {
                encoded.push_back('%');
                encoded.push_back(kHex[byte >> 4]);
                encoded.push_back(kHex[byte & 0x0F]);
            }
        }
        return encoded;
    } catch (const std::exception&) {
        // Only allocation can fail here; callers have no error path.
        return {};
    }
}

}  // namespace kelvora_vision_util
