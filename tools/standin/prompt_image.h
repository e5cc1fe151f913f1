// The images the stand-in sends: a picture of the prompt, the same bytes for the same input so
// tests can compare them, and noise for measuring large replies.
#pragma once

#include <FreeImage.h>

#include <string>

namespace kelvora_standin {

// A picture made from the prompt: a background derived from a hash of the prompt with the
// prompt's words written across it. Same prompt, size and format give the same bytes.
// Returns the encoded file (FIF_PNG, FIF_JPEG or FIF_WEBP).
std::string renderPromptImage(const std::string& prompt, int width, int height,
                              FREE_IMAGE_FORMAT format = FIF_PNG);

// Noise that barely compresses, for measuring transfer and decoding of large replies
// (1024x1024 gives a PNG of about 2.3 MB). Same seed gives the same bytes.
std::string noisyImage(int width, int height, unsigned seed, FREE_IMAGE_FORMAT format = FIF_PNG);

}  // namespace kelvora_standin
