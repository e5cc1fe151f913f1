// Gzip bodies and gzip bombs built with zlib, small on the wire however much they inflate to.
#include "compressed_reply.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kelvora_standin {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

struct DeflateEnd {
    void operator()(z_stream* stream) const { deflateEnd(stream); }
};

class GzipWriter {
public:
    GzipWriter()
    {
        // 15 + 16: a 32 KiB window with a gzip header and trailer.
        if (deflateInit2(&stream_, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("stand-in: deflateInit2 failed");
        }
        owner_.reset(&stream_);
    }

    // Compresses `text` and flushes with `flush`, returning what deflate wrote.
    std::string write(const std::string& text, int flush)
    {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = static_cast<uInt>(text.size());
        std::string out;
        char buffer[65536];
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            const int status = deflate(&stream_, flush);
            if (status == Z_STREAM_ERROR) throw std::runtime_error("stand-in: deflate failed");
            out.append(buffer, sizeof buffer - stream_.avail_out);
        } while (stream_.avail_out == 0 || stream_.avail_in != 0);
        return out;
    }

private:
    z_stream stream_{};
    std::unique_ptr<z_stream, DeflateEnd> owner_;
};

std::string littleEndian32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

std::uint32_t crcOf(const std::string& text)
{
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

}  // namespace

std::string gzipped(const std::string& text)
{
    GzipWriter writer;
    return writer.write(text, Z_FINISH);
}

std::vector<ReplyStep> gzipBomb(const std::string& prefix, char fill, std::size_t inflatedSize)
{
    if (prefix.size() >= kChunk) throw std::invalid_argument("stand-in: the bomb's prefix is too long");
    const std::size_t chunks = std::max<std::size_t>(3, (inflatedSize + kChunk - 1) / kChunk);
    const std::string first = prefix + std::string(kChunk - prefix.size(), fill);
    const std::string filler(kChunk, fill);

    // A full flush resets the compressor, so every chunk of fill after the first compresses to
    // the same bytes; two are made to check that.
    GzipWriter writer;
    const std::string head = writer.write(first, Z_FULL_FLUSH);
    const std::string repeated = writer.write(filler, Z_FULL_FLUSH);
    if (writer.write(filler, Z_FULL_FLUSH) != repeated) {
        throw std::runtime_error("stand-in: deflate does not repeat itself after a full flush");
    }
    std::string tail = writer.write(std::string(), Z_FINISH);
    if (tail.size() < 8) throw std::runtime_error("stand-in: no gzip trailer");

    // The trailer written covers three chunks; the real one covers all of them.
    std::uint32_t crc = crcOf(first);
    const std::uint32_t fillCrc = crcOf(filler);
    for (std::size_t i = 1; i < chunks; ++i) {
        crc = static_cast<std::uint32_t>(crc32_combine(crc, fillCrc, static_cast<z_off_t>(kChunk)));
    }
    const auto inflated = static_cast<std::uint32_t>((chunks * kChunk) & 0xffffffffu);
    tail.replace(tail.size() - 8, 8, littleEndian32(crc) + littleEndian32(inflated));

    std::vector<ReplyStep> steps;
    steps.push_back({head});
    steps.push_back({repeated, std::chrono::milliseconds{0}, chunks - 1});
    steps.push_back({tail});
    return steps;
}

}  // namespace kelvora_standin
