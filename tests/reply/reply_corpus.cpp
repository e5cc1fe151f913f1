// The reply corpus's entries and its random document generator and mutator.
#include "reply_corpus.h"

#include <cstddef>

#include "standin_service.h"

namespace {

using kelvora_standin::imageReply;
using kelvora_standin::rejectionReply;
using kelvora_standin::serviceErrorReply;

// Rendered on the first call and kept for the whole run, so every caller shares one picture and
// the reference stays valid.
const std::string& tinyPng()
{
    static const std::string png = kelvora_standin::renderPromptImage("fox", 48, 32, FIF_PNG);
    return png;
}

std::string repeat(const std::string& unit, std::size_t count)
{
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

// An image reply as the service would write it, with `header` and `tail`
// spliced in so that odd variants stay close to the real thing.
std::string handMadeImageReply(const std::string& content, const std::string& headerExtra = "",
                               const std::string& tail = "")
{
    // headerExtra lands behind status inside the header and tail behind the payload in the root,
    // so each must be empty or begin with a comma. content goes in as raw JSON text: nothing is
    // escaped, which lets a caller plant bad escapes or NUL bytes.
    return R"({"header":{"code":0,"message":"Success","sid":"tti0001","status":2)" + headerExtra +
           R"(},"payload":{"choices":{"status":2,"seq":0,"text":[{"content":")" + content +
           R"(","index":0,"role":"assistant"}]}})" + tail + "}";
}

// A literal that may hold NUL bytes, all of it.
template <std::size_t N>
std::string bytes(const char (&text)[N])
{
    // N counts the closing NUL, which is dropped. For AAAA, a NUL and BBBB, N is 10 and the string
    // has 9 bytes, where a string built from the pointer alone would stop after 4.
    return std::string(text, N - 1);
}

std::string withEscapedSlashes(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '/') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

// Each entry is a name and the full text of one reply. Together they reach the main outcomes of
// judge in LiteralReplyHandler: images, an empty list, service errors, and rejections for the date
// and for other reasons.
std::vector<CorpusEntry> serviceReplies()
{
    const std::string jpeg = kelvora_standin::renderPromptImage("two", 40, 24, FIF_JPEG);
    const std::string webp = kelvora_standin::renderPromptImage("three", 32, 32, FIF_WEBP);
    // The image entries vary format, size and count, and the replies with several images mix
    // formats. not_an_image wraps plain words in a reply of the usual shape, so only the picture
    // is bad. service_error_long repeats 9 characters 300 times, a message of 2700 bytes.
    return {
        {"png", imageReply({tinyPng()})},
        {"jpeg", imageReply({jpeg})},
        {"webp", imageReply({webp})},
        {"noisy_64", imageReply({kelvora_standin::noisyImage(64, 64, 1)})},
        {"noisy_128", imageReply({kelvora_standin::noisyImage(128, 128, 2)})},
        {"noisy_256_jpeg", imageReply({kelvora_standin::noisyImage(256, 256, 3, FIF_JPEG)})},
        {"two_images", imageReply({tinyPng(), jpeg})},
        {"three_images", imageReply({jpeg, kelvora_standin::noisyImage(64, 48, 4), webp})},
        {"no_images", imageReply({})},
        {"not_an_image", imageReply({"not an image at all"})},
        {"service_error_10110", serviceErrorReply(10110, "busy")},
        {"service_error_unmapped", serviceErrorReply(10006, "odd")},
        {"service_error_long", serviceErrorReply(10021, repeat("too long ", 300))},
        {"date_rejection", rejectionReply(kelvora_standin::kDateRejection)},
        {"signature_rejection", rejectionReply(kelvora_standin::kSignatureRejection)},
        {"route_rejection", rejectionReply(kelvora_standin::kNoRouteRejection)},
    };
}

