// A stop in every phase of a transfer, over real sockets: while the name server is silent,
// while the connection waits in a full accept queue, during a silent TLS handshake, before
// the first byte of the reply and in a paused reply. And name resolution held to the
// connection limit, with what an abandoned resolution leaves behind.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "child_report_check.h"
#include "engine_fixture.h"
#include "held_phase.h"
#include "silent_resolver.h"

using kelvora::EngineSettings;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far above the engine's stop (a millisecond or less, and the CA store's load
// at a first handshake, which no stop cuts short, slowed by a sanitizer on a
// loaded machine), below curl's once-a-second progress tick and any resolver
// time-out.
constexpr milliseconds kStopBound{500};

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void configure(KelvoraVisionEnginePrivate& engine)
{
    const kelvora_standin::Credentials account;
    engine.setConfig(account.configJson());
}

// One run stopped `delay` after it reached the phase: "<ms from the stop to
// generateImage's return> <outcome code> <deliveries>".
std::string stoppedRun(KelvoraVisionEnginePrivate& engine, Phase phase, PhaseServers& servers,
                       milliseconds delay)
{
    int deliveries = 0;
    engine.setGenerationResultCallback([&](const auto&) { ++deliveries; });
    const StoppedRun run = stopInPhase(engine, holdIn(phase, servers), delay);
    std::ostringstream text;
    text << run.milliseconds << " " << run.outcome.error.code << " " << deliveries;
    return text.str();
}

class StopInPhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(StopInPhase, EndsTheRunAtOnce)
{
    const PhaseCase& c = GetParam();
    const ChildReport report = runIsolated(phaseNamespaces(c.phase), [&c] {
        PhaseServers servers;
        const HeldPhase held = holdIn(c.phase, servers);
        if (!held.error.empty()) {
            return "error " + held.error;
        }
        // The production limits: no limit ends a phase before the stop does.
        KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint(held.endpoint));
        configure(engine);
        std::string text;
        for (const int delay : {0, 150, 400}) {
            text += stoppedRun(engine, c.phase, servers, milliseconds(delay)) + "\n";
        }
        return text;
    });
    ASSERT_CHILD_RAN(report, std::string("error ") + SilentResolver::kUnavailable);
    ASSERT_NE(report.text.rfind("error ", 0), 0u) << report.text;
    std::istringstream lines(report.text);
    int runs = 0;
    double took = 0;
    int code = 0;
    int deliveries = 0;
    while (lines >> took >> code >> deliveries) {
        ++runs;
        EXPECT_LT(took, static_cast<double>(kStopBound.count())) << c.name << ", stop " << runs;
        // A stopped run is ok, and its one delivery is the stop notice.
        EXPECT_EQ(code, -1) << c.name << ", stop " << runs;
        EXPECT_EQ(deliveries, 1) << c.name << ", stop " << runs;
    }
    EXPECT_EQ(runs, 3) << report.text;
    std::cout << c.name << ": ms from stop to return, code, deliveries:\n" << report.text;
}

