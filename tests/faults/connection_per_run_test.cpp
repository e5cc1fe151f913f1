// One connection per run, over real sockets on loopback: whatever the service or the network
// does to a connection after a run, the next run gets its own image at the speed of a new
// connection (or fails at once, in words of its own), never sends its request twice, and over
// TLS resumes the session instead of a full handshake.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_report_check.h"
#include "connection_fault_server.h"
#include "engine_fixture.h"
#include "standin_service.h"
#include "tls_standin.h"
#include "transfer/service_transfer.h"

using kelvora::EngineSettings;
using kelvora::ServiceTransfer;

namespace {

using kelvora_standin::ConnectionFault;
using kelvora_standin::ConnectionFaultServer;
using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;
using kelvora_standin::StandInService;
using std::chrono::milliseconds;

// The system CA bundle libcurl was built to read.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCertificates = "/etc/ssl/certs";
// Limits of these tests: long enough that a run held to one is plainly told from a run at a
// new connection's speed, even on a loaded machine.
constexpr std::chrono::seconds kLowSpeedTime{10};
constexpr milliseconds kQuick{5000};

std::size_t connectionsSeen(const StandInService& service)
{
    std::set<int> ports;
    for (const ReceivedRequest& request : service.requests()) {
        ports.insert(request.remotePort);
    }
    return ports.size();
}

std::string smallImageReply()
{
    return kelvora_standin::imageReply({kelvora_standin::renderPromptImage("a red fox", 16, 12, FIF_PNG)});
}

// Inside a child's mount namespace: the system trust store becomes the stand-in's CA alone,
// so the engine verifies the server as shipped. Empty on success, else why not.
std::string trustOnly(const std::string& caPem)
{
    char pattern[] = "/tmp/kelvora-ca-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) {
        return "cannot make a directory for the CA bundle";
    }
    const std::string bundle = std::string(dir) + "/bundle.pem";
    kelvora_standin::writeFile(bundle, caPem);
    return bindMount(bundle, kSystemCaBundle) ? std::string() : "cannot bind-mount the CA bundle";
}

// Drops every packet of one TCP flow on loopback, silently, as a NAT or firewall that forgot
// it does: no FIN, no RST. Empty on success, else why not.
std::string dropFlow(int clientPort)
{
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
        return "nft is not installed (apt-get install nftables)";
    }
    const std::string port = std::to_string(clientPort);
    const std::string script =
        "nft add table inet kelvora_drop && "
        "nft 'add chain inet kelvora_drop out { type filter hook output priority 0 ; }' && "
        "nft add rule inet kelvora_drop out tcp sport " +
        port + " drop && nft add rule inet kelvora_drop out tcp dport " + port + " drop";
    return std::system(script.c_str()) == 0 ? std::string() : "nft refused the rules";
}

struct EngineRun {
    ai_engine::EngineOutcome outcome;
    milliseconds took{0};
};

EngineRun timedRun(KelvoraVisionEnginePrivate& engine, const std::string& prompt)
{
    const auto start = std::chrono::steady_clock::now();
    EngineRun run{engine.generateImage(prompt)};
    run.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    return run;
}

std::string describe(const ai_engine::EngineOutcome& outcome)
{
    return outcome.ok ? std::string("ok")
                      : "code " + std::to_string(outcome.error.code) + " " + outcome.error.message;
}

// Whether this machine's end of the loopback connection from `clientPort` is still open (not
// closed by us: established, or closed by the peer alone), as the kernel's table tells.
bool clientEndOpen(int clientPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::size_t colon = local.find(':');
        if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == clientPort &&
            (state == "01" || state == "08")) {
            return true;
        }
    }
    return false;
}

EngineSettings testLimits(const std::string& endpoint)
{
    EngineSettings settings = EngineSettings::forEndpoint(endpoint);
    settings.lowSpeedTime = kLowSpeedTime;
    settings.connectTimeout = kLowSpeedTime;
    settings.stopWait = std::chrono::milliseconds(1000);
    return settings;
}

