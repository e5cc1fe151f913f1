#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/generation_reply.h"
#include "engine/kelvora_vision_engine_private.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "standin_service.h"

namespace {

using Peer = KelvoraVisionEngineTestPeer;

using ai_engine::gen_ai::vision::ImageGenerationResult;

// An engine with a recording callback and one run's reply state.
struct ReplyFixture {
    KelvoraVisionEnginePrivate engine;
    GenerationReply reply{engine};
    std::vector<ImageGenerationResult> delivered;

    ReplyFixture()
    {
        engine.setGenerationResultCallback(
            [this](const ImageGenerationResult& r) { delivered.push_back(r); });
    }

    bool feed(const std::string& piece)
    {
        return writePrompt2ImageResult(piece, reinterpret_cast<std::intptr_t>(&reply));
    }
};

std::vector<std::string> split(const std::string& text, const std::vector<std::size_t>& sizes)
{
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; at < text.size(); ++i) {
        const std::size_t n = sizes[i % sizes.size()];
        pieces.push_back(text.substr(at, n));
        at += n;
    }
    return pieces;
}

std::vector<std::size_t> randomSizes(unsigned seed, std::size_t maxSize)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size(1, maxSize);
    std::vector<std::size_t> sizes(64);
    for (auto& s : sizes) {
        s = size(random);
    }
    return sizes;
}

const std::string& smallPng()
{
    static const std::string png = kelvora_standin::renderPromptImage("fox", 48, 32, FIF_PNG);
    return png;
}

struct SplitCase {
    const char* name;
    std::vector<std::size_t> sizes;  // empty: one piece
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class ImageReplySplits : public testing::TestWithParam<SplitCase> {};

TEST_P(ImageReplySplits, EveryPieceButTheLastIsIncompleteAndTheLastDelivers)
{
    const std::string reply = kelvora_standin::imageReply({smallPng()});
    const auto pieces =
        GetParam().sizes.empty() ? std::vector<std::string>{reply} : split(reply, GetParam().sizes);
    ReplyFixture f;
    f.engine.lastError = engineError(102, "Unsupported size of images");  // stale, cleared on delivery

    std::string received;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        ASSERT_TRUE(f.feed(pieces[i])) << "piece " << i;
        received += pieces[i];
        ASSERT_EQ(f.reply.replyBuffer, received);
        ASSERT_EQ(f.engine.lastError.code, 105) << "piece " << i;
        ASSERT_EQ(f.engine.lastError.message, "Incomplete image data");
        ASSERT_TRUE(f.delivered.empty());
    }
    EXPECT_TRUE(f.feed(pieces.back()));
    EXPECT_EQ(f.reply.replyBuffer, "");
    EXPECT_EQ(f.engine.lastError.code, -1);
    EXPECT_EQ(f.engine.lastError.module, "AI Engine");
    ASSERT_EQ(f.delivered.size(), 1u);
    const ImageGenerationResult& r = f.delivered[0];
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.error.code, -1);
    EXPECT_EQ(r.modelName, "Kelvora-图片生成");
    EXPECT_EQ(r.format, "png");
    EXPECT_EQ(r.width, 48);
    EXPECT_EQ(r.height, 32);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.total, 1);
    EXPECT_EQ(r.imageData, kelvora_standin::base64(smallPng()));
    EXPECT_EQ(r.imageData.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Splits, ImageReplySplits,
                         testing::Values(SplitCase{"one_piece", {}}, SplitCase{"single_bytes", {1}},
                                         SplitCase{"seven", {7}}, SplitCase{"inside_header", {12, 5000}},
                                         SplitCase{"kilobyte", {1024}},
                                         SplitCase{"random_small", randomSizes(1, 40)},
                                         SplitCase{"random_large", randomSizes(2, 3000)}),
                         [](const testing::TestParamInfo<SplitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReplyHandling, TwoImagesAreDeliveredInArrayOrder)
{
    const std::string jpeg = kelvora_standin::renderPromptImage("two", 40, 24, FIF_JPEG);
    ReplyFixture f;
    EXPECT_TRUE(f.feed(kelvora_standin::imageReply({smallPng(), jpeg})));
    ASSERT_EQ(f.delivered.size(), 2u);
    EXPECT_EQ(f.delivered[0].index, 0);
    EXPECT_EQ(f.delivered[0].format, "png");
    EXPECT_EQ(f.delivered[1].index, 1);
    EXPECT_EQ(f.delivered[1].format, "jpeg");
    EXPECT_EQ(f.delivered[1].width, 40);
    for (const auto& r : f.delivered) {
        EXPECT_EQ(r.total, 2);
    }
}

struct ServiceErrorCase {
    int serviceCode;
    int hostCode;
};

std::string serviceErrorCaseName(const ServiceErrorCase& c)
{
    const std::string service =
        c.serviceCode < 0 ? "minus_" + std::to_string(-c.serviceCode) : std::to_string(c.serviceCode);
    return "service_" + service + "_host_" + std::to_string(c.hostCode);
}

void PrintTo(const ServiceErrorCase& c, std::ostream* out) { *out << serviceErrorCaseName(c); }

class ServiceErrorReplies : public testing::TestWithParam<ServiceErrorCase> {};

TEST_P(ServiceErrorReplies, AreLoggedFannedOutAndEndTheTransfer)
{
    const std::string reply = kelvora_standin::serviceErrorReply(GetParam().serviceCode, "service says no");
    ReplyFixture f;
    f.reply.replyBuffer = "";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(reply));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("kelvora text2image failed: " + reply + " \n"), std::string::npos) << log;
    EXPECT_EQ(f.engine.lastError.code, GetParam().hostCode);
    EXPECT_EQ(f.engine.lastError.message, reply);
    EXPECT_TRUE(f.reply.errorReported);
    EXPECT_EQ(f.reply.replyBuffer, "");
    ASSERT_EQ(f.delivered.size(), 1u);
    const ImageGenerationResult& r = f.delivered[0];
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.module, "AI Engine");
    EXPECT_EQ(r.error.code, GetParam().hostCode);
    EXPECT_EQ(r.error.message, reply);
    EXPECT_EQ(r.modelName, "Kelvora-图片生成");
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.total, 1);
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(r.format, "");
    EXPECT_EQ(r.imageData, "");
}

