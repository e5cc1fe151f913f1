// Time per generation, in-process and in steady state, over TLS against the stand-in with
// the system trust store: the engine side by side with the floor, a plain libcurl client
// doing only the work any client must (the transfer, one JSON parse, base64 decode, FreeImage
// decode, base64 encode), on a new connection per generation that resumes its TLS session
// (what the engine does: the target compares the two) and on a kept connection. All are run
// interleaved; the minimum and median of each are reported, in the generating thread's CPU
// time (which other load on the machine barely inflates) and in wall time, with the cost of
// the new connection as the median of the two floors' difference in each round. The TLS
// protocol and key-exchange group each client negotiated are printed from the service's
// side: a new connection costs a key exchange, whose price depends on the group the
// system's TLS configuration puts first.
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
#include "floor_transfer.h"
#include "image/image_loader.h"
#include "isolated_child.h"
#include "service/base64.h"
#include "service/json_parse.h"
#include "silenced_stdout.h"
#include "standin_service.h"
#include "thread_cpu_clock.h"
#include "tls_summary.h"

using kelvora::EngineSettings;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kPrompt = "a lighthouse at dusk";
// The target: the engine's CPU within this factor of the floor's on a new connection.
constexpr double kTargetRatio = 1.15;

// Wall and CPU time of one client's generation.
struct Took {
    double wall = 0;
    double cpu = 0;
};

template <typename Generate>
Took timed(bool& ok, Generate generate)
{
    const auto start = Clock::now();
    const double cpuStart = threadCpuMs();
    ok = generate() && ok;
    const double cpu = threadCpuMs() - cpuStart;
    return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), cpu};
}

// The floor: the transfer and the irreducible work on its reply, on a kept connection or
// on a new one for every generation.
class FloorClient {
public:
    FloorClient(std::string endpoint, bool freshConnection)
        : transfer_(std::move(endpoint), freshConnection, kPrompt)
    {
    }

