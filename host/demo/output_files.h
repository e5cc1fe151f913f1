// The demo's image files: names made from the prompt, the output directory and writes that
// never leave half an image. Apart from main.cpp so that tests check them on their own.
#ifndef KELVORA_DEMO_OUTPUT_FILES_H
#define KELVORA_DEMO_OUTPUT_FILES_H

#include <optional>
#include <string>

// The file-name stem for a prompt: lower-case ASCII letters and digits and any
// non-ASCII letters kept, everything else collapsed into single hyphens, at most
// 60 bytes, cut only between characters. "image" when nothing is left.
std::string promptSlug(const std::string& prompt);

// ".png", ".jpg", ".webp" for the engine's format names, ".bin" for anything else.
std::string extensionForFormat(const std::string& format);

// "<slug>-<index><extension>".
std::string imageFileName(const std::string& prompt, int index, const std::string& format);

// Standard base64, padding optional, line breaks ignored; nothing for other
// text. The decoding itself is the engine's.
std::optional<std::string> decodeBase64(const std::string& text);

// Creates `dir` when missing and proves a file can be created in it. Returns
// an empty string on success, otherwise one line naming the problem.
std::string prepareOutputDirectory(const std::string& dir);

// Writes `bytes` to `path` through a temporary file in the same directory, so
// an interrupted run never leaves half an image under the final name. Returns
// an empty string on success, otherwise the reason.
std::string writeFileAtomically(const std::string& path, const std::string& bytes);

#endif  // KELVORA_DEMO_OUTPUT_FILES_H