INSTANTIATE_TEST_SUITE_P(Codes, ServiceErrorReplies,
                         testing::Values(ServiceErrorCase{10110, 104}, ServiceErrorCase{11201, 13000},
                                         ServiceErrorCase{10004, 2}, ServiceErrorCase{10006, 1000000},
                                         ServiceErrorCase{-5, 1000000}),
                         [](const testing::TestParamInfo<ServiceErrorCase>& info) {
                             return serviceErrorCaseName(info.param);
                         });

// The service's text in the error line: escaped and cut there, exact in the
// error itself. Each text follows a service error's header in one piece.
struct LoggedTextCase {
    const char* name;
    std::string text;
    std::string logged;  // how the line shows it
};

void PrintTo(const LoggedTextCase& c, std::ostream* out) { *out << c.name; }

class ServiceErrorLogLines : public testing::TestWithParam<LoggedTextCase> {};

// Error output with the logger's colour tags taken out.
std::string withoutColourTags(std::string log)
{
    const std::string tag = "\x1b[31merror\x1b[0m";
    for (std::size_t at; (at = log.find(tag)) != std::string::npos;) {
        log.erase(at, tag.size());
    }
    return log;
}

// No byte of the error output could move the cursor, colour the terminal or
// start a line, but the line ends themselves.
bool holdsOnlyPrintableLines(const std::string& log)
{
    const std::string plain = withoutColourTags(log);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto c = static_cast<unsigned char>(plain[i]);
        const bool c1 = c == 0xC2 && i + 1 < plain.size() && static_cast<unsigned char>(plain[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
            return false;
        }
    }
    return true;
}

const std::string kLoggedHeader = R"({"header":{"code":10110,"message":"busy"},"detail":")";

TEST_P(ServiceErrorLogLines, ShowTheTextEscapedWhileTheErrorKeepsIt)
{
    const LoggedTextCase& c = GetParam();
    const std::string piece = kLoggedHeader + c.text + "\"}";
    ReplyFixture f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(piece));
    const std::string log = testing::internal::GetCapturedStderr();

    const bool cut = piece.size() > 4096;
    const std::string line =
        "kelvora text2image failed: " + kLoggedHeader + c.logged + (cut ? "" : "\"}") + " \n";
    ASSERT_GE(log.size(), line.size()) << log;
    EXPECT_EQ(log.substr(log.size() - line.size()), line);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(holdsOnlyPrintableLines(log)) << log;

    EXPECT_EQ(f.engine.lastError.message, piece);
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].error.message, piece);
}

