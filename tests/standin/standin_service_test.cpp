// The stand-in over plain HTTP on loopback, driven by a real libcurl client.

#include "standin_service.h"
#include "compressed_reply.h"
#include "decoded_image.h"
#include "listen_backlog.h"
#include "signed_request.h"
#include "test_json.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kelvora_standin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives a running StandInService with libcurl requests and checks both ends: what the client
// receives and what the service recorded. The tests start the service, build a signed request for
// its endpoint and call perform; some first install a responder that scripts steps, framing,
// stalls or an early close. Tests that stop the service in the middle of a reply run the client on
// a second thread and wait for its first piece. The default-constructed account below signs the
// requests, apart from one made with a wrong secret.
const Credentials kAccount;

CurlRequest validRequest(const StandInService& service, const std::string& prompt, int width, int height)
{
    return serviceRequest(service.endpoint(), "127.0.0.1", kAccount, prompt, width, height);
}

// Polls every 5 ms and returns as soon as the condition holds. The condition is tested before the
// deadline, so one that already holds succeeds whatever the bound.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s)
{
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Matches the start of a header line regardless of case, so a caller can pass a bare name with its
// colon or a name and value together.
bool hasHeader(const CurlReply& reply, const std::string& prefix)
{
    for (const auto& line : reply.headerLines) {
        // The length check comes first because std::equal reads as many characters from the line
        // as the prefix has.
        if (line.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return true;
        }
    }
    return false;
}

// A client that keeps its connection from one request to the next, as most HTTP clients do.
class KeptConnectionClient {
public:
    explicit KeptConnectionClient(std::string url) : url_(std::move(url)), easy_(curl_easy_init())
    {
        if (!easy_) throw std::runtime_error("curl_easy_init failed");
    }
    ~KeptConnectionClient() { curl_easy_cleanup(easy_); }
    KeptConnectionClient(const KeptConnectionClient&) = delete;
    KeptConnectionClient& operator=(const KeptConnectionClient&) = delete;

    CURLcode get()
    {
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(
            easy_, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        return curl_easy_perform(easy_);
    }

private:
    std::string url_;
    CURL* easy_;
};

Responder tinyReply()
{
    return [](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = pieces("{}", 0);
        return reply;
    };
}

TEST(StandInService, SignedRequestGetsThePromptRenderedAtTheRequestedSize)
{
    StandInService service;
    service.start();
    const std::string prompt = "a lighthouse at dusk\xEF\xBC\x8C\xE6\xB2\xB9\xE7\x94\xBB";  // "，油画"
    const CurlReply reply = perform(validRequest(service, prompt, 640, 480));

    ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 200);
    const std::string body = reply.body();
    EXPECT_EQ(body.substr(body.size() - 3), "}}}");
    const Json::Value json = parseJson(body);
    ASSERT_TRUE(json.isObject()) << body.substr(0, 200);
    EXPECT_EQ(json["header"]["code"].asInt(), 0);
    EXPECT_EQ(json["header"]["message"].asString(), "Success");
    ASSERT_EQ(json["payload"]["choices"]["text"].size(), 1u);
    const std::string png = opensslBase64Decode(json["payload"]["choices"]["text"][0]["content"].asString());
    const DecodedImage image = decodeImage(png);
    EXPECT_EQ(image.format, FIF_PNG);
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 480);
    EXPECT_EQ(png, renderPromptImage(prompt, 640, 480, FIF_PNG));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems.front();
    EXPECT_TRUE(requests[0].tls.protocol.empty()) << "plain HTTP has no TLS: " << requests[0].tls.protocol;
    EXPECT_EQ(requests[0].prompt, prompt);
    EXPECT_EQ(requests[0].width, 640);
    EXPECT_EQ(requests[0].height, 480);
    EXPECT_EQ(requests[0].headers.count("charset"), 1u);
}

