// The name the engine gives a format FreeImage detected. Kept apart from
// image_loader.h so that only code that speaks FreeImage's types sees them.
#ifndef KELVORA_IMAGE_IMAGE_FORMAT_NAME_H
#define KELVORA_IMAGE_IMAGE_FORMAT_NAME_H

#include <FreeImage.h>

#include <string>

namespace vision::image_loader {

// "jpeg", "png", "webp", or "unknown" for every other format.
std::string freeImageFormatToString(FREE_IMAGE_FORMAT format);

}  // namespace vision::image_loader

#endif  // KELVORA_IMAGE_IMAGE_FORMAT_NAME_H
