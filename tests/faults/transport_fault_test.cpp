// The transfer against a hostile service, over real sockets on loopback:
// redirects that would send the request elsewhere, connections that never
// get past their handshake, and replies too large to hold, compressed or not.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_report_check.h"
#include "compressed_reply.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "process_memory.h"
#include "raw_listener.h"
#include "scripted_bytes_listener.h"
#include "test_pki.h"
#include "write_file.h"

using kelvora::EngineSettings;

namespace {

using kelvora_standin::RawListener;
using kelvora_standin::ReceivedRequest;
using kelvora_standin::ReplyStep;
using kelvora_standin::ScriptedReply;
using kelvora_standin::StandInService;
using std::chrono::milliseconds;

constexpr const char* kImagePrefix =
    R"({"header":{"code":0,"message":"Success","sid":"tti1@standin","status":2},)"
    R"("payload":{"choices":{"status":2,"seq":0,"text":[{"content":")";
constexpr const char* kImageSuffix = R"(","index":0,"role":"assistant"}]}}})";

std::string tinyPng() { return kelvora_standin::renderPromptImage("x", 1, 1, FIF_PNG); }

std::string smallImageReply()
{
    return kelvora_standin::imageReply({kelvora_standin::renderPromptImage("a red fox", 16, 12, FIF_PNG)});
}

// One image entry of the "text" array, followed by a comma.
std::string imageEntry(const std::string& image)
{
    return R"({"content":")" + kelvora_standin::base64(image) + R"(","index":0,"role":"assistant"},)";
}

// A reply that opens one image string and fills it with `size` bytes of
// base64 text, sent in 64 KiB steps without ever being built in memory.
std::vector<ReplyStep> longStringSteps(std::size_t size, bool closed)
{
    constexpr std::size_t kStep = 64u << 10;
    std::vector<ReplyStep> steps;
    steps.push_back({kImagePrefix});
    steps.push_back({std::string(kStep, 'A'), milliseconds(0), size / kStep});
    if (closed) {
        steps.push_back({kImageSuffix});
    }
    return steps;
}

// A complete reply of `count` tiny PNGs; the last entry repeats the first
// without its comma.
std::vector<ReplyStep> tinyImageSteps(std::size_t count)
{
    const std::string entry = imageEntry(tinyPng());
    std::vector<ReplyStep> steps;
    steps.push_back({R"({"header":{"code":0,"message":"Success","sid":"tti1@standin","status":2},)"
                     R"("payload":{"choices":{"status":2,"seq":0,"text":[)"});
    // Entries are grouped so that a step is about 16 KiB, like curl's pieces.
    const std::size_t perStep = std::max<std::size_t>(1, (16u << 10) / entry.size());
    std::string group;
    for (std::size_t i = 0; i < perStep; ++i) {
        group += entry;
    }
    steps.push_back({group, milliseconds(0), (count - 1) / perStep});
    std::string rest;
    for (std::size_t i = 0; i < (count - 1) % perStep; ++i) {
        rest += entry;
    }
    steps.push_back({rest + entry.substr(0, entry.size() - 1) + "]}}}"});
    return steps;
}

std::string describe(const ai_engine::EngineOutcome& outcome)
{
    return std::string(outcome.ok ? "ok" : "failed") + " code " + std::to_string(outcome.error.code) + " \"" +
           outcome.error.message + "\"";
}

bool sentAcceptEncoding(const ReceivedRequest& request)
{
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "accept-encoding") {
            return true;
        }
    }
    return false;
}

// Stops a run that has not ended on its own within `bound`, so that a
// missing limit fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(KelvoraVisionEnginePrivate& engine, std::chrono::seconds bound)
        : thread_([this, &engine, bound] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!wake_.wait_for(lock, bound, [this] { return done_; })) {
                  fired_ = true;
                  lock.unlock();
                  engine.stopImageGeneration();
              }
          })
    {
    }
    ~Watchdog() { finish(); }

    // The run ended; true when it ended on its own.
    bool finish()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return !fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class TransportFaults : public StandInEngineTest {
protected:
    void serveOnce(ScriptedReply reply)
    {
        scripted_ = std::move(reply);
        service_.setResponder([this](const ReceivedRequest&) { return std::move(scripted_); });
    }

    ScriptedReply scripted_;
};

