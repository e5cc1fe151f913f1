// Visibility of the host framework's own types. The engine is built with hidden
// visibility, but the host's interfaces and records must keep one identity
// (vtable, typeinfo) across the host and every engine library it loads.
#ifndef AI_ENGINE_HOST_EXPORT_H
#define AI_ENGINE_HOST_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define AI_ENGINE_HOST_API __attribute__((visibility("default")))
#else
#define AI_ENGINE_HOST_API
#endif

#endif  // AI_ENGINE_HOST_EXPORT_H