// Short texts with no rendered picture: the image contents are six bytes or the four letters AAAA.
// A reader that parses everything again for each piece, as LiteralReplyHandler does, takes time
// that grows with the square of the length when fed byte by byte, so length matters.
std::vector<CorpusEntry> smallServiceReplies()
{
    return {
        {"service_error", serviceErrorReply(10110, "busy")},
        {"service_error_zero", serviceErrorReply(0, "fine")},
        {"date_rejection", rejectionReply(kelvora_standin::kDateRejection)},
        {"rejection", rejectionReply("no")},
        {"tiny_image", imageReply({"GIF89a"})},
        {"no_images", imageReply({})},
        {"late_message", handMadeImageReply("AAAA", "", R"(,"message":"late")")},
        {"comment_first", "/* a */ // b\n" + serviceErrorReply(10110, "x")},
        {"bom_first", "\xEF\xBB\xBF" + rejectionReply("after a mark")},
    };
}

// Texts at the edges of what jsoncpp's lenient parse accepts, each built around an oddity. Many
// put a doubtful value first and a message member behind it: the message is found only if the
// reader goes on past the doubtful part, so the verdict shows whether it did. {"a":[1
// 2],"message":"x"} is one such text.
std::vector<CorpusEntry> oddReplies()
{
    // Must end in exactly ]}}}: entry_null_after_image drops these four characters, adds a null
    // entry and closes the same list, choices, payload and root again.
    const std::string image = imageReply({tinyPng()});
    const std::string content = kelvora_standin::base64(tinyPng());
    // A second, different content: duplicate_content and duplicate_payload give this one first and
    // the other last, and jsoncpp keeps the last of two members with one name.
    const std::string longContent = kelvora_standin::base64(kelvora_standin::noisyImage(40, 40, 9));
    const std::string pretty =
        "{\n  \"header\" : {\n    \"code\" : 0,\n    \"message\" : \"Success\"\n  },\n"
        "  \"payload\" : {\n    \"choices\" : {\n      \"text\" : [\n        {\n          \"content\" : \"" +
        longContent + "\"\n        }\n      ]\n    }\n  }\n}\n";
    return {
        {"empty", ""},
        {"open_brace", "{"},
        {"braces", "{}}}"},
        {"empty_object_then_braces", "{}\n}}}"},
        {"leading_white_space", " \r\n\t" + image},
        {"leading_comments", "/* block */ // line\n\t" + image},
        {"leading_cr_comment", "//x\r" + image},
        {"comment_star_slash", "/*/ still a comment */" + image},
        {"comment_stars", "/** doc **/" + image},
        {"unclosed_comment", "/* never closed " + image},
        {"slash_then_brace", "/" + image},
        {"bom", "\xEF\xBB\xBF" + image},
        {"half_bom", "\xEF\xBB" + image},
        {"bom_twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + image},
        {"white_space_then_bom", " \xEF\xBB\xBF" + image},
        {"trailing_line_feed", image + "\n"},
        {"trailing_space_and_crlf", image + " \r\n"},
        {"trailing_comment", image + "/* after */"},
        {"header_after_payload", R"({"payload":{"choices":{"status":2,"seq":0,"text":[{"content":")" +
                                     content +
                                     R"(","index":0}]}},"header":{"code":0,"message":"Success","sid":"t"}})"},
        {"service_error_after_payload",
         R"({"payload":{"choices":{"text":[]}},"header":{"code":11201,"message":"quota"}})"},
        {"trailing_bytes", image + "trailing"},
        {"two_replies", image + image},
        {"reply_then_error", image + serviceErrorReply(10110, "after")},
        {"error_then_reply", serviceErrorReply(10110, "first") + image},
        {"late_message", handMadeImageReply(content, "", R"(,"message":"late")")},
        {"late_date_message",
         handMadeImageReply(content, "", R"(,"message":"a valid date or x-date header is required")")},
        {"message_in_content", handMadeImageReply(content + "a valid date or x-date header is required")},
        {"late_message_object", handMadeImageReply(content, "", R"(,"message":{"a":1})")},
        {"late_message_array", handMadeImageReply(content, "", R"(,"message":[1,2])")},
        {"message_number", R"({"message":42})"},
        {"message_null", R"({"message":null,"x":{"y":{}}})"},
        {"message_true", R"({"message":true})"},
        {"message_without_value", R"({"message":)"},
        {"message_name_only", R"({"message")"},
        {"message_escaped_name", R"({"mess\u0061ge":"hidden"}})"},
        {"message_escaped_slash", R"({"me\/ssage":"not it","z":{"q":{}}})"},
        {"message_bad_escape", R"({"messag\e":"x","message":"y"})"},
        {"message_nested", R"({"payload":{"message":"inner"},"a":{"b":{}}})"},
        {"message_after_error", R"({"a":[1 2],"message":"x"})"},
        {"message_after_fraction", R"({"a":1.5,"message":"x"})"},
        {"message_after_bad_exponent", R"({"a":1e,"message":"x"})"},
        {"message_after_exponent", R"({"a":-2E+5,"message":"x"})"},
        {"message_after_plus", R"({"a":+1,"message":"x"})"},
        {"message_after_minus", R"({"a":-,"message":"x"})"},
        {"message_after_minus_infinity", R"({"a":-Infinity,"message":"x"})"},
        {"message_after_big_number", R"({"a":123456789012345678901234567890,"message":"x"})"},
        {"message_after_surrogates", R"({"a":"\uD83D\uDE00","message":"x"})"},
        {"message_after_lone_surrogate", R"({"a":"\uD800","message":"x"})"},
        {"message_after_last_high_surrogate", R"({"a":"\uDBFF","message":"x"})"},
        {"message_after_last_surrogate_pair", R"({"a":"\uDBFF\uDFFF","message":"x"})"},
        {"message_after_short_unicode", R"({"a":"\u12","message":"x"})"},
        {"message_after_bad_escape", R"({"a":"\q","message":"x"})"},
        {"message_after_control_byte", std::string("{\"a\":\"\x01\",\"message\":\"x\"}")},
        {"message_after_nul", bytes("{\"a\":1\0,\"message\":\"x\"}")},
        {"message_after_trailing_comma", R"({"a":[1,],"message":"x"})"},
        {"message_after_comment", R"({"a":/*c*/1,"message":"x"})"},
        {"comment_before_name", R"({/*c*/"message":"x"})"},
        {"comment_before_colon", R"({"a"/*c*/:1,"message":"x"})"},
        {"comment_after_value", R"({"a":1/*c*/,"message":"x"})"},
        {"line_comment_after_value", "{\"a\":1//c\n,\"message\":\"x\"}"},
        {"cr_comment_after_value", "{\"a\":1//c\r,\"message\":\"x\"}"},
        {"comments_in_array", R"({"a":[/*c*/1/*d*/,2]/*e*/,"message":"x"})"},
        {"comment_before_array_end", R"({"a":[1,/*c*/],"message":"x"})"},
        {"comment_in_empty_array", R"({"a":[/*c*/],"message":"x"})"},
        {"comment_stars_after_value", R"({"a":1/***/,"b":2/*/ */,"message":"x"})"},
        {"slash_after_value", R"({"a":1/x,"message":"x"})"},
        {"comments_before_the_end", R"({"a":1/*c*/ /*d*/ })"},
        {"comment_for_a_comma_in_an_array", R"({"a":[1/*c*/x2],"message":"y"})"},
        {"comment_before_the_end_of_an_array", R"({"a":[1/**/],"message":"x"})"},
        {"comment_before_the_end_of_a_nested_array", R"({"a":{"b":[1,[2]/**/]},"message":"x"})"},
        {"broken_comment_after_a_comment_in_an_array", R"({"a":[1/**//2],"message":"x"})"},
        {"broken_comment_after_a_value", R"({"a":1/2,"message":"x"})"},
        {"comments_after_a_value", "{\"a\":1/**///c\n/**/,\"message\":\"x\"}"},
        {"unclosed_comment_in_root", R"({"a":1/*,"message":"x"})"},
        {"escaped_first_letter", R"({"\u006dessage":"x"})"},
        {"escaped_last_letter", R"({"messag\u0065":"x","z":{"y":{}}})"},
        {"escaped_upper_hex", R"({"m\u0065\u0073\u0053age":"x","message":"y"})"},
        {"escaped_non_ascii", R"({"mess\u00e1ge":"x","z":{"y":{}}})"},
        {"escaped_nul", R"({"message\u0000":"x","z":{"y":{}}})"},
        {"escaped_pair_in_name", R"({"\uD83D\uDE00message":"x","z":{"y":{}}})"},
        {"escaped_lone_low_in_name", R"({"\uDC00":"x","message":"y"})"},
        {"escaped_lone_high_in_name", R"({"messag\uD800e":"x","message":"y"})"},
        {"escaped_bad_hex_in_name", R"({"mess\u00g1ge":"x","message":"y"})"},
        {"message_after_literals", R"({"a":[true,false,null],"message":"x"})"},
        {"message_after_bad_literal", R"({"a":tru,"message":"x"})"},
        {"message_after_root", R"({"a":1}{"message":"x"})"},
        {"form_feed_before_name", "{\"a\":1,\f\"message\":\"x\"}"},
        {"vertical_tab_before_name", "{\v\"message\":\"x\"}"},
        {"message_with_white_space", "{ \"message\" \t:\r\n \"spaced\" }"},
        {"html", "<html><head><title>502 Bad Gateway</title></head><body>" + repeat("<p>gateway</p>", 400) +
                     "</body></html>"},
        {"json_array", "[1,2,3]"},
        {"array_of_reply", "[" + image + "]}}}"},
        {"null", "null}}}"},
        {"number", "12}}}"},
        {"string", "\"{}}}\""},
        {"content_object", R"({"payload":{"choices":{"text":[{"content":{}}]}}})"},
        {"content_array", R"({"payload":{"choices":{"text":[{"content":[1]}]}}})"},
        {"content_number", R"({"payload":{"choices":{"text":[{"content":12345}]}}})"},
        {"content_null", R"({"payload":{"choices":{"text":[{"content":null}]}}})"},
        {"content_missing", R"({"payload":{"choices":{"text":[{"index":0}]}}})"},
        {"text_object", R"({"payload":{"choices":{"text":{"a":{"content":"x"}}}}})"},
        {"text_empty_object", R"({"payload":{"choices":{"text":{}}}})"},
        {"text_string", R"({"payload":{"choices":{"text":"abc"}}})"},
        {"entry_string", R"({"payload":{"choices":{"text":["abc"]}}})"},
        {"entry_null", R"({"payload":{"choices":{"text":[null]}}})"},
        {"entry_null_after_image", image.substr(0, image.size() - 4) + ",null]}}}"},
        {"entry_true", R"({"payload":{"choices":{"text":[true]}}})"},
        {"text_null", R"({"payload":{"choices":{"text":null}}})"},
        {"payload_string", R"({"payload":"x","z":{"a":{}}})"},
        {"choices_number", R"({"payload":{"choices":5},"z":{"a":{}}})"},
        {"content_escaped_slashes", handMadeImageReply(withEscapedSlashes(content))},
        {"long_content_escaped_slashes", handMadeImageReply(withEscapedSlashes(longContent))},
        {"long_content_with_unicode_escape", handMadeImageReply(longContent + "\\u0041")},
        {"long_content_bad_escape", handMadeImageReply(longContent + "\\x")},
        {"long_content_braces", handMadeImageReply(longContent + "}}}")},
        {"duplicate_content", R"({"payload":{"choices":{"text":[{"content":")" + longContent +
                                  R"(","content":")" + content + R"("}]}}})"},
        {"duplicate_content_number",
         R"({"payload":{"choices":{"text":[{"content":")" + longContent + R"(","content":7}]}}})"},
        {"duplicate_payload", R"({"payload":{"choices":{"text":[{"content":")" + longContent +
                                  R"("}]}},"payload":{"choices":{"text":[{"content":")" + content +
                                  R"("}]}}})"},
        {"long_strings_everywhere", R"({"header":{"code":0,"message":")" + repeat("m", 3000) +
                                        R"(","sid":")" + repeat("s", 2000) +
                                        R"("},"payload":{"choices":{"text":[{"content":")" + longContent +
                                        R"(","role":")" + repeat("r", 1500) + R"("}]}}})"},
        {"long_top_level_name", "{\"" + repeat("n", 5000) + "\":1,\"message\":\"x\"}"},
        {"pretty_printed", pretty},
        {"pretty_printed_service_error",
         "{\n  \"header\" : {\n    \"code\" : 10110,\n    \"message\" : \"busy\"\n  }\n}\n"},
        {"header_fraction", handMadeImageReply(content, R"(,"t":1.5)")},
        {"header_comment", handMadeImageReply(content, R"(,/*c*/"t":1)")},
        {"header_code_string", R"({"header":{"code":"10110","message":"m"},"p":{"q":{}}})"},
        {"header_code_real", R"({"header":{"code":10110.7,"message":"m"},"p":{"q":{}}})"},
        {"header_without_message", R"({"header":{"code":10110},"p":{"q":{}}})"},
        {"nul_in_content", handMadeImageReply(bytes("AAAA\0BBBB"))},
        {"single_quotes", "{'message':'x'}}}"},
        {"numeric_name", R"({1:"x","message":"y"})"},
    };
}

