// Format and size of an encoded image held in memory: what the engine tells
// the host about every image it delivers.
#ifndef KELVORA_IMAGE_IMAGE_LOADER_H
#define KELVORA_IMAGE_IMAGE_LOADER_H

#include <cstddef>
#include <string>

namespace vision::image_loader {

struct ImageInfo {
    std::string format;  // "jpeg", "png", "webp" or "unknown"
    int width = 0;       // 0 when no bitmap could be decoded
    int height = 0;
};

// Detects and decodes an encoded image held in memory. Never fails: bytes of no
// known format, a null pointer or a zero length give {"unknown", 0, 0}; a known
// format that does not decode gives its name with 0 x 0. Only PNG, JPEG and
// WebP are decoded: every other format is detected but not decoded, and gives
// {"unknown", 0, 0}. The bytes are only read, and no FreeImage object outlives
// the call.
ImageInfo getImageInfoFromData(unsigned char* data, unsigned int length);

// The bytes of an encoded image, read piece by piece wherever the decoder
// asks: they need not be in memory as one block (base64 text can be decoded
// as it is read).
class ImageBytes {
public:
    virtual ~ImageBytes() = default;
    virtual std::size_t size() const = 0;
    // Writes bytes `offset` to `offset + count` to `out`; `offset + count` is
    // at most size(). Must not throw.
    virtual void copy(std::size_t offset, std::size_t count, unsigned char* out) const = 0;
};

// As getImageInfoFromData, for bytes read through `bytes`.
ImageInfo getImageInfo(const ImageBytes& bytes);

}  // namespace vision::image_loader

#endif  // KELVORA_IMAGE_IMAGE_LOADER_H