INSTANTIATE_TEST_SUITE_P(Phases, StopInPhase,
                         testing::Values(PhaseCase{"resolver_silent", Phase::ResolverSilent},
                                         PhaseCase{"accept_queue_full", Phase::AcceptQueueFull},
                                         PhaseCase{"handshake_silent", Phase::HandshakeSilent},
                                         PhaseCase{"no_reply_yet", Phase::NoReplyYet},
                                         PhaseCase{"reply_paused", Phase::ReplyPaused}),
                         [](const testing::TestParamInfo<PhaseCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Name resolution and the connection limit.

TEST(SilentResolver, TheConnectionLimitEndsTheRunWithCurlsText)
{
    // The system resolver alone would wait 5 s three times for each query.
    const ChildReport report = runIsolated(CLONE_NEWNS | CLONE_NEWNET, [] {
        const SilentResolver resolver("timeout:5 attempts:3");
        if (!resolver.error().empty()) {
            return "error " + resolver.error();
        }
        EngineSettings settings =
            generousLimits(std::string("https://") + kSilentlyResolvedHost + "/v2.1/tti");
        settings.connectTimeout = milliseconds(1500);
        KelvoraVisionEnginePrivate engine(settings);
        configure(engine);
        int deliveries = 0;
        engine.setGenerationResultCallback([&](const auto&) { ++deliveries; });
        const auto start = Clock::now();
        const auto outcome = engine.generateImage("a red fox");
        std::ostringstream text;
        text << millisecondsSince(start) << "\n"
             << outcome.ok << " " << outcome.error.code << " " << deliveries << "\n"
             << outcome.error.message;
        return text.str();
    });
    ASSERT_CHILD_RAN(report, std::string("error ") + SilentResolver::kUnavailable);
    ASSERT_NE(report.text.rfind("error ", 0), 0u) << report.text;
    std::istringstream lines(report.text);
    double took = 0;
    std::string outcome;
    std::string message;
    lines >> took;
    lines.ignore();
    std::getline(lines, outcome);
    std::getline(lines, message);
    // curl compares whole milliseconds, so its 1500 ms can end a fraction of
    // one sooner by our clock.
    EXPECT_GE(took, 1499.0);
    // Bounded by the limit, not by the resolver's fifteen seconds.
    EXPECT_LT(took, 5000.0);
    EXPECT_EQ(outcome, "0 1 0");
    // curl names the time it measured, 1500 ms or a little more.
    EXPECT_EQ(message.rfind("Resolving timed out after 15", 0), 0u) << message;
    EXPECT_NE(message.find(" milliseconds"), std::string::npos) << message;
    std::cout << "a silent resolver ended the run after " << took << " ms: " << message << std::endl;
}

TEST(SilentResolver, AnAbandonedResolutionLeavesOneThreadAndTwoDescriptorsUntilTheResolverGivesUp)
{
    constexpr int kRuns = 3;
    const ChildReport report = runIsolated(CLONE_NEWNS | CLONE_NEWNET, [] {
        // The resolver gives up after about a second.
        const SilentResolver resolver("timeout:1 attempts:1");
        if (!resolver.error().empty()) {
            return "error " + resolver.error();
        }
        KelvoraVisionEnginePrivate engine(
            EngineSettings::forEndpoint(std::string("https://") + kSilentlyResolvedHost + "/v2.1/tti"));
        configure(engine);
        engine.setGenerationResultCallback([](const auto&) {});
        const auto stoppedRun = [&engine] {
            std::thread stopper([&engine] {
                std::this_thread::sleep_for(milliseconds(100));
                engine.stopImageGeneration();
            });
            engine.generateImage("a red fox");
            stopper.join();
        };
        const auto settle = [](int threads, int descriptors) {
            const auto start = Clock::now();
            while ((procEntries("task") > threads || procEntries("fd") > descriptors) &&
                   Clock::now() - start < std::chrono::seconds(20)) {
                std::this_thread::sleep_for(milliseconds(20));
            }
            return millisecondsSince(start);
        };
        // A first run makes the transfer's own handles; what they hold stays.
        const int threads = procEntries("task");
        stoppedRun();
        settle(threads, 1 << 20);
        const int descriptors = procEntries("fd");
        for (int run = 0; run < kRuns; ++run) {
            stoppedRun();
        }
        const int threadsLeft = procEntries("task") - threads;
        const int descriptorsLeft = procEntries("fd") - descriptors;
        const double waited = settle(threads, descriptors);
        std::ostringstream text;
        text << threadsLeft << " " << descriptorsLeft << " " << procEntries("task") - threads << " "
             << procEntries("fd") - descriptors << " " << waited;
        return text.str();
    });
    ASSERT_CHILD_RAN(report, std::string("error ") + SilentResolver::kUnavailable);
    ASSERT_NE(report.text.rfind("error ", 0), 0u) << report.text;
    std::istringstream values(report.text);
    int threadsLeft = 0;
    int descriptorsLeft = 0;
    int threadsAtEnd = 0;
    int descriptorsAtEnd = 0;
    double waited = 0;
    values >> threadsLeft >> descriptorsLeft >> threadsAtEnd >> descriptorsAtEnd >> waited;
    // At most one resolver thread, and its two descriptors, per stopped run...
    EXPECT_LE(threadsLeft, kRuns) << report.text;
    EXPECT_LE(descriptorsLeft, 2 * kRuns) << report.text;
    // ...and none once the resolver has given up.
    EXPECT_EQ(threadsAtEnd, 0) << report.text;
    EXPECT_EQ(descriptorsAtEnd, 0) << report.text;
    std::cout << kRuns << " stopped resolutions left " << threadsLeft << " threads and " << descriptorsLeft
              << " descriptors, all gone " << waited << " ms later" << std::endl;
}

}  // namespace