    // One generation's worth of work; false when it went wrong. Without
    // `parse` the image text is cut out by a search instead of a JSON parse:
    // the lowest cost any client could get away with.
    bool generate(bool parse)
    {
        std::string reply;
        if (!transfer_.post(reply)) {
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
    FloorTransfer transfer_;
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

// One measure's samples of every client, one per round.
struct Samples {
    std::vector<double> engine, floor, search, fresh, connection;
};

void record(Samples& samples, double engine, double floor, double search, double fresh)
{
    samples.engine.push_back(engine);
    samples.floor.push_back(floor);
    samples.search.push_back(search);
    samples.fresh.push_back(fresh);
    // Fresh minus kept within the round: what the new connection costs, with the load of the
    // moment taken out.
    samples.connection.push_back(fresh - floor);
}

// A table row: engine, floor on a new connection, their ratio, kept floor, lowest, +conn.
std::string row(double replyMb, const Samples& samples, bool judged, bool& met)
{
    const Figures e = figuresOf(samples.engine);
    const Figures f = figuresOf(samples.floor);
    const Figures n = figuresOf(samples.search);
    const Figures r = figuresOf(samples.fresh);
    const Figures c = figuresOf(samples.connection);
    const double ratio = e.minimum / r.minimum;
    if (judged) {
        met = met && ratio <= kTargetRatio;
    }
    char line[512];
    std::snprintf(
        line, sizeof line,
        "  %5.2f MB %9.2f %7.2f %9.2f %7.2f %6.3f %-7s %9.2f %7.2f %6.3f %9.2f %7.2f %6.3f %+8.2f\n", replyMb,
        e.minimum, e.median, r.minimum, r.median, ratio,
        judged ? (ratio <= kTargetRatio ? "met" : "NOT met") : "", f.minimum, f.median, e.minimum / f.minimum,
        n.minimum, n.median, e.minimum / n.minimum, c.median);
    return line;
}

struct Comparison {
    std::string cpu;   // the CPU row
    std::string wall;  // the wall-time row
    std::string tls;   // what each client negotiated
};

// The clients, interleaved, against `service` answering with `reply`.
Comparison compare(kelvora_standin::StandInService& service, const std::string& reply, int runs, bool& met)
{
    service.setResponder([&reply](const kelvora_standin::ReceivedRequest&) {
        kelvora_standin::ScriptedReply scripted;
        scripted.steps = kelvora_standin::pieces(reply, 16384);
        return scripted;
    });
    const std::size_t firstRequest = service.requests().size();
    KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint(service.endpoint()));
    const kelvora_standin::Credentials credentials;
    engine.setConfig(credentials.configJson());
    std::atomic<int> images{0};
    engine.setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& result) {
        images += result.success && !result.imageData.empty() ? 1 : 0;
    });
    FloorClient floor(service.endpoint(), false);
    FloorClient fresh(service.endpoint(), true);
    Samples cpu;
    Samples wall;
    const SilencedStdout quiet;
    // Three rounds to warm up: connections, CA store, allocator.
    for (int round = -3; round < runs; ++round) {
        const int before = images.load();
        bool engineOk = true;
        const Took e =
            timed(engineOk, [&] { return engine.generateImage(kPrompt).ok && images.load() == before + 1; });
        bool floorOk = true;
        const Took f = timed(floorOk, [&] { return floor.generate(true); });
        const Took n = timed(floorOk, [&] { return floor.generate(false); });
        const Took r = timed(floorOk, [&] { return fresh.generate(true); });
        if (!engineOk || !floorOk) {
            met = false;
            const std::string failed = std::string("a generation failed (engine ") +
                                       (engineOk ? "ok" : "failed") + ", floor " +
                                       (floorOk ? "ok" : "failed") + ")\n";
            return {failed, "", ""};
        }
        if (round >= 0) {
            record(cpu, e.cpu, f.cpu, n.cpu, r.cpu);
            record(wall, e.wall, f.wall, n.wall, r.wall);
        }
    }
    const double replyMb = static_cast<double>(reply.size()) / 1e6;
    Comparison comparison{row(replyMb, cpu, true, met), row(replyMb, wall, false, met), ""};
    // Each round's requests come in the clients' order: engine, floor twice, fresh floor.
    const std::vector<kelvora_standin::ReceivedRequest> requests = service.requests();
    std::vector<kelvora_standin::ReceivedRequest> of[3];
    for (std::size_t i = firstRequest; i < requests.size(); ++i) {
        const std::size_t client = (i - firstRequest) % 4;
        of[client == 0 ? 0 : client == 3 ? 2 : 1].push_back(requests[i]);
    }
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.2f MB", replyMb);
    // The engine leaves the group policy to the system's TLS configuration, as a plain libcurl
    // client does: both offer the same groups, in the same order.
    if (!of[0].empty() && !of[2].empty() &&
        of[0].back().tls.offeredGroups != of[2].back().tls.offeredGroups) {
        met = false;
        comparison.tls = "  the engine offers other groups (" + of[0].back().tls.offeredGroups +
                         ") than the system's default (" + of[2].back().tls.offeredGroups + "): NOT met\n";
    }
    comparison.tls += std::string("  ") + mb + ", engine:     " + tlsSummary(of[0]) + "\n  " + mb +
                      ", floor new:  " + tlsSummary(of[2]) + "\n  " + mb +
                      ", floor kept: " + tlsSummary(of[1]) + "\n";
    return comparison;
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
        "  (engine and floor on a new connection per generation, TLS session resumed, CA store kept;\n"
        "   floor: one JSON parse; kept: the floor on one kept connection; lowest: the image text found\n"
        "   by a search, no parse, kept connection; +conn: median over the rounds of new - kept)\n";
    const std::string columns =
        "  reply    engine min  median floor min  median  ratio <=1.15   kept min  median  ratio "
        "lowest min  median  ratio    +conn\n";
    std::string cpu = "CPU of the generating thread, the target's measure:\n" + columns;
    std::string wall = "Wall time (load on the machine inflates it):\n" + columns;
    std::string tlsText = "TLS as the service's side saw it:\n";
    // Noisy PNGs barely compress: 1024 px gives a reply of about 3 MB, 310 px about 300 KB.
    for (const int side : {1024, 310}) {
        const std::string reply = kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 7)});
        const Comparison comparison = compare(service, reply, runs, met);
        cpu += comparison.cpu;
        wall += comparison.wall;
        tlsText += comparison.tls;
    }
    text += cpu + wall + tlsText;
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