TEST(StandInService, RefusesLikeTheServiceDoes)
{
    StandInService service;
    service.start();

    // A copy, since the shared account is const and signs the other requests.
    Credentials wrongSecret = kAccount;
    wrongSecret.secretKey = "guessed";
    const CurlReply badSignature =
        perform(serviceRequest(service.endpoint(), "127.0.0.1", wrongSecret, "a red fox", 512, 512));
    ASSERT_EQ(badSignature.code, CURLE_OK) << badSignature.error;
    EXPECT_EQ(badSignature.status, 401);
    EXPECT_EQ(badSignature.body(), R"({"message":"HMAC signature does not match"})");

    // Properly signed for a moment ten minutes ago, so the date is the reason for refusal, not the
    // signature.
    const CurlReply staleDate = perform(serviceRequest(service.endpoint(), "127.0.0.1", kAccount, "a red fox",
                                                       512, 512, std::chrono::system_clock::now() - 10min));
    EXPECT_EQ(staleDate.status, 401);
    EXPECT_EQ(
        staleDate.body(),
        R"({"message":"HMAC signature cannot be verified, a valid date or x-date header is required for HMAC Authentication"})");

    CurlRequest stringWidth = validRequest(service, "a red fox", 512, 512);
    // JsonCpp writes object members sorted by name, so among the chat members the first 512 is the
    // height. The message checked below is the part that does not name the member. The body is not
    // signed, so the edit leaves the signature intact.
    stringWidth.body.replace(stringWidth.body.find("512"), 3, "\"512\"");
    const CurlReply badBody = perform(stringWidth);
    // Errors in the body come back with HTTP status 200 and a non-zero code in the JSON header,
    // unlike signature and date errors, which give 401.
    EXPECT_EQ(badBody.status, 200);
    const Json::Value error = parseJson(badBody.body());
    EXPECT_EQ(error["header"]["code"].asInt(), 10003);
    EXPECT_NE(error["header"]["message"].asString().find("is not a JSON integer"), std::string::npos)
        << error["header"]["message"].asString();
    EXPECT_FALSE(error.isMember("payload"));

    const CurlReply badSize = perform(validRequest(service, "a red fox", 300, 300));
    EXPECT_EQ(parseJson(badSize.body())["header"]["code"].asInt(), 10003);
    EXPECT_EQ(parseJson(badSize.body())["header"]["message"].asString(),
              "image size 300x300 is not supported");

    CurlRequest wrongPath = validRequest(service, "a red fox", 512, 512);
    // Nine characters are replaced by nine, after signing. The query still carries a signature for
    // the original path, yet the answer is 404 and not 401.
    wrongPath.url.replace(wrongPath.url.find("/v2.1/tti"), 9, "/v2.1/tta");
    EXPECT_EQ(perform(wrongPath).status, 404);

    const auto requests = service.requests();
    // Refused requests are recorded too. The client sends one at a time, so the records stand in
    // the order of the calls above.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].verdict, Verdict::BadSignature);
    EXPECT_EQ(requests[1].verdict, Verdict::BadDate);
    EXPECT_EQ(requests[2].verdict, Verdict::BadRequest);
    EXPECT_EQ(requests[3].verdict, Verdict::UnsupportedSize);
    EXPECT_EQ(requests[4].verdict, Verdict::NoRoute);
}

TEST(StandInService, ScriptedStepsArriveAsTheyWereSent)
{
    StandInService service;
    service.start();
    const std::vector<ReplyStep> steps = {
        {R"({"header":{"code":0,)", 0ms}, {R"("message":"Success"},"pay)", 60ms}, {R"(load":{}}})", 60ms}};
    // The responder reads `steps` by reference when a request arrives, so the vector must stay
    // alive and unchanged until then.
    service.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = steps;
        return reply;
    });

    const auto begin = Clock::now();
    const CurlReply reply = perform(validRequest(service, "a red fox", 512, 512));
    const auto took = Clock::now() - begin;

    ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
    // The 60 ms pauses keep the steps apart on the wire, so each one reaches the client as a piece
    // of its own.
    ASSERT_EQ(reply.pieces.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(reply.pieces[i], steps[i].bytes);
    // The sum of the scripted pauses, 0 + 60 + 60 ms. It is a lower bound, since connecting and
    // signing add to it.
    EXPECT_GE(took, 120ms);
    // Offered compression is not applied: the pieces stay as scripted.
    EXPECT_FALSE(hasHeader(reply, "Content-Encoding:"));
    EXPECT_TRUE(hasHeader(reply, "Transfer-Encoding: chunked"));
}

