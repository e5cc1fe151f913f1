// The stand-in's images: a background from a hash of the prompt with the prompt written
// across it, and barely compressible noise for large replies.
#include "prompt_image.h"

#include "bitmap_font.h"
#include "image_encoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace kelvora_standin {

namespace {

// Draws two kinds of image and returns them encoded. renderPromptImage seeds a generator with the
// prompt's hash, paints a gradient and soft discs on a canvas of float colours from 0 to 1, writes
// the wrapped prompt over them with the image size as a footer, and converts the result to a
// FreeImage bitmap. noisyImage needs no canvas: it fills bitmap rows with seeded random bytes.
// Both check size and format before any drawing.
struct Colour {
    float r, g, b;
};

// Everything derived from the prompt comes from this generator, so the picture depends on
// the prompt alone and not on the platform's random library.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Takes the top 24 bits, which a float holds exactly, so the result is at least 0 and stays
    // below 1.
    float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24); }
    float between(float lo, float hi) { return lo + (hi - lo) * unit(); }

private:
    std::uint64_t state_;
};

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    // Reading each byte as unsigned keeps those above 0x7F from being sign-extended into the hash
    // where char is signed.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

Colour fromHsv(float hueDegrees, float s, float v)
{
    // A hue of 90 gives h = 1.5, so sector 1 and f = 0.5; with s and v at 1 the result is {0.5, 1,
    // 0}.
    const float h = std::fmod(hueDegrees, 360.0f) / 60.0f;
    const int sector = static_cast<int>(h) % 6;
    const float f = h - std::floor(h);
    const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (sector) {
        case 0:
            return {v, t, p};
        case 1:
            return {q, v, p};
        case 2:
            return {p, v, t};
        case 3:
            return {p, q, v};
        case 4:
            return {t, p, v};
        default:
            return {v, p, q};
    }
}

class Canvas {
public:
    Canvas(int width, int height) : width_(width), height_(height), pixels_(std::size_t(width) * height) {}

    int width() const { return width_; }
    int height() const { return height_; }
    // Does not check bounds, so callers must stay inside the canvas; blend tests the point first.
    Colour& at(int x, int y) { return pixels_[std::size_t(y) * width_ + x]; }

    // Moves the pixel towards c by the share alpha: 0 leaves it, 1 replaces it. Points outside the
    // canvas are ignored.
    void blend(int x, int y, const Colour& c, float alpha)
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        Colour& p = at(x, y);
        p.r += (c.r - p.r) * alpha;
        p.g += (c.g - p.g) * alpha;
        p.b += (c.b - p.b) * alpha;
    }

    void fillRect(int x0, int y0, int w, int h, const Colour& c, float alpha)
    {
        for (int y = std::max(0, y0); y < std::min(height_, y0 + h); ++y) {
            for (int x = std::max(0, x0); x < std::min(width_, x0 + w); ++x) blend(x, y, c, alpha);
        }
    }

    Bitmap toBitmap() const
    {
        Bitmap bitmap = makeBitmap(width_, height_);
        for (int y = 0; y < height_; ++y) {
            // FreeImage stores the bottom row first.
            BYTE* line = FreeImage_GetScanLine(bitmap.get(), height_ - 1 - y);
            for (int x = 0; x < width_; ++x) {
                const Colour& p = pixels_[std::size_t(y) * width_ + x];
                // The channel offsets come from FreeImage because its byte order differs between
                // platforms.
                line[x * 3 + FI_RGBA_RED] = toByte(p.r);
                line[x * 3 + FI_RGBA_GREEN] = toByte(p.g);
                line[x * 3 + FI_RGBA_BLUE] = toByte(p.b);
            }
        }
        return bitmap;
    }

private:
    // Clamps before the cast, which would otherwise wrap: 1.2 becomes 255 instead of 50.
    static BYTE toByte(float v) { return static_cast<BYTE>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

    int width_;
    int height_;
    std::vector<Colour> pixels_;
};

