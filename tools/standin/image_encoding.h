// Owning FreeImage bitmaps and their encoding to a file in memory, for the stand-in's images.
#pragma once

#include <FreeImage.h>

#include <memory>
#include <string>

namespace kelvora_standin {

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// A blank 24-bit bitmap (the one depth PNG, JPEG and WebP all take).
Bitmap makeBitmap(int width, int height);

// Encodes `bitmap` as a file of `format` in memory. `flags` are FreeImage's save flags.
std::string encodeBitmap(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags = 0);

}  // namespace kelvora_standin
