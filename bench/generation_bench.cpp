// Time per generation, in-process and in steady state, over TLS against the stand-in with
// the system trust store: the engine side by side with the floor, a plain libcurl client on
// a kept connection doing only the work any client must (the transfer, one JSON parse,
// base64 decode, FreeImage decode, base64 encode), and the same client on a new connection
// per generation that resumes its TLS session (what the engine does). All are run
// interleaved, and the minimum and median of each are reported with their ratio, and the
// cost of the new connection as the median of the two clients' difference in each round.
//
// Run build-bench/bench/kelvora_generation_bench [--runs N] (a Release build with
// KELVORA_BUILD_BENCHMARKS=ON). As root the run happens in a mount namespace of its own in
// which the system CA bundle also holds the stand-in's test CA; otherwise over plain HTTP.

#include <curl/curl.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "service/base64.h"
#include "service/json_parse.h"
#include "service/kelvora_vision_token.h"
#include "silenced_stdout.h"
#include "standin_service.h"

using kelvora::EngineSettings;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kPrompt = "a lighthouse at dusk";
// The target: the engine within this factor of the floor.
constexpr double kTargetRatio = 1.15;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

// The floor: one kept libcurl handle and the irreducible work on its reply. With
// `freshConnection`, each generation opens a connection of its own and closes it; the
// handle's TLS session cache resumes the session and its CA store is kept, as the engine's.
class FloorClient {
public:
    FloorClient(std::string endpoint, bool freshConnection)
        : endpoint_(std::move(endpoint)), curl_(curl_easy_init())
    {
        curl_easy_setopt(curl_, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
        curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
        if (freshConnection) {
            curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        }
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

    // One generation's worth of work; false when it went wrong. Without
    // `parse` the image text is cut out by a search instead of a JSON parse:
    // the lowest cost any client could get away with.
    bool generate(bool parse)
    {
        const kelvora_standin::Credentials credentials;
        const std::string url =
            kelvora_vision_token::getAuthenticationUrl(credentials.apiKey, credentials.secretKey, endpoint_);
        std::string reply;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        if (curl_easy_perform(curl_) != CURLE_OK) {
            return false;
        }
        std::string content;
        if (parse) {
            const Json::Value root = kelvora_vision_util::formatJsonFromString(reply);
            content = root["payload"]["choices"]["text"][0]["content"].asString();
        } else {
            const std::size_t start = reply.find(R"("content":")");
            const std::size_t begin = start == std::string::npos ? 0 : start + 11;
            content = reply.substr(begin, reply.find('"', begin) - begin);
        }
        std::string bytes = kelvora_vision_util::base64Decode(content);
        const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
            reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
        const std::string encoded = kelvora_vision_util::base64Encode(bytes);
        return info.width > 0 && !encoded.empty();
    }

private:
    std::string endpoint_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

struct Figures {
    double minimum = 0;
    double median = 0;
};

Figures figuresOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

// Both clients, interleaved, against `service` answering with `reply`.
std::string compare(kelvora_standin::StandInService& service, const std::string& reply, int runs, bool& met)
{
    service.setResponder([&reply](const kelvora_standin::ReceivedRequest&) {
        kelvora_standin::ScriptedReply scripted;
        scripted.steps = kelvora_standin::pieces(reply, 16384);
        return scripted;
    });
    KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint(service.endpoint()));
    const kelvora_standin::Credentials credentials;
    engine.setConfig(credentials.configJson());
    std::atomic<int> images{0};
    engine.setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& result) {
        images += result.success && !result.imageData.empty() ? 1 : 0;
    });
    FloorClient floor(service.endpoint(), false);
    FloorClient fresh(service.endpoint(), true);
    std::vector<double> engineMs;
    std::vector<double> floorMs;
    std::vector<double> searchMs;
    std::vector<double> freshMs;
    // Fresh minus kept within each round: what the new connection costs, with the load of
    // the moment taken out.
    std::vector<double> connectionMs;
    const SilencedStdout quiet;
    // Three rounds to warm up: connections, CA store, allocator.
    for (int round = -3; round < runs; ++round) {
        const int before = images.load();
        auto start = Clock::now();
        const bool engineOk = engine.generateImage(kPrompt).ok && images.load() == before + 1;
        const double engineTook = millisecondsSince(start);
        start = Clock::now();
        bool floorOk = floor.generate(true);
        const double floorTook = millisecondsSince(start);
        start = Clock::now();
        floorOk = floor.generate(false) && floorOk;
        const double searchTook = millisecondsSince(start);
        start = Clock::now();
        floorOk = fresh.generate(true) && floorOk;
        const double freshTook = millisecondsSince(start);
        if (!engineOk || !floorOk) {
            met = false;
            return std::string("a generation failed (engine ") + (engineOk ? "ok" : "failed") + ", floor " +
                   (floorOk ? "ok" : "failed") + ")\n";
        }
        if (round >= 0) {
            engineMs.push_back(engineTook);
            floorMs.push_back(floorTook);
            searchMs.push_back(searchTook);
            freshMs.push_back(freshTook);
            connectionMs.push_back(freshTook - floorTook);
        }
    }
    const Figures e = figuresOf(engineMs);
    const Figures f = figuresOf(floorMs);
    const Figures n = figuresOf(searchMs);
    const Figures r = figuresOf(freshMs);
    const Figures c = figuresOf(connectionMs);
    const double ratio = e.minimum / f.minimum;
    met = met && ratio <= kTargetRatio;
    char line[512];
    std::snprintf(line, sizeof line,
                  "  %5.2f MB %9.2f %7.2f %9.2f %7.2f %6.3f %-7s %9.2f %7.2f %6.3f %9.2f %7.2f %+8.2f\n",
                  static_cast<double>(reply.size()) / 1e6, e.minimum, e.median, f.minimum, f.median, ratio,
                  ratio <= kTargetRatio ? "met" : "NOT met", n.minimum, n.median, e.minimum / n.minimum,
                  r.minimum, r.median, c.median);
    return line;
}

