// The reply scanner against jsoncpp's lenient parse (the root, where it closes)
// and its value count at the bound.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "reply/reply_scanner.h"
#include "reply_corpus.h"
#include "service/json_parse.h"
#include "side_by_side.h"

using kelvora::kMaxReplyValues;
using kelvora::ReplyScanner;

// The scanner's answers against the lenient parse itself, for prefixes of
// many texts: whether the root is an object, and where the root object
// closes, which decides when a reply is judged. (The engine also finds a root
// that is no object in its one parse, which would hide a scanner that
// claims one too many; this test would not.)

namespace {

// Whether jsoncpp's lenient parse of `text` succeeds with an object: the
// root object has closed, with no error before.
bool parsesAsClosedObject(const std::string& text)
{
    Json::Value root;
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr) && root.isObject();
    } catch (const std::exception&) {
        return false;
    }
}

class ReplyScannerAgainstTheParser : public testing::Test {
protected:
    // Feeds `text` up to each of the increasing `cuts` and compares there.
    void expectAgreement(const std::string& name, const std::string& text,
                         const std::vector<std::size_t>& cuts)
    {
        if (failures_ >= 5) {
            return;
        }
        ReplyScanner scanner;
        std::size_t fed = 0;
        for (const std::size_t cut : cuts) {
            scanner.feed(text.data() + fed, cut - fed);
            fed = cut;
            if (!scanner.exact()) {
                ++gaveUp_;
                gaveUpOn_.push_back(name);
                return;
            }
            const Json::Value root = kelvora_vision_util::formatJsonFromString(text.substr(0, cut));
            const bool object = root.isObject();
            const bool claimsObject = scanner.root() == ReplyScanner::Root::Object;
            const bool closed = parsesAsClosedObject(text.substr(0, cut));
            // Closed exactly where the parse first succeeds.
            if (scanner.closed() != closed ||
                (closed && (!parsesAsClosedObject(text.substr(0, scanner.closedAt())) ||
                            parsesAsClosedObject(text.substr(0, scanner.closedAt() - 1))))) {
                ++failures_;
                ADD_FAILURE() << name << ", first " << cut << " bytes " << excerpt(text.substr(0, cut), 300)
                              << ": the parse says the root object " << (closed ? "has" : "has not")
                              << " closed, the scanner says "
                              << (scanner.closed() ? "closed at " + std::to_string(scanner.closedAt())
                                                   : "open");
                return;
            }
            // An object from its first brace on; what is undecided yet is no
            // object to the parse.
            if (claimsObject != object) {
                ++failures_;
                ADD_FAILURE() << name << ", first " << cut << " bytes " << excerpt(text.substr(0, cut), 300)
                              << ": the parse gives " << (object ? "an object" : "no object")
                              << ", the scanner says " << (claimsObject ? "an object" : "no object");
                return;
            }
            ++compared_;
        }
    }

    void expectAgreementEverywhere(const std::string& name, const std::string& text)
    {
        std::vector<std::size_t> cuts(text.size() + 1);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            cuts[i] = i;
        }
        expectAgreement(name, text, cuts);
    }

    void expectAgreementAtRandom(const std::string& name, const std::string& text, std::mt19937& random,
                                 int count)
    {
        std::vector<std::size_t> cuts;
        for (int i = 0; i < count; ++i) {
            cuts.push_back(std::uniform_int_distribution<std::size_t>(0, text.size())(random));
        }
        cuts.push_back(text.size());
        std::sort(cuts.begin(), cuts.end());
        expectAgreement(name, text, cuts);
    }

    int compared_ = 0;
    int gaveUp_ = 0;
    std::vector<std::string> gaveUpOn_;
    int failures_ = 0;
};

// Every number token jsoncpp's tokenizer can form from these parts, which
// covers what its stream decoding accepts and refuses.
std::vector<std::string> numberTokens()
{
    std::vector<std::string> tokens;
    for (const char* sign : {"", "-", "+"}) {
        for (const char* integral : {"", "0", "7", "00", "12"}) {
            for (const char* fraction : {"", ".", ".5", ".05"}) {
                for (const char* exponent :
                     {"", "e", "E", "e+", "e-", "E3", "e+7", "e-2", "e400", "e-400", "e0", "E-"}) {
                    tokens.push_back(std::string(sign) + integral + fraction + exponent);
                }
            }
        }
    }
    for (const char* odd : {"-I", "+I", "-Infinity", "+Inf", "1.5.5", "1e5e5", "1e5.5", "--1", "-+1", "1-",
                            "1+", "123456789012345678901234567890", "-123456789012345678901234567890",
                            "1e99999", "0.0000000000000000000000000000000000001e-400"}) {
        tokens.emplace_back(odd);
    }
    // Around the largest double: jsoncpp refuses what overflows.
    for (const std::string& big : std::vector<std::string>{
             std::string(308, '9'), std::string(309, '9'), "1" + std::string(308, '0'),
             "-" + std::string(310, '9'), std::string(300, '0') + "1", "1.7976931348623157e308",
             "1.7976931348623159e308", "4.9e-324", "12345678901234567890", "18446744073709551615",
             "18446744073709551616", "-9223372036854775808", "-9223372036854775809"}) {
        tokens.push_back(big);
    }
    return tokens;
}

