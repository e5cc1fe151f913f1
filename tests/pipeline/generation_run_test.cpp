// Whole runs against the stand-in: delivered formats, signed requests, the guards before a
// run, service errors and failed replies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "tls_standin.h"

namespace {

using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;
using std::chrono::milliseconds;

class GenerationRun : public StandInEngineTest {};

// The name does double duty: it is the format string the engine must report and the suffix of the
// test's name, so it may hold only letters, digits and underscores.
struct FormatCase {
    FREE_IMAGE_FORMAT format;
    const char* name;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class GenerationFormats : public StandInEngineTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(GenerationFormats, DeliversTheMeasuredImage)
{
    const FormatCase c = GetParam();
    // The lambda holds c by reference, so the request has to be answered while the test body is
    // still running.
    service_.setResponder([&](const ReceivedRequest& request) {
        ScriptedReply reply;
        // The picture is drawn at the size the request asked for, not at a fixed one, so 640 by
        // 360 comes back only if setImageSize reached the wire.
        const std::string image =
            kelvora_standin::renderPromptImage(request.prompt, request.width, request.height, c.format);
        reply.steps = kelvora_standin::pieces(kelvora_standin::imageReply({image}), 4000);
        return reply;
    });
    engine_->setImageSize(640, 360);
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_TRUE(outcome.ok) << outcome.error.code << " " << outcome.error.message;
    // A successful run leaves the code at -1, but the refusal for a missing callback carries -1 as
    // well. Only ok tells the two apart.
    EXPECT_EQ(outcome.error.code, -1);
    const auto results = recorder_.results();
    // A fatal assertion, because the lines below index the first result and must not run on an
    // empty vector.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(results[0].format, c.name);
    EXPECT_EQ(results[0].width, 640);
    EXPECT_EQ(results[0].height, 360);
    EXPECT_FALSE(engine_->isGenerating());
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_TRUE(service_.requests()[0].problems.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, GenerationFormats,
                         testing::Values(FormatCase{FIF_PNG, "png"}, FormatCase{FIF_JPEG, "jpeg"},
                                         FormatCase{FIF_WEBP, "webp"}),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.name);
                         });

// The content is the prompt expected at the service once the style has been joined to it, not an
// input to the engine.
struct RequestCase {
    const char* name;
    int width;
    int height;
    std::string style;
    std::string content;
};

// The style is printed in quotes so that an empty one can still be seen.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.width << "x" << c.height << ", style \"" << c.style << "\")";
}

class SignedRequests : public StandInEngineTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(SignedRequests, CarryTheSizeAndTheStyleTheServiceChecks)
{
    const RequestCase& c = GetParam();
    engine_->setImageSize(c.width, c.height);
    engine_->setImageStyle(c.style);
    const auto outcome = engine_->generateImage("a lighthouse at dusk");
    ASSERT_TRUE(outcome.ok) << outcome.error.message;

    // Held in a local so that the reference to its first element stays valid for the checks below.
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests[0];
    EXPECT_TRUE(request.problems.empty()) << testing::PrintToString(request.problems);
    EXPECT_EQ(request.prompt, c.content);
    // The JSON type is checked apart from the value: a width sent as the string "1024" would fail
    // isInt.
    EXPECT_TRUE(request.bodyJson["parameter"]["chat"]["width"].isInt());
    EXPECT_EQ(request.width, c.width);
    EXPECT_EQ(request.height, c.height);
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].width, c.width);
    EXPECT_EQ(results[0].height, c.height);
    EXPECT_EQ(results[0].format, "png");
}