// ---------------------------------------------------------------------------
// Over TLS: a new connection for every run, each resuming the TLS session.

TEST(ConnectionPerRun, EachRunOverTlsOpensANewConnectionAndResumesTheTlsSession)
{
    const ChildReport report = runIsolated(CLONE_NEWNS, [] {
        const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        const std::string trust = trustOnly(pki.caCertPem);
        if (!trust.empty()) {
            return trust;
        }
        ConnectionFaultServer server(tlsOptions<ConnectionFaultServer::Options>(pki));
        KelvoraVisionEnginePrivate engine(testLimits(server.endpoint()));
        const kelvora_standin::Credentials account;
        engine.setConfig(account.configJson());
        int images = 0;
        engine.setGenerationResultCallback([&](const auto& result) { images += result.success ? 1 : 0; });
        engine.setImageSize(512, 512);
        std::string text;
        for (int run = 0; run < 3; ++run) {
            text += describe(engine.generateImage("a red fox")) + "\n";
        }
        const std::vector<int> ports = server.requestPorts();
        text += "images " + std::to_string(images) + "\n";
        text += "requests " + std::to_string(ports.size()) + " from ports " +
                std::to_string(std::set<int>(ports.begin(), ports.end()).size()) + "\n";
        text += "connections " + std::to_string(server.connections()) + "\n";
        text += "handshakes " + std::to_string(server.handshakes()) + ", resumed " +
                std::to_string(server.resumedHandshakes()) + "\n";
        return text;
    });
    ASSERT_CHILD_RAN(report, "");
    EXPECT_EQ(report.text,
              "ok\nok\nok\nimages 3\nrequests 3 from ports 3\nconnections 3\nhandshakes 3, resumed 2\n");
}

// The CA store is read by the first run and kept: the bundle gone after it, the next run
// still verifies the service, and only a new engine finds the store without the CA.
TEST(ConnectionPerRun, TheNextRunVerifiesFromTheStoreTheFirstRunRead)
{
    const ChildReport report = runIsolated(CLONE_NEWNS, [] {
        const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        const std::string trust = trustOnly(pki.caCertPem);
        if (!trust.empty()) {
            return "SKIP: " + trust;
        }
        ConnectionFaultServer server(tlsOptions<ConnectionFaultServer::Options>(pki));
        const kelvora_standin::Credentials account;
        KelvoraVisionEnginePrivate engine(testLimits(server.endpoint()));
        engine.setConfig(account.configJson());
        engine.setGenerationResultCallback([](const auto&) {});
        std::string text = describe(engine.generateImage("first")) + "\n";
        // The bundle gone: an empty directory in place of the system's certificates. (A
        // bundle without the CA would not do: the next run resumes its TLS session, and a
        // resumed session is not verified again.)
        if (::mount("tmpfs", kSystemCertificates, "tmpfs", 0, nullptr) != 0) {
            return std::string("SKIP: cannot mount an empty directory over ") + kSystemCertificates;
        }
        text += describe(engine.generateImage("second")) + "\n";
        KelvoraVisionEnginePrivate fresh(testLimits(server.endpoint()));
        fresh.setConfig(account.configJson());
        fresh.setGenerationResultCallback([](const auto&) {});
        const auto outcome = fresh.generateImage("fresh");
        text += "a new engine: code " + std::to_string(outcome.error.code) + "\n";
        return text;
    });
    ASSERT_CHILD_RAN(report, "SKIP: ");
    EXPECT_EQ(report.text, "ok\nok\na new engine: code 12\n");
}

// ---------------------------------------------------------------------------
// Two runs on one engine over TLS, with the service (or the network) misbehaving on the
// first run's connection in between. The second run gets its own image (512x512 PNG, where
// the stray response is a 640x480 JPEG), quickly, or fails at once with our own words; the
// service reads each run's request once.

struct BetweenRunsCase {
    const char* name;
    ConnectionFault fault;
    bool dropsFlow;  // the first run's connection is dropped silently by the network
    const char* second;
};

