// The result record of one received image: decoded, measured and encoded again.
#ifndef KELVORA_ENGINE_IMAGE_RESULT_H
#define KELVORA_ENGINE_IMAGE_RESULT_H

#include <string>

#include "ai_engine/gen_ai/vision/image_generation_result.h"

// The success record for the image whose base64 is `content`: its format,
// width and height as the inspection of the decoded bytes finds them (an
// undecodable content still makes a record, "unknown" with size 0), and
// the engine's own one-line base64 of those bytes. `content` is released as
// soon as it is decoded.
ai_engine::gen_ai::vision::ImageGenerationResult imageResult(std::string content,
                                                             const std::string& modelName, int index,
                                                             int total);

#endif  // KELVORA_ENGINE_IMAGE_RESULT_H
