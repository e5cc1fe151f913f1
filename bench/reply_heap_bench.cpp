// Peak heap of the run's reply path (reader, judgment, image decode, delivery) per byte of
// reply, for replies of 3 MB and 12 MB with and without an announced length, beside the image
// decoder's own share. Builds against earlier versions of the engine too, so that
// bench/compare_generation_cpu.sh prints both side by side. Prints one line per case.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/kelvora_vision_engine_private.h"
#include "engine/reply_delivery.h"
#include "heap_counter.h"
#include "image/image_loader.h"
#include "service/base64.h"
#include "standin_service.h"

namespace {

constexpr std::size_t kPieceSize = 16384;

// A noisy PNG barely compresses: 1024 px give a reply of about 3 MB, 2048 px about 12 MB.
std::string replyOfSide(int side)
{
    return kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 7)});
}

// Peak heap above what was in use before, while the run's reply path (reader,
// judgment, image decode, delivery) handles `reply` in 16 KB pieces, with the
// length announced (`sized`) or not.
double replyPathPeak(const std::string& reply, bool sized)
{
    KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint("https://127.0.0.1:1/v2.1/tti"));
    const kelvora_standin::Credentials credentials;
    engine.setConfig(credentials.configJson());
    bool delivered = false;
    engine.setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        delivered = r.success && r.width > 0 && !r.imageData.empty();
    });
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < reply.size(); at += kPieceSize) {
        pieces.push_back(reply.substr(at, kPieceSize));
    }
    const std::ptrdiff_t before = heap_counter::inUse();
    heap_counter::resetPeak();
    {
        ReplyDelivery delivery(engine);
        if (sized) {
            delivery.reader().reserve(reply.size());
        }
        for (const std::string& piece : pieces) {
            if (!delivery.handlePiece(piece)) {
                break;
            }
        }
        const std::optional<ReplyOutcome> outcome = delivery.end(false, 200);
        if (!outcome || !outcome->ok || !delivered) {
            return -1;
        }
    }
    return static_cast<double>(heap_counter::peak() - before);
}

// The image decoder's own peak: what decoding the image's bytes from memory
// adds above the bytes themselves (the bitmap, the decoder's state).
double decoderPeak(const std::string& reply)
{
    const std::size_t start = reply.find(R"("content":")") + 11;
    std::string bytes =
        kelvora_vision_util::base64Decode(reply.substr(start, reply.find('"', start) - start));
    const std::ptrdiff_t before = heap_counter::inUse();
    heap_counter::resetPeak();
    const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
        reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
    return info.width > 0 ? static_cast<double>(heap_counter::peak() - before) : -1;
}

std::string heapFigures()
{
    std::string text;
    char line[256];
    for (const int side : {1024, 2048}) {
        const std::string reply = replyOfSide(side);
        const double size = static_cast<double>(reply.size());
        const double decoder = decoderPeak(reply);
        for (const bool sized : {false, true}) {
            replyPathPeak(reply, sized);  // once to warm up the allocator
            const double peak = replyPathPeak(reply, sized);
            std::snprintf(line, sizeof line, "heap %d %s reply_bytes %.0f peak %.0f decoder %.0f\n", side,
                          sized ? "sized" : "chunked", size, peak, decoder);
            text += line;
        }
    }
    return text;
}

}  // namespace

int main()
{
    std::fputs(heapFigures().c_str(), stdout);
    return 0;
}