void PrintTo(const BetweenRunsCase& c, std::ostream* os) { *os << c.name; }

class BetweenTwoRuns : public testing::TestWithParam<BetweenRunsCase> {};

TEST_P(BetweenTwoRuns, TheSecondRunGetsItsOwnReplyAtOnceAndSendsItsRequestOnce)
{
    const BetweenRunsCase c = GetParam();
    const ChildReport report = runIsolated(CLONE_NEWNS | CLONE_NEWNET, [&c] {
        if (!bringLoopbackUp()) {
            return std::string("SKIP: cannot bring loopback up");
        }
        const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        const std::string trust = trustOnly(pki.caCertPem);
        if (!trust.empty()) {
            return "SKIP: " + trust;
        }
        ConnectionFaultServer::Options options = tlsOptions<ConnectionFaultServer::Options>(pki);
        options.fault = c.fault;
        ConnectionFaultServer server(options);
        KelvoraVisionEnginePrivate engine(testLimits(server.endpoint()));
        const kelvora_standin::Credentials account;
        engine.setConfig(account.configJson());
        ResultRecorder recorder;
        engine.setGenerationResultCallback([&](const auto& r) { recorder(r); });
        engine.setImageSize(512, 512);

        std::string text = "first " + describe(engine.generateImage("first")) + "\n";
        server.misbehave();
        if (c.dropsFlow) {
            const std::vector<int> ports = server.requestPorts();
            const std::string dropped = ports.empty() ? "no request arrived" : dropFlow(ports.front());
            if (!dropped.empty()) {
                return "SKIP: " + dropped;
            }
        }
        const std::size_t delivered = recorder.results().size();
        const EngineRun second = timedRun(engine, "second");
        text += "second " + describe(second.outcome);
        const auto results = recorder.results();
        for (std::size_t i = delivered; i < results.size(); ++i) {
            text += ", " + std::to_string(results[i].width) + "x" + std::to_string(results[i].height) + " " +
                    results[i].format;
        }
        text += "\n";
        text += "requests " + std::to_string(server.requestPorts().size()) + "\n";
        text += second.took < kQuick ? std::string("quick\n")
                                     : "took " + std::to_string(second.took.count()) + " ms\n";
        return text;
    });
    ASSERT_CHILD_RAN(report, "SKIP: ");
    EXPECT_EQ(report.text, std::string("first ok\nsecond ") + c.second + "\nrequests 2\nquick\n");
}

constexpr const char* kOwnImage = "ok, 512x512 png";

INSTANTIATE_TEST_SUITE_P(
    Cases, BetweenTwoRuns,
    testing::Values(
        BetweenRunsCase{"well_behaved", ConnectionFault::None, false, kOwnImage},
        BetweenRunsCase{"stray_response_on_the_idle_connection", ConnectionFault::StrayResponse, false,
                        kOwnImage},
        BetweenRunsCase{"408_then_close", ConnectionFault::TimeoutThenClose, false, kOwnImage},
        BetweenRunsCase{"interim_lines_while_idle", ConnectionFault::InterimLines, false, kOwnImage},
        BetweenRunsCase{"junk_after_a_chunked_body", ConnectionFault::JunkAfterChunkedBody, false, kOwnImage},
        BetweenRunsCase{"flow_dropped_silently", ConnectionFault::None, true, kOwnImage},
        BetweenRunsCase{"request_read_then_closed", ConnectionFault::CloseAfterRequest, false,
                        "code 1 The service closed the connection before replying"},
        // curl says "Recv failure: Connection reset by peer" here, "Empty reply from server"
        // above; the run says the same in both.
        BetweenRunsCase{"request_read_then_reset", ConnectionFault::ResetAfterRequest, false,
                        "code 1 The service closed the connection before replying"}),
    [](const testing::TestParamInfo<BetweenRunsCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A stopped run and the one after it.

class ConnectionPerRunStop : public StandInEngineTest {};

TEST_F(ConnectionPerRunStop, AStoppedRunDropsItsConnectionAndTheNextRunSucceeds)
{
    service_.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.stallAfterSteps = std::chrono::seconds(30);
        return reply;
    });
    std::thread stopper([this] {
        waitForRequests(1);
        engine_->stopImageGeneration();
    });
    EXPECT_TRUE(engine_->generateImage("stopped").ok);
    stopper.join();
    service_.setResponder(nullptr);
    const auto next = engine_->generateImage("next");
    EXPECT_TRUE(next.ok) << next.error.message;
    EXPECT_EQ(connectionsSeen(service_), 2u);
}

