// Replies served by the stand-in over real sockets, framed and cut in every way a service or
// a network may, and the outcome a whole run makes of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"
#include "printable_lines.h"
#include "standin_service.h"

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;

const std::string& smallPng()
{
    static const std::string png = kelvora_standin::renderPromptImage("fox", 48, 32, FIF_PNG);
    return png;
}

const std::string kLoggedHeader = R"({"header":{"code":10110,"message":"busy"},"detail":")";

// Replies served by the stand-in over a real socket, in pieces, and what the
// whole run makes of them.
struct ServedCase {
    std::string name;
    kelvora_standin::ScriptedReply script;
    bool callbackThrows;  // the host's callback records, then throws
    bool ok;
    int code;
    std::string message;
    std::size_t deliveries;  // records that reached the host's callback
};

void PrintTo(const ServedCase& c, std::ostream* out) { *out << c.name; }

class ServedReplies : public StandInEngineTest, public testing::WithParamInterface<ServedCase> {};

TEST_P(ServedReplies, EndTheRunWithTheirOutcome)
{
    const ServedCase& c = GetParam();
    service_.setResponder([&](const kelvora_standin::ReceivedRequest&) { return c.script; });
    if (c.callbackThrows) {
        engine_->setGenerationResultCallback([this](const ImageGenerationResult& r) {
            recorder_(r);
            throw std::runtime_error("host bug");
        });
    }
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const ai_engine::EngineOutcome outcome = engine_->generateImage("a red fox");
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(holdsOnlyPrintableLines(log)) << log;
    // Well below the stalls of 60 s (and the low-speed window of as long):
    // the run never waits for the service to end a connection after the
    // reply has been judged.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.error.module, "AI Engine");
    EXPECT_EQ(outcome.error.code, c.code);
    EXPECT_EQ(outcome.error.message, c.message);
    EXPECT_EQ(recorder_.results().size(), c.deliveries);
    EXPECT_FALSE(engine_->isGenerating());
    EXPECT_FALSE(KelvoraVisionEngineTestPeer::stopRequested(*engine_).load());
    ASSERT_EQ(service_.requests().size(), 1u);
}

const char* const kMalformed = "The service's reply was malformed";

// A reply in pieces of `pieceSize` (0: one piece), ended the usual way.
kelvora_standin::ScriptedReply inPieces(const std::string& text, std::size_t pieceSize)
{
    kelvora_standin::ScriptedReply reply;
    reply.steps = kelvora_standin::pieces(text, pieceSize);
    return reply;
}

// A reply cut in two at `cut`, the second part sent a moment after the first
// so that the engine receives them as two pieces.
kelvora_standin::ScriptedReply inTwo(const std::string& text, std::size_t cut)
{
    kelvora_standin::ScriptedReply reply;
    reply.steps = {{text.substr(0, cut)}, {text.substr(cut), std::chrono::milliseconds(100)}};
    return reply;
}

// A complete reply, after which the connection does not end as it should.
kelvora_standin::ScriptedReply thenHeldOpen(const std::string& text, kelvora_standin::BodyFraming framing,
                                            std::size_t owed = 0)
{
    kelvora_standin::ScriptedReply reply = inPieces(text, 0);
    reply.framing = framing;
    reply.contentLength = text.size() + owed;
    reply.stallAfterSteps = std::chrono::seconds(60);
    return reply;
}

// A reply in one piece under another HTTP status.
kelvora_standin::ScriptedReply withStatus(const std::string& text, int status)
{
    kelvora_standin::ScriptedReply reply = inPieces(text, 0);
    reply.status = status;
    return reply;
}

kelvora_standin::ScriptedReply thenBroken(const std::string& text)
{
    kelvora_standin::ScriptedReply reply = inPieces(text, 0);
    reply.closeAfterSteps = true;
    return reply;
}

// An image reply that makes `values` JSON values in all, ten of them its own.
std::string imageReplyOfValues(std::size_t values)
{
    std::string reply =
        R"({"header":{"code":0,"message":"Success"},"payload":{"choices":{"text":[{"content":")" +
        kelvora_standin::base64(smallPng()) + R"("}]}},"x":[)";
    for (std::size_t i = 10; i < values; ++i) {
        reply += i == 10 ? "0" : ",0";
    }
    return reply + "]}";
}