// Each text makes mayBeUnfollowable return true by one of its three tests: a run of more than 400
// number characters, a number too large for a double, or a comment in an object before a token
// other than a comma, a closing brace or another comment.
std::vector<CorpusEntry> unfollowableReplies()
{
    const std::string image = imageReply({tinyPng()});
    const std::string content = kelvora_standin::base64(tinyPng());
    // Exactly 400 characters is still within the limit, so every entry that uses this adds at
    // least one more: a minus sign gives 401, the prefix "1." gives 402.
    const std::string zeros(400, '0');
    const std::string longFraction = "1." + zeros;
    std::string inEntry = handMadeImageReply(content);
    inEntry.insert(inEntry.find(R"("index":0)"), R"("n":)" + zeros + "1,");
    // substr(1) drops the image reply's opening brace so that the number can become its first
    // member; number_last drops the closing one to append it. The largest double is about
    // 1.797e308, so 2e308, -1e309, 0.5e400 and 309 nines all lie past it, though none of them is
    // longer than 400 characters.
    return {
        {"number_first", R"({"n":)" + longFraction + "," + image.substr(1)},
        {"number_last", image.substr(0, image.size() - 1) + R"(,"n":)" + longFraction + "}"},
        {"number_in_entry", inEntry},
        {"number_in_array", R"({"a":[1,)" + zeros + "5" + R"(],"payload":{"choices":{"text":[]}}}})"},
        {"long_exponent", handMadeImageReply(content, R"(,"t":1e)" + zeros + "1")},
        {"negative_number", R"({"n":-)" + zeros + "," + image.substr(1)},
        {"number_never_ends", R"({"n":)" + zeros + zeros},
        {"number_in_error_header",
         R"({"header":{"n":)" + longFraction + R"(,"code":10110,"message":"busy"}})"},
        {"number_before_message",
         R"({"n":)" + longFraction + R"(,"message":"HMAC signature does not match"})"},
        // A number past the largest double: refused by jsoncpp up to 1.9.5,
        // an infinity to later versions.
        {"overflowing_exponent", R"({"a":0.5e400,"message":"x"})"},
        {"overflowing_digits", R"({"a":)" + std::string(309, '9') + R"(.5,"message":"x"})"},
        {"overflowing_negative", R"({"a":-1e309,"header":{"code":10110,"message":"busy"}})"},
        {"overflowing_in_image_reply", handMadeImageReply(content, R"(,"t":2e308)")},
        // After a comment that follows a member's value, jsoncpp up to 1.9.5
        // takes the next token, whatever it is, for the ','; later versions
        // skip the comment and refuse a token that is no ',' or '}'.
        {"comment_for_a_comma", R"({"a":1/*c*/x"message":"y"})"},
        {"comment_and_number_for_a_comma", "{\"a\":1//c\n0\"message\":\"y\"}"},
        {"comment_and_string_for_a_comma", R"({"a":1/*c*/"s\"q"  "message":"y"})"},
        {"comment_and_literal_for_a_comma", R"({"a":1/*c*/true"message":"y"})"},
        {"comment_and_broken_literal_for_a_comma", R"({"a":1/*c*/tx"message":"y"})"},
        {"comment_and_first_letter_for_a_comma", R"({"a":1/*c*/trx"message":"y"})"},
        {"comment_and_minus_i_for_a_comma", R"({"a":1/*c*/-I"message":"y"})"},
        {"comment_and_digit_i_for_a_comma", R"({"a":1/*c*/5I"message":"y"})"},
        // A ']' there reads as {"a":1} up to 1.9.5 and is refused later.
        {"comment_and_array_end_for_a_comma", R"({"a":1/**/]})"},
        {"comment_and_array_end_in_a_nested_object", R"({"a":{"b":1/**/]},"message":"y"})"},
        {"two_comments_and_array_end_for_a_comma", "{\"a\":1/**///c\n]}"},
        // A '/' that begins no comment after such a comment: dropped up to
        // 1.9.5, which reads on, and refused later.
        {"comment_and_broken_comment_for_a_comma", R"({"":0/**//2})"},
        {"comment_and_broken_comment_before_a_name", R"({"a":1/**//2"message":"y"})"},
    };
}