// ---------------------------------------------------------------------------
// The stall bound as it holds: curl judges the speed by its average over the last five
// seconds, so a reply stalled right after its head ends the run about six seconds more than
// the low-speed time after the last byte (16-17 s for the production 10 s), not sooner.

TEST(StallBound, AReplyStalledAfterItsHeadEndsTheRunSixToSevenSecondsPastTheLowSpeedTime)
{
    StandInService service;
    service.start();
    service.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        // The head goes out, then not one byte.
        reply.framing = kelvora_standin::BodyFraming::ContentLength;
        reply.contentLength = 1000;
        reply.stallAfterSteps = std::chrono::seconds(60);
        return reply;
    });
    EngineSettings settings = EngineSettings::forEndpoint(service.endpoint());
    settings.lowSpeedTime = std::chrono::seconds(2);
    KelvoraVisionEnginePrivate engine(settings);
    const kelvora_standin::Credentials account;
    engine.setConfig(account.configJson());
    ResultRecorder recorder;
    engine.setGenerationResultCallback([&](const auto& r) { recorder(r); });

    const EngineRun run = timedRun(engine, "a red fox");
    // curl's words for its low-speed rule.
    EXPECT_FALSE(run.outcome.ok);
    EXPECT_EQ(run.outcome.error.code, 1);
    EXPECT_NE(run.outcome.error.message.find("Operation too slow"), std::string::npos)
        << run.outcome.error.message;
    EXPECT_TRUE(recorder.results().empty());
    EXPECT_GE(run.took, settings.lowSpeedTime + std::chrono::seconds(4));
    // Generous above the 8-9 s this takes, for a loaded machine.
    EXPECT_LT(run.took, settings.lowSpeedTime + std::chrono::seconds(12));
    std::cout << "a reply stalled after its head ended the run after " << run.took.count() << " ms"
              << std::endl;
}

// Every run gets the whole low-speed window before its first byte, also a run that starts
// within the second the run before it ended: curl samples the speed on whole-second changes,
// and a handle kept from the run before would carry that run's slow start into this one.
// With a window of 3 s, curl gives up on a reply that has not begun after about 9 s (its
// five-second average still holds the request at first); the run before a warm one leaves
// it far less.

constexpr std::chrono::seconds kThinkingWindow{3};
constexpr milliseconds kThinking{6500};

TEST(StallBound, EveryRunGetsTheWholeWindowBeforeItsFirstByte)
{
    StandInService service;
    service.start();
    const std::string image = smallImageReply();
    service.setResponder([&image](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = {{image, kThinking}};
        return reply;
    });
    EngineSettings settings = EngineSettings::forEndpoint(service.endpoint());
    settings.lowSpeedTime = kThinkingWindow;
    KelvoraVisionEnginePrivate engine(settings);
    const kelvora_standin::Credentials account;
    engine.setConfig(account.configJson());
    ResultRecorder recorder;
    engine.setGenerationResultCallback([&](const auto& r) { recorder(r); });

    for (std::size_t run = 1; run <= 3; ++run) {
        const EngineRun timed = timedRun(engine, "a red fox");
        EXPECT_TRUE(timed.outcome.ok)
            << "run " << run << " after " << timed.took.count() << " ms: " << describe(timed.outcome);
        EXPECT_EQ(recorder.results().size(), run);
    }
}

// ---------------------------------------------------------------------------
// The transfer itself: what it tells the reply handling when the handling ends it.

