// Peak heap over a generation per byte of reply, for replies of 3 MB and 12 MB with and without an announced
// length, beside the image decoder's own share; for noisy images (whose bitmap is as large as the reply) and
// for images of few pixels padded to the same size (whose bitmap is negligible). Drives the engine's shared
// library through its exported class, against the stand-in at the service's own name over TLS, so that
// bench/compare_generation_cpu.sh runs it on an earlier build's library too. Prints one line per case.

#include <FreeImage.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "heap_counter.h"
#include "image/image_loader.h"
#include "kelvora_vision_engine.h"
#include "same_reply_responder.h"
#include "service/base64.h"
#include "service_at_its_own_name.h"
#include "silenced_stdout.h"
#include "standin_service.h"

namespace {

// A noisy PNG barely compresses: 1024 px give a reply of about 3 MB, 2048 px about 12 MB.
std::string replyOfSide(int side)
{
    return kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 7)});
}

std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string bigEndian(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A reply as long as `like` whose PNG has few pixels: a 16x16 image with a
// private chunk of noise after its header, which the decoder reads, checks
// and drops. Its bitmap is a few hundred bytes, so the peak is the reply
// path's own.
std::string fewPixelReplyLike(const std::string& like)
{
    const std::string png = kelvora_standin::renderPromptImage("fox", 16, 16, FIF_PNG);
    const std::size_t dataBytes = like.size() / 4 * 3 - png.size();
    std::string data(dataBytes, '\0');
    std::uint32_t x = 7;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const std::string typeAndData = "prVt" + data;
    const std::size_t afterHeader = 8 + 25;  // signature, then IHDR's length, type, 13 bytes and CRC
    const std::string withChunk = png.substr(0, afterHeader) +
                                  bigEndian(static_cast<std::uint32_t>(dataBytes)) + typeAndData +
                                  bigEndian(crc32(typeAndData)) + png.substr(afterHeader);
    return kelvora_standin::imageReply({withChunk});
}

// The stand-in in a forked child process, answering every request with
// `reply` in 16 KB pieces: its allocations are not this process's, so the
// heap counter sees the engine alone. Fork before any thread is started.
class ServiceProcess {
public:
    ServiceProcess(const ServiceAtItsOwnName& world, const std::string& reply, bool sized)
    {
        int channel[2];
        if (::pipe(channel) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(channel[0]);
            kelvora_standin::StandInService service(world.options());
            service.setResponder(sameReplyResponder(reply, sized));
            service.start();
            const std::string endpoint = service.endpoint() + "\n";
            if (::write(channel[1], endpoint.data(), endpoint.size()) < 0) {
                ::_exit(1);
            }
            for (;;) {
                ::pause();
            }
        }
        ::close(channel[1]);
        char c = 0;
        while (pid_ > 0 && ::read(channel[0], &c, 1) == 1 && c != '\n') {
            endpoint_ += c;
        }
        ::close(channel[0]);
    }
    ~ServiceProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    const std::string& endpoint() const { return endpoint_; }

private:
    pid_t pid_ = -1;
    std::string endpoint_;
};

// Peak heap above what was in use before, over one generation against the
// stand-in at the service's name that answers with `reply`, with the
// length announced (`sized`) or chunked: the transfer and the whole reply
// path (reader, judgment, image decode, delivery), every allocation of the
// engine's process counted. Two generations warm up, the third is measured.
double generationPeak(const ServiceAtItsOwnName& world, const std::string& reply, bool sized)
{
    const ServiceProcess service(world, reply, sized);
    if (service.endpoint().empty()) {
        return -1;
    }
    KelvoraVisionEngine engine;
    const kelvora_standin::Credentials credentials;
    engine.setConfig(credentials.configJson());
    bool delivered = false;
    engine.setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        delivered = r.success && r.width > 0 && !r.imageData.empty();
    });
    const SilencedStdout quiet;
    double peak = -1;
    for (int run = 0; run < 3; ++run) {
        delivered = false;
        const std::ptrdiff_t before = heap_counter::inUse();
        heap_counter::resetPeak();
        if (!engine.generateImage("a lighthouse at dusk").ok || !delivered) {
            return -1;
        }
        peak = static_cast<double>(heap_counter::peak() - before);
    }
    return peak;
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

std::string heapFigures(const ServiceAtItsOwnName& world)
{
    std::string text;
    char line[256];
    for (const int side : {1024, 2048}) {
        const std::string noisy = replyOfSide(side);
        const std::string fewPixels = fewPixelReplyLike(noisy);
        for (const std::string* reply : {&noisy, &fewPixels}) {
            const double size = static_cast<double>(reply->size());
            const double decoder = decoderPeak(*reply);
            for (const bool sized : {false, true}) {
                const double peak = generationPeak(world, *reply, sized);
                std::snprintf(line, sizeof line, "heap %d %s %s reply_bytes %.0f peak %.0f decoder %.0f\n",
                              side, reply == &noisy ? "noisy" : "few-pixels", sized ? "sized" : "chunked",
                              size, peak, decoder);
                text += line;
            }
        }
    }
    return text;
}

}  // namespace

int main()
{
    try {
        const ServiceAtItsOwnName world;
        std::fputs(heapFigures(world).c_str(), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvora_reply_heap_bench: the private namespaces: %s\n", e.what());
        return 1;
    }
    return 0;
}
