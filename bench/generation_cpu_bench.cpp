// CPU per generation of the engine and of the floor: bench/compare_generation_cpu.sh runs
// this program round after round against two builds of the engine's shared library (this
// program is built once; the library it loads is chosen by LD_LIBRARY_PATH) and prints the
// figures side by side.
//
// One invocation measures one thing and prints a few lines:
//   --who engine|floor|fresh --side N [--sized] [--runs N]
//   cpu_ms ...           CPU ms of each generation, over TLS
//   tls ...              the protocol and key-exchange group the service's side negotiated
//   engine_library ...   the engine library this process loaded (for --who engine)
// The engine is driven through its exported class, as a host drives it, so it speaks to the
// production endpoint: in private namespaces that name is the stand-in on loopback, with a
// CA made for the run as the one trusted. CPU is the generating thread's own
// (CLOCK_THREAD_CPUTIME_ID): curl, TLS and the reply handling all run on it, the stand-in's
// threads are not counted, and other load on the machine does not inflate it the way it
// inflates wall time.
//
// The floor does only the work no client can avoid: the TLS receive into a buffer kept
// across runs, one pass over the text to find the image, base64 decode (into room kept across
// runs too) and the image decode. "floor" keeps its connection; "fresh" opens a new one for
// every generation, resuming its TLS session and keeping its CA store, as the engine does.

#include <curl/curl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_arguments.h"
#include "floor_transfer.h"
#include "image/image_loader.h"
#include "kelvora_vision_engine.h"
#include "same_reply_responder.h"
#include "service_at_its_own_name.h"
#include "silenced_stdout.h"
#include "standin_service.h"
#include "thread_cpu_clock.h"
#include "tls_summary.h"

namespace {

constexpr const char* kPrompt = "a lighthouse at dusk";
constexpr int kWarmUp = 3;

bool hasFlag(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return true;
        }
    }
    return false;
}

std::string textArgument(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

// A noisy PNG barely compresses: 1024 px give a reply of about 3 MB, 310 px
// about 300 KB, 2048 px about 12 MB.
std::string replyOfSide(int side)
{
    return kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 7)});
}

// Base64 decoded from a range of memory in groups of four, one table load a
// character, stopping at the first byte outside the alphabet (the padding),
// into `out`, whose room is kept from run to run.
std::size_t decodeRange(const char* begin, const char* end, std::unique_ptr<char[]>& out, std::size_t& room)
{
    static const std::vector<std::uint32_t> table = [] {
        std::vector<std::uint32_t> t(256, 0x80);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint32_t i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(alphabet[i])] = i;
        }
        return t;
    }();
    const auto* in = reinterpret_cast<const unsigned char*>(begin);
    const std::size_t size = static_cast<std::size_t>(end - begin);
    if (room < size / 4 * 3 + 2) {
        room = size / 4 * 3 + 2;
        out = std::make_unique<char[]>(room);
    }
    char* const first = out.get();
    char* o = first;
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const std::uint32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]],
                            d = table[in[i + 3]];
        if (((a | b | c | d) & 0x80) != 0) {
            break;
        }
        const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(group >> 16);
        o[1] = static_cast<char>(group >> 8);
        o[2] = static_cast<char>(group);
        o += 3;
    }
    std::uint32_t group = 0;
    int count = 0;
    for (; i < size && count < 3 && table[in[i]] < 64; ++i, ++count) {
        group = (group << 6) | table[in[i]];
    }
    if (count == 2) {
        *o++ = static_cast<char>(group >> 4);
    } else if (count == 3) {
        *o++ = static_cast<char>(group >> 10);
        *o++ = static_cast<char>(group >> 2);
    }
    return static_cast<std::size_t>(o - first);
}

// The floor: the transfer and the irreducible work on its reply.
class FloorClient {
public:
    FloorClient(std::string endpoint, bool freshConnection)
        : transfer_(std::move(endpoint), freshConnection, kPrompt)
    {
    }

