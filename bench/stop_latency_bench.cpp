// How long generateImage takes to return after stopImageGeneration is called, swept over the
// moment of the stop in each phase of a transfer: the name server silent, the connection in
// a full accept queue, the TLS handshake unanswered, the request unanswered, and a reply
// streaming in slowly. Reports the median and the worst case of each phase (the target is a
// worst case of 50 ms) and, apart, the engine's first run stopped at once: its first TLS
// handshake loads the CA store, a step inside OpenSSL that no stop can cut short.
//
// Run build-bench/bench/kelvora_stop_latency_bench [--step-ms N] [--max-ms N] [--repeat N]
// (a Release build with KELVORA_BUILD_BENCHMARKS=ON). The resolver phase needs root (a
// network and mount namespace of its own) and is skipped without it.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_arguments.h"
#include "facade/kelvora_vision_engine_private.h"
#include "held_phase.h"
#include "isolated_child.h"
#include "silenced_stdout.h"
#include "tls_summary.h"

using kelvora::EngineSettings;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kTargetMs = 50;

// One run stopped `delay` after it reached the phase: the milliseconds from
// the stop's call to generateImage's return, or a negative value on failure.
double stoppedRun(KelvoraVisionEnginePrivate& engine, Phase phase, PhaseServers& servers, milliseconds delay)
{
    const StoppedRun run = stopInPhase(engine, holdIn(phase, servers), delay);
    return run.outcome.ok && run.milliseconds >= 0 ? run.milliseconds : -1;
}

// The sweep of one phase, in a child of its own: one line of milliseconds.
std::string sweep(Phase phase, int stepMs, int maxMs, int repeat)
{
    PhaseServers servers;
    const HeldPhase first = holdIn(phase, servers);
    if (!first.error.empty()) {
        return "error " + first.error;
    }
    // The production limits: no limit ends a phase before the stop does.
    KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint(first.endpoint));
    const kelvora_standin::Credentials credentials;
    engine.setConfig(credentials.configJson());
    engine.setGenerationResultCallback([](const ai_engine::gen_ai::vision::ImageGenerationResult&) {});
    std::ostringstream text;
    const SilencedStdout quiet;
    // The engine's first run, stopped at once, counted apart: its first TLS
    // handshake loads the CA store, which no stop can cut short.
    const double firstRun = stoppedRun(engine, phase, servers, milliseconds(0));
    if (firstRun < 0) {
        return "error the first generation failed or ended before the stop";
    }
    text << firstRun << " ";
    for (int round = 0; round < repeat; ++round) {
        for (int delay = 0; delay <= maxMs; delay += stepMs) {
            const double took = stoppedRun(engine, phase, servers, milliseconds(delay));
            if (took < 0) {
                return "error the generation failed or ended before the stop at " + std::to_string(delay) +
                       " ms";
            }
            text << took << " ";
        }
    }
    // What the phase's service negotiated, after the figures.
    text << "| "
         << (servers.service ? tlsSummary(servers.service->requests())
                             : "no service: no handshake completes");
    return text.str();
}

}  // namespace

int main(int argc, char** argv)
{
    const int stepMs = argument(argc, argv, "--step-ms", 50);
    const int maxMs = argument(argc, argv, "--max-ms", 1000);
    const int repeat = argument(argc, argv, "--repeat", 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf(
        "\nStop latency: from the call of stopImageGeneration to the return of generateImage,\n"
        "stops %d ms apart from 0 to %d ms after the run reached the phase, %d round(s)\n",
        stepMs, maxMs, repeat);
    std::printf("  %-24s %6s %10s %10s %10s %14s\n", "phase", "stops", "median ms", "worst ms", "target",
                "first run ms");
    bool met = true;
    std::string phaseTls;
    const PhaseCase phases[] = {{"resolver silent", Phase::ResolverSilent},
                                {"accept queue full", Phase::AcceptQueueFull},
                                {"TLS handshake silent", Phase::HandshakeSilent},
                                {"no reply yet", Phase::NoReplyYet},
                                {"reply streaming", Phase::Streaming}};
    for (const PhaseCase& c : phases) {
        const ChildReport report =
            runIsolated(phaseNamespaces(c.phase), [&] { return sweep(c.phase, stepMs, maxMs, repeat); });
        if (report.skipped) {
            std::printf("  %-24s skipped: %s\n", c.name, report.text.c_str());
            continue;
        }
        if (!WIFEXITED(report.status) || WEXITSTATUS(report.status) != 0 ||
            report.text.rfind("error", 0) == 0) {
            std::printf("  %-24s failed: %s\n", c.name, report.text.c_str());
            met = false;
            continue;
        }
        const std::size_t bar = report.text.find('|');
        const std::string tls = bar == std::string::npos ? "" : report.text.substr(bar + 2);
        std::vector<double> samples;
        std::istringstream values(report.text.substr(0, bar));
        double firstRun = 0;
        values >> firstRun;
        for (double value = 0; values >> value;) {
            samples.push_back(value);
        }
        std::sort(samples.begin(), samples.end());
        const double median = samples[samples.size() / 2];
        const double worst = samples.back();
        met = met && worst <= kTargetMs;
        std::printf("  %-24s %6zu %10.3f %10.3f %10s %14.3f\n", c.name, samples.size(), median, worst,
                    worst <= kTargetMs ? "met" : "NOT met", firstRun);
        phaseTls += std::string("  ") + c.name + ": " + tls + "\n";
    }
    std::printf("  target: worst <= %.0f ms in every phase: %s\n", kTargetMs, met ? "met" : "NOT met");
    std::printf("TLS as each phase's service saw it:\n%s", phaseTls.c_str());
    curl_global_cleanup();
    return met ? 0 : 1;
}