struct EndCase {
    const char* name;
    bool sized;               // sent with a Content-Length, else chunked
    bool owesBytes;           // the body goes on (or is promised to) after the last piece handed on
    bool handlerEnds = true;  // else the handler takes every piece and curl ends the transfer
};

// Names the case in test listings.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TransferEnd : public testing::TestWithParam<EndCase> {
protected:
    TransferEnd() { service_.start(); }

    // One post whose handler ends the transfer once `text` has arrived (or, without
    // `handlerEnds`, never).
    ServiceTransfer::Result postUntil(ServiceTransfer& transfer, const std::string& text,
                                      std::size_t* announced = nullptr, bool handlerEnds = true)
    {
        std::size_t received = 0;
        return transfer.post(
            service_.endpoint(), "{}",
            [&](std::string_view piece) {
                received += piece.size();
                return !handlerEnds || received < text.size();
            },
            [&](const ServiceTransfer::ReplyHead& head) {
                EXPECT_EQ(head.status, 200);
                if (announced != nullptr) {
                    *announced = head.announcedBytes.value_or(0);
                }
            },
            [] { return false; });
    }

    StandInService service_;
};

TEST_P(TransferEnd, EndsAtTheVerdictAndTheNextPostHasAConnectionOfItsOwn)
{
    const EndCase& c = GetParam();
    const std::string text = smallImageReply();
    service_.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = kelvora_standin::pieces(text, 1024);
        if (c.sized) {
            reply.framing = kelvora_standin::BodyFraming::ContentLength;
            reply.contentLength = text.size() + (c.owesBytes ? 1000 : 0);
        }
        if (c.owesBytes) {
            reply.stallAfterSteps = std::chrono::seconds(30);
        }
        return reply;
    });
    ServiceTransfer transfer(generousLimits(service_.endpoint()));
    std::size_t announced = 0;
    const auto start = std::chrono::steady_clock::now();
    const ServiceTransfer::Result first = postUntil(transfer, text, &announced, c.handlerEnds);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first.ending,
              c.handlerEnds ? ServiceTransfer::Ending::EndedByReader : ServiceTransfer::Ending::Complete);
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(first.closedBeforeReply);
    // Ended at once, not at the stall's end or a limit.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(announced, c.sized ? text.size() + (c.owesBytes ? 1000 : 0) : 0u);
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_FALSE(clientEndOpen(service_.requests()[0].remotePort))
        << "the connection was left open when the post returned";

    service_.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = kelvora_standin::pieces(text, 1024);
        return reply;
    });
    const ServiceTransfer::Result second = postUntil(transfer, text);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(connectionsSeen(service_), 2u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, TransferEnd,
                         testing::Values(EndCase{"sized_and_complete", true, false},
                                         EndCase{"chunked_and_complete", false, false},
                                         EndCase{"sized_with_bytes_owed", true, true},
                                         EndCase{"chunked_and_held_open", false, true},
                                         // A body curl completes by itself, as a gateway's page
                                         // that holds no verdict: its connection is not kept either.
                                         EndCase{"sized_and_read_to_its_end", true, false, false},
                                         EndCase{"chunked_and_read_to_its_end", false, false, false}),
                         [](const testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(TransferRedirect, ARedirectBodyNeverReachesTheHandler)
{
    StandInService service;
    service.start();
    service.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.status = 307;
        reply.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
        reply.steps = kelvora_standin::pieces(smallImageReply(), 1024);
        return reply;
    });
    ServiceTransfer transfer(generousLimits(service.endpoint()));
    std::size_t handed = 0;
    int heads = 0;
    const ServiceTransfer::Result result = transfer.post(
        service.endpoint(), "{}",
        [&](std::string_view piece) {
            handed += piece.size();
            return true;
        },
        [&](const ServiceTransfer::ReplyHead&) { ++heads; }, [] { return false; });
    EXPECT_EQ(result.ending, ServiceTransfer::Ending::RedirectRefused);
    EXPECT_EQ(result.status, 307);
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(heads, 0);
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
