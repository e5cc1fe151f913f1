// getImageInfoFromData on any bytes, FreeImage's detection and every loader it
// picks included: no crash, a name from the table, the caller's bytes left as
// they were.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "image/image_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A private copy: the function takes a non-const pointer.
    std::vector<unsigned char> bytes(data, data + size);
    const vision::image_loader::ImageInfo info =
        vision::image_loader::getImageInfoFromData(bytes.data(), static_cast<unsigned int>(bytes.size()));

    FUZZ_CHECK(info.format == "png" || info.format == "jpeg" || info.format == "webp" ||
               info.format == "unknown");
    FUZZ_CHECK(info.width >= 0 && info.height >= 0);
    FUZZ_CHECK(std::vector<unsigned char>(data, data + size) == bytes);
    return 0;
}
