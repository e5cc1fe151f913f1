// A small bitmap font, so that the stand-in writes the prompt into its images without a font
// library.
#pragma once

#include <array>
#include <cstdint>

namespace kelvora_standin {

// A 5x8 pixel font for printable ASCII. Each glyph is eight rows, top first; bit 4 of a row
// is its leftmost pixel.
inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 8;
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

// The glyph of `codePoint`; a chequered block for anything outside printable ASCII.
const Glyph& glyphFor(char32_t codePoint);

}  // namespace kelvora_standin
