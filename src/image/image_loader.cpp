// FreeImage behind image_loader.h: format detection, a bounded decode and the format names.
#include "image/image_loader.h"

#include <FreeImage.h>

#include "image/image_format_name.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>

namespace vision::image_loader {

namespace {

struct FormatName {
    FREE_IMAGE_FORMAT format;
    const char* name;
};

// Ordered by identifier; constant-initialised, so it is in place at load time.
constexpr std::array<FormatName, 4> kFormatNames{{
    {FIF_UNKNOWN, "unknown"},
    {FIF_JPEG, "jpeg"},
    {FIF_PNG, "png"},
    {FIF_WEBP, "webp"},
}};

struct MemoryStreamClose {
    void operator()(FIMEMORY* stream) const noexcept { FreeImage_CloseMemory(stream); }
};
struct BitmapUnload {
    void operator()(FIBITMAP* bitmap) const noexcept { FreeImage_Unload(bitmap); }
};

// Sixteen times the largest size the service offers; even as 16-bit RGBA a
// bitmap this large is 128 MiB, which the host's process can hold.
constexpr unsigned long long kMaxPixels = 16ull * 1024 * 1024;

// Reads the header alone first: even libpng allocates the whole bitmap a
// header claims before it finds the pixel data missing, so a 69-byte PNG
// claiming 30000x30000 would cost gigabytes. Leaves the stream at its start.
bool plausibleSize(FREE_IMAGE_FORMAT format, FIMEMORY* stream)
{
    const std::unique_ptr<FIBITMAP, BitmapUnload> header(
        FreeImage_LoadFromMemory(format, stream, FIF_LOAD_NOPIXELS));
    FreeImage_SeekMemory(stream, 0, SEEK_SET);
    if (!header) {
        return false;
    }
    const unsigned long long pixels =
        static_cast<unsigned long long>(FreeImage_GetWidth(header.get())) * FreeImage_GetHeight(header.get());
    return pixels <= kMaxPixels;
}

}  // namespace

ImageInfo getImageInfoFromData(unsigned char* data, unsigned int length)
{
    try {
        // FreeImage_OpenMemory treats a null buffer or a zero size as a request
        // for a new, growable stream of its own, not as empty input.
        if (data == nullptr || length == 0) {
            return {"unknown", 0, 0};
        }
        const std::unique_ptr<FIMEMORY, MemoryStreamClose> stream(FreeImage_OpenMemory(data, length));
        if (!stream) {
            return {"unknown", 0, 0};
        }
        const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(stream.get(), 0);
        // A full decode rather than a header read: the size reported is that of
        // a bitmap the decoder accepted. Only the formats the service sends are
        // decoded: FreeImage's other loaders trust hostile headers (a 50-byte
        // PNM makes it allocate and clear gigabytes), and their names are
        // "unknown" anyway.
        const bool decodable = format == FIF_PNG || format == FIF_JPEG || format == FIF_WEBP;
        const std::unique_ptr<FIBITMAP, BitmapUnload> bitmap(
            decodable && plausibleSize(format, stream.get())
                ? FreeImage_LoadFromMemory(format, stream.get(), 0)
                : nullptr);
        const int width = bitmap ? static_cast<int>(FreeImage_GetWidth(bitmap.get())) : 0;
        const int height = bitmap ? static_cast<int>(FreeImage_GetHeight(bitmap.get())) : 0;
        return {freeImageFormatToString(format), width, height};
    } catch (const std::exception&) {
        // Only allocation can fail; the names fit the small-string buffer, so
        // this answer needs none.
        return {"unknown", 0, 0};
    }
}

std::string freeImageFormatToString(FREE_IMAGE_FORMAT format)
{
    try {
        const auto entry = std::find_if(kFormatNames.begin(), kFormatNames.end(),
                                        [format](const FormatName& known) { return known.format == format; });
        return entry != kFormatNames.end() ? entry->name : "unknown";
    } catch (const std::exception&) {
        return "unknown";
    }
}

}  // namespace vision::image_loader
