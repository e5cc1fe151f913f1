// The run's reply path without a transfer: pieces through the reply delivery, the verdicts
// they come to, what reaches the host and the error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "engine_delivery.h"
#include "engine_fixture.h"
#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"
#include "printable_lines.h"
#include "reply/reply_delivery.h"
#include "standin_service.h"

using kelvora::ReplyOutcome;

namespace {

using Peer = KelvoraVisionEngineTestPeer;

using ai_engine::gen_ai::vision::ImageGenerationResult;

// An engine with a recording callback and one run's reply delivery.
struct ReplyFixture {
    // Declaration order matters: `reply` is constructed from `engine`, so `engine` has to come
    // first, which also makes it the last of the two to be destroyed.
    KelvoraVisionEnginePrivate engine;
    EngineDelivery reply{engine};
    std::vector<ImageGenerationResult> delivered;

    // The callback captures `this`, so a copied or moved fixture would leave the engine writing
    // into the old object's `delivered`. Each test builds its fixture in place. The callback is
    // set after `reply` has been built, so the delivery has to pick up the engine's callback at
    // the time a result goes out.
    ReplyFixture()
    {
        engine.setGenerationResultCallback(
            [this](const ImageGenerationResult& r) { delivered.push_back(r); });
    }

    // True means that the transfer should go on with the next piece. False ends it: the reply has
    // been judged, a stop was requested, or the callback threw.
    bool feed(const std::string& piece) { return reply.handlePiece(piece); }

    // The transfer's end, after the pieces: the reply's outcome.
    ReplyOutcome end(long httpStatus = 200)
    {
        // An empty optional becomes a failure with code -2, which no test here expects. A run
        // without an outcome therefore shows up as an ordinary mismatch instead of a read from an
        // empty optional.
        const std::optional<ReplyOutcome> outcome = reply.end(false, httpStatus);
        return outcome ? *outcome : ReplyOutcome{false, engineError(-2, "no outcome")};
    }

    // `text` in one piece, and the outcome.
    ReplyOutcome run(const std::string& text)
    {
        // The answer of `feed` is dropped because `end` yields the outcome whether the piece
        // closed the reply or left it open. Tests that care about the difference call `feed`
        // themselves.
        feed(text);
        return end();
    }
};

// Cuts `text` into consecutive pieces, going round `sizes` as often as needed: ten bytes with {7}
// give pieces of 7 and 3. `sizes` must not be empty, because of the modulo, and must hold a
// nonzero entry, or `at` would stand still and the loop would not end. An empty text gives no
// pieces.
std::vector<std::string> split(const std::string& text, const std::vector<std::size_t>& sizes)
{
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; at < text.size(); ++i) {
        const std::size_t n = sizes[i % sizes.size()];
        // `substr` shortens the last piece to what is left, so `at` may step past the end, and
        // that ends the loop.
        pieces.push_back(text.substr(at, n));
        at += n;
    }
    return pieces;
}

// The fixed seed makes a failing split repeatable with the same standard library; the
// distribution's exact results may differ between libraries. The lower bound of 1 keeps `split`
// moving forward. `split` starts again at the front after the 64 sizes are used up.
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

// Rendered once, on first use, and then shared, so the bytes put into a reply and the bytes a test
// compares with are the same. The 48 by 32 size is what the split test expects back from the
// decoded image.
const std::string& smallPng()
{
    static const std::string png = kelvora_standin::renderPromptImage("fox", 48, 32, FIF_PNG);
    return png;
}

