// File names from the prompt, the output directory check and atomic writes for the demo.
#include "output_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr std::size_t kMaxSlugBytes = 60;

// Length of the UTF-8 sequence that starts with `lead`, 0 for a stray byte.
std::size_t utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Full-width punctuation and spaces (U+3000..U+303F, U+FF00..U+FF0F and the
// other ASCII-like forms) separate words like their ASCII counterparts.
bool isCjkPunctuation(const std::string& sequence)
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() != 3) return false;
    if (b(0) == 0xE3 && b(1) == 0x80) return true;  // U+3000..U+303F
    if (b(0) == 0xEF && b(1) == 0xBC && (b(2) <= 0x8F || (b(2) >= 0x9A && b(2) <= 0xA0))) return true;
    if (b(0) == 0xEF && b(1) == 0xBD && b(2) >= 0x9B) return true;  // U+FF5B..U+FF5F
    return false;
}

// The six bits a character of the standard alphabet stands for, -1 outside it.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace

std::string promptSlug(const std::string& prompt)
{
    std::string slug;
    bool pendingHyphen = false;
    const auto append = [&](const std::string& piece) {
        const std::size_t needed = piece.size() + (pendingHyphen && !slug.empty() ? 1 : 0);
        if (slug.size() + needed > kMaxSlugBytes) {
            return false;
        }
        if (pendingHyphen && !slug.empty()) {
            slug += '-';
        }
        pendingHyphen = false;
        slug += piece;
        return true;
    };
    for (std::size_t i = 0; i < prompt.size();) {
        const auto byte = static_cast<unsigned char>(prompt[i]);
        if (byte < 0x80) {
            ++i;
            if (std::isalnum(byte) != 0) {
                if (!append(std::string(1, static_cast<char>(std::tolower(byte))))) break;
            } else {
                pendingHyphen = true;
            }
            continue;
        }
        std::size_t length = utf8SequenceLength(byte);
        if (length == 0 || i + length > prompt.size()) {
            length = 0;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (!isContinuation(static_cast<unsigned char>(prompt[i + k]))) {
                length = 0;
                break;
            }
        }
        if (length == 0) {
            // Not UTF-8: never let such bytes into a file name.
            pendingHyphen = true;
            ++i;
            continue;
        }
        const std::string sequence = prompt.substr(i, length);
        i += length;
        if (isCjkPunctuation(sequence) || (length == 2 && byte == 0xC2)) {
            // U+0080..U+00BF: controls, no-break space, Latin-1 punctuation.
            pendingHyphen = true;
        } else if (!append(sequence)) {
            break;
        }
    }
    return slug.empty() ? "image" : slug;
}

std::string extensionForFormat(const std::string& format)
{
    if (format == "png") return ".png";
    if (format == "jpeg") return ".jpg";
    if (format == "webp") return ".webp";
    return ".bin";
}

std::string imageFileName(const std::string& prompt, int index, const std::string& format)
{
    return promptSlug(prompt) + "-" + std::to_string(index) + extensionForFormat(format);
}

std::optional<std::string> decodeBase64(const std::string& text)
{
    // A byte outside the alphabet refuses the whole text, so a damaged image
    // never reaches a file. The demo decodes on its own: it links only the
    // engine's shared library, which keeps its helpers to itself.
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int pending = 0;  // characters of the current group of four
    bool padding = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = base64Value(c);
        if (padding || value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++pending == 4) {
            bytes += static_cast<char>((bits >> 16) & 0xFF);
            bytes += static_cast<char>((bits >> 8) & 0xFF);
            bytes += static_cast<char>(bits & 0xFF);
            bits = 0;
            pending = 0;
        }
    }
    // A short last group of k characters carries k - 1 bytes; one lone
    // character cannot encode a byte.
    if (pending == 1) {
        return std::nullopt;
    }
    if (pending == 2) {
        bytes += static_cast<char>((bits >> 4) & 0xFF);
    } else if (pending == 3) {
        bytes += static_cast<char>((bits >> 10) & 0xFF);
        bytes += static_cast<char>((bits >> 2) & 0xFF);
    }
    return bytes;
}

std::string prepareOutputDirectory(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            return "output path '" + dir + "' is not a directory";
        }
    } else {
        fs::create_directories(dir, ec);
        if (ec) {
            return "cannot create output directory '" + dir + "': " + ec.message();
        }
    }
    // Permission bits do not tell the whole story (root, read-only mounts), so try.
    std::string probe = (fs::path(dir) / ".kelvora-generate-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        return "output directory '" + dir + "' is not writable: " + errorText(errno);
    }
    close(fd);
    unlink(probe.c_str());
    return "";
}

std::string writeFileAtomically(const std::string& path, const std::string& bytes)
{
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return errorText(errno);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            close(fd);
            unlink(temporary.c_str());
            return errorText(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file private; an image is an ordinary file.
    fchmod(fd, 0644);
    if (close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return errorText(error);
    }
    return "";
}
