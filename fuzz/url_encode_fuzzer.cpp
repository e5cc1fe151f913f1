// urlEncode on any bytes: only unreserved characters and upper-case escapes
// come out, and undoing the escapes gives the input back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/url.h"

namespace {

// Spelled out as ASCII ranges because isalnum depends on the locale and could accept bytes above
// 127.
bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // lower case is not what the encoder writes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string encoded = kelvora_vision_util::urlEncode(text);

    std::size_t escaped = 0;
    for (std::size_t i = 0; i < size; ++i) {
        escaped += unreserved(data[i]) ? 0 : 1;
    }
    // An escape turns one byte into three characters, so each adds two: "a b" has size 3 and one
    // escape, and a%20b has 3 + 2 = 5.
    FUZZ_CHECK(encoded.size() == size + 2 * escaped);

    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(encoded[i]);
        if (c == '%') {
            // Both digits must exist before they are read; a text ending in "%4" fails here.
            FUZZ_CHECK(i + 2 < encoded.size());
            const int high = hexValue(encoded[i + 1]);
            const int low = hexValue(encoded[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            const auto byte = static_cast<unsigned char>(high * 16 + low);
            // Undoing the escapes would hide a needless one: %41 decodes to A and passes the
            // comparison at the end, so it is caught here.
            FUZZ_CHECK(!unreserved(byte));
            decoded.push_back(static_cast<char>(byte));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            FUZZ_CHECK(unreserved(c));
            decoded.push_back(static_cast<char>(c));
        }
    }
    FUZZ_CHECK(decoded == text);
    return 0;
}