// ---------------------------------------------------------------------------
// Redirects are never followed, whatever they point to and whatever they carry.

enum class RedirectBody { Image, ServiceError, Empty };

struct RedirectCase {
    const char* name;
    int status;
    bool toFtp;  // else to a second stand-in on loopback
    RedirectBody body;
};

// Names the case in test listings.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class Redirects : public TransportFaults, public testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, EndTheRunAndSendNothingElsewhere)
{
    const RedirectCase& c = GetParam();
    StandInService elsewhere;
    elsewhere.start();
    const RawListener ftp(RawListener::Mode::AcceptAndHold);

    ScriptedReply reply;
    reply.status = c.status;
    reply.headers.push_back({"Location", c.toFtp
                                             ? "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/image.png"
                                             : elsewhere.endpoint()});
    if (c.body == RedirectBody::Image) {
        reply.steps = kelvora_standin::pieces(smallImageReply(), 1024);
    } else if (c.body == RedirectBody::ServiceError) {
        reply.steps = {{kelvora_standin::serviceErrorReply(10110, "moved")}};
    }
    serveOnce(reply);

    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_EQ(outcome.error.message,
              "No image reply from the service (HTTP " + std::to_string(c.status) + ")");
    EXPECT_TRUE(recorder_.results().empty()) << "the redirect's body was handled as a reply";
    EXPECT_EQ(service_.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty()) << "the request was sent to the redirect's target";
    EXPECT_EQ(ftp.accepted(), 0u) << "the engine connected to the ftp target";
    EXPECT_FALSE(engine_->isGenerating());

    // The next run is not affected.
    service_.setResponder(nullptr);
    EXPECT_TRUE(engine_->generateImage("a red fox").ok);
}