// Each draw advances the shared generator, so adding, removing or reordering one changes the
// picture an unchanged prompt gives.
void paintBackground(Canvas& canvas, SplitMix64& random)
{
    const float hue = random.between(0, 360);
    const Colour from = fromHsv(hue, random.between(0.55f, 0.8f), random.between(0.45f, 0.6f));
    const Colour to =
        fromHsv(hue + random.between(60, 180), random.between(0.55f, 0.8f), random.between(0.3f, 0.45f));
    const float angle = random.between(0, 6.2831853f);
    const float dx = std::cos(angle), dy = std::sin(angle);
    const float w = static_cast<float>(canvas.width()), h = static_cast<float>(canvas.height());
    // Half the canvas's extent along the gradient, which puts t at 0.5 in the centre. At 200x100
    // and angle 0, reach is 100: x = 0 gives t = 0 and x = 150 gives 0.75.
    const float reach = std::abs(dx) * w / 2 + std::abs(dy) * h / 2;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const float t =
                std::clamp(((x - w / 2) * dx + (y - h / 2) * dy) / (2 * reach) + 0.5f, 0.0f, 1.0f);
            canvas.at(x, y) = {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t,
                               from.b + (to.b - from.b) * t};
        }
    }

    // A few soft discs; their edges fade out so they read as light, not as shapes to parse.
    const int discs = 4 + static_cast<int>(random.next() % 3);
    const float shortSide = std::min(w, h);
    for (int i = 0; i < discs; ++i) {
        const float cx = random.between(0, w), cy = random.between(0, h);
        const float radius = random.between(0.12f, 0.4f) * shortSide;
        const Colour colour =
            fromHsv(hue + random.between(-90, 90), random.between(0.3f, 0.7f), random.between(0.5f, 0.9f));
        const float strength = random.between(0.2f, 0.4f);
        // Only the disc's bounding box, cut to the canvas, is visited; x1 and y1 are exclusive.
        const int x0 = std::max(0, static_cast<int>(cx - radius)),
                  x1 = std::min(canvas.width(), static_cast<int>(cx + radius) + 1);
        const int y0 = std::max(0, static_cast<int>(cy - radius)),
                  y1 = std::min(canvas.height(), static_cast<int>(cy + radius) + 1);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const float d = std::hypot(x - cx, y - cy) / radius;
                if (d >= 1) continue;
                // Falls from 1 at the centre to 0 at the rim, and squaring it below softens the
                // rim further: at half the radius edge is 0.75, so 0.5625 of strength applies.
                const float edge = 1 - d * d;
                canvas.blend(x, y, colour, strength * edge * edge);
            }
        }
    }
}

// Decodes UTF-8 into what the font can draw: full-width ASCII forms (such as the full-width
// comma that joins a style to the prompt) become their ASCII letters, white space becomes a
// space, other characters stay as themselves and are drawn as a box.
std::u32string drawableText(const std::string& text)
{
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The value kept for a byte that can start no sequence, such as a stray continuation byte;
        // it uses up one byte.
        char32_t cp = 0xFFFD;
        std::size_t length = 1;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
        }
        if (length > 1) {
            if (i + length <= text.size()) {
                // Keeps the lead's payload bits. For E4 BD A0 the mask is 0x0F, leaving 4, and the
                // two continuation bytes bring it to 0x4F60.
                cp = lead & (0x7F >> length);
                for (std::size_t k = 1; k < length; ++k) {
                    const unsigned char c = static_cast<unsigned char>(text[i + k]);
                    if ((c & 0xC0) != 0x80) {
                        cp = 0xFFFD;
                        // Skips only the bytes that fitted, so the one that broke the sequence is
                        // read again as a possible lead.
                        length = k;
                        break;
                    }
                    cp = (cp << 6) | (c & 0x3F);
                }
            } else {
                // A sequence cut off by the end of the text becomes one replacement character.
                cp = 0xFFFD;
                length = text.size() - i;
            }
        }
        i += length;
        // The full-width forms lie 0xFEE0 above ASCII: 0xFF0C becomes 0x2C, the comma.
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
        if (cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x3000) cp = ' ';
        // Must follow the white space mapping, or tabs and line feeds would be dropped with the
        // other control characters and words would run together.
        if (cp < 0x20 || cp == 0x7F) continue;
        out += cp;
    }
    return out;
}