TEST(StandInService, RepeatedStepsHeadersAndGzipBodiesReachTheClientAsScripted)
{
    StandInService service;
    service.start();
    const std::string prefix = R"({"payload":{"choices":{"text":[{"content":")";
    // 8,388,608 bytes, counting the prefix as well as the filler.
    constexpr std::size_t kInflated = std::size_t{8} << 20;
    service.setResponder([&](const ReceivedRequest& request) {
        ScriptedReply reply;
        // One responder serves both requests and tells them apart by the prompt it was sent.
        if (request.prompt == "moved") {
            reply.status = 307;
            reply.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
            // The third value is a repeat count: "ab", three times "cd", an empty step sent zero
            // times, then "e" make "abcdcdcde".
            reply.steps = {{"ab"}, {"cd", 0ms, 3}, {"", 0ms, 0}, {"e"}};
        } else {
            reply.headers.push_back({"Content-Encoding", "gzip"});
            reply.steps = gzipBomb(prefix, 'A', kInflated);
        }
        return reply;
    });

    const CurlReply moved = perform(validRequest(service, "moved", 512, 512));
    ASSERT_EQ(moved.code, CURLE_OK) << moved.error;
    // The client reports the redirect itself and does not go on to the Location.
    EXPECT_EQ(moved.status, 307);
    EXPECT_TRUE(hasHeader(moved, "Location: http://127.0.0.1:1/elsewhere"));
    EXPECT_EQ(moved.body(), "abcdcdcde");

    // The client asks for compression and inflates: the bomb holds what it claims.
    const CurlReply bomb = perform(validRequest(service, "bomb", 512, 512));
    ASSERT_EQ(bomb.code, CURLE_OK) << bomb.error;
    EXPECT_TRUE(hasHeader(bomb, "Content-Encoding: gzip"));
    const std::string body = bomb.body();
    ASSERT_EQ(body.size(), kInflated);
    EXPECT_EQ(body.compare(0, prefix.size(), prefix), 0);
    // From the end of the prefix onwards there is nothing but filler, so the body is one
    // unfinished JSON string.
    EXPECT_EQ(body.find_first_not_of('A', prefix.size()), std::string::npos);
}

TEST(StandInService, StandardReplyIsStreamedInPieces)
{
    StandInService::Options options;
    options.pieceSize = 1000;
    options.piecePause = 1ms;
    StandInService service(options);
    service.start();

    const CurlReply reply = perform(validRequest(service, "pieces of a fox", 512, 512));
    ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
    const std::string body = reply.body();
    // With more than 10,000 bytes at 1000 a piece there are at least 11 pieces, enough for the
    // streaming checks to mean something.
    ASSERT_GT(body.size(), 10000u);
    // Division rounded up: 10,001 bytes need 11 pieces. It is a minimum because the network may
    // split a piece further.
    EXPECT_GE(reply.pieces.size(), (body.size() + 999) / 1000);
    for (const auto& piece : reply.pieces) EXPECT_LE(piece.size(), 1000u);
    const Json::Value json = parseJson(body);
    EXPECT_EQ(
        decodeImage(opensslBase64Decode(json["payload"]["choices"]["text"][0]["content"].asString())).width,
        512);
}

TEST(StandInService, ErrorPagesAndEarlyCloseReachTheClientAsScripted)
{
    StandInService service;
    service.start();

    const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    service.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.status = 502;
        reply.contentType = "text/html";
        // The page is 50 bytes long, so a limit of 10 spreads it over several steps.
        reply.steps = pieces(page, 10);
        return reply;
    });
    const CurlReply gateway = perform(validRequest(service, "a red fox", 512, 512));
    // An HTTP error status is not a transfer error: curl reports success and the 502 is found in
    // the status.
    EXPECT_EQ(gateway.code, CURLE_OK) << gateway.error;
    EXPECT_EQ(gateway.status, 502);
    EXPECT_EQ(gateway.body(), page);

    // The first 3000 characters of a genuine reply, ending inside the base64 of the picture.
    const std::string half = imageReply({renderPromptImage("a red fox", 512, 512, FIF_PNG)}).substr(0, 3000);
    service.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = pieces(half, 1000, 5ms);
        reply.closeAfterSteps = true;
        return reply;
    });
    const CurlReply cut = perform(validRequest(service, "a red fox", 512, 512));
    // A chunked body that ends without its last chunk: curl's "transfer closed with
    // outstanding read data remaining".
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE) << cut.error;
    // Status and headers went out before the cut, so the client still sees 200 along with the
    // bytes sent up to that point.
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body(), half);
}

