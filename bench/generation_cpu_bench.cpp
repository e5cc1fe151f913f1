// CPU per generation of the engine and of the floor, in a form that builds against earlier
// versions of the engine too: bench/compare_generation_cpu.sh runs this program from two
// builds round after round and prints the figures side by side.
//
// One invocation measures one thing and prints one line:
//   --who engine|floor --side N [--sized] [--runs N]   CPU ms of each generation, over TLS
// The engine runs against the stand-in over TLS on loopback with the system trust store
// (as root, in a mount namespace whose CA bundle also holds the stand-in's test CA; plain
// HTTP otherwise). CPU is the generating thread's own (CLOCK_THREAD_CPUTIME_ID): curl, TLS
// and the reply handling all run on it, the stand-in's threads are not counted, and other
// load on the machine does not inflate it the way it inflates wall time.
//
// The floor does only the work no client can avoid: the TLS receive into a buffer kept
// across runs, one pass over the text to find the image, base64 decode (into room kept across
// runs too) and the image decode.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_arguments.h"
#include "facade/kelvora_vision_engine_private.h"
#include "image/image_loader.h"
#include "isolated_child.h"
#include "run/request_body.h"
#include "same_reply_responder.h"
#include "service/base64.h"
#include "service/kelvora_vision_token.h"
#include "silenced_stdout.h"
#include "standin_service.h"

using kelvora::EngineSettings;

namespace {

constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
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

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A noisy PNG barely compresses: 1024 px give a reply of about 3 MB, 310 px
// about 300 KB, 2048 px about 12 MB.
std::string replyOfSide(int side)
{
    return kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 7)});
}

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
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

// The floor: one kept libcurl handle and the irreducible work on its reply.
class FloorClient {
public:
    explicit FloorClient(std::string endpoint) : endpoint_(std::move(endpoint)), curl_(curl_easy_init())
    {
        const kelvora_standin::Credentials credentials;
        body_ = kelvora_vision_request::buildRequestBody(credentials.appId, 1024, 1024, "", kPrompt);
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "charset: UTF-8");
    }
    ~FloorClient()
    {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

    bool generate()
    {
        const kelvora_standin::Credentials credentials;
        const std::string url =
            kelvora_vision_token::getAuthenticationUrl(credentials.apiKey, credentials.secretKey, endpoint_);
        reply_.clear();  // the capacity stays: no regrowth after the first run
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        // As the engine does: a CA store from the bundle alone is cached, so a
        // new connection does not parse the bundle again.
        curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
        if (curl_easy_perform(curl_) != CURLE_OK) {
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
    std::string endpoint_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
    std::string reply_;
    std::unique_ptr<char[]> bytes_;  // the decoded image, room kept across runs
    std::size_t room_ = 0;
};

// The stand-in over TLS when the trust store can be given its CA here.
std::unique_ptr<kelvora_standin::StandInService> startService(bool tls)
{
    kelvora_standin::StandInService::Options options;
    if (tls) {
        const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        std::ifstream system(kSystemCaBundle);
        std::stringstream bundle;
        bundle << system.rdbuf() << pki.caCertPem;
        char pattern[] = "/tmp/kelvora-bench-ca-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) {
            return nullptr;
        }
        const std::string file = std::string(dir) + "/bundle.pem";
        kelvora_standin::writeFile(file, bundle.str());
        if (!bindMount(file, kSystemCaBundle)) {
            return nullptr;
        }
        options.tls = true;
        options.certPem = pki.serverCertPem;
        options.keyPem = pki.serverKeyPem;
    }
    auto service = std::make_unique<kelvora_standin::StandInService>(options);
    service->start();
    return service;
}

// "cpu_ms" and the CPU of each measured generation, or "failed ...".
std::string timeGenerations(bool tls, const std::string& who, int side, bool sized, int runs)
{
    const std::unique_ptr<kelvora_standin::StandInService> service = startService(tls);
    if (!service) {
        return "failed: no service\n";
    }
    service->setResponder(sameReplyResponder(replyOfSide(side), sized));
    std::vector<double> cpu;
    const SilencedStdout quiet;
    if (who == "floor") {
        FloorClient floor(service->endpoint());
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
        KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint(service->endpoint()));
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
    return line + "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string who = textArgument(argc, argv, "--who", "engine");
    const int side = argument(argc, argv, "--side", 1024);
    const int runs = argument(argc, argv, "--runs", 10);
    const bool sized = hasFlag(argc, argv, "--sized");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const ChildReport report =
        runIsolated(CLONE_NEWNS, [&] { return timeGenerations(true, who, side, sized, runs); });
    const std::string text = report.skipped ? timeGenerations(false, who, side, sized, runs) : report.text;
    std::fputs(text.c_str(), stdout);
    curl_global_cleanup();
    return text.rfind("cpu_ms", 0) == 0 ? 0 : 1;
}
