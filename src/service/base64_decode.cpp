// Base64 decoding, table-driven because image replies are megabytes of base64.
#include "service/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace kelvora_vision_util {

namespace {

constexpr std::uint8_t kNotBase64 = 0x80;

// Alphabet position of every byte, or kNotBase64. Image replies are several
// megabytes of base64, so each byte costs one table load rather than a search.
constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kNotBase64;
    }
    for (std::uint8_t position = 0; position < 64; ++position) {
        table[static_cast<unsigned char>(kAlphabet[position])] = position;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::string base64Decode(const std::string& text)
{
    try {
        const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();

        // Complete groups give 3 bytes each and a trailing partial group at most 2.
        std::string decoded;
        decoded.resize(size / 4 * 3 + 2);
        char* out = decoded.data();

        std::size_t i = 0;
        while (i + 4 <= size) {
            const std::uint32_t a = kDecodeTable[in[i]];
            const std::uint32_t b = kDecodeTable[in[i + 1]];
            const std::uint32_t c = kDecodeTable[in[i + 2]];
            const std::uint32_t d = kDecodeTable[in[i + 3]];
            if (((a | b | c | d) & kNotBase64) != 0) {
                break;  // the stop byte lies in this group; finish it below
            }
            const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
            out[0] = static_cast<char>(group >> 16);
            out[1] = static_cast<char>(group >> 8);
            out[2] = static_cast<char>(group);
            out += 3;
            i += 4;
        }

        // At most three alphabet characters remain before the stop or the end.
        std::uint32_t group = 0;
        int count = 0;
        for (; i < size && count < 3; ++i, ++count) {
            const std::uint32_t value = kDecodeTable[in[i]];
            if ((value & kNotBase64) != 0) {
                break;
            }
            group = (group << 6) | value;
        }
        if (count == 2) {
            *out++ = static_cast<char>(group >> 4);
        } else if (count == 3) {
            *out++ = static_cast<char>(group >> 10);
            *out++ = static_cast<char>(group >> 2);
        }

        decoded.resize(static_cast<std::size_t>(out - decoded.data()));
        return decoded;
    } catch (const std::exception&) {
        // Only allocation can fail here; callers have no error path.
        return {};
    }
}

}  // namespace kelvora_vision_util