// Where jsoncpp's versions differ (a number past the largest double, refused
// up to 1.9.5 and an infinity later) the scanner gives up; everywhere else it
// agrees with the parse.
TEST_F(ReplyScannerAgainstTheParser, NumberTokens)
{
    std::vector<std::string> overflowing;
    for (const std::string& token : numberTokens()) {
        if (std::isinf(std::strtod(token.c_str(), nullptr))) {
            overflowing.push_back("number " + token);
        }
        for (const std::string& text :
             {R"({"a":)" + token + R"(,"message":"x"})", R"({"a":[)" + token + R"(],"message":"x"})",
              R"({"a":)" + token + R"( ,"message":"x"})", R"({"a":)" + token + R"(})" + R"(,"message":1)"}) {
            expectAgreementEverywhere("number " + token, text);
        }
    }
    for (const std::string& name : gaveUpOn_) {
        EXPECT_NE(std::find(overflowing.begin(), overflowing.end(), name), overflowing.end())
            << "gave up on " << name << ", which a double holds";
    }
    EXPECT_NE(std::find(gaveUpOn_.begin(), gaveUpOn_.end(), "number 7e400"), gaveUpOn_.end());
    EXPECT_NE(std::find(gaveUpOn_.begin(), gaveUpOn_.end(), "number -" + std::string(310, '9')),
              gaveUpOn_.end());
}

TEST_F(ReplyScannerAgainstTheParser, ServiceAndOddReplies)
{
    std::mt19937 random(5);
    std::vector<CorpusEntry> entries = smallServiceReplies();
    for (const CorpusEntry& entry : oddReplies()) {
        entries.push_back(entry);
    }
    for (const CorpusEntry& entry : deeplyNestedReplies()) {
        entries.push_back(entry);
    }
    for (const CorpusEntry& entry : entries) {
        if (entry.text.size() <= 1200) {
            expectAgreementEverywhere(entry.name, entry.text);
        } else {
            expectAgreementAtRandom(entry.name, entry.text, random, 100);
        }
    }
    EXPECT_GT(compared_, 5000);
}

TEST_F(ReplyScannerAgainstTheParser, GeneratedAndMutatedDocuments)
{
    std::mt19937 random(11);
    std::vector<CorpusEntry> bases = smallServiceReplies();
    for (int i = 0; i < 2000; ++i) {
        const std::string text = randomDocument(random);
        expectAgreementAtRandom("document " + std::to_string(i), text, random, 25);
        const CorpusEntry& base = bases[static_cast<std::size_t>(i) % bases.size()];
        expectAgreementEverywhere(base.name + " mutant " + std::to_string(i), mutate(base.text, random));
    }
    EXPECT_GT(compared_, 50000);
}

}  // namespace