// An empty style leaves the prompt untouched, with no trailing comma. "low poly" is translated
// before it is appended, while a style already in Chinese and the unlisted "watercolor" are
// appended as given, each after a full-width comma.
INSTANTIATE_TEST_SUITE_P(
    Requests, SignedRequests,
    testing::Values(
        RequestCase{"square_without_style", 1024, 1024, "", "a lighthouse at dusk"},
        RequestCase{"landscape_low_poly", 1280, 720, "low poly", "a lighthouse at dusk，低多边形"},
        RequestCase{"portrait_oil_painting", 720, 1280, "油画", "a lighthouse at dusk，油画"},
        RequestCase{"small_unlisted_style", 512, 512, "watercolor", "a lighthouse at dusk，watercolor"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Each call isolates one guard. The first has neither a callback nor a prompt and gets -1 rather
// than 100, which shows that the callback is checked before the prompt.
TEST_F(GenerationRun, GuardsRefuseBeforeAnythingIsSent)
{
    // The captured output is dropped unread. GoogleTest allows one stdout capture at a time, so
    // each must be closed before the next begins.
    testing::internal::CaptureStdout();
    engine_->setGenerationResultCallback(nullptr);
    auto outcome = engine_->generateImage("");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, -1);
    EXPECT_EQ(outcome.error.module, "AI Engine");

    engine_->setGenerationResultCallback([this](const auto& r) { recorder_(r); });
    engine_->setImageSize(720, 720);
    outcome = engine_->generateImage("a red fox");
    EXPECT_EQ(outcome.error.code, 102);

    // An accepted size is set again so that the empty prompt is the only reason left to refuse.
    engine_->setImageSize(512, 512);
    outcome = engine_->generateImage("");
    EXPECT_EQ(outcome.error.code, 100);
    EXPECT_EQ(outcome.error.message, "The prompt is empty");
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(engine_->isGenerating());
    EXPECT_TRUE(recorder_.results().empty());
}

// A failed run returns its own error, never one an earlier call left behind.
TEST_F(GenerationRun, AnEarlierRejectedSizeIsNotTheErrorOfALaterRun)
{
    engine_->setImageSize(720, 720);
    // Makes sure the old error is really in place; without it the checks below would prove
    // nothing.
    ASSERT_EQ(KelvoraVisionEngineTestPeer::lastError(*engine_).code, 102);
    engine_->setImageSize(512, 512);
    service_.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.status = 502;
        reply.contentType = "text/html";
        reply.steps = {{"<html>bad gateway</html>", milliseconds(0)}};
        return reply;
    });
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_EQ(outcome.error.message, "No image reply from the service (HTTP 502)");
    // The stored error has been replaced too, so it agrees with the one returned.
    EXPECT_EQ(KelvoraVisionEngineTestPeer::lastError(*engine_).message, outcome.error.message);
    EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(GenerationRun, ServiceErrorIsReportedOnceAndTheRunIsOver)
{
    service_.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = {{kelvora_standin::serviceErrorReply(10110, "the service is busy"), milliseconds(0)}};
        return reply;
    });
    testing::internal::CaptureStderr();
    const auto outcome = engine_->generateImage("a red fox");
    testing::internal::GetCapturedStderr();
    // The run counts as ok because its failure went to the callback. The host sees code 104 there,
    // not the service's own 10110.
    EXPECT_TRUE(outcome.ok);
    auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].success);
    EXPECT_EQ(results[0].error.code, 104);

    // The run is over: a stop now finds nothing to stop.
    EXPECT_FALSE(engine_->isGenerating());
    testing::internal::CaptureStdout();
    engine_->stopImageGeneration();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("imageGeneration is not running"), std::string::npos);
    EXPECT_EQ(recorder_.results().size(), 1u);
    // A stop request left standing by an idle stop could end the next run.
    EXPECT_FALSE(KelvoraVisionEngineTestPeer::stopRequested(*engine_).load());

    // And the next run starts at once and delivers.
    service_.setResponder(nullptr);
    EXPECT_TRUE(engine_->generateImage("a red fox").ok);
    // Read again because the recorder hands out copies; the earlier one would still hold a single
    // result.
    results = recorder_.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].success);
}