// Fills lines greedily, breaking at spaces. Runs of spaces collapse, and text without words gives
// no lines. maxChars must be at least 1, or the loop that splits long words would never end.
std::vector<std::u32string> wrapWords(const std::u32string& text, std::size_t maxChars)
{
    std::vector<std::u32string> lines;
    std::u32string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(U' ', pos);
        if (end == std::u32string::npos) end = text.size();
        std::u32string word = text.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        // A word too long for a line closes the current one and is cut into full lines. With
        // maxChars 4, "abcdefghij" gives "abcd" and "efgh", while "ij" goes on as an ordinary
        // word.
        while (word.size() > maxChars) {
            if (!current.empty()) lines.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is emptied before reuse.
            current.clear();
            lines.push_back(word.substr(0, maxChars));
            word.erase(0, maxChars);
        }
        if (current.empty()) {
            current = word;
        } else if (current.size() + 1 + word.size() <= maxChars) {
            current += U' ';
            current += word;
        } else {
            lines.push_back(std::move(current));
            current = word;
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

constexpr int kAdvance = kGlyphWidth + 1;    // font pixels from one letter to the next
constexpr int kLineStep = kGlyphHeight + 2;  // font pixels from one line to the next

void drawLine(Canvas& canvas, const std::u32string& line, int x0, int y0, int scale, const Colour& colour,
              float alpha)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        const Glyph& glyph = glyphFor(line[i]);
        const int gx = x0 + static_cast<int>(i) * kAdvance * scale;
        for (int row = 0; row < kGlyphHeight; ++row) {
            for (int col = 0; col < kGlyphWidth; ++col) {
                // Bit 0x10 is the leftmost column, and each lower bit lies one column further
                // right.
                if (glyph[row] & (0x10 >> col)) {
                    canvas.fillRect(gx + col * scale, y0 + row * scale, scale, scale, colour, alpha);
                }
            }
        }
    }
}

int lineWidth(const std::u32string& line, int scale)
{
    // The gap after the last letter is not counted, so centred and right-aligned lines sit
    // exactly.
    return line.empty() ? 0 : (static_cast<int>(line.size()) * kAdvance - 1) * scale;
}

void drawShadowedLine(Canvas& canvas, const std::u32string& line, int x, int y, int scale)
{
    // The shadow is drawn first so that the letters cover it; its offset is 1 pixel at small
    // scales and 3 at scale 12.
    const int offset = std::max(1, scale / 4);
    drawLine(canvas, line, x + offset, y + offset, scale, {0.05f, 0.05f, 0.08f}, 0.6f);
    drawLine(canvas, line, x, y, scale, {0.98f, 0.97f, 0.94f}, 1.0f);
}

void paintPrompt(Canvas& canvas, const std::string& prompt)
{
    const std::u32string text = drawableText(prompt);
    // A 1024x1024 canvas gets a margin of 51 and a footer scale of 3; the minimums keep both above
    // zero on tiny canvases.
    const int margin = std::max(4, std::min(canvas.width(), canvas.height()) / 20);
    const int footerScale = std::max(1, std::min(canvas.width(), canvas.height()) / 320);
    const int footerHeight = kLineStep * footerScale;
    const int areaWidth = canvas.width() - 2 * margin;
    const int areaHeight = canvas.height() - 2 * margin - footerHeight;

    // The largest scale at which the wrapped text fits, with at least four letters a line;
    // a scale that keeps every word whole is preferred to a larger one that splits words.
    const int largest = std::max(1, std::min(areaWidth / (kAdvance * 4), areaHeight / kLineStep));
    // Measured once, so the first pass below can reject a scale without wrapping the text.
    std::size_t longestWord = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find(U' ', pos);
        if (end == std::u32string::npos) end = text.size();
        longestWord = std::max(longestWord, end - pos);
        pos = end + 1;
    }
    int scale = 1;
    // Stays in use when neither pass finds a fit, as with text too long even at scale 1; the
    // surplus lines are cut off further down.
    std::vector<std::u32string> lines = wrapWords(text, std::max(1, (areaWidth + 1) / kAdvance));
    for (const bool wholeWords : {true, false}) {
        bool found = false;
        // Counts down from the largest scale, so the first fit is the largest for this pass.
        for (int s = largest; s >= 1 && !found; --s) {
            // The added s makes up for the gap the last letter does not need: n letters take (n *
            // kAdvance - 1) * s pixels.
            const std::size_t perLine = std::max(1, (areaWidth + s) / (kAdvance * s));
            if (wholeWords && longestWord > perLine) continue;
            auto wrapped = wrapWords(text, perLine);
            if (static_cast<int>(wrapped.size()) * kLineStep * s <= areaHeight) {
                scale = s;
                lines = std::move(wrapped);
                found = true;
            }
        }
        if (found) break;
    }
    const std::size_t fitting = std::max(1, areaHeight / (kLineStep * scale));
    if (lines.size() > fitting) {
        lines.resize(fitting);
        std::u32string& last = lines.back();
        const std::size_t perLine = std::max(1, (areaWidth + scale) / (kAdvance * scale));
        // Makes room for the dots: at 20 letters a line, a last line of 19 is cut to 17. At three
        // or fewer letters a line, only the dots remain.
        if (last.size() + 3 > perLine) last.resize(perLine > 3 ? perLine - 3 : 0);
        last += U"...";
    }

    // Leaves out the two font pixels of spacing below the last line, so the visible text is
    // centred. With no lines the value is negative, but nothing is drawn.
    const int blockHeight = static_cast<int>(lines.size()) * kLineStep * scale - 2 * scale;
    int y = margin + std::max(0, (areaHeight - blockHeight) / 2);
    for (const auto& line : lines) {
        drawShadowedLine(canvas, line, (canvas.width() - lineWidth(line, scale)) / 2, y, scale);
        y += kLineStep * scale;
    }

    const std::string size = std::to_string(canvas.width()) + "x" + std::to_string(canvas.height());
    // Digits and "x" are ASCII, so each char widens directly to its code point.
    const std::u32string footer(size.begin(), size.end());
    drawShadowedLine(canvas, footer, canvas.width() - margin - lineWidth(footer, footerScale),
                     canvas.height() - margin / 2 - kGlyphHeight * footerScale, footerScale);
}

