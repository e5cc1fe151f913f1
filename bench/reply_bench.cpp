// Cost of handling the service's streamed image reply, set against the work
// that cannot be avoided (one parse, base64 both ways, the image decode) and
// against a plain transfer of the same bytes; plus the time a stop takes while
// the service has sent nothing, the heap a reply needs at its peak, the cost
// of replies the reply scanner cannot follow and the bytes each reply hands
// the JSON parser.
//
// Run with ./run bench (a Release build); Google Benchmark flags pass through,
// e.g. --benchmark_filter=reply.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/value.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_delivery.h"
#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"
#include "heap_counter.h"
#include "image/image_loader.h"
#include "literal_reply_handler.h"
#include "reply/reply_delivery.h"
#include "run/request_body.h"
#include "service/base64.h"
#include "service/json_parse.h"
#include "service/kelvora_vision_token.h"
#include "silenced_stdout.h"
#include "standin_service.h"
#include "tls_summary.h"

using kelvora::ReplyOutcome;

namespace {

using Clock = std::chrono::steady_clock;
using ai_engine::gen_ai::vision::ImageGenerationResult;

// What curl hands the write callback at most.
constexpr std::size_t kPieceSize = 16 * 1024;
const char* const kPrompt = "a lighthouse at dusk";

struct Reply {
    std::string name;
    std::string text;
    std::vector<std::string> pieces;  // kPieceSize each
};

// A one-image reply carrying a noisy PNG of side x side pixels, which barely
// compresses: 512 gives about 0.75 MB of reply, 1024 about 3 MB, 2048 about 12 MB.
const Reply& noisyReply(int side)
{
    static std::map<int, Reply> replies;
    auto found = replies.find(side);
    if (found == replies.end()) {
        Reply reply;
        reply.text = kelvora_standin::imageReply({kelvora_standin::noisyImage(side, side, 7)});
        char name[32];
        std::snprintf(name, sizeof name, "%.2f MB", static_cast<double>(reply.text.size()) / 1e6);
        reply.name = name;
        for (std::size_t at = 0; at < reply.text.size(); at += kPieceSize) {
            reply.pieces.push_back(reply.text.substr(at, kPieceSize));
        }
        found = replies.emplace(side, std::move(reply)).first;
    }
    return found->second;
}

// The same reply with a number of 401 characters the scanner does not follow,
// in front of the image or behind it. The engine ends such a reply as
// malformed, at the piece where the number grows too long.
const Reply& unfollowableReply(int side, bool numberFirst)
{
    static std::map<std::pair<int, bool>, Reply> replies;
    const auto key = std::make_pair(side, numberFirst);
    auto found = replies.find(key);
    if (found == replies.end()) {
        const std::string& image = noisyReply(side).text;
        const std::string number = R"("n":1.)" + std::string(400, '0');
        Reply reply;
        reply.text = numberFirst ? "{" + number + "," + image.substr(1)
                                 : image.substr(0, image.size() - 1) + "," + number + "}";
        reply.name = noisyReply(side).name + (numberFirst ? ", number first" : ", number last");
        for (std::size_t at = 0; at < reply.text.size(); at += kPieceSize) {
            reply.pieces.push_back(reply.text.substr(at, kPieceSize));
        }
        found = replies.emplace(key, std::move(reply)).first;
    }
    return found->second;
}

// An engine whose host only counts what it receives.
class CountingEngine {
public:
    explicit CountingEngine(const std::string& serviceUrl = kelvora::EngineSettings::kProductionServiceUrl)
        : engine(serviceUrl)
    {
        const kelvora_standin::Credentials credentials;
        engine.setConfig(credentials.configJson());
        engine.setGenerationResultCallback([this](const ImageGenerationResult& result) {
            if (result.success && !result.imageData.empty()) {
                images.fetch_add(1);
            }
        });
    }