// A body framed by a Content-Length (exact, or promising more than is sent)
// or by the connection's end, as a plain client sees it.
TEST(StandInService, BodiesAreFramedAsScripted)
{
    StandInService service;
    service.start();
    const std::string text = imageReply({renderPromptImage("a red fox", 64, 64, FIF_PNG)});
    // Compares case-sensitively from the start of the line, so the header must appear in just this
    // spelling.
    const auto headerSays = [](const CurlReply& reply, const std::string& line) {
        for (const std::string& header : reply.headerLines) {
            if (header.rfind(line, 0) == 0) {
                return true;
            }
        }
        return false;
    };
    // Installs a responder for the given framing and sends one request through it. `owed` is the
    // number of bytes promised beyond those sent.
    const auto serve = [&](BodyFraming framing, std::size_t owed) {
        // `framing` and `owed` are copied because the responder stays installed after this lambda
        // returns, when its parameters are gone. `text` lives as long as the test and is taken by
        // reference.
        service.setResponder([&, framing, owed](const ReceivedRequest&) {
            ScriptedReply reply;
            reply.steps = pieces(text, 1000, 1ms);
            reply.framing = framing;
            reply.contentLength = text.size() + owed;
            return reply;
        });
        return perform(validRequest(service, "a red fox", 512, 512));
    };

    const CurlReply exact = serve(BodyFraming::ContentLength, 0);
    EXPECT_EQ(exact.code, CURLE_OK) << exact.error;
    EXPECT_TRUE(headerSays(exact, "Content-Length: " + std::to_string(text.size())));
    EXPECT_EQ(exact.body(), text);

    const CurlReply owing = serve(BodyFraming::ContentLength, 1000);
    // curl's "transfer closed with 1000 bytes remaining to read".
    EXPECT_EQ(owing.code, CURLE_PARTIAL_FILE) << owing.error;
    EXPECT_TRUE(headerSays(owing, "Content-Length: " + std::to_string(text.size() + 1000)));
    EXPECT_EQ(owing.body(), text);

    const CurlReply untilClose = serve(BodyFraming::UntilClose, 0);
    // With neither a length nor chunks, closing the connection is the regular end of the body, so
    // curl sees no error.
    EXPECT_EQ(untilClose.code, CURLE_OK) << untilClose.error;
    EXPECT_FALSE(headerSays(untilClose, "Content-Length"));
    EXPECT_FALSE(headerSays(untilClose, "Transfer-Encoding"));
    EXPECT_EQ(untilClose.body(), text);
}

TEST(StandInService, StopReturnsPromptlyDuringAStall)
{
    StandInService service;
    service.start();
    service.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = pieces(R"({"header":{"code":0,)", 0);
        // Far longer than the 5 s allowed to stop() below, so the test passes only if stopping
        // interrupts the stall.
        reply.stallAfterSteps = 60s;
        return reply;
    });
    // Atomic because the client's thread sets it while the test's thread polls it.
    std::atomic<bool> firstPiece{false};
    CurlRequest request = validRequest(service, "a red fox", 512, 512);
    request.onPiece = [&](const std::string&) { return firstPiece = true; };
    // The async policy gives the client its own thread at once, and the request is copied into it.
    auto client = std::async(std::launch::async, [request] { return perform(request); });
    // Stopping earlier could catch the client before the reply had begun, and the stall would go
    // untested.
    ASSERT_TRUE(eventually([&] { return firstPiece.load(); }));

    const auto begin = Clock::now();
    service.stop();
    EXPECT_LT(Clock::now() - begin, 5s);
    ASSERT_EQ(client.wait_for(10s), std::future_status::ready);
    const CurlReply reply = client.get();
    // The chunked body was never finished, so the transfer must fail, while the bytes sent before
    // the stall are kept.
    EXPECT_NE(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body(), R"({"header":{"code":0,)");
}

