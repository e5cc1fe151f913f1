// A transfer held in one phase for as long as a test or benchmark likes: a silent name
// server, a full accept queue, a TLS handshake never answered, a request never answered, a
// reply paused half-way, or a reply that streams slowly. What a stop is measured against.
#ifndef KELVORA_TESTS_FAULTS_HELD_PHASE_H
#define KELVORA_TESTS_FAULTS_HELD_PHASE_H

#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ai_engine/engine_outcome.h"
#include "facade/kelvora_vision_engine_private.h"
#include "raw_listener.h"
#include "silent_resolver.h"
#include "standin_service.h"

enum class Phase { ResolverSilent, AcceptQueueFull, HandshakeSilent, NoReplyYet, ReplyPaused, Streaming };

struct PhaseCase {
    const char* name;
    Phase phase;
};

// Names the case in test listings.
inline void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

// The namespaces a phase needs of runIsolated: its own name server needs its
// own network and /etc/resolv.conf.
inline int phaseNamespaces(Phase phase)
{
    return phase == Phase::ResolverSilent ? CLONE_NEWNS | CLONE_NEWNET : 0;
}

// The endpoint of a held phase, and how to tell that a run has got there.
struct HeldPhase {
    std::string endpoint;
    std::function<bool()> reached;
    std::string error;  // set when the phase cannot be made here
};

// Keeps what a phase needs for as long as it lives.
struct PhaseServers {
    std::unique_ptr<SilentResolver> resolver;
    std::unique_ptr<kelvora_standin::RawListener> listener;
    std::unique_ptr<kelvora_standin::StandInService> service;
};

// Sets up `phase` in `servers` (once; later calls reuse it) for the next
// run, whose arrival the HeldPhase then watches. The resolver phase only
// inside runIsolated with phaseNamespaces().
inline HeldPhase holdIn(Phase phase, PhaseServers& servers)
{
    using kelvora_standin::RawListener;
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    // A phase with nothing to watch counts as reached 100 ms after this call.
    const auto soon = [start = Clock::now()] { return Clock::now() - start > milliseconds(100); };
    switch (phase) {
        case Phase::ResolverSilent:
            if (!servers.resolver) {
                servers.resolver = std::make_unique<SilentResolver>("timeout:5 attempts:3");
            }
            return {std::string("https://") + kSilentlyResolvedHost + "/v2.1/tti", soon,
                    servers.resolver->error()};
        case Phase::AcceptQueueFull:
        case Phase::HandshakeSilent: {
            const bool full = phase == Phase::AcceptQueueFull;
            if (!servers.listener) {
                servers.listener = std::make_unique<RawListener>(full ? RawListener::Mode::QueueFull
                                                                      : RawListener::Mode::AcceptAndHold);
            }
            RawListener& listener = *servers.listener;
            const std::string endpoint = "https://127.0.0.1:" + std::to_string(listener.port()) + "/v2.1/tti";
            if (full) {
                return {endpoint, soon, ""};
            }
            return {endpoint,
                    [&listener, accepted = listener.accepted()] { return listener.accepted() > accepted; },
                    ""};
        }
        case Phase::NoReplyYet:
        case Phase::ReplyPaused:
        case Phase::Streaming: {
            if (!servers.service) {
                servers.service = std::make_unique<kelvora_standin::StandInService>();
                servers.service->start();
                // About 260 KB: at 1 KB every 20 ms, a reply of five seconds.
                const std::string full =
                    kelvora_standin::imageReply({kelvora_standin::noisyImage(256, 256, 7)});
                servers.service->setResponder([phase, full](const kelvora_standin::ReceivedRequest&) {
                    kelvora_standin::ScriptedReply reply;
                    if (phase == Phase::Streaming) {
                        // 1 KB every 20 ms: a reply that goes on for seconds.
                        reply.steps = kelvora_standin::pieces(full, 1024, milliseconds(20));
                        return reply;
                    }
                    if (phase == Phase::ReplyPaused) {
                        reply.steps = {{full.substr(0, full.size() / 2)}};
                    }
                    reply.stallAfterSteps = std::chrono::seconds(60);
                    return reply;
                });
            }
            kelvora_standin::StandInService& service = *servers.service;
            const auto arrived = [&service, before = service.requests().size()] {
                return service.requests().size() > before;
            };
            if (phase == Phase::NoReplyYet) {
                return {service.endpoint(), arrived, ""};
            }
            // The first pieces have arrived.
            return {service.endpoint(), [arrived, soon] { return arrived() && soon(); }, ""};
        }
    }
    return {"", nullptr, "unknown phase"};
}

// How a run stopped in a held phase ended.
struct StoppedRun {
    double milliseconds;  // from the stop's call to generateImage's return
    ai_engine::EngineOutcome outcome;
};

// Starts a generation on its own thread, waits (at most 60 s) until it has
// counted itself and reached `held`, stops it `delay` later and waits for it
// to return.
inline StoppedRun stopInPhase(KelvoraVisionEnginePrivate& engine, const HeldPhase& held,
                              std::chrono::milliseconds delay)
{
    using Clock = std::chrono::steady_clock;
    ai_engine::EngineOutcome outcome{false, {}};
    Clock::time_point returned;
    std::thread generation([&] {
        outcome = engine.generateImage("a lighthouse at dusk");
        returned = Clock::now();
    });
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!(engine.isGenerating() && held.reached()) && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(delay);
    const Clock::time_point stopped = Clock::now();
    engine.stopImageGeneration();
    generation.join();
    return {std::chrono::duration<double, std::milli>(returned - stopped).count(), outcome};
}

#endif  // KELVORA_TESTS_FAULTS_HELD_PHASE_H