// Five texts for each depth. The arrays_ and objects_ entries put a message after the nesting,
// which is read only if the reader comes out of it; the other three end in braces, and array_root_
// is no object at any depth.
std::vector<CorpusEntry> deeplyNestedReplies()
{
    std::vector<CorpusEntry> entries;
    // The enclosing object adds one level: 999 arrays make 1000 nested containers and 1000 make
    // 1001, one on each side of jsoncpp's default stackLimit of 1000. Past the limit the parser
    // throws, which parse in literal_reply_handler.cpp turns into false.
    for (const std::size_t depth : {100, 511, 512, 999, 1000}) {
        const std::string name = std::to_string(depth);
        const std::string arrays = repeat("[", depth) + repeat("]", depth);
        entries.push_back({"arrays_" + name, R"({"a":)" + arrays + R"(,"message":"x"})"});
        // The first brace closes the root and the other two are left over; in the unclosed texts
        // below, all three stand inside the innermost array, where no value can begin with one.
        entries.push_back(
            {"empty_innermost_" + name, R"({"a":)" + repeat("[", depth) + repeat("]", depth) + "}}}"});
        entries.push_back({"unclosed_arrays_" + name, R"({"a":)" + repeat("[", depth) + "}}}"});
        // For depth 2 the text is {"a":{"k":{"k":1}},"message":"x"}.
        entries.push_back({"objects_" + name, R"({"a":)" + repeat(R"({"k":)", depth) + "1" +
                                                  repeat("}", depth) + R"(,"message":"x"})"});
        entries.push_back({"array_root_" + name, repeat("[", depth) + "}}}"});
    }
    return entries;
}