std::string benchmark(bool tls, int runs, bool& met)
{
    kelvora_standin::StandInService::Options options;
    std::string how = "plain HTTP on loopback (no namespace for a trusted test CA here)";
    if (tls) {
        const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        std::ifstream system(kSystemCaBundle);
        std::stringstream bundle;
        bundle << system.rdbuf() << pki.caCertPem;
        char pattern[] = "/tmp/kelvora-bench-ca-XXXXXX";
        const std::string file = std::string(::mkdtemp(pattern)) + "/bundle.pem";
        kelvora_standin::writeFile(file, bundle.str());
        if (!bindMount(file, kSystemCaBundle)) {
            met = false;
            return "cannot bind-mount the CA bundle\n";
        }
        options.tls = true;
        options.certPem = pki.serverCertPem;
        options.keyPem = pki.serverKeyPem;
        how = "TLS on loopback, the system CA bundle plus the stand-in's test CA";
    }
    kelvora_standin::StandInService service(options);
    service.start();
    std::string text = "Per generation, in-process steady state, " + how + "; " + std::to_string(runs) +
                       " runs each, interleaved, after 3 to warm up (ms)\n";
    text +=
        "  (floor: with one JSON parse, kept connection; lowest: the image text found by a search, no "
        "parse;\n"
        "   fresh: the floor on a new connection per generation, TLS session resumed; +conn: median over "
        "the rounds of fresh - floor)\n";
    text +=
        "  reply    engine min  median floor min  median  ratio <=1.15  lowest min median  ratio  fresh min "
        "median    +conn\n";
    // Noisy PNGs barely compress: 1024 px gives a reply of about 3 MB, 310 px about 300 KB.
    for (const int side : {1024, 310}) {
        const std::string reply = kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 7)});
        text += compare(service, reply, runs, met);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argument(argc, argv, "--runs", 30);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const ChildReport report = runIsolated(CLONE_NEWNS, [runs] {
        bool met = true;
        const std::string text = benchmark(true, runs, met);
        return text + (met ? "" : "TARGET NOT MET\n");
    });
    bool met = true;
    std::string text;
    if (report.skipped) {
        text = benchmark(false, runs, met);
    } else {
        text = report.text;
        met = WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0 &&
              text.find("TARGET NOT MET") == std::string::npos && text.find("failed") == std::string::npos;
    }
    std::printf("\n%s", text.c_str());
    curl_global_cleanup();
    return met ? 0 : 1;
}
