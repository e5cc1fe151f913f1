// One received image made into its result record: inspected, and its base64 handed on as it
// came when it is canonical, or decoded and encoded again when it is not.
#include "reply/image_result.h"

#include <cstddef>
#include <string>
#include <utility>

#include "base/engine_error.h"
#include "image/image_loader.h"
#include "service/base64.h"

namespace kelvora {

namespace {

// The image's bytes read straight from its canonical base64, a few kilobytes
// at a time as the decoder asks: the bytes are never whole in memory.
class Base64Bytes : public vision::image_loader::ImageBytes {
public:
    explicit Base64Bytes(const std::string& text)
        : text_(text), size_(kelvora_vision_util::base64DecodedSize(text))
    {
    }
    std::size_t size() const override { return size_; }
    void copy(std::size_t offset, std::size_t count, unsigned char* out) const override
    {
        kelvora_vision_util::base64DecodeRange(text_, offset, count, reinterpret_cast<char*>(out));
    }

private:
    const std::string& text_;
    std::size_t size_;
};

}  // namespace

ai_engine::gen_ai::vision::ImageGenerationResult imageResult(std::string content,
                                                             const std::string& modelName, int index,
                                                             int total)
{
    vision::image_loader::ImageInfo info;
    std::string imageData;
    if (kelvora_vision_util::isCanonicalBase64(content)) {
        // Our encoder would write exactly this text again.
        info = vision::image_loader::getImageInfo(Base64Bytes(content));
        imageData = std::move(content);
    } else {
        std::string bytes = kelvora_vision_util::base64Decode(content);
        std::string().swap(content);
        info = vision::image_loader::getImageInfoFromData(reinterpret_cast<unsigned char*>(bytes.data()),
                                                          static_cast<unsigned int>(bytes.size()));
        imageData = kelvora_vision_util::base64Encode(bytes);
    }
    ai_engine::gen_ai::vision::ImageGenerationResult result;
    result.success = true;
    result.error = noEngineError();
    result.modelName = modelName;
    result.width = info.width;
    result.height = info.height;
    result.index = index;
    result.total = total;
    result.format = info.format;
    result.imageData = std::move(imageData);
    return result;
}

}  // namespace kelvora