namespace {

// Writes random documents in the service's vocabulary.
class DocumentWriter {
public:
    // Keeps a reference, so the generator must outlive the writer. Every draw advances the
    // caller's generator, so the next document starts from a new state.
    explicit DocumentWriter(std::mt19937& random) : random_(random) {}

    // Starts out_ anew, then writes a prefix, one root object and a suffix. Strings listed more
    // than once are weights: four of the thirteen prefixes are empty, so about 31% of documents
    // start at the brace.
    std::string document()
    {
        static const char* const kPrefixes[] = {
            "", "", "", "", " ", "\r\n", "\xEF\xBB\xBF", "/*p*/", "//p\n", "\xEF\xBB", "x", "[", "\"s\""};
        static const char* const kSuffixes[] = {"", "}}}", "}}}", "}}", "\n", " junk", "}}}\n", "}"};
        out_ = kPrefixes[pick(sizeof kPrefixes / sizeof *kPrefixes)];
        object(1);
        out_ += kSuffixes[pick(sizeof kSuffixes / sizeof *kSuffixes)];
        return out_;
    }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // The upper bound is inclusive, hence n - 1; n must be at least 1, since 0 would wrap to the
    // largest size.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // Called before and after names and values, so a defect can fall at any of these joints. A
    // member has four such places, each with a 1% chance: about 4% of members carry one.
    void space()
    {
        static const char* const kSpaces[] = {"", "", "", "", " ", "\n", "\t", "\r\n", "  "};
        out_ += kSpaces[pick(sizeof kSpaces / sizeof *kSpaces)];
        if (chance(0.01)) {
            defect();
        }
    }

