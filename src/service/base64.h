// Base64 in both directions: the service carries images as base64 text, the
// signature and its authorization are base64 too.
#ifndef KELVORA_SERVICE_BASE64_H
#define KELVORA_SERVICE_BASE64_H

#include <cstddef>
#include <string>

namespace kelvora_vision_util {

// Standard base64 with padding, on one line.
std::string base64Encode(const std::string& bytes);

// Decodes standard base64. CR and LF are skipped wherever they stand, so that
// text wrapped in lines (as MIME encoders write it) decodes whole; decoding
// stops silently at the first "=" or other byte outside the alphabet (spaces
// and the URL-safe "-" and "_" included). A trailing partial group of k
// characters yields k - 1 bytes.
std::string base64Decode(const std::string& text);

// True when `text` is exactly what base64Encode writes for the bytes it
// decodes to: whole groups of the standard alphabet, "=" padding only where a
// last group is short, and the padded group's unused bits zero. Such a text
// and its bytes stand for each other, so either can be handed on.
bool isCanonicalBase64(const std::string& text);

// The number of bytes the canonical base64 `text` decodes to.
std::size_t base64DecodedSize(const std::string& text);

// Bytes `offset` to `offset + count` of what the canonical base64 `text`
// decodes to, written to `out`, without decoding the rest: a decoder may read
// the image straight from the text. Returns the bytes written, fewer than
// `count` at the end.
std::size_t base64DecodeRange(const std::string& text, std::size_t offset, std::size_t count, char* out);

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_BASE64_H
