// The engine's one kept connection, over real sockets on loopback: runs share it, one the
// service let go is replaced without a failed run, and a transfer that the reply handling
// ends early keeps it only when the whole body has arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/service_transfer.h"
#include "engine_fixture.h"
#include "isolated_child.h"
#include "standin_service.h"

namespace {

using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;
using kelvora_standin::StandInService;

// The system CA bundle libcurl was built to read.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Counts connections by the client port of each request received: requests sent over one TCP
// connection share that port, and the set folds them together. Four requests from ports 5001,
// 5002, 5002 and 5003 count as 3. A connection that never carried a request is not seen.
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

// Three runs on one engine must reach the service from a single client port. The work happens in a
// child process, where a failed gtest expectation would not reach the parent, so the child writes
// its findings as text and the parent compares the whole of it.
TEST(KeptConnection, ThreeGenerationsOverTlsShareOneConnection)
{
    // The stand-in's CA goes into the system store, so the engine verifies
    // it as shipped; the child's mount namespace keeps that change its own.
    const ChildReport report = runIsolated(CLONE_NEWNS, [] {
        const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        // mkdtemp writes the directory name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kelvora-ca-XXXXXX";
        const std::string dir = ::mkdtemp(pattern);
        const std::string bundle = dir + "/bundle.pem";
        kelvora_standin::writeFile(bundle, pki.caCertPem);
        // The mount comes before the engine exists, so the bundle is already replaced whenever TLS
        // verification first reads it.
        if (!bindMount(bundle, kSystemCaBundle)) {
            return std::string("cannot bind-mount the CA bundle");
        }
        StandInService::Options options;
        options.tls = true;
        options.certPem = pki.serverCertPem;
        options.keyPem = pki.serverKeyPem;
        StandInService service(options);
        service.start();
        KelvoraVisionEnginePrivate engine(shortLimits(service.endpoint()));
        const kelvora_standin::Credentials account;
        engine.setConfig(account.configJson());
        int images = 0;
        engine.setGenerationResultCallback([&](const auto& result) { images += result.success ? 1 : 0; });
        engine.setImageSize(512, 512);
        std::string text;
        for (int run = 0; run < 3; ++run) {
            const auto outcome = engine.generateImage("a red fox");
            // One line per run, carrying the error message on failure, so that a mismatch in the
            // parent shows which run failed and why.
            text += std::string(outcome.ok ? "ok" : "failed: " + outcome.error.message) + "\n";
        }
        text += "images " + std::to_string(images) + "\n";
        text += "connections " + std::to_string(connectionsSeen(service)) + "\n";
        return text;
    });
    // Checked before the exit status, so that a machine without mount namespaces skips the test
    // and does not fail it.
    if (report.skipped) {
        GTEST_SKIP() << "no mount namespace here: " << report.text;
    }
    // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first; a child killed
    // by a signal fails here with its text shown.
    ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << report.text;
    EXPECT_EQ(report.text, "ok\nok\nok\nimages 3\nconnections 1\n");
}

class ConnectionReuse : public StandInEngineTest {};

TEST_F(ConnectionReuse, AConnectionTheServiceLetGoIsReplacedWithoutAFailedRun)
{
    ASSERT_TRUE(engine_->generateImage("first").ok);
    // The stand-in closes a connection idle for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto second = engine_->generateImage("second");
    EXPECT_TRUE(second.ok) << second.error.message;
    // A reply that says it closes its connection is not followed by reuse.
    service_.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.headers.push_back({"Connection", "close"});
        reply.steps = kelvora_standin::pieces(smallImageReply(), 4096);
        return reply;
    });
    // This run still travels over the second run's connection; the closing header affects only
    // what comes after it.
    const auto third = engine_->generateImage("third");
    EXPECT_TRUE(third.ok) << third.error.message;
    service_.setResponder(nullptr);
    const auto fourth = engine_->generateImage("fourth");
    EXPECT_TRUE(fourth.ok) << fourth.error.message;
    EXPECT_EQ(recorder_.results().size(), 4u);
    // Four runs over three connections: the first run's, which idled out; one shared by the second
    // and third; and a new one for the fourth, after the close.
    EXPECT_EQ(connectionsSeen(service_), 3u);
}

// The stopped run leaves a reply outstanding on its connection, so the next run cannot use it and
// must open another: two requests, two connections.
TEST_F(ConnectionReuse, AStoppedRunDropsItsConnectionAndTheNextRunSucceeds)
{
    service_.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.stallAfterSteps = std::chrono::seconds(30);
        return reply;
    });
    // generateImage blocks this thread, so the stop needs its own. It waits for the request to
    // arrive, since an earlier stop might find no run and leave the transfer to the 30-second
    // stall.
    std::thread stopper([this] {
        waitForRequests(1);
        engine_->stopImageGeneration();
    });
    // A run ended by a stop reports ok, not an error.
    EXPECT_TRUE(engine_->generateImage("stopped").ok);
    stopper.join();
    service_.setResponder(nullptr);
    const auto next = engine_->generateImage("next");
    EXPECT_TRUE(next.ok) << next.error.message;
    EXPECT_EQ(connectionsSeen(service_), 2u);
}