// The whole reply is fixed in advance, since none of these failures depends on what the request
// contains.
struct FailureCase {
    const char* name;
    ScriptedReply reply;
    int code;
    std::string message;  // empty: not checked
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReplyFailures : public StandInEngineTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(ReplyFailures, EndTheRunWithTheRecordedError)
{
    const FailureCase& c = GetParam();
    service_.setResponder([&](const ReceivedRequest&) { return c.reply; });
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, c.code) << outcome.error.message;
    if (!c.message.empty()) {
        EXPECT_EQ(outcome.error.message, c.message);
    }
    // The returned outcome already tells the failure, so the callback must not report it a second
    // time.
    EXPECT_TRUE(recorder_.results().empty());
    EXPECT_FALSE(engine_->isGenerating());
}

ScriptedReply htmlPage(int status)
{
    ScriptedReply reply;
    reply.status = status;
    reply.contentType = "text/html";
    reply.steps = {{"<html><body><h1>" + std::to_string(status) + "</h1></body></html>", milliseconds(0)}};
    return reply;
}

// Each text becomes one step without delay. An empty list gives a reply with no body, and close
// set to true makes the reply break off after the last step.
ScriptedReply jsonSteps(std::vector<std::string> texts, bool close = false)
{
    ScriptedReply reply;
    for (auto& t : texts) {
        reply.steps.push_back({std::move(t), milliseconds(0)});
    }
    reply.closeAfterSteps = close;
    return reply;
}

// A gateway's own JSON under its status.
ScriptedReply jsonStatus(int status, std::string text)
{
    ScriptedReply reply = jsonSteps({std::move(text)});
    reply.status = status;
    return reply;
}