struct SplitCase {
    const char* name;
    std::vector<std::size_t> sizes;  // empty: one piece
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in its
// messages in place of a dump of the struct. The other case types have one for the same reason.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class ImageReplySplits : public testing::TestWithParam<SplitCase> {};

// However the reply is cut, the result must be the same: nothing reaches the host before the
// closing piece, and that piece alone brings the image and ends the transfer.
TEST_P(ImageReplySplits, EveryPieceButTheLastGoesOnAndTheLastDeliversAndEnds)
{
    const std::string reply = kelvora_standin::imageReply({smallPng()});
    const auto pieces =
        GetParam().sizes.empty() ? std::vector<std::string>{reply} : split(reply, GetParam().sizes);
    ReplyFixture f;
    // Written as `i + 1 < size` so that a single piece skips the loop and goes straight to the
    // final check below.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        ASSERT_TRUE(f.feed(pieces[i])) << "piece " << i;
        ASSERT_TRUE(f.delivered.empty());
    }
    EXPECT_FALSE(f.feed(pieces.back())) << "the judged reply ends the transfer";
    const ReplyOutcome outcome = f.end();
    EXPECT_TRUE(outcome.ok);
    // A code of -1 marks the absence of an error, both in the outcome and in the delivered result.
    EXPECT_EQ(outcome.error.code, -1);
    EXPECT_EQ(outcome.error.module, "AI Engine");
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
    // `imageReply` takes raw image bytes and puts them into the reply as base64. The host gets
    // that text, not decoded bytes, and the next check makes sure that it has no line breaks.
    EXPECT_EQ(r.imageData, kelvora_standin::base64(smallPng()));
    EXPECT_EQ(r.imageData.find('\n'), std::string::npos);
}

// The sizes put cuts in different places: {1} cuts between all bytes, and {12, 5000} makes a first
// cut after twelve bytes and then alternates long and short pieces. The two random rows use
// different seeds and upper bounds, 40 and 3000.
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
    // The second image differs from the first in format and size, so results delivered in the
    // wrong order, or the same image twice, would fail the checks below.
    const std::string jpeg = kelvora_standin::renderPromptImage("two", 40, 24, FIF_JPEG);
    ReplyFixture f;
    EXPECT_TRUE(f.run(kelvora_standin::imageReply({smallPng(), jpeg})).ok);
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

// GoogleTest test names may hold only letters, digits and underscores, so a minus sign is spelled
// out: {-5, 1000000} becomes "service_minus_5_host_1000000". Names must also be unique within the
// suite, so a pair of codes may be listed once.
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
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(reply));
    const ReplyOutcome outcome = f.end();
    const std::string log = testing::internal::GetCapturedStderr();

    // The line is searched for inside the log, so text in front of it does not matter. The space
    // before the line feed is part of the expected format.
    EXPECT_NE(log.find("kelvora text2image failed: " + reply + " \n"), std::string::npos) << log;
    // `ok` does not mean that an image came. A service error counts as a handled reply once its
    // error result has reached the host, and the failure itself is in `outcome.error`. Compare the
    // rejections in `ReplyEndings`, which are not ok and deliver nothing.
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.error.code, GetParam().hostCode);
    EXPECT_EQ(outcome.error.message, reply);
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

// The first three service codes each come to a host code of their own, while 10006 and -5 both
// come to 1000000.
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

// Ends inside the open string of "detail", 52 bytes in; the test adds the text and then the
// closing quote and brace. A text with a bare quote would close that string early, which is why
// the quotes in the backslash case are already escaped for JSON.
const std::string kLoggedHeader = R"({"header":{"code":10110,"message":"busy"},"detail":")";

TEST_P(ServiceErrorLogLines, ShowTheTextEscapedWhileTheErrorKeepsIt)
{
    const LoggedTextCase& c = GetParam();
    const std::string piece = kLoggedHeader + c.text + "\"}";
    ReplyFixture f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(piece));
    const ReplyOutcome outcome = f.end();
    const std::string log = testing::internal::GetCapturedStderr();

    // The limit applies to the raw piece before escaping, and exactly 4096 bytes still fit. When
    // the line is cut, the closing quote and brace are not added here, because `c.logged` already
    // holds whatever stands at the cut and the length note.
    const bool cut = piece.size() > 4096;
    const std::string line =
        "kelvora text2image failed: " + kLoggedHeader + c.logged + (cut ? "" : "\"}") + " \n";
    // Without this check a log shorter than the line would make the unsigned subtraction below
    // wrap around, and `substr` would throw instead of showing the log.
    ASSERT_GE(log.size(), line.size()) << log;
    EXPECT_EQ(log.substr(log.size() - line.size()), line);
    // One line feed in the whole capture proves that a line feed inside the service's text did not
    // start a second log line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(holdsOnlyPrintableLines(log)) << log;

    EXPECT_EQ(outcome.error.message, piece);
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].error.message, piece);
}