TEST(StandInService, DestructorReturnsPromptlyDuringAPause)
{
    StandInService::Options options;
    options.pieceSize = 100;
    options.piecePause = 60s;
    // Held by pointer so that reset() can run the destructor in mid-reply while the test goes on
    // to look at the client.
    auto service = std::make_unique<StandInService>(options);
    service->start();
    std::atomic<bool> firstPiece{false};
    CurlRequest request = validRequest(*service, "a red fox", 512, 512);
    request.onPiece = [&](const std::string&) { return firstPiece = true; };
    auto client = std::async(std::launch::async, [request] { return perform(request); });
    ASSERT_TRUE(eventually([&] { return firstPiece.load(); }));

    const auto begin = Clock::now();
    service.reset();
    EXPECT_LT(Clock::now() - begin, 5s);
    ASSERT_EQ(client.wait_for(10s), std::future_status::ready);
    const CurlReply reply = client.get();
    EXPECT_NE(reply.code, CURLE_OK);
    // Exactly the first piece: the service was destroyed during the 60 s pause that follows it.
    EXPECT_EQ(reply.body().size(), 100u);
}

// As a real service's front end: a thousand requests on one connection, and a connection
// idle for longer than cpp-httplib's 5 s (the window is the subject) still kept.
TEST(StandInService, KeepsAConnectionForAThousandRequestsAndAnIdleWhile)
{
    StandInService service;
    service.start();
    service.setResponder(tinyReply());
    KeptConnectionClient client(service.endpoint());
    for (int i = 0; i < 1001; ++i) ASSERT_EQ(client.get(), CURLE_OK) << "request " << i;
    std::this_thread::sleep_for(6s);
    ASSERT_EQ(client.get(), CURLE_OK);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1002u);
    const auto onFirst = std::count_if(requests.begin(), requests.end(), [&](const ReceivedRequest& r) {
        return r.remotePort == requests.front().remotePort;
    });
    EXPECT_EQ(onFirst, 1000);
    // The service ends a connection after its thousandth request, and keeps the next one.
    EXPECT_NE(requests[1000].remotePort, requests.front().remotePort);
    EXPECT_EQ(requests[1001].remotePort, requests[1000].remotePort);
}

TEST(StandInService, StopReturnsPromptlyWithKeptConnectionsIdle)
{
    StandInService service;
    service.start();
    service.setResponder(tinyReply());
    // More idle kept connections than cpp-httplib's own pool has threads, and a client after
    // them that is still served.
    std::vector<std::unique_ptr<KeptConnectionClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<KeptConnectionClient>(service.endpoint()));
        ASSERT_EQ(clients.back()->get(), CURLE_OK) << "client " << i;
    }

    const auto begin = Clock::now();
    service.stop();
    EXPECT_LT(Clock::now() - begin, 5s);
}

// Hosts try many engines at once; a burst of connections must not lose its SYNs.
TEST(StandInService, ListensWithABacklogForABurstOfClients)
{
    StandInService service;
    const int port = service.start();
    const int backlog = listenBacklogOfPort(port);
    if (backlog < 0) GTEST_SKIP() << "the kernel does not report listening sockets (sock_diag)";
    EXPECT_GE(backlog, 128);
}

TEST(StandInService, LeavesTheProcessSigpipeDispositionAlone)
{
    struct sigaction before {};
    // A null new action makes sigaction report the current setting without changing it.
    sigaction(SIGPIPE, nullptr, &before);
    StandInService service;
    service.start();
    struct sigaction during {};
    // Read while the service is running, so a change made by the constructor or by start() would
    // show.
    sigaction(SIGPIPE, nullptr, &during);
    EXPECT_EQ(during.sa_handler, before.sa_handler);
}

TEST(StandInService, PortsDoNotCollide)
{
    StandInService first;
    StandInService second;
    const int a = first.start();
    const int b = second.start();
    EXPECT_NE(a, b);
    StandInService::Options same;
    // Asks for the port that `first` already holds, so start() has to throw instead of sharing it
    // or choosing another.
    same.port = a;
    StandInService clash(same);
    EXPECT_THROW(clash.start(), std::runtime_error);
    // The failed attempt must leave the first service working.
    EXPECT_EQ(perform(validRequest(first, "a red fox", 512, 512)).status, 200);
}

}  // namespace
}  // namespace kelvora_standin
