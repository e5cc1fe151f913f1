// Base64 decoding, table-driven because image replies are megabytes of base64.
#include "service/base64.h"

#include <algorithm>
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

// The number of "=" a canonical text ends with.
std::size_t paddingOf(const std::string& text)
{
    const std::size_t size = text.size();
    if (size < 4 || text[size - 1] != '=') {
        return 0;
    }
    return text[size - 2] == '=' ? 2 : 1;
}

// The three bytes of a whole group of four alphabet characters.
void decodeGroup(const unsigned char* in, char* out)
{
    const std::uint32_t group = (std::uint32_t{kDecodeTable[in[0]]} << 18) |
                                (std::uint32_t{kDecodeTable[in[1]]} << 12) |
                                (std::uint32_t{kDecodeTable[in[2]]} << 6) | kDecodeTable[in[3]];
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
}

}  // namespace

bool isCanonicalBase64(const std::string& text)
{
    const std::size_t size = text.size();
    if (size % 4 != 0) {
        return false;
    }
    const std::size_t data = size - paddingOf(text);
    const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
    // Comparisons rather than table loads, on bytes without branches: the
    // compiler turns this loop into vector code, and a 3 MB image is checked
    // in about a millisecond.
    unsigned char outside = 0;
    for (std::size_t i = 0; i < data; ++i) {
        const unsigned char c = in[i];
        const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26 ? 1 : 0;
        const unsigned char digit = static_cast<unsigned char>(c - '0') < 10 ? 1 : 0;
        const unsigned char sign = ((c == '+') | (c == '/')) ? 1 : 0;
        outside |= static_cast<unsigned char>((letter | digit | sign) ^ 1);
    }
    if (outside != 0) {
        return false;
    }
    // The encoder writes zero bits where the last byte ends inside a character.
    const std::size_t padding = size - data;
    const std::uint8_t unused = padding == 1 ? 0x03 : padding == 2 ? 0x0F : 0;
    return padding == 0 || (kDecodeTable[in[data - 1]] & unused) == 0;
}

std::size_t base64DecodedSize(const std::string& text) { return text.size() / 4 * 3 - paddingOf(text); }

std::size_t base64DecodeRange(const std::string& text, std::size_t offset, std::size_t count, char* out)
{
    const std::size_t total = base64DecodedSize(text);
    if (offset >= total) {
        return 0;
    }
    count = std::min(count, total - offset);
    const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
    // The last group may be padded: decode it on its own, with zero bits for
    // its padding, and keep only the bytes it holds.
    const std::size_t wholeGroups = paddingOf(text) != 0 ? text.size() / 4 - 1 : text.size() / 4;
    std::size_t written = 0;
    while (written < count) {
        const std::size_t at = offset + written;
        const std::size_t group = at / 3;
        const std::size_t skip = at % 3;
        if (skip == 0 && group < wholeGroups && count - written >= 3) {
            // Straight into the output, as many whole groups as fit.
            const std::size_t groups = std::min(wholeGroups - group, (count - written) / 3);
            for (std::size_t g = 0; g < groups; ++g) {
                decodeGroup(in + (group + g) * 4, out + written + g * 3);
            }
            written += groups * 3;
            continue;
        }
        char bytes[3];
        if (group < wholeGroups) {
            decodeGroup(in + group * 4, bytes);
        } else {
            unsigned char last[4];
            for (int k = 0; k < 4; ++k) {
                const unsigned char c = in[group * 4 + static_cast<std::size_t>(k)];
                last[k] = c == '=' ? static_cast<unsigned char>('A') : c;
            }
            decodeGroup(last, bytes);
        }
        const std::size_t take = std::min<std::size_t>(3 - skip, count - written);
        std::copy(bytes + skip, bytes + skip + take, out + written);
        written += take;
    }
    return written;
}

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
        std::uint32_t group = 0;
        int count = 0;
        for (;;) {
            // Whole groups of four at a time while no group is half read.
            while (count == 0 && i + 4 <= size) {
                const std::uint32_t a = kDecodeTable[in[i]];
                const std::uint32_t b = kDecodeTable[in[i + 1]];
                const std::uint32_t c = kDecodeTable[in[i + 2]];
                const std::uint32_t d = kDecodeTable[in[i + 3]];
                if (((a | b | c | d) & kNotBase64) != 0) {
                    break;  // a line break or the stop byte lies in this group
                }
                const std::uint32_t whole = (a << 18) | (b << 12) | (c << 6) | d;
                out[0] = static_cast<char>(whole >> 16);
                out[1] = static_cast<char>(whole >> 8);
                out[2] = static_cast<char>(whole);
                out += 3;
                i += 4;
            }
            if (i == size) {
                break;
            }
            // One character at a time up to the next whole group. MIME
            // encoders wrap their lines with CR LF or LF: those are skipped,
            // any other byte outside the alphabet ends the text.
            const unsigned char byte = in[i];
            const std::uint32_t value = kDecodeTable[byte];
            if ((value & kNotBase64) != 0) {
                if (byte != '\r' && byte != '\n') {
                    break;
                }
                ++i;
                continue;
            }
            group = (group << 6) | value;
            ++i;
            if (++count == 4) {
                *out++ = static_cast<char>(group >> 16);
                *out++ = static_cast<char>(group >> 8);
                *out++ = static_cast<char>(group);
                group = 0;
                count = 0;
            }
        }

        // At most three alphabet characters remain before the stop or the end.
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
