// KELVORA_VISION_EXPORT marks the one class this library exports; everything
// else is built with hidden visibility.
#ifndef KELVORA_VISION_EXPORT_H
#define KELVORA_VISION_EXPORT_H

#if defined(KELVORA_VISION_BUILDING_LIBRARY)
#if defined(__GNUC__) || defined(__clang__)
#define KELVORA_VISION_EXPORT __attribute__((visibility("default")))
#else
#define KELVORA_VISION_EXPORT
#endif
#else
#define KELVORA_VISION_EXPORT
#endif

#endif  // KELVORA_VISION_EXPORT_H