std::vector<ServedCase> servedCases()
{
    using kelvora_standin::BodyFraming;
    const std::string image = kelvora_standin::imageReply({smallPng()});
    const std::string content = kelvora_standin::base64(smallPng());
    const std::string longNumber = R"({"n":1.)" + std::string(400, '0') + ",";
    const std::string quota = kelvora_standin::serviceErrorReply(11201, "quota exceeded");
    const std::string busy = kelvora_standin::serviceErrorReply(10110, "busy");
    const std::string pretty =
        "{\n  \"header\" : {\n    \"code\" : 0,\n    \"message\" : \"Success\"\n  },\n"
        "  \"payload\" : {\n    \"choices\" : {\n      \"text\" : [\n        {\n"
        "          \"content\" : \"" +
        content + "\"\n        }\n      ]\n    }\n  }\n}\n";
    const std::string headerLast = R"({"payload":{"choices":{"text":[{"content":")" + content +
                                   R"("}]}},"header":{"code":0,"message":"Success"}})";
    return {
        {"image_in_small_pieces", inPieces(image, 512), false, true, -1, "", 1},
        // Whatever follows the reply's closing brace is not read.
        {"image_and_a_line_feed", inPieces(image + "\n", 0), false, true, -1, "", 1},
        {"image_and_a_space_and_crlf", inPieces(image + " \r\n", 0), false, true, -1, "", 1},
        {"image_pretty_printed", inPieces(pretty, 0), false, true, -1, "", 1},
        {"image_with_the_header_last", inPieces(headerLast, 0), false, true, -1, "", 1},
        // A service error is recognised however its header is cut.
        {"quota_error_cut_before_its_message", inTwo(quota, quota.find("\"message\"")), false, true, -1, "",
         1},
        {"busy_error_cut_inside_its_code", inTwo(busy, busy.find("10110") + 2), false, true, -1, "", 1},
        // After the verdict the transfer ends at once, and nothing it does
        // then changes the outcome.
        {"image_then_held_open_without_a_length", thenHeldOpen(image, BodyFraming::UntilClose), false, true,
         -1, "", 1},
        {"image_then_a_chunked_body_held_open", thenHeldOpen(image, BodyFraming::Chunked), false, true, -1,
         "", 1},
        {"image_then_1000_bytes_owed", thenHeldOpen(image, BodyFraming::ContentLength, 1000), false, true, -1,
         "", 1},
        {"image_then_a_broken_chunked_body", thenBroken(image), false, true, -1, "", 1},
        {"service_error_then_held_open", thenHeldOpen(busy, BodyFraming::UntilClose), false, true, -1, "", 1},
        {"image_with_an_exact_length", thenHeldOpen(image, BodyFraming::ContentLength), false, true, -1, "",
         1},
        // A length no reply could have: the reader's reserve stops at the
        // reply ceiling, and the image is delivered.
        {"image_under_a_length_of_a_terabyte",
         thenHeldOpen(image, BodyFraming::ContentLength, (std::size_t{1} << 40) - image.size()), false, true,
         -1, "", 1},
        // The value bound: exactly 100,000 values are accepted.
        {"image_of_100000_values", inPieces(imageReplyOfValues(100000), 4096), false, true, -1, "", 1},
        {"image_of_100001_values", inPieces(imageReplyOfValues(100001), 4096), false, false, 1, kMalformed,
         0},
        // Numbers of hundreds of digits: the run ends as malformed, in time
        // linear in the reply, instead of parsing the reply for every piece.
        {"long_number_before_an_image", inPieces(longNumber + image.substr(1), 512), false, false, 1,
         kMalformed, 0},
        {"long_number_after_the_image",
         inPieces(image.substr(0, image.size() - 1) + "," + longNumber.substr(1) + "1}", 512), false, false,
         1, kMalformed, 0},
        // An entry of the list of images that is null is no image.
        {"null_entry",
         inPieces(R"({"header":{"code":0,"message":"Success"},"payload":{"choices":{"text":[null]}}})", 0),
         false, false, 1, kMalformed, 0},
        {"null_entry_after_an_image", inPieces(image.substr(0, image.size() - 4) + R"(,null]}}})", 512),
         false, false, 1, kMalformed, 0},
        {"empty_list", inPieces(kelvora_standin::imageReply({}), 0), false, true, -1, "", 0},
        {"image_cut_short", thenBroken(image.substr(0, image.size() / 2)), false, false, 105,
         "Incomplete image data", 0},
        // A host that throws while told of a service error has not been told:
        // the run fails as it does when the host throws on an image.
        {"service_error", inPieces(busy, 0), false, true, -1, "", 1},
        // Only a 3xx is a redirect: a service error under a 4xx is read.
        {"service_error_under_http_400", withStatus(busy, 400), false, true, -1, "", 1},
        {"service_error_under_http_399", withStatus(busy, 399), false, false, 1,
         "No image reply from the service (HTTP 399)", 0},
        {"service_error_and_the_callback_throws", inPieces(busy, 0), true, false, 1,
         "The result callback threw while an error was delivered", 1},
        {"image_and_the_callback_throws", inPieces(image, 512), true, false, 1,
         "The result callback threw while an image was delivered", 1},
    };
}

INSTANTIATE_TEST_SUITE_P(Replies, ServedReplies, testing::ValuesIn(servedCases()),
                         [](const testing::TestParamInfo<ServedCase>& info) { return info.param.name; });

class ServedErrorLine : public StandInEngineTest {};

TEST_F(ServedErrorLine, ShowsTheServiceTextEscapedAndCutWhileTheErrorResultKeepsIt)
{
    const std::string text =
        "\x1b[2J\x1b[31mforged\n2026-01-01 00:00:00.000 error fake\r\xc2\x9b" + std::string(6000, 'x');
    const std::string reply = kLoggedHeader + text + "\"}";
    service_.setResponder([&](const kelvora_standin::ReceivedRequest&) {
        kelvora_standin::ScriptedReply scripted;
        scripted.steps = kelvora_standin::pieces(reply, 0);
        return scripted;
    });
    testing::internal::CaptureStderr();
    const ai_engine::EngineOutcome outcome = engine_->generateImage("a red fox");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(outcome.ok) << outcome.error.message;
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error.code, 104);
    // The error result holds the whole reply as it came, escape sequences and all.
    const std::string& received = results[0].error.message;
    EXPECT_EQ(received, reply);

    EXPECT_TRUE(holdsOnlyPrintableLines(log)) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(R"(kelvora text2image failed: {"header":{"code":10110,"message":"busy"},"detail":")"
                       R"(\x1B[2J\x1B[31mforged\x0A2026-01-01 00:00:00.000 error fake\x0D\xC2\x9Bxxx)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("x\xE2\x80\xA6 (" + std::to_string(received.size()) + " bytes) \n"), std::string::npos)
        << log;
    EXPECT_LT(log.size(), 4096u + 200u);
}

}  // namespace