namespace {

struct NumberLengthCase {
    const char* name;
    std::string number;
    bool givesUp;
};

void PrintTo(const NumberLengthCase& c, std::ostream* out) { *out << c.name; }

class ReplyScannerNumberLength : public testing::TestWithParam<NumberLengthCase> {};

// A number token of up to 400 characters is followed; a longer one makes the
// scanner give up at its 401st character, whether or not the number ends.
TEST_P(ReplyScannerNumberLength, GivesUpOnlyPast400Characters)
{
    const NumberLengthCase& c = GetParam();
    for (const std::string& text : {R"({"a":)" + c.number + R"(,"b":1})", R"({"a":[)" + c.number}) {
        ReplyScanner scanner;
        scanner.feed(text.data(), text.size());
        EXPECT_EQ(!scanner.exact(), c.givesUp) << text.substr(0, 40);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ReplyScannerNumberLength,
    testing::Values(NumberLengthCase{"digits_400", std::string(400, '0'), false},
                    NumberLengthCase{"digits_401", std::string(401, '7'), true},
                    NumberLengthCase{"fraction_400", "1." + std::string(398, '0'), false},
                    NumberLengthCase{"fraction_401", "1." + std::string(399, '0'), true},
                    NumberLengthCase{"negative_401", "-" + std::string(400, '0'), true},
                    NumberLengthCase{"exponent_401", "1e" + std::string(399, '0'), true},
                    NumberLengthCase{"digits_100000", std::string(100000, '1'), true}),
    [](const testing::TestParamInfo<NumberLengthCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct ValueCountCase {
    const char* name;
    std::string text;
    std::size_t limit;
    bool over;
};

void PrintTo(const ValueCountCase& c, std::ostream* out) { *out << c.name; }

class ReplyScannerValueCount : public testing::TestWithParam<ValueCountCase> {};

// Values are counted as jsoncpp makes them: the root, each member, each
// element; never a name, a separator or anything inside a string or comment.
TEST_P(ReplyScannerValueCount, StopsAtTheFirstValuePastTheLimit)
{
    const ValueCountCase& c = GetParam();
    ReplyScanner scanner(c.limit);
    scanner.feed(c.text.data(), c.text.size());
    EXPECT_EQ(scanner.overValueLimit(), c.over) << scanner.values() << " values";
    EXPECT_EQ(scanner.closed(), !c.over);
}

std::string zeros(std::size_t count)
{
    std::string out = R"({"a":[)";
    for (std::size_t i = 0; i < count; ++i) {
        out += i == 0 ? "0" : ",0";
    }
    return out + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ReplyScannerValueCount,
    testing::Values(
        ValueCountCase{"members_at_the_limit", R"({"a":0,"b":0})", 3, false},
        ValueCountCase{"members_past_the_limit", R"({"a":0,"b":0,"c":0})", 3, true},
        ValueCountCase{"elements_at_the_limit", R"({"a":[0]})", 3, false},
        ValueCountCase{"elements_past_the_limit", R"({"a":[0,0]})", 3, true},
        ValueCountCase{"escaped_quote_in_a_string", R"({"a":"\"","b":0,"c":0})", 3, true},
        ValueCountCase{"separators_in_a_string", R"({"a":",:[,,[:"})", 2, false},
        ValueCountCase{"separators_in_a_comment", R"({"a":/*,:[[*/0 // ,,[
})",
                       2, false},
        ValueCountCase{"trailing_comma", R"({"a":[0,]})", 3, false},
        ValueCountCase{"empty_containers", R"({"a":[],"b":{}})", 3, false},
        ValueCountCase{"default_limit_exactly", zeros(kMaxReplyValues - 2), kMaxReplyValues, false},
        ValueCountCase{"default_limit_and_one", zeros(kMaxReplyValues - 1), kMaxReplyValues, true}),
    [](const testing::TestParamInfo<ValueCountCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct LongStringCase {
    const char* name;
    std::string text;
    std::size_t remembered;  // long escape-free string values the scanner keeps
};

void PrintTo(const LongStringCase& c, std::ostream* out) { *out << c.name; }

class ReplyScannerLongStrings : public testing::TestWithParam<LongStringCase> {};

// A string value of 1024 bytes or more without an escape is remembered (its
// contents are then left out of the parse); an escape counts only in the
// string that holds it.
TEST_P(ReplyScannerLongStrings, RemembersLongEscapeFreeValuesOnly)
{
    const LongStringCase& c = GetParam();
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
        ReplyScanner scanner;
        for (std::size_t at = 0; at < c.text.size(); at += piece) {
            scanner.feed(c.text.data() + at, std::min(piece, c.text.size() - at));
        }
        EXPECT_TRUE(scanner.closed()) << "pieces of " << piece;
        EXPECT_EQ(scanner.longStrings().size(), c.remembered) << "pieces of " << piece;
    }
}

std::string withImage(const std::string& before, std::size_t size)
{
    return "{" + before + R"("payload":{"choices":{"text":[{"content":")" + std::string(size, 'A') +
           R"("}]}}})";
}

INSTANTIATE_TEST_SUITE_P(
    Strings, ReplyScannerLongStrings,
    testing::Values(
        LongStringCase{"image_of_1023_bytes", withImage("", 1023), 0},
        LongStringCase{"image_of_1024_bytes", withImage("", 1024), 1},
        LongStringCase{"image_of_1_mib", withImage("", std::size_t{1} << 20), 1},
        LongStringCase{"escaped_value_before_the_image", withImage(R"("sid":"a\/b",)", 1 << 20), 1},
        LongStringCase{"escaped_name_before_the_image", withImage(R"("s\u0069d":"ab",)", 1 << 20), 1},
        LongStringCase{"escape_inside_the_image", withImage("", 4096).insert(std::size_t{2048}, "\\/"), 0}),
    [](const testing::TestParamInfo<LongStringCase>& info) { return std::string(info.param.name); });

}  // namespace