    bool generate()
    {
        reply_.clear();  // the capacity stays: no regrowth after the first run
        if (!transfer_.post(reply_)) {
            return false;
        }
        const char* const key = R"("content":")";
        const std::size_t start = reply_.find(key);
        if (start == std::string::npos) {
            return false;
        }
        const char* begin = reply_.data() + start + std::strlen(key);
        const char* end = static_cast<const char*>(
            std::memchr(begin, '"', static_cast<std::size_t>(reply_.data() + reply_.size() - begin)));
        if (end == nullptr) {
            return false;
        }
        const std::size_t size = decodeRange(begin, end, bytes_, room_);
        const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
            reinterpret_cast<unsigned char*>(bytes_.get()), static_cast<unsigned int>(size));
        return info.width > 0;
    }

private:
    FloorTransfer transfer_;
    std::string reply_;
    std::unique_ptr<char[]> bytes_;  // the decoded image, room kept across runs
    std::size_t room_ = 0;
};

// The file of the engine library loaded into this process.
std::string engineLibrary()
{
    std::string path = "not loaded";
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("libkelvora-vision-engine.so") == std::string::npos) return 0;
            *static_cast<std::string*>(found) = name;
            return 1;
        },
        &path);
    return path;
}

// "cpu_ms" and the CPU of each measured generation, then the TLS it ran under; or "failed ...".
std::string timeGenerations(const std::string& who, int side, bool sized, int runs)
{
    std::unique_ptr<ServiceAtItsOwnName> world;
    try {
        world = std::make_unique<ServiceAtItsOwnName>();
    } catch (const std::exception& e) {
        return std::string("failed: the private namespaces: ") + e.what() + "\n";
    }
    kelvora_standin::StandInService service(world->options());
    service.start();
    service.setResponder(sameReplyResponder(replyOfSide(side), sized));
    std::vector<double> cpu;
    const SilencedStdout quiet;
    if (who == "floor" || who == "fresh") {
        FloorClient floor(ServiceAtItsOwnName::endpoint(), who == "fresh");
        for (int round = -kWarmUp; round < runs; ++round) {
            const double start = threadCpuMs();
            if (!floor.generate()) {
                return "failed: the floor's generation\n";
            }
            if (round >= 0) {
                cpu.push_back(threadCpuMs() - start);
            }
        }
    } else {
        KelvoraVisionEngine engine;
        const kelvora_standin::Credentials credentials;
        engine.setConfig(credentials.configJson());
        std::atomic<int> images{0};
        engine.setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
            images += r.success && r.width > 0 && !r.imageData.empty() ? 1 : 0;
        });
        for (int round = -kWarmUp; round < runs; ++round) {
            const int before = images.load();
            const double start = threadCpuMs();
            if (!engine.generateImage(kPrompt).ok || images.load() != before + 1) {
                return "failed: the engine's generation\n";
            }
            if (round >= 0) {
                cpu.push_back(threadCpuMs() - start);
            }
        }
    }
    std::string line = "cpu_ms";
    char number[32];
    for (const double ms : cpu) {
        std::snprintf(number, sizeof number, " %.3f", ms);
        line += number;
    }
    line += "\ntls " + tlsSummary(service.requests()) + "\n";
    if (who == "engine") {
        line += "engine_library " + engineLibrary() + "\n";
    }
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string who = textArgument(argc, argv, "--who", "engine");
    const int side = argument(argc, argv, "--side", 1024);
    const int runs = argument(argc, argv, "--runs", 10);
    const bool sized = hasFlag(argc, argv, "--sized");
    if (who != "engine" && who != "floor" && who != "fresh") {
        std::fputs("--who takes engine, floor or fresh\n", stderr);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string text = timeGenerations(who, side, sized, runs);
    std::fputs(text.c_str(), stdout);
    curl_global_cleanup();
    return text.rfind("cpu_ms", 0) == 0 ? 0 : 1;
}