// What the line shows of `count` times `unit` after the header: the units
// that fit within 4096 bytes of the piece, each as `shown`, then the note of
// the whole piece's length.
std::string cutAfterTheHeader(const std::string& unit, const std::string& shown, std::size_t count)
{
    // The division counts whole units. With the 52-byte header there is room for 4044 bytes, which
    // is 4044 units of "x" or 1348 of a three-byte Chinese character. The size of `shown` plays no
    // part: 4044 line feeds are kept even though each takes four characters in the line.
    const std::size_t fits = (4096 - kLoggedHeader.size()) / unit.size();
    std::string kept;
    for (std::size_t i = 0; i < fits; ++i) {
        kept += shown;
    }
    // The note opens with an ellipsis in UTF-8 and gives the uncut length, where the 2 stands for
    // the closing quote and brace: 20000 times "x" gives 52 + 20000 + 2, so "(20054 bytes)".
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

// Some literals are split in two because a hex escape takes in all hex digits that follow it;
// "\x85b" in one literal would not be the byte 85 and a "b". The text with a NUL is built with an
// explicit length, since the constructor without one would stop at the NUL.
std::vector<LoggedTextCase> loggedTextCases()
{
    // The longest text that leaves the whole piece at the limit: 4096 - 52 - 2 = 4042 bytes. One
    // byte more makes 4097, so the cut falls between the closing quote and the brace, and that row
    // expects the quote before the ellipsis.
    const std::size_t room = 4096 - kLoggedHeader.size() - 2;
    // The rows pin the edges of what is escaped. U+0080 to U+009F are, U+00A0 is not; U+2028,
    // U+2029 and the direction controls are, while their neighbours U+2027, U+202F, U+2065 and
    // U+206A stay. Invalid UTF-8 is shown byte by byte. A backslash is doubled, so text that
    // spells out an escape cannot be mistaken for a control byte that the log escaped.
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
        {"first_c1",
         "a\xc2\x80"
         "b",
         R"(a\xC2\x80b)"},
        {"last_c1",
         "a\xc2\x9f"
         "b",
         R"(a\xC2\x9Fb)"},
        {"right_to_left_override",
         "abc\xe2\x80\xae"
         "def",
         R"(abc\xE2\x80\xAEdef)"},
        {"left_to_right_embedding", "\xe2\x80\xaax", R"(\xE2\x80\xAAx)"},
        {"first_isolate", "\xe2\x81\xa6x", R"(\xE2\x81\xA6x)"},
        {"pop_directional_isolate", "x\xe2\x81\xa9", R"(x\xE2\x81\xA9)"},
        {"line_separator",
         "a\xe2\x80\xa8"
         "b",
         R"(a\xE2\x80\xA8b)"},
        {"paragraph_separator",
         "a\xe2\x80\xa9"
         "b",
         R"(a\xE2\x80\xA9b)"},
        {"neighbours_of_the_layout_controls_stay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"backslash", R"(C:\\new \"x\")", R"(C:\\\\new \\"x\\")"},
        {"forged_escape", R"(\\x1B[2J)", R"(\\\\x1B[2J)"},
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
        {"overlong_three_bytes", "\xe0\x80\xaf", R"(\xE0\x80\xAF)"},
        {"overlong_four_bytes", "\xf0\x80\x80\xaf", R"(\xF0\x80\x80\xAF)"},
        {"first_four_byte_sequence_stays", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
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

TEST(ReplyHandling, AServiceErrorCutAnywhereIsReportedWithTheWholeReply)
{
    const std::string reply = kelvora_standin::serviceErrorReply(11201, "quota");
    // Both ends are included: a cut at 0 feeds an empty piece before the reply, and a cut at the
    // full size feeds the reply whole, with no second piece needed. Since the message must equal
    // the whole reply at each cut, a verdict given before the object closes would fail here.
    for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
        ReplyFixture f;
        testing::internal::CaptureStderr();
        const bool goesOn = f.feed(reply.substr(0, cut));
        if (goesOn) {
            EXPECT_FALSE(f.feed(reply.substr(cut))) << "cut at " << cut;
        }
        const ReplyOutcome outcome = f.end();
        // Ends the capture; the text is not needed. GoogleTest allows one stderr capture at a
        // time, so the next round could not start its own without this. It also comes before the
        // ASSERT, which may leave the test early.
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(outcome.ok) << "cut at " << cut;
        EXPECT_EQ(outcome.error.code, 13000) << "cut at " << cut;
        EXPECT_EQ(outcome.error.message, reply) << "cut at " << cut;
        ASSERT_EQ(f.delivered.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(f.delivered[0].error.message, reply);
    }
}

TEST(ReplyHandling, AServiceErrorCutShortIsReportedWithTheTextSoFar)
{
    const std::string reply = kelvora_standin::serviceErrorReply(10110, "busy");
    // The 5 covers the four letters of "busy" and the quote after them, so the message is complete
    // while the objects around it are still open.
    const std::string first = reply.substr(0, reply.find("busy") + 5);
    ReplyFixture f;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.feed(first)) << "the reply has not closed yet";
    EXPECT_TRUE(f.delivered.empty());
    // With no closing brace the verdict falls to `end`. The code and message read so far are
    // enough for a service error, so the host still gets its error result, and the text is the
    // part received instead of the whole reply.
    const ReplyOutcome outcome = f.end();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 104);
    EXPECT_EQ(outcome.error.message, first);
    EXPECT_EQ(f.delivered.size(), 1u);
}

// One piece of text and everything it should lead to: what `feed` answers, the outcome, and how
// many results reach the host.
struct EndingCase {
    const char* name;
    std::string text;
    bool goesOn;  // the piece leaves the reply open
    // True once the service has given a well-formed payload, even one without images, in which
    // case `deliveries` is 0.
    bool ok;
    int code;
    std::string message;
    std::size_t deliveries;
    // Has to stay the last member, since the rows are filled in by position and most of them leave
    // it out to get 200.
    long httpStatus = 200;  // the reply's status, as the transfer's end gives it
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class ReplyEndings : public testing::TestWithParam<EndingCase> {};

TEST_P(ReplyEndings, ComeToTheirOutcome)
{
    const EndingCase& c = GetParam();
    ReplyFixture f;
    EXPECT_EQ(f.feed(c.text), c.goesOn);
    const ReplyOutcome outcome = f.end(c.httpStatus);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.error.code, c.code);
    EXPECT_EQ(outcome.error.message, c.message);
    EXPECT_EQ(f.delivered.size(), c.deliveries);
}

// The wording of a rejection decides its host code: this text comes to 12, the other rejections in
// the table come to 2. In both cases the service's message is passed on unchanged.
const std::string kDateMessage =
    "HMAC signature cannot be verified, a valid date or x-date header is required for HMAC Authentication";
const char* const kMalformedReply = "The service's reply was malformed";
const char* const kNoReply200 = "No image reply from the service (HTTP 200)";

// The spaces before the colons and the line feeds between tokens check that the reply is read as
// JSON and not matched against one fixed spelling. The line feed after the last brace must not
// disturb the verdict.
std::string prettyImageReply()
{
    return "{\n  \"header\" : {\n    \"code\" : 0,\n    \"message\" : \"Success\"\n  },\n  \"payload\" : {\n"
           "    \"choices\" : {\n      \"text\" : [\n        {\n          \"content\" : \"R0lGODlh\"\n"
           "        }\n      ]\n    }\n  }\n}\n";
}

// A closing brace settles the reply, so garbage or a second reply after it changes nothing. Text
// still open at the end comes to 105 if it began as an object, unless a message was already read,
// and to 1 if it was no object at all. A wrong type in the payload spoils the whole reply: in
// "entry_null_after_an_image" the good first entry is not delivered, so entries have to be checked
// before the first one goes out. A null "text" counts as no images.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyEndings,
    testing::Values(
        EndingCase{"open_brace", "{", true, false, 105, "Incomplete image data", 0},
        EndingCase{"image_cut_short", kelvora_standin::imageReply({"AAAA"}).substr(0, 60), true, false, 105,
                   "Incomplete image data", 0},
        EndingCase{"trailing_line_feed", kelvora_standin::imageReply({"AAAA"}) + "\n", false, true, -1, "",
                   1},
        EndingCase{"trailing_space_and_crlf", kelvora_standin::imageReply({"AAAA"}) + " \r\n", false, true,
                   -1, "", 1},
        EndingCase{"trailing_garbage", kelvora_standin::imageReply({"AAAA"}) + "<html>", false, true, -1, "",
                   1},
        EndingCase{"pretty_printed", prettyImageReply(), false, true, -1, "", 1},
        EndingCase{
            "header_after_payload",
            R"({"payload":{"choices":{"text":[{"content":"R0lGODlh"}]}},"header":{"code":0,"message":"ok"}})",
            false, true, -1, "", 1},
        EndingCase{"two_replies_back_to_back",
                   kelvora_standin::imageReply({"AAAA"}) + kelvora_standin::imageReply({"BBBB"}), false, true,
                   -1, "", 1},
        EndingCase{"date_rejection", kelvora_standin::rejectionReply(kDateMessage), false, false, 12,
                   kDateMessage, 0},
        EndingCase{"other_rejection", kelvora_standin::rejectionReply("HMAC signature does not match"), false,
                   false, 2, "HMAC signature does not match", 0},
        EndingCase{"long_rejection", kelvora_standin::rejectionReply(std::string(3000, 'r')), false, false, 2,
                   std::string(3000, 'r'), 0},
        EndingCase{"rejection_cut_short", R"({"message":"no", "x":)", true, false, 2, "no", 0},
        EndingCase{"html_page", "<html><body><h1>502 Bad Gateway</h1></body></html>", true, false, 1,
                   kNoReply200, 0},
        EndingCase{"json_array", "[1,2,3]", true, false, 1, kNoReply200, 0},
        EndingCase{"empty", "", true, false, 1, kNoReply200, 0},
        EndingCase{"white_space", " \r\n", true, false, 1, kNoReply200, 0},
        EndingCase{"syntax_error_inside", R"({"header":{"code":0},"payload":[1 2]})", true, false, 105,
                   "Incomplete image data", 0},
        EndingCase{"code_zero_no_message", R"({"header":{"code":0,"message":"ok"},"payload":{}})", false,
                   true, -1, "", 0},
        // A closed object without "payload", service error or "message" is
        // no image reply, whatever its status.
        EndingCase{"empty_object", "{}", false, false, 1, kNoReply200, 0},
        EndingCase{"empty_object_then_an_image_reply", "{}" + kelvora_standin::imageReply({"AAAA"}), false,
                   false, 1, kNoReply200, 0},
        EndingCase{"header_alone", R"({"header":{"code":0,"message":"Success","sid":"tti1","status":2}})",
                   false, false, 1, kNoReply200, 0},
        EndingCase{"header_code_without_message", R"({"header":{"code":10110}})", false, false, 1,
                   kNoReply200, 0},
        EndingCase{"pretty_printed_header_alone", "{\n  \"header\" : {\n    \"code\" : 0\n  }\n}\n", false,
                   false, 1, kNoReply200, 0},
        EndingCase{"gateway_json_error_under_502", R"({"error":"Bad Gateway","status":502})", false, false, 1,
                   "No image reply from the service (HTTP 502)", 0, 502},
        EndingCase{"gateway_json_error_under_429", R"({"code":429,"error":"Too Many Requests"})", false,
                   false, 1, "No image reply from the service (HTTP 429)", 0, 429},
        EndingCase{"empty_object_under_413", "{}", false, false, 1,
                   "No image reply from the service (HTTP 413)", 0, 413},
        // A payload, even one with nothing in it, is the service's answer.
        EndingCase{"payload_null", R"({"header":{"code":0,"message":"ok"},"payload":null})", false, true, -1,
                   "", 0},
        EndingCase{"empty_payload_under_502", R"({"payload":{}})", false, true, -1, "", 0, 502},
        EndingCase{"empty_text_array", R"({"header":{"code":0},"payload":{"choices":{"text":[]}}})", false,
                   true, -1, "", 0},
        EndingCase{"missing_text", R"({"header":{"code":0},"payload":{"choices":{"x":{}}}})", false, true, -1,
                   "", 0},
        EndingCase{"content_object", R"({"payload":{"choices":{"text":[{"content":{}}]}}})", false, false, 1,
                   kMalformedReply, 0},
        EndingCase{"text_object", R"({"payload":{"choices":{"text":{"a":{"content":"x"}}}}})", false, false,
                   1, kMalformedReply, 0},
        EndingCase{"entry_string", R"({"payload":{"choices":{"text":["abc"]}}})", false, false, 1,
                   kMalformedReply, 0},
        EndingCase{"entry_null", R"({"header":{"code":0},"payload":{"choices":{"text":[null]}}})", false,
                   false, 1, kMalformedReply, 0},
        EndingCase{"entry_null_after_an_image",
                   R"({"payload":{"choices":{"text":[{"content":"R0lGODlh"},null]}}})", false, false, 1,
                   kMalformedReply, 0},
        EndingCase{"entry_number", R"({"payload":{"choices":{"text":[7]}}})", false, false, 1,
                   kMalformedReply, 0},
        EndingCase{"text_null", R"({"header":{"code":0},"payload":{"choices":{"text":null}}})", false, true,
                   -1, "", 0},
        EndingCase{"payload_string", R"({"payload":"x","z":{"a":{}}})", false, false, 1, kMalformedReply, 0},
        EndingCase{"message_object", R"({"message":{"a":1}})", false, false, 1, kMalformedReply, 0},
        EndingCase{"message_array", R"({"message":[1]})", false, false, 1, kMalformedReply, 0}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// Content that cannot be recognised as an image is no reason for an error: the host gets the
// base64 text with format "unknown" and a width of 0, and has to check these itself. The 12 bytes
// of the text make 16 base64 characters without padding.
TEST(ReplyHandling, UndecodableContentIsStillDeliveredAsSuccess)
{
    ReplyFixture f;
    EXPECT_TRUE(f.run(kelvora_standin::imageReply({"not an image"})).ok);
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
    // Set between the two pieces through the test peer, so the stop arrives while the reply is
    // half read. The rest would complete an image, yet it must be refused undelivered.
    Peer::stopRequested(f.engine) = true;
    EXPECT_FALSE(f.feed(reply.substr(10)));
    // `feed` also answers false after a verdict, so `stopped` is what tells the two apart.
    EXPECT_TRUE(f.reply.stopped());
    EXPECT_TRUE(f.delivered.empty());
}

TEST(ReplyHandling, AThrowingCallbackEndsTheTransferWithAnError)
{
    ReplyFixture f;
    // Replaces the recording callback from the fixture's constructor. The exception must not leave
    // `handlePiece`; it turns into a false answer and a failed outcome.
    f.engine.setGenerationResultCallback(
        [](const ImageGenerationResult&) { throw std::runtime_error("host bug"); });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.feed(kelvora_standin::imageReply({smallPng()})));
    const ReplyOutcome outcome = f.end();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_EQ(outcome.error.message, "The result callback threw while an image was delivered");
}

TEST(ReplyHandling, AThrowingCallbackWhileAnErrorIsDeliveredEndsTheTransferWithAnError)
{
    ReplyFixture f;
    // With an image number of 3 a service error stands for three results, which gives the callback
    // a second call to throw from. `f.reply` was made before the seed, so the test uses a delivery
    // of its own on the same engine and feeds that one directly.
    Peer::seedImageNumber(f.engine, 3);
    // The run's terms are fixed when its delivery is made: after the seed.
    EngineDelivery reply(f.engine);
    int calls = 0;
    f.engine.setGenerationResultCallback([&](const ImageGenerationResult& r) {
        // The first result is recorded, the second throws, and a third call would raise `calls` to
        // 3 and fail the check below.
        if (++calls == 2) {
            throw std::runtime_error("host bug");
        }
        f.delivered.push_back(r);
    });
    const std::string text = kelvora_standin::serviceErrorReply(10110, "busy");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reply.handlePiece(text));
    const std::optional<ReplyOutcome> ended = reply.end(false, 200);
    ASSERT_TRUE(ended);
    const ReplyOutcome outcome = *ended;
    const std::string log = testing::internal::GetCapturedStderr();

    // Not ok, so that the run reports the failure instead of success.
    EXPECT_FALSE(outcome.ok);
    // The callback's failure replaces the service error in the outcome, while the one result
    // already delivered keeps the service error's code, 104.
    EXPECT_EQ(outcome.error.code, 1);
    EXPECT_EQ(outcome.error.message, "The result callback threw while an error was delivered");
    EXPECT_EQ(calls, 2) << "no error result after the one that threw";
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].error.code, 104);
    EXPECT_NE(log.find("kelvora text2image failed:"), std::string::npos) << log;
    EXPECT_NE(log.find("The result callback threw: host bug"), std::string::npos) << log;
}