    void defect()
    {
        static const char* const kDefects[] = {",", ":",  "}",  "]",  "/*c*/", "//c\n",
                                               "x", "\\", "\"", "\f", "{"};
        // A NUL cannot sit in kDefects, whose entries are C strings that would append as empty, so
        // it is added as a character.
        if (chance(0.1)) {
            out_ += '\0';
        } else {
            out_ += kDefects[pick(sizeof kDefects / sizeof *kDefects)];
        }
    }

    void object(int depth)
    {
        out_ += '{';
        // The root has 1 to 4 members and is never empty; a nested object has 0 to 3.
        const std::size_t members = depth == 1 ? 1 + pick(4) : pick(4);
        for (std::size_t i = 0; i < members; ++i) {
            if (i > 0) {
                out_ += chance(0.02) ? "" : ",";
            }
            space();
            name(depth == 1);
            space();
            out_ += chance(0.01) ? "" : ":";
            space();
            // Passes lastName_ by reference, and nested objects overwrite it. value therefore must
            // use the name before it writes anything nested, as its first test does.
            value(depth, lastName_);
            space();
        }
        if (members > 0 && chance(0.05)) {
            out_ += ',';  // trailing comma
        }
        out_ += '}';
    }

    void array(int depth)
    {
        out_ += '[';
        const std::size_t items = pick(4);
        for (std::size_t i = 0; i < items; ++i) {
            if (i > 0) {
                out_ += ',';
            }
            space();
            // The empty name keeps an item from being taken for content, so no array holds the
            // picture directly.
            value(depth, "");
            space();
        }
        if (items > 0 && chance(0.05)) {
            out_ += ',';
        }
        out_ += ']';
    }