// What the line shows of `count` times `unit` after the header: the units
// that fit within 4096 bytes of the piece, each as `shown`, then the note of
// the whole piece's length.
std::string cutAfterTheHeader(const std::string& unit, const std::string& shown, std::size_t count)
{
    const std::size_t fits = (4096 - kLoggedHeader.size()) / unit.size();
    std::string kept;
    for (std::size_t i = 0; i < fits; ++i) {
        kept += shown;
    }
    return kept + "\xE2\x80\xA6 (" + std::to_string(kLoggedHeader.size() + unit.size() * count + 2) +
           " bytes)";
}

std::string repeated(const std::string& unit, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

std::vector<LoggedTextCase> loggedTextCases()
{
    const std::size_t room = 4096 - kLoggedHeader.size() - 2;
    return {
        {"plain", "the service is busy", "the service is busy"},
        {"terminal_escapes", "\x1b[2J\x1b]0;title\x07red\x1b[0m", R"(\x1B[2J\x1B]0;title\x07red\x1B[0m)"},
        {"forged_line", "x\n2026-01-01 00:00:00.000 error forged",
         R"(x\x0A2026-01-01 00:00:00.000 error forged)"},
        {"carriage_return_and_tab", "a\rb\tc", R"(a\x0Db\x09c)"},
        {"nul", std::string("a\0b", 3), R"(a\x00b)"},
        {"del", "a\x7f", R"(a\x7F)"},
        {"c1_control_sequence_introducer",
         "\xc2\x9b"
         "2J",
         R"(\xC2\x9B2J)"},
        {"c1_next_line",
         "a\xc2\x85"
         "b",
         R"(a\xC2\x85b)"},
        {"no_break_space_stays",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"chinese_stays", "服务繁忙，请稍后再试", "服务繁忙，请稍后再试"},
        {"emoji_stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"raw_c1_byte",
         "\x9b"
         "2J",
         R"(\x9B2J)"},
        {"invalid_bytes", "\xff\xfe", R"(\xFF\xFE)"},
        {"overlong_slash", "\xc0\xaf", R"(\xC0\xAF)"},
        {"surrogate", "\xed\xa0\x80", R"(\xED\xA0\x80)"},
        {"above_the_last_code_point", "\xf4\x90\x80\x80", R"(\xF4\x90\x80\x80)"},
        {"cut_short_sequence", "\xe6\xb2", R"(\xE6\xB2)"},
        {"exactly_at_the_limit", repeated("x", room), repeated("x", room)},
        {"one_byte_past_the_limit", repeated("x", room + 1),
         repeated("x", room + 1) + "\"\xE2\x80\xA6 (4097 bytes)"},
        {"long_ascii", repeated("x", 20000), cutAfterTheHeader("x", "x", 20000)},
        {"long_chinese", repeated("界", 5000), cutAfterTheHeader("界", "界", 5000)},
        {"long_line_feeds", repeated("\n", 9000), cutAfterTheHeader("\n", R"(\x0A)", 9000)},
    };
}

INSTANTIATE_TEST_SUITE_P(Texts, ServiceErrorLogLines, testing::ValuesIn(loggedTextCases()),
                         [](const testing::TestParamInfo<LoggedTextCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReplyHandling, ServiceErrorSplitBeforeItsMessageStaysIncomplete)
{
    const std::string reply = kelvora_standin::serviceErrorReply(10110, "busy");
    const auto cut = reply.find("\"message\"");
    ReplyFixture f;
    EXPECT_TRUE(f.feed(reply.substr(0, cut)));
    EXPECT_TRUE(f.feed(reply.substr(cut)));
    EXPECT_EQ(f.engine.lastError.code, 105);
    EXPECT_FALSE(f.reply.errorReported);
    EXPECT_TRUE(f.delivered.empty());
}

TEST(ReplyHandling, ServiceErrorSplitAfterItsMessageIsReportedWithThePiece)
{
    const std::string reply = kelvora_standin::serviceErrorReply(10110, "busy");
    const std::string first = reply.substr(0, reply.find("busy") + 5);
    ReplyFixture f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(first));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.engine.lastError.code, 104);
    EXPECT_EQ(f.engine.lastError.message, first);
    EXPECT_EQ(f.delivered.size(), 1u);
}

