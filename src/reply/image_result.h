// The result record of one received image: measured, with the base64 the host receives.
#ifndef KELVORA_REPLY_IMAGE_RESULT_H
#define KELVORA_REPLY_IMAGE_RESULT_H

#include <string>

#include "ai_engine/gen_ai/vision/image_generation_result.h"

namespace kelvora {

// The success record for the image whose base64 is `content`: its format,
// width and height as the inspection of the decoded bytes finds them (an
// undecodable content still makes a record, "unknown" with size 0), and
// the engine's own one-line base64 of those bytes. Where `content` is already
// that base64 it is handed on itself, read by the decoder without a copy of
// its bytes; otherwise it is released as soon as it is decoded.
ai_engine::gen_ai::vision::ImageGenerationResult imageResult(std::string content,
                                                             const std::string& modelName, int index,
                                                             int total);

}  // namespace kelvora

#endif  // KELVORA_REPLY_IMAGE_RESULT_H