// Runs before any pixel is allocated, so a bad size or format ends in std::invalid_argument
// instead of a later FreeImage failure.
void requireEncodable(FREE_IMAGE_FORMAT format, int width, int height)
{
    if (width <= 0 || height <= 0) throw std::invalid_argument("image size must be positive");
    if (!FreeImage_FIFSupportsWriting(format) || !FreeImage_FIFSupportsExportBPP(format, 24)) {
        throw std::invalid_argument("FreeImage cannot write 24-bit images in this format");
    }
}

int saveFlags(FREE_IMAGE_FORMAT format) { return format == FIF_JPEG ? JPEG_QUALITYGOOD : 0; }

}  // namespace

std::string renderPromptImage(const std::string& prompt, int width, int height, FREE_IMAGE_FORMAT format)
{
    requireEncodable(format, width, height);
    // The size takes no part in the seed, so a prompt draws the same random sequence at every
    // size.
    SplitMix64 random(fnv1a(prompt));
    Canvas canvas(width, height);
    paintBackground(canvas, random);
    paintPrompt(canvas, prompt);
    // The temporary bitmap lives until the whole expression ends, so the raw pointer stays valid
    // while encodeBitmap uses it.
    return encodeBitmap(canvas.toBitmap().get(), format, saveFlags(format));
}

std::string noisyImage(int width, int height, unsigned seed, FREE_IMAGE_FORMAT format)
{
    requireEncodable(format, width, height);
    // The standard fixes this generator's output, so a seed gives the same numbers with any
    // standard library.
    std::mt19937 generator(seed);
    Bitmap bitmap = makeBitmap(width, height);
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), y);
        // Six random bits a byte: dense enough to defeat deflate, close to the size of a
        // detailed photograph rather than of pure noise.
        for (int x = 0; x < width * 3; x += 4) {
            // One draw fills four bytes, and the inner bound stops at the end of the row's pixels:
            // at width 3 a row has 9 bytes, so the third draw supplies just one.
            const std::uint32_t bits = generator();
            for (int k = 0; k < 4 && x + k < width * 3; ++k)
                line[x + k] = static_cast<BYTE>((bits >> (8 * k)) & 0xFC);
        }
    }
    // Noise hardly shrinks, so PNG uses its fastest compression level; other formats keep their
    // usual flags.
    return encodeBitmap(bitmap.get(), format, format == FIF_PNG ? PNG_Z_BEST_SPEED : saveFlags(format));
}

}  // namespace kelvora_standin