    KelvoraVisionEnginePrivate engine;
    std::atomic<int> images{0};
};

CountingEngine& localEngine()
{
    static CountingEngine engine;
    return engine;
}

// Bytes the last handled reply handed the JSON parser, per byte of reply.
double lastParsedPerByte = 0;

// One run's reply handling, piece by piece, as cpr drives it; with `room`,
// the reader is given that room first, as a run does from a Content-Length
// or from the size of its engine's last reply.
bool handleReply(const std::vector<std::string>& pieces, std::size_t room = 0)
{
    CountingEngine& counting = localEngine();
    const int before = counting.images.load();
    EngineDelivery delivery(counting.engine);
    delivery.reader().reserve(room);
    for (const std::string& piece : pieces) {
        if (!delivery.handlePiece(piece)) {
            break;
        }
    }
    const std::optional<ReplyOutcome> outcome = delivery.end(false, 200);
    std::size_t size = 0;
    for (const std::string& piece : pieces) {
        size += piece.size();
    }
    lastParsedPerByte = static_cast<double>(delivery.reader().parsedBytes()) / static_cast<double>(size);
    return outcome && outcome->ok && counting.images.load() == before + 1;
}

// One run's handling of a reply the scanner cannot follow: it must end as
// malformed, nothing delivered.
bool handleUnfollowable(const std::vector<std::string>& pieces, std::size_t size)
{
    CountingEngine& counting = localEngine();
    const int before = counting.images.load();
    EngineDelivery delivery(counting.engine);
    bool ended = false;
    for (const std::string& piece : pieces) {
        if (!delivery.handlePiece(piece)) {
            ended = true;
            break;
        }
    }
    const std::optional<ReplyOutcome> outcome = delivery.end(false, 200);
    lastParsedPerByte = static_cast<double>(delivery.reader().parsedBytes()) / static_cast<double>(size);
    return ended && delivery.reader().scannerGaveUp() && outcome && outcome->error.code == 1 &&
           counting.images.load() == before;
}

void unfollowableInPieces(benchmark::State& state, const Reply* reply)
{
    for (auto _ : state) {
        if (!handleUnfollowable(reply->pieces, reply->text.size())) {
            state.SkipWithError("the reply did not end as malformed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply->text.size()));
    state.counters["parsed_per_byte"] = lastParsedPerByte;
}

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void replyInPieces(benchmark::State& state, const Reply* reply)
{
    const long faults = minorFaults();
    for (auto _ : state) {
        if (!handleReply(reply->pieces)) {
            state.SkipWithError("the reply was not delivered");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply->text.size()));
    state.counters["parsed_per_byte"] = lastParsedPerByte;
    state.counters["page_faults"] =
        benchmark::Counter(static_cast<double>(minorFaults() - faults), benchmark::Counter::kAvgIterations);
}

void replyInOnePiece(benchmark::State& state, const Reply* reply)
{
    const std::vector<std::string> whole{reply->text};
    for (auto _ : state) {
        if (!handleReply(whole)) {
            state.SkipWithError("the reply was not delivered");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply->text.size()));
}

// The work any handling of the reply has to do once.
void irreducibleWork(benchmark::State& state, const Reply* reply)
{
    for (auto _ : state) {
        const Json::Value root = kelvora_vision_util::formatJsonFromString(reply->text);
        const std::string content = root["payload"]["choices"]["text"][0]["content"].asString();
        std::string bytes = kelvora_vision_util::base64Decode(content);
        const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
            reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
        const std::string encoded = kelvora_vision_util::base64Encode(bytes);
        if (info.width == 0 || encoded.empty()) {
            state.SkipWithError("the image did not decode");
            return;
        }
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply->text.size()));
}

// The handling as first written, which parses the whole reply for every piece.
void literalInPieces(benchmark::State& state, const Reply* reply)
{
    CountingEngine& counting = localEngine();
    for (auto _ : state) {
        LiteralReplyHandler handler(
            counting.engine, KelvoraVisionEngineTestPeer::engineSettings(counting.engine).replyCeiling);
        for (const std::string& piece : reply->pieces) {
            if (!handler.write(piece)) {
                break;
            }
        }
        if (!handler.ok) {
            state.SkipWithError("the reply was not delivered");
            return;
        }
    }
}

// The stand-in on loopback, answering every request with `steps`; or, while
// `holding`, with nothing at all until released.
class LoopbackService {
public:
    LoopbackService()
    {
        service_.start();
        service_.setResponder([this](const kelvora_standin::ReceivedRequest&) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (holding_) {
                // The service is still "generating": no status line, no byte.
                released_.wait_for(lock, std::chrono::seconds(10), [this] { return !holding_; });
                kelvora_standin::ScriptedReply late;
                late.steps = kelvora_standin::pieces(kelvora_standin::rejectionReply("too late"), 0);
                return late;
            }
            kelvora_standin::ScriptedReply reply;
            reply.steps = steps_;
            return reply;
        });
    }

    void answerWith(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        steps_ = kelvora_standin::pieces(text, kPieceSize);
    }
    void hold()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    std::size_t requests() const { return service_.requests().size(); }
    std::string endpoint() const { return service_.endpoint(); }
    // What the transfers so far negotiated, from the service's side.
    std::string tls() const { return tlsSummary(service_.requests()); }

private:
    kelvora_standin::StandInService service_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    std::vector<kelvora_standin::ReplyStep> steps_;
};

LoopbackService& loopback()
{
    static LoopbackService service;
    return service;
}

void generationOverLoopback(benchmark::State& state, const Reply* reply)
{
    LoopbackService& service = loopback();
    service.answerWith(reply->text);
    CountingEngine counting(service.endpoint());
    const SilencedStdout quiet;
    for (auto _ : state) {
        const int before = counting.images.load();
        const ai_engine::EngineOutcome outcome = counting.engine.generateImage(kPrompt);
        if (!outcome.ok || counting.images.load() != before + 1) {
            state.SkipWithError(("the generation failed: " + outcome.error.message).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply->text.size()));
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void* received)
{
    *static_cast<std::size_t*>(received) += size * count;
    return size * count;
}

// The same request and reply through libcurl alone, the body thrown away.
void curlOverLoopback(benchmark::State& state, const Reply* reply)
{
    LoopbackService& service = loopback();
    service.answerWith(reply->text);
    const kelvora_standin::Credentials credentials;
    const std::string body =
        kelvora_vision_request::buildRequestBody(credentials.appId, 1024, 1024, "", kPrompt);
    for (auto _ : state) {
        const std::string url = kelvora_vision_token::getAuthenticationUrl(
            credentials.apiKey, credentials.secretKey, service.endpoint());
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "charset: UTF-8");
        std::size_t received = 0;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discardBody);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        const CURLcode code = curl_easy_perform(curl.get());
        curl_slist_free_all(headers);
        if (code != CURLE_OK || received != reply->text.size()) {
            state.SkipWithError("the transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply->text.size()));
}

double worstStopLatencySeconds = 0;

// From stopImageGeneration's return to generateImage's, while the service has
// not sent a byte.
void stopWhileNothingArrived(benchmark::State& state)
{
    LoopbackService& service = loopback();
    CountingEngine counting(service.endpoint());
    const SilencedStdout quiet;
    for (auto _ : state) {
        service.hold();
        const std::size_t before = service.requests();
        Clock::time_point returned;
        ai_engine::EngineOutcome outcome;
        std::thread generation([&] {
            outcome = counting.engine.generateImage(kPrompt);
            returned = Clock::now();
        });
        while (service.requests() == before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Let curl settle into waiting for the status line.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        counting.engine.stopImageGeneration();
        const Clock::time_point stopped = Clock::now();
        generation.join();
        service.release();
        const double seconds = std::chrono::duration<double>(returned - stopped).count();
        if (!outcome.ok) {
            state.SkipWithError("the stopped generation reported an error");
            return;
        }
        worstStopLatencySeconds = std::max(worstStopLatencySeconds, seconds);
        state.SetIterationTime(seconds);
    }
}

// Keeps the fastest of repeated runs (or the single run) of every benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double realMs;
        double cpuMs;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!run.error_occurred && (fastest || single)) {
                times_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    bool has(const std::string& name) const { return times_.count(name) != 0; }
    const Times& operator[](const std::string& name) const { return times_.at(name); }

private:
    std::map<std::string, Times> times_;
};

// Peak heap above what was in use before, while one reply is handled in pieces.
double peakExtraBytes(const Reply& reply, std::size_t room)
{
    const std::ptrdiff_t before = heap_counter::inUse();
    heap_counter::resetPeak();
    if (!handleReply(reply.pieces, room)) {
        return -1;
    }
    return static_cast<double>(heap_counter::peak() - before);
}

struct TargetRow {
    std::string what;
    std::string measured;
    std::string target;
    bool known;
    bool met;
};

std::string fixed(double value, int digits)
{
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << value;
    return out.str();
}

std::vector<std::string> cut(const std::string& text, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += size) {
        pieces.push_back(text.substr(at, size));
    }
    return pieces;
}

// Bytes handed to the JSON parser per byte of reply, -1 when the reply did
// not end as it should.
double parsedPerByte(const Reply& reply, std::size_t pieceSize, bool followable)
{
    const std::vector<std::string> pieces = cut(reply.text, pieceSize);
    const bool ended = followable ? handleReply(pieces) : handleUnfollowable(pieces, reply.text.size());
    return ended ? lastParsedPerByte : -1;
}

void printSummary(const SummaryReporter& times, const std::vector<const Reply*>& sizes,
                  const std::vector<const Reply*>& unfollowable, bool pinned)
{
    const Reply& small = *sizes[0];
    const Reply& mid = *sizes[1];
    const Reply& large = *sizes[2];
    const auto cpu = [&](const std::string& name) { return times.has(name) ? times[name].cpuMs : -1.0; };
    const auto real = [&](const std::string& name) { return times.has(name) ? times[name].realMs : -1.0; };

    const std::string a = "reply " + mid.name + " in 16 KB pieces";
    const std::string b = "reply " + mid.name + " in one piece";
    const std::string c = "irreducible work " + mid.name;
    const std::string dSmall = "reply " + small.name + " in 16 KB pieces";
    const std::string dLarge = "reply " + large.name + " in 16 KB pieces";
    const std::string cSmall = "irreducible work " + small.name;
    const std::string cLarge = "irreducible work " + large.name;
    const std::string gen = "generation over loopback " + mid.name;
    const std::string curl = "curl over loopback " + mid.name;
    const std::string literalSmall = "literal handling " + small.name + " in 16 KB pieces";
    const std::string literalMid = "literal handling " + mid.name + " in 16 KB pieces";
    const std::string stop = "stop while nothing arrived";

    std::cout << "\nReply handling, fastest of 12 runs (ms):\n";
    const auto line = [](const std::string& what, double ms) {
        std::printf("  %-68s %10s\n", what.c_str(), ms < 0 ? "n/a" : fixed(ms, 1).c_str());
    };
    line("(a) " + a + " (cpu)", cpu(a));
    line("(b) " + b + " (cpu)", cpu(b));
    line("(c) " + c + " (cpu)", cpu(c));
    line("(d) " + dSmall + " (cpu)", cpu(dSmall));
    line("(d) " + dLarge + " (cpu)", cpu(dLarge));
    line("    " + cSmall + " (cpu)", cpu(cSmall));
    line("    " + cLarge + " (cpu)", cpu(cLarge));
    line("(e) " + gen + " (wall)", real(gen));
    line("(e) " + curl + " (wall)", real(curl));
    line("(e) irreducible work " + mid.name + " (wall)", real(c));
    line(literalSmall + " (cpu)", cpu(literalSmall));
    line(literalMid + " (cpu)", cpu(literalMid));
    line(stop + ", worst (wall)", times.has(stop) ? worstStopLatencySeconds * 1000 : -1);
    std::vector<std::string> unfollowableNames;
    for (const Reply* reply : unfollowable) {
        unfollowableNames.push_back("unfollowable reply " + reply->name + " in 16 KB pieces");
        line("(f) " + unfollowableNames.back() + " (cpu)", cpu(unfollowableNames.back()));
    }

    std::cout << "\nBytes handed to the JSON parser per byte of reply:\n";
    double worstParsed = 0;
    for (const std::size_t pieceSize : {std::size_t{64}, kPieceSize}) {
        const auto show = [&](const Reply& reply, bool followable) {
            const double perByte = parsedPerByte(reply, pieceSize, followable);
            worstParsed = perByte < 0 ? 1e9 : std::max(worstParsed, perByte);
            std::printf("  %-40s in %5zu-byte pieces %6.3f\n", reply.name.c_str(), pieceSize, perByte);
        };
        for (const Reply* reply : sizes) {
            show(*reply, true);
        }
        for (const Reply* reply : unfollowable) {
            show(*reply, false);
        }
    }

    std::cout
        << "\nPeak extra heap while one reply is handled in 16 KB pieces (the image's bitmap included):\n";
    double worstMemory = 0;
    for (const Reply* reply : sizes) {
        for (const bool room : {false, true}) {
            const double peak = peakExtraBytes(*reply, room ? reply->text.size() : 0);
            const double ratio = peak / static_cast<double>(reply->text.size());
            worstMemory = std::max(worstMemory, ratio);
            std::printf("  reply %-10s %-24s peak %8.2f MB  = %.2f x reply\n", reply->name.c_str(),
                        room ? "room for it set aside" : "no length known", peak / 1e6, ratio);
        }
    }

    std::vector<TargetRow> rows;
    // A quotient of two measurements, n/a when either is missing (filtered out or failed).
    const auto target = [&](const std::string& what, double numerator, double denominator, double limit) {
        const bool known = numerator >= 0 && denominator > 0;
        const double value = known ? numerator / denominator : 0;
        rows.push_back(
            {what, known ? fixed(value, 2) : "n/a", "<= " + fixed(limit, 2), known, value <= limit});
    };
    target("(a)/(b) piece size does not matter", cpu(a), cpu(b), 1.2);
    target("(a)/(c) overhead over the irreducible work", cpu(a), cpu(c), 1.3);
    target("(d) 12 MB time / 3 MB time", cpu(dLarge), cpu(a), 4.5);
    target("peak extra heap / reply size", worstMemory, 1, 3.0);
    target("(e) generation / (curl + irreducible work)", real(gen),
           real(curl) >= 0 && real(c) >= 0 ? real(curl) + real(c) : -1, 1.5);
    target("stop latency, worst run (s)", times.has(stop) ? worstStopLatencySeconds : -1, 1, 1.2);
    target("(f) 12 MB, long number last / 12 MB reply", cpu(unfollowableNames.back()), cpu(dLarge), 1.0);
    target("JSON parser input / reply size, worst case", worstParsed, 1, 2.0);
    if (cpu(cLarge) > 0 && cpu(c) > 0) {
        std::printf("\n  (the irreducible work alone: 12 MB time / 3 MB time = %.2f)\n",
                    cpu(cLarge) / cpu(c));
    }
    if (cpu(literalSmall) > 0 && cpu(literalMid) > 0) {
        std::printf(
            "\n  (for comparison: the literal handling takes %.1f x as long for a reply 4 x as long)\n",
            cpu(literalMid) / cpu(literalSmall));
    }

    std::cout << "\nTargets:\n";
    std::printf("  %-46s %10s %10s  %s\n", "", "measured", "target", "met");
    bool all = true;
    for (const TargetRow& row : rows) {
        std::printf("  %-46s %10s %10s  %s\n", row.what.c_str(), row.measured.c_str(), row.target.c_str(),
                    !row.known ? "n/a"
                    : row.met  ? "yes"
                               : "NO");
        all = all && row.known && row.met;
    }
    std::cout << (all ? "\nAll targets met.\n" : "\nNot every target met or measured.\n");
    std::cout
        << (pinned ? "(glibc malloc: mmap threshold 32 MB, trim threshold 256 MB, fixed for the run)\n"
                   : "(glibc malloc thresholds could not be fixed: large replies may pay for page faults)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // glibc serves blocks above a moving threshold (128 KB at first, raised
    // as such blocks are freed) from fresh pages and trims the heap top
    // behind them, so a 3 MB reply ends up in recycled heap while a 12 MB one
    // faults in fresh pages for every block of every run, the irreducible
    // work's included. Fixed thresholds give replies of every size the same
    // treatment; the time ratios then compare work, not page faults.
    const bool pinned = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 256 << 20) == 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }

    const std::vector<const Reply*> sizes = {&noisyReply(512), &noisyReply(1024), &noisyReply(2048)};
    const Reply* small = sizes[0];
    const Reply* mid = sizes[1];
    // The fastest of many single runs: other work on the machine only ever
    // adds time, and the ratios should compare the work itself.
    constexpr int kRepetitions = 12;
    const auto timed = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(kRepetitions)
            ->ComputeStatistics(
                "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->ReportAggregatesOnly(true);
    };
    for (const Reply* reply : sizes) {
        timed(benchmark::RegisterBenchmark(("reply " + reply->name + " in 16 KB pieces").c_str(),
                                           replyInPieces, reply));
    }
    timed(
        benchmark::RegisterBenchmark(("reply " + mid->name + " in one piece").c_str(), replyInOnePiece, mid));
    for (const Reply* reply : sizes) {
        timed(benchmark::RegisterBenchmark(("irreducible work " + reply->name).c_str(), irreducibleWork,
                                           reply));
    }
    timed(benchmark::RegisterBenchmark(("generation over loopback " + mid->name).c_str(),
                                       generationOverLoopback, mid)
              ->UseRealTime());
    timed(benchmark::RegisterBenchmark(("curl over loopback " + mid->name).c_str(), curlOverLoopback, mid)
              ->UseRealTime());
    benchmark::RegisterBenchmark("stop while nothing arrived", stopWhileNothingArrived)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5);
    // Quadratic: a few iterations are plenty.
    benchmark::RegisterBenchmark(("literal handling " + small->name + " in 16 KB pieces").c_str(),
                                 literalInPieces, small)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(4);
    benchmark::RegisterBenchmark(("literal handling " + mid->name + " in 16 KB pieces").c_str(),
                                 literalInPieces, mid)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);

    // Replies the scanner cannot follow end as malformed where the number
    // grows too long: at the first piece, or after scanning the whole reply.
    const std::vector<const Reply*> unfollowable = {&unfollowableReply(2048, true),
                                                    &unfollowableReply(2048, false)};
    for (const Reply* reply : unfollowable) {
        timed(benchmark::RegisterBenchmark(("unfollowable reply " + reply->name + " in 16 KB pieces").c_str(),
                                           unfollowableInPieces, reply));
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter, sizes, unfollowable, pinned);
    const std::string tls = loopback().tls();
    std::printf("\n  The transfers over loopback, as the service saw them: %s\n",
                tls.empty() ? "none ran" : tls.c_str());
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