TEST(ReplyHandling, NoPieceIsTakenAfterTheVerdict)
{
    ReplyFixture f;
    const std::string reply = kelvora_standin::imageReply({smallPng()});
    EXPECT_FALSE(f.feed(reply));
    // The same complete reply again would bring a second image if it were read. It is refused, and
    // the first verdict stands in `end`.
    EXPECT_FALSE(f.feed(reply));
    EXPECT_EQ(f.delivered.size(), 1u);
    EXPECT_TRUE(f.end().ok);
}

// The transfer refuses a redirect's body before any piece is handed on; the
// run's reply then ends with nothing read.
TEST(ReplyHandling, ARedirectsBodyIsNoReply)
{
    ReplyFixture f;
    // Calls the delivery directly instead of the fixture's `end`, so a missing outcome is caught
    // by the ASSERT. The status given here is the one that appears in the message.
    const std::optional<ReplyOutcome> outcome = f.reply.end(false, 302);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error.message, "No image reply from the service (HTTP 302)");
    EXPECT_TRUE(f.delivered.empty());
}

struct FanOutCase {
    const char* name;
    // An `index` equal to `total` stands for the whole batch and gives the results 0 to total - 1;
    // otherwise there is one result with that very index. So (3, 3) gives 0, 1, 2 and (2, 3) gives
    // just 2, while (0, 0) and (-1, -1) give none.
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
    // The answer says whether the callback got through without throwing, not whether something was
    // delivered: it is true for the rows with no results too.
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
    // Comparing the whole list checks number and order together. It also covers the empty rows,
    // where the loop above does not run.
    EXPECT_EQ(indexes, c.indexes);
}

// In "beyond_the_total" index and total differ, so one result goes out even though the total is 0;
// the index is not checked against the total.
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
    // The batch of three stops at its first throw and the single result throws once, so `calls`
    // ends at 2. Going on after a throw would make it 4.
    EXPECT_FALSE(f.engine.runCallbackWithError(engineError(104, "busy"), 3, 3));
    EXPECT_FALSE(f.engine.runCallbackWithError(engineError(104, "busy"), 2, 3));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 2);

    // With no callback set there is nothing that could throw, so the answer is true although no
    // result goes anywhere.
    f.engine.setGenerationResultCallback(nullptr);
    EXPECT_TRUE(f.engine.runCallbackWithError(engineError(104, "busy"), 3, 3));
}

}  // namespace