INSTANTIATE_TEST_SUITE_P(
    ToAnotherListener, Redirects,
    testing::Values(RedirectCase{"moved_301", 301, false, RedirectBody::Image},
                    RedirectCase{"found_302", 302, false, RedirectBody::Image},
                    RedirectCase{"see_other_303", 303, false, RedirectBody::Image},
                    RedirectCase{"temporary_307", 307, false, RedirectBody::Image},
                    RedirectCase{"permanent_308", 308, false, RedirectBody::Image},
                    RedirectCase{"temporary_307_to_ftp", 307, true, RedirectBody::Image},
                    RedirectCase{"found_302_with_a_service_error", 302, false, RedirectBody::ServiceError},
                    RedirectCase{"permanent_308_without_a_body", 308, false, RedirectBody::Empty}),
    [](const testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The connection phase (TCP, TLS handshake) is bounded by connectTimeout.

// An engine with a one-second connection limit whose endpoint is a raw listener on loopback,
// under `scheme`, recording what it delivers.
struct ListenerEngine {
    ListenerEngine(const std::string& scheme, const RawListener& listener)
        : engine(connectLimits(scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/v2.1/tti"))
    {
        engine.setGenerationResultCallback([this](const auto& r) { recorder(r); });
        engine.setConfig(R"({"appId":"a","apiKey":"k","secretKey":"s"})");
    }

    KelvoraVisionEnginePrivate engine;
    ResultRecorder recorder;
};

struct ConnectCase {
    const char* name;
    RawListener::Mode mode;
    std::size_t accepted;  // connections the listener accepts
};

// Names the case in test listings.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectionPhase : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectionPhase, EndsAfterTheConnectTimeoutWithCurlsText)
{
    const ConnectCase& c = GetParam();
    const RawListener listener(c.mode);
    ListenerEngine e("https", listener);
    KelvoraVisionEnginePrivate& engine = e.engine;
    ResultRecorder& recorder = e.recorder;

    Watchdog watchdog(engine, std::chrono::seconds(30));
    const auto outcome = engine.generateImage("a red fox");
    ASSERT_TRUE(watchdog.finish()) << "the run did not end on its own: " << describe(outcome);

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1) << describe(outcome);
    // curl says so in its own words, which differ between versions
    // ("SSL connection timeout", "Connection timed out after 10001 milliseconds").
    const std::string& text = outcome.error.message;
    EXPECT_TRUE(text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos)
        << describe(outcome);
    EXPECT_TRUE(recorder.results().empty());
    EXPECT_EQ(listener.accepted(), c.accepted);
    EXPECT_FALSE(engine.isGenerating());
    std::cout << c.name << ": " << describe(outcome) << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ConnectionPhase,
    testing::Values(ConnectCase{"tls_handshake_never_answered", RawListener::Mode::AcceptAndHold, 1},
                    ConnectCase{"accept_queue_full", RawListener::Mode::QueueFull, 0}),
    [](const testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A connection that ends before a whole reply: our own words only when not one byte of a
// reply came back after the whole request went out; curl's words otherwise.

const std::string kClosedBeforeReplying = "The service closed the connection before replying";

enum class Transport { Plain, Tls, Tls12 };

struct ReplyBeginningCase {
    const char* name;
    ScriptedBytesListener::Script script;
    Transport transport;
    std::size_t promptBytes;
    std::chrono::seconds lowSpeedTime;
    // Our words when empty, else curl's: one of these fragments.
    std::vector<std::string> curlWords;
};

// Names the case in test listings.
void PrintTo(const ReplyBeginningCase& c, std::ostream* os) { *os << c.name; }

class ReplyBeginning : public testing::TestWithParam<ReplyBeginningCase> {};

TEST_P(ReplyBeginning, IsToldInOurWordsOnlyWhenNoByteCameBack)
{
    const ReplyBeginningCase& c = GetParam();
    const bool tls = c.transport != Transport::Plain;
    // Over TLS in a child whose system CA bundle is the listener's CA alone.
    const ChildReport report = runIsolated(tls ? CLONE_NEWNS : 0, [&c, tls] {
        std::string certPem, keyPem;
        if (tls) {
            const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
            char pattern[] = "/tmp/kelvora-ca-XXXXXX";
            const std::string dir = ::mkdtemp(pattern);
            kelvora_standin::writeFile(dir + "/bundle.pem", pki.caCertPem);
            const bool mounted = bindMount(dir + "/bundle.pem", "/etc/ssl/certs/ca-certificates.crt");
            // The mount keeps the file for the child; the machine keeps nothing.
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            if (!mounted) {
                return std::string("SKIP: cannot bind-mount the CA bundle");
            }
            certPem = pki.serverCertPem;
            keyPem = pki.serverKeyPem;
        }
        const ScriptedBytesListener listener(c.script, certPem, keyPem,
                                             c.transport == Transport::Tls12 ? TLS1_2_VERSION : 0);
        EngineSettings settings = generousLimits(std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                                                 std::to_string(listener.port()) + "/v2.1/tti");
        settings.lowSpeedTime = c.lowSpeedTime;
        KelvoraVisionEnginePrivate engine(settings);
        std::size_t delivered = 0;
        engine.setGenerationResultCallback([&delivered](const auto&) { ++delivered; });
        engine.setConfig(R"({"appId":"a","apiKey":"k","secretKey":"s"})");
        Watchdog watchdog(engine, std::chrono::seconds(60));
        const auto outcome = engine.generateImage(std::string(c.promptBytes, 'a'));
        if (!watchdog.finish()) {
            return "the run did not end on its own: " + describe(outcome);
        }
        return describe(outcome) + "\nrequests " + std::to_string(listener.requestHeads()) + ", delivered " +
               std::to_string(delivered);
    });
    ASSERT_CHILD_RAN(report, "SKIP: ");
    std::cout << c.name << ": " << report.text << std::endl;
    const std::size_t end = report.text.find('\n');
    const std::string outcome = report.text.substr(0, end);
    EXPECT_EQ(report.text.substr(end == std::string::npos ? report.text.size() : end + 1),
              "requests 1, delivered 0");
    if (c.curlWords.empty()) {
        EXPECT_EQ(outcome, "failed code 1 \"" + kClosedBeforeReplying + "\"");
    } else {
        EXPECT_EQ(outcome.rfind("failed code 1 \"", 0), 0u) << outcome;
        EXPECT_EQ(outcome.find(kClosedBeforeReplying), std::string::npos) << outcome;
        EXPECT_TRUE(std::any_of(c.curlWords.begin(), c.curlWords.end(), [&](const std::string& words) {
            return outcome.find(words) != std::string::npos;
        })) << outcome;
    }
}

constexpr std::chrono::seconds kNoStall{60};
constexpr std::size_t kShortPrompt = 9;

INSTANTIATE_TEST_SUITE_P(
    Listeners, ReplyBeginning,
    testing::Values(
        ReplyBeginningCase{
            "request_read_then_closed", {true, "", true}, Transport::Plain, kShortPrompt, kNoStall, {}},
        // Not a whole status line, yet a reply began.
        ReplyBeginningCase{"partial_status_line_then_closed",
                           {true, "HTTP/1.1 2", true},
                           Transport::Plain,
                           kShortPrompt,
                           kNoStall,
                           {"Empty reply from server"}},
        ReplyBeginningCase{
            "head_owing_500_bytes_then_closed",
            {true, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n", true},
            Transport::Plain,
            kShortPrompt,
            kNoStall,
            // curl 7.88 (bookworm), then curl 8 (trixie).
            {"transfer closed with 500 bytes remaining", "end of response with 500 bytes missing"}},
        // The body never went out whole.
        ReplyBeginningCase{"large_prompt_closed_after_the_request_head",
                           {false, "", true},
                           Transport::Plain,
                           std::size_t{4} << 20,
                           kNoStall,
                           {"Send failure", "Recv failure", "send", "receiv"}},
        // The service is still there: a stall, not a close.
        ReplyBeginningCase{"request_read_then_silent",
                           {true, "", false},
                           Transport::Plain,
                           kShortPrompt,
                           std::chrono::seconds(1),
                           {"Operation too slow"}},
        // Over TLS the session tickets that follow the handshake are no reply; part of a
        // status line is.
        ReplyBeginningCase{"request_read_then_closed_over_tls",
                           {true, "", true},
                           Transport::Tls,
                           kShortPrompt,
                           kNoStall,
                           {}},
        ReplyBeginningCase{"partial_status_line_then_closed_over_tls_1_2",
                           {true, "HTTP/1.1 2", true},
                           Transport::Tls12,
                           kShortPrompt,
                           kNoStall,
                           {"Empty reply from server"}},
        ReplyBeginningCase{"partial_status_line_then_closed_over_tls",
                           {true, "HTTP/1.1 2", true},
                           Transport::Tls,
                           kShortPrompt,
                           kNoStall,
                           {"Empty reply from server"}}),
    [](const testing::TestParamInfo<ReplyBeginningCase>& info) { return std::string(info.param.name); });

// curl speaks only http and https, whatever the endpoint names.
TEST(EndpointScheme, AnotherSchemeIsNeverContacted)
{
    const RawListener listener(RawListener::Mode::AcceptAndHold);
    ListenerEngine e("ftp", listener);
    KelvoraVisionEnginePrivate& engine = e.engine;
    ResultRecorder& recorder = e.recorder;
    Watchdog watchdog(engine, std::chrono::seconds(30));
    const auto outcome = engine.generateImage("a red fox");
    ASSERT_TRUE(watchdog.finish()) << "the run did not end on its own: " << describe(outcome);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1) << describe(outcome);
    EXPECT_NE(outcome.error.message.find("ftp"), std::string::npos) << describe(outcome);
    EXPECT_EQ(listener.accepted(), 0u);
    EXPECT_TRUE(recorder.results().empty());
}

// A failure curl reports without an error text of its own still has one.
TEST_F(TransportFaults, ARequestCurlRefusesToBuildStillNamesTheFailure)
{
    engine_->setConfig(R"({"appId":"a","apiKey":")" + std::string(1u << 20, 'k') + R"(","secretKey":"s"})");
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1) << describe(outcome);
    EXPECT_FALSE(outcome.error.message.empty()) << describe(outcome);
    EXPECT_TRUE(recorder_.results().empty());
    std::cout << "a 1 MiB apiKey: " << describe(outcome) << std::endl;
}

// ---------------------------------------------------------------------------
// A reply that trickles in fast enough for the low-speed rule still ends, at the total limit.

class TotalTimeLimit : public TransportFaults {
protected:
    TotalTimeLimit()
    {
        EngineSettings settings = generousLimits(service_.endpoint());
        settings.totalTimeLimit = std::chrono::seconds(2);
        useEngine(settings);
    }
};

TEST_F(TotalTimeLimit, EndsATricklingReplyInWordsThatNameTheLimit)
{
    // Three bytes a second for a minute, an image that never closes.
    ScriptedReply trickle;
    trickle.steps.push_back({kImagePrefix});
    for (int i = 0; i < 200; ++i) {
        trickle.steps.push_back({"A", milliseconds(300)});
    }
    serveOnce(trickle);
    Watchdog watchdog(*engine_, std::chrono::seconds(30));
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = engine_->generateImage("a red fox");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(watchdog.finish()) << "the trickle did not end at the limit: " << describe(outcome);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1) << describe(outcome);
    EXPECT_EQ(outcome.error.message, "The generation took longer than its limit of 2 s");
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_TRUE(recorder_.results().empty());
    EXPECT_FALSE(engine_->isGenerating());

    // The next run gets the whole limit again.
    service_.setResponder(nullptr);
    EXPECT_TRUE(engine_->generateImage("a red fox").ok);
}

// ---------------------------------------------------------------------------
// The reply ceiling, with a small ceiling; compression is neither asked for
// nor undone.

constexpr std::size_t kSmallCeiling = 1u << 20;

struct CeilingCase {
    const char* name;
    std::function<ScriptedReply()> reply;
    int code;
    std::string message;
    std::size_t delivered;
};

// Names the case in test listings.
void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.name; }

// A complete one-image reply of exactly `size` bytes, padded with white space.
ScriptedReply paddedImageReply(std::size_t size)
{
    std::string text = smallImageReply();
    text.insert(1, std::string(size - text.size(), ' '));
    ScriptedReply reply;
    reply.steps = kelvora_standin::pieces(text, 16384);
    return reply;
}

ScriptedReply gzipReply(std::vector<ReplyStep> steps)
{
    ScriptedReply reply;
    reply.headers.push_back({"Content-Encoding", "gzip"});
    reply.steps = std::move(steps);
    return reply;
}

class ReplyCeiling : public TransportFaults, public testing::WithParamInterface<CeilingCase> {
protected:
    ReplyCeiling()
    {
        EngineSettings settings = generousLimits(service_.endpoint());
        settings.replyCeiling = kSmallCeiling;
        useEngine(settings);
    }
};

TEST_P(ReplyCeiling, EndsTheRunOnceTheReplyPassesIt)
{
    const CeilingCase& c = GetParam();
    serveOnce(c.reply());
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_EQ(outcome.ok, c.code == -1) << describe(outcome);
    EXPECT_EQ(outcome.error.code, c.code) << describe(outcome);
    EXPECT_EQ(outcome.error.message, c.message);
    EXPECT_EQ(recorder_.results().size(), c.delivered);
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_FALSE(sentAcceptEncoding(service_.requests()[0])) << "the request asked for compression";
    EXPECT_FALSE(engine_->isGenerating());
}

const std::string kExceeds = "The service's reply exceeds 1 MiB";
const std::string kNoReply = "No image reply from the service (HTTP 200)";

INSTANTIATE_TEST_SUITE_P(
    SmallCeiling, ReplyCeiling,
    testing::Values(
        CeilingCase{"exactly_the_ceiling", [] { return paddedImageReply(kSmallCeiling); }, -1, "", 1},
        CeilingCase{"one_byte_over", [] { return paddedImageReply(kSmallCeiling + 1); }, 1, kExceeds, 0},
        CeilingCase{"one_long_string",
                    [] {
                        ScriptedReply reply;
                        reply.steps = longStringSteps(64u << 20, true);
                        return reply;
                    },
                    1, kExceeds, 0},
        CeilingCase{"many_tiny_images",
                    [] {
                        ScriptedReply reply;
                        reply.steps = tinyImageSteps(20000);
                        return reply;
                    },
                    1, kExceeds, 0},
        CeilingCase{"more_text_after_a_complete_reply",
                    [] {
                        ScriptedReply reply;
                        reply.steps = {{smallImageReply()}};
                        for (const ReplyStep& step : longStringSteps(2u << 20, false)) {
                            reply.steps.push_back(step);
                        }
                        return reply;
                    },
                    // The text after a complete reply is never read.
                    -1, "", 1},
        CeilingCase{"gzip_image_reply",
                    [] { return gzipReply({{kelvora_standin::gzipped(smallImageReply())}}); }, 1, kNoReply,
                    0},
        CeilingCase{
            "gzip_bomb",
            [] { return gzipReply(kelvora_standin::gzipBomb(kImagePrefix, 'A', std::size_t{512} << 20)); }, 1,
            kNoReply, 0}),
    [](const testing::TestParamInfo<CeilingCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Peak memory at the production ceiling, measured in a child process of its
// own so that nothing else in this process counts. Each row bounds the peak's
// growth during its last run by a factor of that run's reply (of the text the
// engine may take of it, at most the ceiling); earlier runs leave the engine
// the size hint that the last one starts from.

struct MemoryCase {
    const char* name;
    // The replies of the runs in order; the last one is measured.
    std::function<std::vector<ScriptedReply>()> replies;
    int code;
    std::string message;
    std::size_t delivered;
    double bound;  // the most the peak may grow, as a factor of the last reply
};

// Names the case in test listings.
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

// The bytes a scripted body holds.
std::size_t bodyBytes(const ScriptedReply& reply)
{
    std::size_t bytes = 0;
    for (const ReplyStep& step : reply.steps) {
        bytes += step.bytes.size() * step.repeat;
    }
    return bytes;
}

class PeakMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(PeakMemory, StaysWithinTheRowsFactorOfTheReply)
{
    if (!kMemoryFiguresMeaningful) {
        GTEST_SKIP() << "resident memory says nothing under AddressSanitizer";
    }
    const MemoryCase& c = GetParam();
    const ChildReport report = runIsolated(0, [&c] {
        // Every large block mapped on its own and unmapped when freed, so
        // that the peak counts what the last run holds, not what earlier
        // runs left in the heap for it to reuse.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        StandInService service;
        service.start();
        std::vector<ScriptedReply> scripted = c.replies();
        const std::size_t runs = scripted.size();
        const std::size_t lastReply = std::min(bodyBytes(scripted.back()), EngineSettings().replyCeiling);
        std::size_t served = 0;
        service.setResponder([&scripted, &served](const ReceivedRequest&) {
            return std::move(scripted[std::min(served++, scripted.size() - 1)]);
        });
        KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint(service.endpoint()));
        const kelvora_standin::Credentials account;
        engine.setConfig(account.configJson());
        std::size_t delivered = 0;
        engine.setGenerationResultCallback([&](const auto& result) {
            if (result.success && result.width == 1) {
                ++delivered;
            }
        });
        // Each earlier run ends ok, or the hint it leaves is not the one
        // the row means.
        std::size_t earlierFailed = 0;
        for (std::size_t run = 0; run + 1 < runs; ++run) {
            earlierFailed += engine.generateImage("a red fox").ok ? 0 : 1;
        }
        delivered = 0;
        if (!resetPeakResidentMemory()) {
            return std::string("cannot reset the peak");
        }
        const long long before = statusBytes("VmHWM");
        const auto outcome = engine.generateImage("a red fox");
        const long long peak = statusBytes("VmHWM");
        std::ostringstream text;
        text << outcome.error.code << "\n"
             << outcome.error.message << "\n"
             << delivered << "\n"
             << peak - before << "\n"
             << lastReply << "\n"
             << earlierFailed << "\n";
        return text.str();
    });
    ASSERT_CHILD_RAN(report, "");
    std::istringstream lines(report.text);
    std::string code, message, delivered, grown, replied, earlierFailed;
    std::getline(lines, code);
    std::getline(lines, message);
    std::getline(lines, delivered);
    std::getline(lines, grown);
    std::getline(lines, replied);
    std::getline(lines, earlierFailed);
    EXPECT_EQ(earlierFailed, "0") << "runs before the measured one that failed";
    EXPECT_EQ(code, std::to_string(c.code)) << report.text;
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(delivered, std::to_string(c.delivered));
    const double growth = static_cast<double>(std::stoll(grown));
    const double reply = static_cast<double>(std::stoll(replied));
    std::cout << c.name << ": peak resident memory grew by " << std::fixed << std::setprecision(1)
              << growth / (1 << 20) << " MiB, " << std::setprecision(2) << growth / reply << " times the "
              << std::setprecision(1) << reply / (1 << 20) << " MiB reply" << std::endl;
    EXPECT_LE(growth, c.bound * reply)
        << "grew by " << growth / reply << " times the reply, bound " << c.bound;
}

const std::string kExceedsProduction = "The service's reply exceeds 64 MiB";
const std::string kMalformed = "The service's reply was malformed";
// Tiny PNG entries of about 140 bytes: this many stay under 64 MiB.
constexpr std::size_t kImagesUnderCeiling = 400000;
// And this many stay within the bound on values a reply may hold.
constexpr std::size_t kImagesWithinValueBound = 15000;

ScriptedReply stepsReply(std::vector<ReplyStep> steps)
{
    ScriptedReply reply;
    reply.steps = std::move(steps);
    return reply;
}

// A complete reply whose image list holds `count` zeros.
ScriptedReply zerosReply(std::size_t count)
{
    constexpr std::size_t kPerStep = 8192;
    std::string zeros;
    for (std::size_t i = 0; i < kPerStep; ++i) {
        zeros += "0,";
    }
    return stepsReply(
        {{R"({"payload":{"choices":{"text":[)"}, {zeros, milliseconds(0), count / kPerStep}, {"0]}}}"}});
}

// The steps of one image entry whose content is the canonical base64 of a
// 1x1 PNG followed by zero bytes, `mebibytes` MiB of text in all: an image
// of real size that decodes at once, sent in 64 KiB steps.
std::vector<ReplyStep> longImageEntry(std::size_t mebibytes)
{
    constexpr std::size_t kStep = 64u << 10;
    std::string png = tinyPng();
    png.append((3 - png.size() % 3) % 3, '\0');  // so that the zeros' base64 follows unpadded
    const std::string head = R"({"content":")" + kelvora_standin::base64(png);
    const std::size_t zeros = (mebibytes << 20) - kelvora_standin::base64(png).size();
    return {{head},
            {std::string(kStep, 'A'), milliseconds(0), zeros / kStep},
            {std::string(zeros % kStep, 'A') + R"(","index":0,"role":"assistant"})"}};
}

// A chunked reply of one image of `mebibytes` MiB of base64 each.
ScriptedReply longImagesReply(const std::vector<std::size_t>& mebibytes)
{
    std::vector<ReplyStep> steps{
        {R"({"header":{"code":0,"message":"Success","sid":"tti1@standin","status":2},)"
         R"("payload":{"choices":{"status":2,"seq":0,"text":[)"}};
    for (std::size_t i = 0; i < mebibytes.size(); ++i) {
        if (i > 0) {
            steps.push_back({","});
        }
        for (ReplyStep& step : longImageEntry(mebibytes[i])) {
            steps.push_back(std::move(step));
        }
    }
    steps.push_back({"]}}}"});
    return stepsReply(std::move(steps));
}

ScriptedReply serviceErrorScripted()
{
    return stepsReply({{kelvora_standin::serviceErrorReply(10110, "busy")}});
}

std::function<std::vector<ScriptedReply>()> oneRun(std::function<ScriptedReply()> reply)
{
    return [reply] { return std::vector<ScriptedReply>{reply()}; };
}

INSTANTIATE_TEST_SUITE_P(
    ProductionCeiling, PeakMemory,
    testing::Values(
        // What the reading takes up to the ceiling is dropped at once.
        MemoryCase{"one_string_of_512_mib",
                   oneRun([] { return stepsReply(longStringSteps(512u << 20, true)); }), 1,
                   kExceedsProduction, 0, 1.25},
        // The value bound ends the reading long before the ceiling would.
        MemoryCase{"a_million_tiny_images", oneRun([] { return stepsReply(tinyImageSteps(1000000)); }), 1,
                   kMalformed, 0, 0.3},
        MemoryCase{"tiny_images_just_under_the_ceiling",
                   oneRun([] { return stepsReply(tinyImageSteps(kImagesUnderCeiling)); }), 1, kMalformed, 0,
                   0.3},
        MemoryCase{"thirty_million_zeros_under_the_ceiling", oneRun([] { return zerosReply(30000000); }), 1,
                   kMalformed, 0, 0.3},
        // A parse tree and a result per tiny image: several times the reply.
        MemoryCase{"tiny_images_within_the_value_bound",
                   oneRun([] { return stepsReply(tinyImageSteps(kImagesWithinValueBound)); }), -1, "",
                   kImagesWithinValueBound, 10},
        MemoryCase{"gzip_bomb_of_4_gib", oneRun([] {
                       return gzipReply(kelvora_standin::gzipBomb(kImagePrefix, 'A', std::size_t{4} << 30));
                   }),
                   1, kNoReply, 0, 2},
        // Without a size hint the text goes into blocks, each freed as soon
        // as it is copied into the whole; the image is that text cut down in
        // place.
        MemoryCase{"image_of_24_mib_on_a_new_engine", oneRun([] { return longImagesReply({24}); }), -1, "", 1,
                   1.5},
        // The earlier image's size and a quarter more: room for this one in
        // one block, never copied.
        MemoryCase{"image_of_24_mib_after_one_of_22_mib",
                   [] {
                       return std::vector<ScriptedReply>{longImagesReply({22}), longImagesReply({24})};
                   },
                   -1, "", 1, 1.5},
        // A short reply in between leaves the hint as the image set it.
        MemoryCase{"image_of_24_mib_after_an_image_and_a_service_error",
                   [] {
                       return std::vector<ScriptedReply>{longImagesReply({24}), serviceErrorScripted(),
                                                         longImagesReply({24})};
                   },
                   -1, "", 1, 1.05},
        // The shorter image copied out, the longer one the text cut in place.
        MemoryCase{"images_of_24_and_12_mib", oneRun([] {
                       return longImagesReply({24, 12});
                   }),
                   -1, "", 2, 1.6}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The one test that waits for a real limit: the production stall rule.

TEST(ProductionLimits, AStallAfterTheFirstBytesEndsTheRun)
{
    StandInService service;
    service.start();
    const std::string full = smallImageReply();
    service.setResponder([&full](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = {{full.substr(0, full.size() / 2)}};
        reply.stallAfterSteps = std::chrono::seconds(60);
        return reply;
    });
    KelvoraVisionEnginePrivate engine(EngineSettings::forEndpoint(service.endpoint()));
    const kelvora_standin::Credentials account;
    engine.setConfig(account.configJson());
    ResultRecorder recorder;
    engine.setGenerationResultCallback([&](const auto& r) { recorder(r); });

    Watchdog watchdog(engine, std::chrono::seconds(40));
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = engine.generateImage("a red fox");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(watchdog.finish()) << "the stall was not detected: " << describe(outcome);
    EXPECT_EQ(outcome.error.code, 105) << describe(outcome);
    EXPECT_TRUE(recorder.results().empty());
    // curl judges the speed by its average over the last five seconds, and
    // only then starts counting the ten.
    EXPECT_GE(took, KelvoraVisionEngineTestPeer::engineSettings(engine).lowSpeedTime);
    std::cout << "a stall after the first bytes ended the run after "
              << std::chrono::duration_cast<milliseconds>(took).count() << " ms" << std::endl;
}

}  // namespace