    // Leaves the name in lastName_ exactly as it stands between the quotes, escapes undecoded.
    // Names are drawn independently, so an object may hold the same one twice.
    void name(bool top)
    {
        static const char* const kNames[] = {"header",  "payload", "choices", "text", "content", "code",
                                             "message", "status",  "sid",     "a",    ""};
        static const char* const kOddNames[] = {
            "mess\\u0061ge", "messag\\e",  "me\\/ssage",    "message ",      "Message",       "messages",
            "mess\\\"age",   "message\\n", "\\u006dessage", "messag\\u00e9", "\\uD83D\\uDE00"};
        if (chance(0.05)) {
            lastName_ = kOddNames[pick(sizeof kOddNames / sizeof *kOddNames)];
        } else {
            lastName_ = kNames[pick(sizeof kNames / sizeof *kNames)];
            // About 1 in 11 names drawn is message, and one at the root can turn the reply into a
            // rejection. Six in ten of these change to payload.
            if (top && lastName_ == "message" && chance(0.6)) {
                lastName_ = "payload";  // keep most documents image replies
            }
        }
        out_ += '"' + lastName_ + '"';
    }

    void value(int depth, const std::string& name)
    {
        // The other half of the contents falls through to the ordinary values, so content may also
        // be a number, an object or null.
        if (name == "content" && chance(0.5)) {
            static const std::string image = kelvora_standin::base64(tinyPng());
            out_ += '"' + (chance(0.2) ? withEscapedSlashes(image) : image) + '"';
            return;
        }
        // The root is depth 1 and every container adds 1, so the deepest is 6 and the recursion
        // ends. With nesting allowed, 3 of 8 draws are strings, 2 objects and 1 each a number,
        // literal and array; without it only the first five cases are drawn, which hold no
        // container.
        const bool nest = depth < 6;
        switch (pick(nest ? 8 : 5)) {
            case 0:
            case 1:
                string();
                return;
            case 2:
                number();
                return;
            case 3:
                literal();
                return;
            case 4:
                string();
                return;
            case 5:
            case 6:
                object(depth + 1);
                return;
            default:
                array(depth + 1);
                return;
        }
    }

