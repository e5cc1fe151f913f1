// One received image made into its result record: base64 decode, inspection, base64 encode.
#include "engine/image_result.h"

#include "engine/kelvora_vision_engine_private.h"
#include "image/image_loader.h"
#include "service/base64.h"

ai_engine::gen_ai::vision::ImageGenerationResult imageResult(std::string content,
                                                             const std::string& modelName, int index,
                                                             int total)
{
    // From here on `bytes` is the only copy of the image that the record is built from; both the
    // inspection and the encoding read it.
    std::string bytes = kelvora_vision_util::base64Decode(content);
    // Swapping with an empty temporary frees the text's storage at once, where clear() could keep
    // the capacity, so the received base64 isn't still held while the new one is built below.
    std::string().swap(content);
    const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
        reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
    ai_engine::gen_ai::vision::ImageGenerationResult result;
    // Set whatever the inspection finds.
    result.success = true;
    result.error = noEngineError();
    result.modelName = modelName;
    result.width = info.width;
    result.height = info.height;
    result.index = index;
    result.total = total;
    result.format = info.format;
    // The file's bytes are encoded, not its pixels: 3,000 bytes become 4,000 characters.
    result.imageData = kelvora_vision_util::base64Encode(bytes);
    return result;
}
