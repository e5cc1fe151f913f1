// base64Decode on any text, against the byte-at-a-time rule it documents;
// any bytes survive a round trip through the encoder, also wrapped in lines
// as MIME writes them; a text is canonical
// exactly when the encoder writes it again for its bytes, and any range of
// canonical text decodes to that range of its bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/base64.h"

namespace {

// Walk, skip CR and LF, look each other character up in the alphabet, stop
// at the first that is not in it; groups of four give three bytes, a trailing
// group of k gives k - 1.
std::string literalDecode(const std::string& text)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned group[4];
    int k = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            continue;
        }
        const std::size_t position = kAlphabet.find(c);
        if (position == std::string::npos) {
            break;
        }
        group[k++] = static_cast<unsigned>(position);
        if (k == 4) {
            out.push_back(static_cast<char>((group[0] * 4 + group[1] / 16) % 256));
            out.push_back(static_cast<char>(((group[1] % 16) * 16 + group[2] / 4) % 256));
            out.push_back(static_cast<char>(((group[2] % 4) * 64 + group[3]) % 256));
            k = 0;
        }
    }
    if (k >= 2) {
        out.push_back(static_cast<char>((group[0] * 4 + group[1] / 16) % 256));
    }
    if (k == 3) {
        out.push_back(static_cast<char>(((group[1] % 16) * 16 + group[2] / 4) % 256));
    }
    return out;
}

// `text` with `lineEnd` after every `width` characters.
std::string wrapped(const std::string& text, std::size_t width, const char* lineEnd)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += width) {
        out += text.substr(at, width);
        out += lineEnd;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(kelvora_vision_util::base64Decode(text) == literalDecode(text));

    const std::string encoded = kelvora_vision_util::base64Encode(text);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    FUZZ_CHECK(encoded.find('\n') == std::string::npos);
    FUZZ_CHECK(kelvora_vision_util::base64Decode(encoded) == text);
    // Line lengths and line ends chosen by the input's first byte.
    const std::size_t width = size > 0 ? 1 + data[0] % 80 : 76;
    const char* const lineEnd = size > 0 && (data[0] & 0x80) != 0 ? "\n" : "\r\n";
    FUZZ_CHECK(kelvora_vision_util::base64Decode(wrapped(encoded, width, lineEnd)) == text);

    const std::string decoded = kelvora_vision_util::base64Decode(text);
    const bool canonical = kelvora_vision_util::isCanonicalBase64(text);
    FUZZ_CHECK(canonical == (kelvora_vision_util::base64Encode(decoded) == text));
    const std::string& whole = canonical ? text : encoded;
    const std::string& bytes = canonical ? decoded : text;
    FUZZ_CHECK(kelvora_vision_util::base64DecodedSize(whole) == bytes.size());
    // A range chosen by the input's first bytes.
    const std::size_t offset = size > 0 ? data[0] % (bytes.size() + 2) : 0;
    const std::size_t count = size > 1 ? data[1] % (bytes.size() + 4) : bytes.size();
    std::string range(count, '\0');
    const std::size_t written = kelvora_vision_util::base64DecodeRange(whole, offset, count, range.data());
    range.resize(written);
    FUZZ_CHECK(range == (offset < bytes.size() ? bytes.substr(offset, count) : std::string()));
    return 0;
}
