// FreeImage bitmaps allocated and encoded to memory; every failure throws.
#include "image_encoding.h"

#include <stdexcept>

namespace kelvora_standin {

namespace {

// Allocates 24-bit FreeImage bitmaps and encodes them through a memory stream, throwing
// std::runtime_error when a step fails; the deleter closes the stream on every way out of
// encodeBitmap.
struct MemoryDeleter {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};

}  // namespace

Bitmap makeBitmap(int width, int height)
{
    Bitmap bitmap(FreeImage_Allocate(width, height, 24));
    if (!bitmap)
        throw std::runtime_error("cannot allocate a " + std::to_string(width) + "x" + std::to_string(height) +
                                 " bitmap");
    return bitmap;
}

std::string encodeBitmap(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags)
{
    std::unique_ptr<FIMEMORY, MemoryDeleter> memory(FreeImage_OpenMemory());
    if (!memory) throw std::runtime_error("cannot open a FreeImage memory stream");
    if (!FreeImage_SaveToMemory(format, bitmap, memory.get(), flags)) {
        // The name can be null for a format FreeImage does not know, and a std::string must not be
        // built from null.
        const char* name = FreeImage_GetFormatFromFIF(format);
        throw std::runtime_error(std::string("FreeImage cannot encode ") + (name ? name : "this format"));
    }
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!FreeImage_AcquireMemory(memory.get(), &data, &size))
        throw std::runtime_error("FreeImage lost its output");
    // The acquired pointer leads into the stream's own buffer, so the bytes are copied out before
    // memory closes it.
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace kelvora_standin
