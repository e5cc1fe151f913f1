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

// FreeImage's view of ImageBytes: a read position, moved as FreeImage's own
// memory stream moves it.
struct Reading {
    const ImageBytes& bytes;
    std::size_t position;
};

Reading& readingOf(fi_handle handle) { return *static_cast<Reading*>(handle); }

// Whole items only, like the memory stream: a partial last item is copied but
// not counted, and the position goes to the end.
unsigned DLL_CALLCONV readBytes(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    Reading& reading = readingOf(handle);
    const std::size_t length = reading.bytes.size();
    auto* out = static_cast<unsigned char*>(buffer);
    unsigned items = 0;
    for (; items < count; ++items) {
        const std::size_t remaining = reading.position < length ? length - reading.position : 0;
        if (remaining < size) {
            if (remaining > 0) {
                reading.bytes.copy(reading.position, remaining, out);
            }
            reading.position = length;
            break;
        }
        reading.bytes.copy(reading.position, size, out);
        reading.position += size;
        out += size;
    }
    return items;
}

unsigned DLL_CALLCONV writeNothing(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV seekBytes(fi_handle handle, long offset, int origin)
{
    Reading& reading = readingOf(handle);
    const long long base = origin == SEEK_CUR   ? static_cast<long long>(reading.position)
                           : origin == SEEK_END ? static_cast<long long>(reading.bytes.size())
                                                : 0;
    if (base + offset < 0) {
        return -1;
    }
    reading.position = static_cast<std::size_t>(base + offset);
    return 0;
}

long DLL_CALLCONV tellBytes(fi_handle handle) { return static_cast<long>(readingOf(handle).position); }

// Bytes in one block of memory.
class MemoryBytes : public ImageBytes {
public:
    MemoryBytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t size() const override { return size_; }
    void copy(std::size_t offset, std::size_t count, unsigned char* out) const override
    {
        std::copy(data_ + offset, data_ + offset + count, out);
    }

private:
    const unsigned char* data_;
    std::size_t size_;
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
bool plausibleSize(FREE_IMAGE_FORMAT format, FreeImageIO& io, Reading& reading)
{
    const std::unique_ptr<FIBITMAP, BitmapUnload> header(
        FreeImage_LoadFromHandle(format, &io, &reading, FIF_LOAD_NOPIXELS));
    reading.position = 0;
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
    if (data == nullptr || length == 0) {
        return {"unknown", 0, 0};
    }
    return getImageInfo(MemoryBytes(data, length));
}

ImageInfo getImageInfo(const ImageBytes& bytes)
{
    try {
        if (bytes.size() == 0) {
            return {"unknown", 0, 0};
        }
        FreeImageIO io{readBytes, writeNothing, seekBytes, tellBytes};
        Reading reading{bytes, 0};
        const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, &reading, 0);
        reading.position = 0;
        // A full decode rather than a header read: the size reported is that of
        // a bitmap the decoder accepted. Only the formats the service sends are
        // decoded: FreeImage's other loaders trust hostile headers (a 50-byte
        // PNM makes it allocate and clear gigabytes), and their names are
        // "unknown" anyway.
        const bool decodable = format == FIF_PNG || format == FIF_JPEG || format == FIF_WEBP;
        const std::unique_ptr<FIBITMAP, BitmapUnload> bitmap(
            decodable && plausibleSize(format, io, reading)
                ? FreeImage_LoadFromHandle(format, &io, &reading, 0)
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