// What arrived decides the code. No usable reply gives 1, with the HTTP status in the message,
// even when the body is valid JSON, as with the 503. The two rejections are built alike and differ
// only in their text, yet the one about the date gives 12 and the other 2. A reply cut inside
// "payload" gives 105, while a complete one whose content is an array instead of a string is
// malformed and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyFailures,
    testing::Values(
        FailureCase{"gateway_page", htmlPage(502), 1, "No image reply from the service (HTTP 502)"},
        FailureCase{"empty_body", jsonSteps({}), 1, "No image reply from the service (HTTP 200)"},
        FailureCase{"rejection",
                    jsonSteps({kelvora_standin::rejectionReply("HMAC signature does not match")}), 2,
                    "HMAC signature does not match"},
        FailureCase{"date_rejection",
                    jsonSteps({kelvora_standin::rejectionReply("a valid date or x-date header is required")}),
                    12, "a valid date or x-date header is required"},
        FailureCase{"malformed", jsonSteps({R"({"payload":{"choices":{"text":[{"content":[1]}]}}})"}), 1,
                    "The service's reply was malformed"},
        FailureCase{"closed_mid_reply",
                    jsonSteps({R"({"header":{"code":0,"message":"Success"},"payload":{"ch)"}, true), 105,
                    "Incomplete image data"},
        FailureCase{"header_alone", jsonSteps({R"({"header":{"code":0,"message":"Success","sid":"s"}})"}), 1,
                    "No image reply from the service (HTTP 200)"},
        FailureCase{"gateway_json_error", jsonStatus(503, R"({"error":"Service Unavailable","retry":true})"),
                    1, "No image reply from the service (HTTP 503)"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Each run speaks as a fresh client: a cookie an earlier reply set is never
// sent back, neither on the kept connection nor on a new one.
TEST_F(GenerationRun, NoCookieOfAnEarlierReplyIsSentByTheNextRun)
{
    service_.setResponder([](const ReceivedRequest& request) {
        ScriptedReply reply;
        reply.headers.push_back({"Set-Cookie", "session=from-run-1; Path=/"});
        // The value carries the client's port, so a failure message shows which connection the
        // leaked cookie was set on.
        reply.headers.push_back(
            {"Set-Cookie", "route=r" + std::to_string(request.remotePort) + "; Path=/v2.1"});
        reply.steps = kelvora_standin::pieces(
            kelvora_standin::imageReply({kelvora_standin::renderPromptImage("fox", 48, 32, FIF_PNG)}), 0);
        return reply;
    });
    // The first run has no earlier reply behind it; only the second and third could send a cookie
    // back.
    for (int run = 0; run < 3; ++run) {
        const auto outcome = engine_->generateImage("a red fox");
        EXPECT_TRUE(outcome.ok) << outcome.error.message;
    }
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const ReceivedRequest& request : requests) {
        for (const auto& header : request.headers) {
            // Header names are case-insensitive, so the name is lowered before comparing. Going
            // through unsigned char keeps std::tolower defined for bytes above 0x7F.
            std::string name = header.first;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            EXPECT_NE(name, "cookie") << header.second;
        }
    }
}

TEST_F(GenerationRun, WrongSecretIsRejectedByTheService)
{
    engine_->setConfig(R"({"appId":"standin-app","apiKey":"standin-key","secretKey":"wrong"})");
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 2);
    EXPECT_EQ(outcome.error.message, "HMAC signature does not match");
}

TEST_F(GenerationRun, NothingListeningIsATransportFailure)
{
    // Read while the service is still up; after the stop nothing listens at that address.
    const std::string endpoint = service_.endpoint();
    service_.stop();
    KelvoraVisionEnginePrivate engine(endpoint);
    // Even an empty callback is needed, or the run would be refused with -1 before it tried to
    // connect.
    engine.setGenerationResultCallback([](const auto&) {});
    const auto outcome = engine.generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_FALSE(outcome.error.message.empty());
    EXPECT_FALSE(engine.isGenerating());
}

// The stall rule with a one-second window, against a service that says
// nothing for far longer: the window, not the service, ends the run, however
// slow the machine.
class Stalls : public GenerationRun {
protected:
    // Has to stay far above the one-second window, because the tests also use it as the upper
    // bound that shows the service did not end the run.
    static constexpr std::chrono::seconds kSilence{60};

    // The base constructor has already started the service, so its endpoint is known; the first
    // engine is replaced before it has run anything.
    Stalls() { useEngine(stallLimits(service_.endpoint())); }

    // An empty text means silence from the start. The text is captured by value because the
    // responder stays installed after this function returns.
    ai_engine::EngineOutcome runAgainstSilenceAfter(std::string sent)
    {
        service_.setResponder([sent](const ReceivedRequest&) {
            ScriptedReply reply;
            if (!sent.empty()) {
                reply.steps = {{sent, milliseconds(0)}};
            }
            reply.stallAfterSteps = kSilence;
            return reply;
        });
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = engine_->generateImage("a red fox");
        took = std::chrono::steady_clock::now() - start;
        return outcome;
    }

    std::chrono::steady_clock::duration took{};
};

TEST_F(Stalls, SilenceLongerThanTheLowSpeedTimeEndsTheTransfer)
{
    const auto outcome = runAgainstSilenceAfter("");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_LT(took, kSilence);
}

// The text stops inside the image's base64. Part of a reply has arrived, so the code is 105, as
// for a connection closed midway, and not the 1 of complete silence.
TEST_F(Stalls, HalfAReplyThenSilenceLeavesIncompleteImageData)
{
    const auto outcome = runAgainstSilenceAfter(
        R"({"header":{"code":0,"message":"Success"},"payload":{"choices":{"text":[{"content":"iVBO)");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 105);
    EXPECT_LT(took, kSilence);
}

class UntrustedCertificate : public StandInEngineTest {
protected:
    // Static because it runs before the base class is constructed, when no member exists yet.
    static kelvora_standin::StandInService::Options tlsOptions()
    {
        // The process id keeps test processes running side by side out of each other's directory.
        const std::string dir = testing::TempDir() + "/untrusted-" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        return tlsFileOptions<kelvora_standin::StandInService::Options>(
            kelvora_standin::makeTestPki({"localhost"}), dir);
    }
    // The options must go through the base constructor, which starts the service; set any later,
    // they would miss the start.
    UntrustedCertificate() : StandInEngineTest(tlsOptions()) {}
};

// The certificate comes from an authority made for this test that the engine's settings never
// name. The failed check gets its own code, apart from the 1 of a connection that could not be
// made.
TEST_F(UntrustedCertificate, FromAnUnknownAuthorityIsCodeTwelve)
{
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 12) << outcome.error.message;
    EXPECT_TRUE(recorder_.results().empty());
}

}  // namespace