    void string()
    {
        static const char* const kPieces[] = {"ok",      "Success",
                                              "}}}",     "a valid date or x-date header is required",
                                              "\\n",     "\\\"",
                                              "\\\\",    "\\/",
                                              "\\u0041", "\\uD83D\\uDE00",
                                              "\\uD800", "\\uD800x",
                                              "\\u12",   "\\x",
                                              "\\uDC00", "\x01",
                                              "/*"};
        out_ += '"';
        const std::size_t parts = pick(4);
        for (std::size_t i = 0; i < parts; ++i) {
            const char* piece = kPieces[pick(sizeof kPieces / sizeof *kPieces)];
            // Escapes that jsoncpp rejects are kept rare, so that most
            // documents get past them.
            if ((piece[0] == '\\' && (piece[1] == 'x' || std::string(piece) == "\\u12" ||
                                      std::string(piece).substr(0, 6) == "\\uD800")) &&
                !chance(0.2)) {
                piece = "plain";
            }
            out_ += piece;
        }
        if (chance(0.15)) {
            out_ += std::string(1024 + pick(2048), 'Q');  // long enough to be left out of the compact parse
        }
        out_ += '"';
    }

    void number()
    {
        // The order matters: four times in five only the first four are drawn, so another odd form
        // belongs behind them.
        static const char* const kNumbers[] = {"0",   "12",     "-5",  "007",
                                               "-",   "1.5",    "1e3", "-I",
                                               "+1",  "2.",     "1e",  "123456789012345678901234567890",
                                               "1E3", "-0.5e-2"};
        const std::size_t n = sizeof kNumbers / sizeof *kNumbers;
        // Mostly the integers a real reply carries.
        out_ += kNumbers[chance(0.8) ? pick(4) : pick(n)];
    }

    void literal()
    {
        static const char* const kLiterals[] = {"true", "false", "null", "tru", "nul", "truex", "NaN"};
        // The first three are the valid ones. The 7 is the length of kLiterals and has to change
        // with it, or an added literal is never drawn and a removed one is read past the end.
        out_ += kLiterals[chance(0.9) ? pick(3) : pick(7)];
    }

    std::mt19937& random_;
    std::string out_;
    std::string lastName_;
};

}  // namespace

// A new writer for each call, so only the generator's state links one document to the next. The
// same state gives the same text only with the same standard library, as the standard does not fix
// how distributions draw.
std::string randomDocument(std::mt19937& random) { return DocumentWriter(random).document(); }

std::string mutate(const std::string& text, std::mt19937& random)
{
    // Mostly bytes that JSON gives a meaning, plus the first byte of a byte order mark. The NUL is
    // added as a counted string because the literal would end at it.
    static const std::string kBytes =
        std::string("{}[]:,\"\\/ *\t\n\r0123456789-+.eEtfnuINA") + std::string(1, '\0') + "\xEF";
    std::string out = text;
    const int edits = std::uniform_int_distribution<int>(1, 3)(random);
    // An erase can empty the text, and then out.size() - 1 would wrap and the position would lie
    // outside it. An empty input comes back unchanged.
    for (int e = 0; e < edits && !out.empty(); ++e) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, out.size() - 1)(random);
        // Four in five bytes come from kBytes, the rest from all 256 values. The draw uses int
        // because char is no permitted type for uniform_int_distribution. It is made even for the
        // edits that ignore it.
        const char byte =
            std::bernoulli_distribution(0.8)(random)
                ? kBytes[std::uniform_int_distribution<std::size_t>(0, kBytes.size() - 1)(random)]
                : static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
            case 0:
                out[at] = byte;
                break;
            case 1:
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), byte);
                break;
            case 2:
                out.erase(at, 1);
                break;
            default: {
                // Repeats up to 8 bytes in front of themselves; substr stops at the end of the
                // text. For the text {} with position 1 and n 5, only the closing brace is copied
                // and the result is {}}.
                const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 8)(random);
                out.insert(at, out.substr(at, n));
                break;
            }
        }
    }
    return out;
}