struct EndingCase {
    const char* name;
    std::string text;
    bool returns;
    int lastErrorCode;  // 99: unchanged from the seeded -1
    std::string lastErrorMessage;
    bool buffered;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class ReplyEndings : public testing::TestWithParam<EndingCase> {};

TEST_P(ReplyEndings, SetTheirReturnLastErrorAndBuffer)
{
    const EndingCase& c = GetParam();
    ReplyFixture f;
    EXPECT_EQ(f.feed(c.text), c.returns);
    EXPECT_EQ(f.engine.lastError.code, c.lastErrorCode);
    EXPECT_EQ(f.engine.lastError.message, c.lastErrorMessage);
    EXPECT_EQ(f.reply.replyBuffer, c.buffered ? c.text : "");
    EXPECT_TRUE(f.delivered.empty());
    EXPECT_FALSE(f.reply.errorReported);
}

const std::string kDateMessage =
    "HMAC signature cannot be verified, a valid date or x-date header is required for HMAC Authentication";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyEndings,
    testing::Values(
        EndingCase{"open_brace", "{", true, 105, "Incomplete image data", true},
        EndingCase{"trailing_line_feed", kelvora_standin::imageReply({"AAAA"}) + "\n", true, 105,
                   "Incomplete image data", true},
        EndingCase{"date_rejection", kelvora_standin::rejectionReply(kDateMessage), false, 12, kDateMessage,
                   false},
        EndingCase{"other_rejection", kelvora_standin::rejectionReply("HMAC signature does not match"), false,
                   2, "HMAC signature does not match", false},
        EndingCase{"html_page", "<html><body><h1>502 Bad Gateway</h1></body></html>", true, -1, "", true},
        EndingCase{"json_array", "[1,2,3]", true, -1, "", true},
        EndingCase{"code_zero_no_message", R"({"header":{"code":0,"message":"ok"},"payload":{}})", true, 105,
                   "Incomplete image data", true},
        EndingCase{"empty_text_array", R"({"header":{"code":0},"payload":{"choices":{"text":[]}}})", true, -1,
                   "", false},
        EndingCase{"missing_text", R"({"header":{"code":0},"payload":{"choices":{"x":{}}}})", true, -1, "",
                   false},
        EndingCase{"content_object", R"({"payload":{"choices":{"text":[{"content":{}}]}}})", false, 1,
                   "The service's reply was malformed", false},
        EndingCase{"text_object", R"({"payload":{"choices":{"text":{"a":{"content":"x"}}}}})", false, 1,
                   "The service's reply was malformed", false},
        EndingCase{"entry_string", R"({"payload":{"choices":{"text":["abc"]}}})", false, 1,
                   "The service's reply was malformed", false},
        EndingCase{"entry_null", R"({"header":{"code":0},"payload":{"choices":{"text":[null]}}})", false, 1,
                   "The service's reply was malformed", false},
        EndingCase{"entry_null_after_an_image",
                   R"({"payload":{"choices":{"text":[{"content":"R0lGODlh"},null]}}})", false, 1,
                   "The service's reply was malformed", false},
        EndingCase{"entry_number", R"({"payload":{"choices":{"text":[7]}}})", false, 1,
                   "The service's reply was malformed", false},
        EndingCase{"text_null", R"({"header":{"code":0},"payload":{"choices":{"text":null}}})", true, -1, "",
                   false},
        EndingCase{"payload_string", R"({"payload":"x","z":{"a":{}}})", false, 1,
                   "The service's reply was malformed", false},
        EndingCase{"message_object", R"({"message":{"a":1}})", false, 1, "The service's reply was malformed",
                   false},
        EndingCase{"message_array", R"({"message":[1]})", false, 1, "The service's reply was malformed",
                   false}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST(ReplyHandling, UndecodableContentIsStillDeliveredAsSuccess)
{
    ReplyFixture f;
    EXPECT_TRUE(f.feed(kelvora_standin::imageReply({"not an image"})));
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_TRUE(f.delivered[0].success);
    EXPECT_EQ(f.delivered[0].format, "unknown");
    EXPECT_EQ(f.delivered[0].width, 0);
    EXPECT_EQ(f.delivered[0].imageData, "bm90IGFuIGltYWdl");
}

TEST(ReplyHandling, AStopRefusesEvenACompletingPiece)
{
    ReplyFixture f;
    const std::string reply = kelvora_standin::imageReply({smallPng()});
    EXPECT_TRUE(f.feed(reply.substr(0, 10)));
    f.engine.stopRequested = true;
    EXPECT_FALSE(f.feed(reply.substr(10)));
    EXPECT_EQ(f.reply.replyBuffer, reply.substr(0, 10));
    EXPECT_EQ(f.engine.lastError.code, 105);
    EXPECT_TRUE(f.delivered.empty());
}

TEST(ReplyHandling, AThrowingCallbackEndsTheTransferWithAnError)
{
    ReplyFixture f;
    f.engine.setGenerationResultCallback(
        [](const ImageGenerationResult&) { throw std::runtime_error("host bug"); });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(kelvora_standin::imageReply({smallPng()})));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.engine.lastError.code, 1);
}

