// The engine's model names and the descriptor JSON that modelInfo() returns.
#ifndef KELVORA_FACADE_MODEL_DESCRIPTOR_H
#define KELVORA_FACADE_MODEL_DESCRIPTOR_H

namespace kelvora_vision_model {

// Default model texts.
inline constexpr const char* kModelName = "kelvora-orvath-image-generation";
inline constexpr const char* kModelDisplayName = "Kelvora-图片生成";

// The model descriptor JSON text the host reads through modelInfo().
const char* modelDescriptor();

}  // namespace kelvora_vision_model

#endif  // KELVORA_FACADE_MODEL_DESCRIPTOR_H