// ---------------------------------------------------------------------------
// The transfer itself: what it tells the reply handling, and which connection
// it keeps when the handling ends a transfer.

struct EndCase {
    const char* name;
    bool sized;      // sent with a Content-Length, else chunked
    bool owesBytes;  // the body goes on (or is promised to) after the last piece handed on
    // Whether a second post on the same ServiceTransfer is expected over the first one's
    // connection.
    bool keepsConnection;
};

// Names the case in test listings.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TransferEnd : public testing::TestWithParam<EndCase> {
protected:
    TransferEnd() { service_.start(); }

    // One post whose handler ends the transfer once `text` has arrived.
    ServiceTransfer::Result postUntil(ServiceTransfer& transfer, const std::string& text,
                                      std::size_t* announced = nullptr)
    {
        // Counts across pieces, because the body may be handed on in chunks of other sizes than
        // those sent. Returning false at the last expected byte ends the transfer: for a text of
        // 3000 bytes, a total of 2999 continues and 3000 ends it.
        std::size_t received = 0;
        return transfer.post(
            service_.endpoint(), "{}",
            [&](std::string_view piece) {
                received += piece.size();
                return received < text.size();
            },
            [&](const ServiceTransfer::ReplyHead& head) {
                EXPECT_EQ(head.status, 200);
                // A chunked reply announces no length, which is recorded as 0.
                if (announced != nullptr) {
                    *announced = head.announcedBytes.value_or(0);
                }
            },
            [] { return false; });
    }

    StandInService service_;
};

TEST_P(TransferEnd, KeepsTheConnectionOnlyForABodyThatHasFullyArrived)
{
    const EndCase& c = GetParam();
    const std::string text = smallImageReply();
    service_.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = kelvora_standin::pieces(text, 1024);
        if (c.sized) {
            reply.framing = kelvora_standin::BodyFraming::ContentLength;
            // Promises 1000 bytes that are never sent: a text of 3000 bytes is announced as 4000,
            // so the body is still incomplete when the handler has all it wants.
            reply.contentLength = text.size() + (c.owesBytes ? 1000 : 0);
        }
        // The stall keeps the body open after the last piece. In the chunked case this is the only
        // sign that more is owed, as there is no length to fall short of.
        if (c.owesBytes) {
            reply.stallAfterSteps = std::chrono::seconds(30);
        }
        return reply;
    });
    ServiceTransfer transfer(shortLimits(service_.endpoint()));
    std::size_t announced = 0;
    const auto start = std::chrono::steady_clock::now();
    const ServiceTransfer::Result first = postUntil(transfer, text, &announced);
    const auto took = std::chrono::steady_clock::now() - start;
    // Holds for complete bodies too, since the handler returns false on the last piece either way.
    EXPECT_TRUE(first.endedByHandler);
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(first.stopped);
    // Ended at once, not at the stall's end or a limit.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(announced, c.sized ? text.size() + (c.owesBytes ? 1000 : 0) : 0u);

    // The second reply is the same in all cases and never stalls, so the connection count depends
    // only on how the first transfer ended.
    service_.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = kelvora_standin::pieces(text, 1024);
        return reply;
    });
    // It has to be the same transfer object, as the kept connection belongs to it.
    const ServiceTransfer::Result second = postUntil(transfer, text);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(connectionsSeen(service_), c.keepsConnection ? 1u : 2u);
}

// In all four cases the connection is kept exactly when no bytes are owed; the framing makes no
// difference.
INSTANTIATE_TEST_SUITE_P(Bodies, TransferEnd,
                         testing::Values(EndCase{"sized_and_complete", true, false, true},
                                         EndCase{"chunked_and_complete", false, false, true},
                                         EndCase{"sized_with_bytes_owed", true, true, false},
                                         EndCase{"chunked_and_held_open", false, true, false}),
                         [](const testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

// The redirect carries a full image body on purpose, so that zero bytes handed on proves the body
// was withheld and not merely absent.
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
    ServiceTransfer transfer(shortLimits(service.endpoint()));
    std::size_t handed = 0;
    int heads = 0;
    const ServiceTransfer::Result result = transfer.post(
        service.endpoint(), "{}",
        [&](std::string_view piece) {
            handed += piece.size();
            // Always asks for more, so the transfer's end cannot be the handler's doing.
            return true;
        },
        [&](const ServiceTransfer::ReplyHead&) { ++heads; }, [] { return false; });
    EXPECT_TRUE(result.redirectRefused);
    EXPECT_FALSE(result.endedByHandler);
    EXPECT_EQ(result.status, 307);
    EXPECT_EQ(handed, 0u);
    // The head callback is skipped as well, so the reply handling learns of the redirect only from
    // the result.
    EXPECT_EQ(heads, 0);
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