TEST(ReplyHandling, AThrowingCallbackWhileAnErrorIsDeliveredEndsTheTransferWithAnError)
{
    ReplyFixture f;
    Peer::seedImageNumber(f.engine, 3);
    int calls = 0;
    f.engine.setGenerationResultCallback([&](const ImageGenerationResult& r) {
        if (++calls == 2) {
            throw std::runtime_error("host bug");
        }
        f.delivered.push_back(r);
    });
    const std::string reply = kelvora_standin::serviceErrorReply(10110, "busy");
    f.reply.replyBuffer = "";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(reply));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(f.engine.lastError.code, 1);
    EXPECT_EQ(f.engine.lastError.message, "The result callback threw while an error was delivered");
    // Left unset, so that the run reports the failure instead of success.
    EXPECT_FALSE(f.reply.errorReported);
    EXPECT_EQ(calls, 2) << "no error result after the one that threw";
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].error.code, 104);
    EXPECT_NE(log.find("kelvora text2image failed:"), std::string::npos) << log;
    EXPECT_NE(log.find("The result callback threw: host bug"), std::string::npos) << log;
}

TEST(ReplyHandling, AFurtherPieceAfterADeliveryStartsANewReply)
{
    ReplyFixture f;
    const std::string reply = kelvora_standin::imageReply({smallPng()});
    EXPECT_TRUE(f.feed(reply));
    EXPECT_TRUE(f.feed(reply));
    EXPECT_EQ(f.delivered.size(), 2u);
    EXPECT_EQ(f.reply.replyBuffer, "");
}

struct FanOutCase {
    const char* name;
    int index;
    int total;
    std::vector<int> indexes;  // of the error results delivered, in order
};

void PrintTo(const FanOutCase& c, std::ostream* out) { *out << c.name; }

class ErrorFanOut : public testing::TestWithParam<FanOutCase> {};

TEST_P(ErrorFanOut, DeliversOneErrorResultPerImageItStandsFor)
{
    const FanOutCase& c = GetParam();
    ReplyFixture f;
    const ai_engine::EngineError error = engineError(104, "busy");
    EXPECT_TRUE(f.engine.runCallbackWithError(error, c.index, c.total));
    std::vector<int> indexes;
    for (const ImageGenerationResult& r : f.delivered) {
        indexes.push_back(r.index);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error.module, "AI Engine");
        EXPECT_EQ(r.error.code, 104);
        EXPECT_EQ(r.error.message, "busy");
        EXPECT_EQ(r.modelName, "Kelvora-图片生成");
        EXPECT_EQ(r.total, c.total);
        EXPECT_EQ(r.width, 0);
        EXPECT_EQ(r.height, 0);
        EXPECT_EQ(r.format, "");
        EXPECT_EQ(r.imageData, "");
    }
    EXPECT_EQ(indexes, c.indexes);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ErrorFanOut,
    testing::Values(FanOutCase{"one_of_one", 1, 1, {0}}, FanOutCase{"first_of_one", 0, 1, {0}},
                    FanOutCase{"all_of_three", 3, 3, {0, 1, 2}}, FanOutCase{"third_of_three", 2, 3, {2}},
                    FanOutCase{"none", 0, 0, {}}, FanOutCase{"negative", -1, -1, {}},
                    FanOutCase{"beyond_the_total", 5, 0, {5}}),
    [](const testing::TestParamInfo<FanOutCase>& info) { return std::string(info.param.name); });

