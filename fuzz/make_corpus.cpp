// Writes the small seed corpora of the fuzz targets: real service replies
// carrying tiny real images, and tiny images of every format FreeImage can
// write. Run once after changing it:
//   ASAN_OPTIONS=detect_leaks=0 kelvora_fuzz_corpus fuzz/corpus
// (one of FreeImage's writers leaks a few bytes; the seeds are unaffected).

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/base64.h"

namespace {

// A 12x8 image in `format`; with `noisy`, `width` x `height` of pixels that
// barely compress, so that its base64 is a string of a few KB.
std::string encode(FREE_IMAGE_FORMAT format, int bpp, int flags = 0, unsigned width = 12, unsigned height = 8,
                   bool noisy = false)
{
    // The pattern is drawn at 24 bits whatever bpp asks for, so the loops can address three bytes
    // a pixel.
    FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24);
    // A fixed start value gives the same noise on every run, so regenerating the corpus does not
    // change these pixels.
    std::uint32_t state = 7;
    for (unsigned y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x) {
            if (noisy) {
                for (unsigned c = 0; c < 3; ++c) {
                    state = state * 1103515245u + 12345u;
                    // The top byte is taken because the low bits of such a generator repeat after
                    // short periods and would compress. The first state is 3429651764, which gives
                    // 204.
                    row[x * 3 + c] = static_cast<BYTE>(state >> 24);
                }
                continue;
            }
            // At the default 12x8 the largest values are 220, 210 and 15 * 16 = 240, so nothing
            // wraps in a byte.
            row[x * 3 + 0] = static_cast<BYTE>(x * 20);
            row[x * 3 + 1] = static_cast<BYTE>(y * 30);
            row[x * 3 + 2] = static_cast<BYTE>((x ^ y) * 16);
        }
    }
    // Only a bpp of 8 makes a second bitmap; otherwise both names refer to the same one, and the
    // comparison before the unload below keeps it from being freed twice.
    FIBITMAP* converted = bpp == 8 ? FreeImage_ColorQuantize(bitmap, FIQ_WUQUANT) : bitmap;
    FIMEMORY* memory = FreeImage_OpenMemory();
    std::string bytes;
    if (FreeImage_SaveToMemory(format, converted, memory, flags)) {
        BYTE* data = nullptr;
        DWORD size = 0;
        // The pointer refers to the memory stream's own buffer, so the bytes must be copied out
        // before the stream is closed.
        FreeImage_AcquireMemory(memory, &data, &size);
        bytes.assign(reinterpret_cast<const char*>(data), size);
    }
    FreeImage_CloseMemory(memory);
    if (converted != bitmap) {
        FreeImage_Unload(converted);
    }
    FreeImage_Unload(bitmap);
    return bytes;
}

