// Fixture of the stand-in's tests: an encoded image file decoded by FreeImage.
#pragma once

#include <FreeImage.h>

#include <memory>
#include <string>

// What FreeImage makes of an encoded image file: its format and size, or FIF_UNKNOWN.
struct DecodedImage {
    FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
    int width = 0;
    int height = 0;
};

inline DecodedImage decodeImage(const std::string& bytes)
{
    struct MemoryDeleter {
        void operator()(FIMEMORY* m) const { FreeImage_CloseMemory(m); }
    };
    struct BitmapDeleter {
        void operator()(FIBITMAP* b) const { FreeImage_Unload(b); }
    };
    std::unique_ptr<FIMEMORY, MemoryDeleter> memory(FreeImage_OpenMemory(
        reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())), static_cast<DWORD>(bytes.size())));
    DecodedImage image;
    if (!memory) return image;
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory.get(), 0);
    if (format == FIF_UNKNOWN) return image;
    std::unique_ptr<FIBITMAP, BitmapDeleter> bitmap(FreeImage_LoadFromMemory(format, memory.get(), 0));
    if (!bitmap) return image;
    image.format = format;
    image.width = static_cast<int>(FreeImage_GetWidth(bitmap.get()));
    image.height = static_cast<int>(FreeImage_GetHeight(bitmap.get()));
    return image;
}