TEST(ErrorFanOut, StopsAndAnswersFalseWhenTheCallbackThrows)
{
    ReplyFixture f;
    int calls = 0;
    f.engine.setGenerationResultCallback([&](const ImageGenerationResult&) {
        ++calls;
        throw std::runtime_error("host bug");
    });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.engine.runCallbackWithError(engineError(104, "busy"), 3, 3));
    EXPECT_FALSE(f.engine.runCallbackWithError(engineError(104, "busy"), 2, 3));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 2);

    f.engine.setGenerationResultCallback(nullptr);
    EXPECT_TRUE(f.engine.runCallbackWithError(engineError(104, "busy"), 3, 3));
}

// Replies served by the stand-in over a real socket, in pieces, and what the
// whole run makes of them.
struct ServedCase {
    std::string name;
    std::string text;
    std::size_t pieceSize;  // 0: one piece
    bool callbackThrows;    // the host's callback records, then throws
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
    service_.setResponder([&](const kelvora_standin::ReceivedRequest&) {
        kelvora_standin::ScriptedReply reply;
        reply.steps = kelvora_standin::pieces(c.text, c.pieceSize);
        return reply;
    });
    if (c.callbackThrows) {
        engine_->setGenerationResultCallback([this](const ImageGenerationResult& r) {
            recorder_(r);
            throw std::runtime_error("host bug");
        });
    }
    testing::internal::CaptureStderr();
    const ai_engine::EngineOutcome outcome = engine_->generateImage("a red fox");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(holdsOnlyPrintableLines(log)) << log;
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.error.module, "AI Engine");
    EXPECT_EQ(outcome.error.code, c.code);
    EXPECT_EQ(outcome.error.message, c.message);
    EXPECT_EQ(recorder_.results().size(), c.deliveries);
    EXPECT_FALSE(engine_->isGenerating());
    EXPECT_FALSE(engine_->stopRequested.load());
    ASSERT_EQ(service_.requests().size(), 1u);
}

const char* const kMalformed = "The service's reply was malformed";

std::vector<ServedCase> servedCases()
{
    const std::string image = kelvora_standin::imageReply({smallPng()});
    const std::string longNumber = R"({"n":1.)" + std::string(400, '0') + ",";
    return {
        {"image_in_small_pieces", image, 512, false, true, -1, "", 1},
        // Numbers of hundreds of digits: the run ends as malformed, in time
        // linear in the reply, instead of parsing the reply for every piece.
        {"long_number_before_an_image", longNumber + image.substr(1), 512, false, false, 1, kMalformed, 0},
        {"long_number_after_the_image", image.substr(0, image.size() - 1) + "," + longNumber.substr(1) + "1}",
         512, false, false, 1, kMalformed, 0},
        // An entry of the list of images that is null is no image.
        {"null_entry", R"({"header":{"code":0,"message":"Success"},"payload":{"choices":{"text":[null]}}})",
         0, false, false, 1, kMalformed, 0},
        {"null_entry_after_an_image", image.substr(0, image.size() - 4) + R"(,null]}}})", 512, false, false,
         1, kMalformed, 0},
        {"empty_list", kelvora_standin::imageReply({}), 0, false, true, -1, "", 0},
        // A host that throws while told of a service error has not been told:
        // the run fails as it does when the host throws on an image.
        {"service_error", kelvora_standin::serviceErrorReply(10110, "busy"), 0, false, true, -1, "", 1},
        {"service_error_and_the_callback_throws", kelvora_standin::serviceErrorReply(10110, "busy"), 0, true,
         false, 1, "The result callback threw while an error was delivered", 1},
        {"image_and_the_callback_throws", image, 512, true, false, 1,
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
    // The error result holds the piece as it came, escape sequences and all.
    const std::string& received = results[0].error.message;
    ASSERT_GT(received.size(), 4096u) << "the first piece should hold the header and more than 4 KiB";
    EXPECT_EQ(received, reply.substr(0, received.size()));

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