// Replaces a file of the same name. The stream does not create directories, so the target's
// subdirectory must exist; if it does not, the open fails and the check after the write throws.
void write(const std::string& path, const std::string& bytes)
{
    if (bytes.empty()) {
        return;  // a format this FreeImage build cannot write at this depth
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The prefix leaves the text array, choices, payload and the root open, and the tail closes them
// in that order. Base64 has no character that JSON must escape, so the images go in as they are.
std::string imageReply(const std::vector<std::string>& images)
{
    std::string reply = R"({"header":{"code":0,"message":"Success","sid":"tti0001@seed","status":2},)"
                        R"("payload":{"choices":{"status":2,"seq":0,"text":[)";
    for (std::size_t i = 0; i < images.size(); ++i) {
        reply += (i > 0 ? "," : "");
        reply += R"({"content":")" + kelvora_vision_util::base64Encode(images[i]) + R"(","index":)" +
                 std::to_string(i) + R"(,"role":"assistant"})";
    }
    return reply + "]}}}";
}

// The reply fuzzer's header: callback mode, then piece lengths (bit 7: stop).
std::string replySeed(std::uint8_t mode, const std::vector<std::uint8_t>& cuts, const std::string& reply)
{
    std::string seed;
    seed.push_back(static_cast<char>(mode));
    // The fuzzer reads the count as 1 + byte % 48, so three cuts are stored as 2. The list must
    // hold 1 to 48 entries. The last length is ignored because that piece takes the remainder,
    // hence the closing 0 in the lists below.
    seed.push_back(static_cast<char>(cuts.size() - 1));
    for (const std::uint8_t cut : cuts) {
        seed.push_back(static_cast<char>(cut));
    }
    return seed + reply;
}

}  // namespace

// Returns 2 for a wrong argument count and 1 when a seed cannot be written or the long reply is
// too short; files written before the failure stay.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    try {
        const std::string png = encode(FIF_PNG, 24);
        const std::string jpeg = encode(FIF_JPEG, 24, JPEG_QUALITYNORMAL);
        const std::string webp = encode(FIF_WEBP, 24);

        const std::string dir = root + "/image_info/";
        write(dir + "png", png);
        write(dir + "jpeg", jpeg);
        write(dir + "webp", webp);
        // GIF pixels are palette indexes, as are those of the run-length BMP below, so both ask
        // for the 8-bit conversion.
        write(dir + "gif", encode(FIF_GIF, 8));
        write(dir + "bmp", encode(FIF_BMP, 24));
        write(dir + "bmp_rle", encode(FIF_BMP, 8, BMP_SAVE_RLE));
        write(dir + "tiff", encode(FIF_TIFF, 24, TIFF_NONE));
        write(dir + "targa", encode(FIF_TARGA, 24));
        write(dir + "pnm", encode(FIF_PPMRAW, 24));
        write(dir + "ico", encode(FIF_ICO, 24));
        write(dir + "psd", encode(FIF_PSD, 24));
        write(dir + "xpm", encode(FIF_XPM, 24));

        const std::string one = imageReply({png});
        const std::string replies = root + "/reply_pieces/";
        write(replies + "png_one_piece", replySeed(0, {0}, one));
        write(replies + "png_small_pieces", replySeed(0, {1, 7, 40, 3, 90, 127, 64, 0}, one));
        write(replies + "jpeg_webp_two", replySeed(0, {30, 100, 0}, imageReply({jpeg, webp})));
        // The second length byte is 148: bit 7 raises the stop flag while the 20 bytes from offset
        // 50 are handled.
        write(replies + "stop_midway", replySeed(0, {50, 0x80 | 20, 0}, one));
        write(replies + "callback_throws", replySeed(1, {0}, imageReply({png, png})));
        // The mode byte is 6: 6 & 3 selects bad_alloc, and 6 >> 2 sets throwOnDelivery to 1, where
        // the seed above has 0.
        write(replies + "callback_bad_alloc", replySeed(2 | (1 << 2), {0}, imageReply({png, png})));
        write(replies + "service_error",
              replySeed(0, {0}, R"({"header":{"code":10110,"message":"busy","sid":"x","status":2}})"));
        write(replies + "service_error_callback_throws",
              replySeed(1, {0}, R"({"header":{"code":10110,"message":"busy","sid":"x","status":2}})"));
        // The first 20 bytes end in "code":10, so the cut falls inside 10110 and a reader must not
        // take the number as finished.
        write(replies + "service_error_split",
              replySeed(0, {20, 0}, R"({"header":{"code":10110,"message":"busy","sid":"x","status":2}})"));
        write(replies + "date_rejection",
              replySeed(0, {0}, R"({"message":"a valid date or x-date header is required"})"));
        write(replies + "rejection", replySeed(0, {0}, R"({"message":"HMAC signature does not match"})"));
        // This is valid JSON of the wrong shape: content is an array where a base64 string
        // belongs.
        write(replies + "malformed",
              replySeed(0, {0}, R"({"payload":{"choices":{"text":[{"content":[1]}]}}})"));
        write(replies + "gateway_page", replySeed(0, {10, 0}, "<html><body>502 Bad Gateway</body></html>"));
        write(replies + "two_replies", replySeed(0, {127, 127, 0}, one + one));
        const std::string longNumber = R"({"n":1.)" + std::string(400, '0') + ",";
        write(
            replies + "null_entry",
            replySeed(0, {0},
                      R"({"header":{"code":0,"message":"Success"},"payload":{"choices":{"text":[null]}}})"));
        // Dropping the reply's opening brace joins both parts into one object. The number spans
        // offsets 5 to 406, so the 127-byte pieces cut it three times.
        write(replies + "long_number_first",
              replySeed(0, {127, 127, 127, 127, 0}, longNumber + one.substr(1)));
        // Strings past the scanner's long-string threshold (1,024 bytes): a
        // long base64 image, a long string with escapes (which the parse
        // reads itself) before an image, and a service error with a long
        // message, whole and cut.
        const std::string bigPng = encode(FIF_PNG, 24, 0, 40, 24, true);
        write(replies + "long_base64_image", replySeed(0, {0}, imageReply({bigPng})));
        write(replies + "long_base64_image_in_pieces",
              replySeed(0, {127, 90, 127, 3, 0}, imageReply({bigPng})));
        std::string escaped;
        while (escaped.size() < 3000) {
            // In the raw string the backslashes reach the JSON text as its own escapes. The
            // appended size makes each repetition different.
            escaped += R"(a\/b \"q\" \u00e9\n\t)" + std::to_string(escaped.size()) + " ";
        }
        // The 64-byte cut falls between a backslash and the quote it escapes. A reader that
        // forgets the pending escape would end the string there.
        write(replies + "long_escaped_string",
              replySeed(0, {64, 0}, R"({"sid":")" + escaped + R"(",)" + one.substr(1)));
        std::string message;
        while (message.size() < 3000) {
            message += "the service is busy, try again later (" + std::to_string(message.size()) + ") ";
        }
        const std::string longError =
            R"({"header":{"code":10110,"message":")" + message + R"(","sid":"x","status":2}})";
        // A whole reply of more than 64 KiB, one image of noise, so that the
        // fuzzer starts from replies of the size real ones have.
        const std::string wholePng = encode(FIF_PNG, 24, 0, 136, 128, true);
        const std::string whole = imageReply({wholePng});
        // The pixels are 136 * 128 * 3 = 52,224 bytes, or 69,632 characters of base64 if they do
        // not compress, against a limit of 65,536. The check catches a smaller size or better
        // compression.
        if (whole.size() < (std::size_t{64} << 10)) {
            throw std::runtime_error("the long reply seed is shorter than 64 KiB");
        }
        write(replies + "whole_reply_64k", replySeed(0, {0}, whole));
        write(replies + "whole_reply_64k_in_pieces",
              replySeed(0, {127, 1, 64, 127, 127, 3, 90, 127, 0}, whole));
        write(replies + "service_error_long_message", replySeed(0, {0}, longError));
        write(replies + "service_error_long_message_cut", replySeed(0, {127, 0x80 | 100, 0}, longError));

        const std::string config = root + "/set_config/";
        write(config + "valid", R"({"appId":"app","apiKey":"key","secretKey":"secret"})");
        // One member of the wrong type must make setConfig reject the whole text, including the
        // two valid strings.
        write(config + "number", R"({"appId":"app","apiKey":1,"secretKey":"secret"})");
        write(config + "array", R"([{"appId":"app","apiKey":"key","secretKey":"secret"}])");
        write(config + "truncated", R"({"appId":"app","apiKey":"key","secr)");

        const std::string errors = root + "/parse_error_code/";
        write(errors + "busy", R"({"header":{"code":10110,"message":"busy","sid":"x","status":2}})");
        write(errors + "success", R"({"header":{"code":0,"message":"Success"},"payload":{}})");
        write(errors + "real", R"({"header":{"code":10003.0,"message":"m"}})");
        write(errors + "string_code", R"({"header":{"code":"10003","message":"m"}})");
        // The value does not fit a 32-bit int, so the target's check allows no code but 0 here.
        write(errors + "big_code", R"({"header":{"code":99999999999,"message":"m"}})");

        const std::string urls = root + "/url_parse/";
        write(urls + "endpoint", "https://tti-api.kelvora.com/v2.1/tti");
        write(urls + "all_parts", "s://h:8/p?q#f");
        // In URI syntax a question mark after the # belongs to the fragment and starts no query.
        write(urls + "fragment_first", "s://h/p#f?q");
        write(urls + "no_path", "https://h:8080?x");

        const std::string codec = root + "/base64_decode/";
        write(codec + "png", kelvora_vision_util::base64Encode(png));
        write(codec + "line_break", "QUJD\nREVG");
        std::string wrapped = kelvora_vision_util::base64Encode(png);
        // The step is 78 because each insertion adds two characters to a 76-character line. No
        // line end follows the last line.
        for (std::size_t at = 76; at < wrapped.size(); at += 78) {
            wrapped.insert(at, "\r\n");
        }
        write(codec + "crlf_wrapped", wrapped);
        // Decoding stops at the dash, which is outside the standard alphabet; the two characters
        // before it give one byte, "i".
        write(codec + "url_safe", "ab-_cd==");
        // The unpadded group of two still gives a byte, so the result is "ABCD".
        write(codec + "partial", "QUJDRA");

        const std::string encode = root + "/url_encode/";
        write(encode + "date", "Tue, 17 Dec 2024 09:28:00 GMT");
        // The bytes form two three-byte characters, each byte negative where char is signed.
        write(encode + "utf8", "\xe6\xb2\xb9\xe7\x94\xbb low poly");
        write(encode + "signature", "hmac username=\"k\", algorithm=\"hmac-sha256\", signature=\"a+b/c=\"");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
