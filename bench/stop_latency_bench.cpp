// How long generateImage takes to return after stopImageGeneration, swept over
// the moment of the stop: while the service has sent nothing yet (curl then
// looks at the stop only at its idle progress tick, about once a second), and
// while a reply streams in (the next piece or tick ends the transfer).
// Reports the median and the worst case of each sweep.
//
// Run build-bench/bench/kelvora_stop_latency_bench [--step-ms N] [--max-ms N]
// [--repeat N] (a Release build with KELVORA_BUILD_BENCHMARKS=ON).

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "engine/kelvora_vision_engine_private.h"
#include "silenced_stdout.h"
#include "standin_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stand-in on loopback. Silent: every request is held without a status
// line until the run that sent it is over. Streaming: a long reply in 1 KB
// pieces, 20 ms apart, starting at once.
class StoppableService {
public:
    enum class Mode { Silent, Streaming };

    StoppableService()
    {
        service_.start();
        const std::string image =
            kelvora_standin::renderPromptImage("a lighthouse at dusk", 1024, 1024, FIF_PNG);
        streamed_ = kelvora_standin::pieces(kelvora_standin::imageReply({image}), 1024, milliseconds(20));
        service_.setResponder([this](const kelvora_standin::ReceivedRequest&) {
            std::unique_lock<std::mutex> lock(mutex_);
            const long epoch = arrived_++;
            arrivedChanged_.notify_all();
            kelvora_standin::ScriptedReply reply;
            if (mode_ == Mode::Streaming) {
                reply.steps = streamed_;
                return reply;
            }
            released_.wait_for(lock, std::chrono::seconds(30), [&] { return releasedUpTo_ > epoch; });
            reply.steps = kelvora_standin::pieces(kelvora_standin::rejectionReply("too late"), 0);
            return reply;
        });
    }

    void setMode(Mode mode)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
    }

    long arrived() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }

    // Waits until more than `count` requests have arrived.
    void waitForArrivals(long count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrivedChanged_.wait(lock, [&] { return arrived_ > count; });
    }

    // Lets every held request answer (to a connection long closed).
    void releaseAll()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            releasedUpTo_ = arrived_;
        }
        released_.notify_all();
    }

    std::string endpoint() const { return service_.endpoint(); }

private:
    kelvora_standin::StandInService service_;
    std::vector<kelvora_standin::ReplyStep> streamed_;
    mutable std::mutex mutex_;
    std::condition_variable arrivedChanged_;
    std::condition_variable released_;
    Mode mode_ = Mode::Silent;
    long arrived_ = 0;
    long releasedUpTo_ = 0;
};

struct Sample {
    int delayMs;
    double seconds;
};

// One run stopped `delay` after the service received its request; the time
// from the stop's return to generateImage's, or a negative value on failure.
double stoppedRun(KelvoraVisionEnginePrivate& engine, StoppableService& service, milliseconds delay)
{
    const long before = service.arrived();
    ai_engine::EngineOutcome outcome{false, {}};
    Clock::time_point returned;
    std::thread generation([&] {
        outcome = engine.generateImage("a lighthouse at dusk");
        returned = Clock::now();
    });
    service.waitForArrivals(before);
    std::this_thread::sleep_for(delay);
    engine.stopImageGeneration();
    const Clock::time_point stopped = Clock::now();
    generation.join();
    service.releaseAll();
    if (!outcome.ok) {
        std::fprintf(stderr, "the stopped generation failed: %d %s\n", outcome.error.code,
                     outcome.error.message.c_str());
        return -1;
    }
    return std::chrono::duration<double>(returned - stopped).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Returns false when a run failed or the worst case exceeded `limitSeconds`.
bool sweep(const char* title, KelvoraVisionEnginePrivate& engine, StoppableService& service, int stepMs,
           int maxMs, int repeat, double limitSeconds)
{
    std::vector<Sample> samples;
    {
        const SilencedStdout quiet;
        for (int round = 0; round < repeat; ++round) {
            for (int delay = 0; delay <= maxMs; delay += stepMs) {
                const double seconds = stoppedRun(engine, service, milliseconds(delay));
                if (seconds < 0) {
                    return false;
                }
                samples.push_back({delay, seconds});
            }
        }
    }
    std::vector<double> all;
    for (const Sample& s : samples) {
        all.push_back(s.seconds);
    }
    const auto worst = std::max_element(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
        return a.seconds < b.seconds;
    });
    const auto best = std::min_element(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
        return a.seconds < b.seconds;
    });
    std::printf("\n%s: %zu stops, %d ms apart from 0 to %d ms after the request arrived\n", title,
                samples.size(), stepMs, maxMs);
    std::printf("  %-10s %s\n", "stop at", "stop -> generateImage returned (s)");
    for (int delay = 0; delay <= maxMs; delay += stepMs) {
        std::printf("  %6d ms ", delay);
        for (const Sample& s : samples) {
            if (s.delayMs == delay) {
                std::printf(" %6.3f", s.seconds);
            }
        }
        std::printf("\n");
    }
    std::printf("  median %.3f s, best %.3f s, worst %.3f s (stop at %d ms)\n", median(all), best->seconds,
                worst->seconds, worst->delayMs);
    const bool met = worst->seconds <= limitSeconds;
    std::printf("  target: worst <= %.2f s: %s\n", limitSeconds, met ? "met" : "NOT met");
    return met;
}

int argument(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::max(1, std::atoi(argv[i + 1]));
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const int stepMs = argument(argc, argv, "--step-ms", 50);
    const int maxMs = argument(argc, argv, "--max-ms", 1000);
    const int repeat = argument(argc, argv, "--repeat", 2);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bool ok = true;
    {
        StoppableService service;
        // The production limits against the stand-in.
        KelvoraVisionEnginePrivate engine(service.endpoint());
        const kelvora_standin::Credentials credentials;
        engine.setConfig(R"({"appId":")" + credentials.appId + R"(","apiKey":")" + credentials.apiKey +
                         R"(","secretKey":")" + credentials.secretKey + R"("})");
        std::atomic<int> notices{0};
        engine.setGenerationResultCallback(
            [&](const ai_engine::gen_ai::vision::ImageGenerationResult& result) {
                if (result.imageData.empty() && result.success) {
                    notices.fetch_add(1);
                }
            });

        service.setMode(StoppableService::Mode::Silent);
        ok = sweep("Stop while the service has sent nothing", engine, service, stepMs, maxMs, repeat, 1.2) &&
             ok;
        service.setMode(StoppableService::Mode::Streaming);
        ok = sweep("Stop while the reply streams in (1 KB every 20 ms)", engine, service, stepMs, maxMs,
                   repeat, 0.1) &&
             ok;
        std::printf("\n%d stop notices delivered\n", notices.load());
    }
    curl_global_cleanup();
    return ok ? 0 : 1;
}
