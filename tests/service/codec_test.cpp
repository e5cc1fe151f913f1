// The codec utilities: percent-encoding, base64 both ways, HMAC-SHA256 and the HTTP date.
#include "service/base64.h"
#include "service/hmac_sha256.h"
#include "service/http_date.h"
#include "service/url.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using kelvora_vision_util::base64Decode;
using kelvora_vision_util::base64DecodedSize;
using kelvora_vision_util::base64DecodeRange;
using kelvora_vision_util::base64Encode;
using kelvora_vision_util::formatHttpDate;
using kelvora_vision_util::getGmtTime;
using kelvora_vision_util::hmacSha256Encode;
using kelvora_vision_util::isCanonicalBase64;
using kelvora_vision_util::urlEncode;

// The bytes are in ascending order, so the text starts with a NUL; the decoder tests below count
// on that first byte ending the base64.
std::string allBytes()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// The fixed seed makes a failure repeatable with the same standard library. The distribution draws
// int because the standard does not define it for character types.
std::string randomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(byte(generator));
    }
    return bytes;
}

// A character's position is its 6-bit value. The encoder below indexes it, and the tests search it
// to tell whether a byte belongs to base64.
const std::string& referenceAlphabet()
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return kAlphabet;
}

// A straightforward RFC 4648 encoder, independent of the code under test.
std::string referenceBase64(const std::string& bytes)
{
    const std::string& kAlphabet = referenceAlphabet();
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Three bytes form one 24-bit group, read out as four 6-bit indexes. The casts keep bytes
        // from 0x80 up from being sign-extended over their neighbours. For "AB" the group is
        // 0x414200, giving 16, 20 and 8, which is "QUI", and the missing third byte becomes '='.
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

// Used in both directions: `expected` is the escaped text in the URL test and the decoded bytes in
// the decoder test. Both are std::string so that they can hold NUL bytes.
struct TextCase {
    std::string input;
    std::string expected;
};

TEST(CodecUrlEncode, EscapesEverythingOutsideTheUnreservedSet)
{
    // The NUL input is built with a count, because a plain literal would end at its first NUL and
    // give an empty string.
    const std::vector<TextCase> cases = {
        {"", ""},
        {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
        {" ", "%20"},
        {",:+/=%", "%2C%3A%2B%2F%3D%25"},
        {"\n", "%0A"},
        {std::string(1, '\0'), "%00"},
        {"\xE9", "%E9"},
        {"\xFF", "%FF"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},  // UTF-8 bytes escaped one by one
        {"Tue, 17 Dec 2024 09:28:00 GMT", "Tue%2C%2017%20Dec%202024%2009%3A28%3A00%20GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlEncode(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(CodecUrlEncode, EveryByteValueKeepsOrEscapesAsTwoUpperCaseDigits)
{
    const std::regex escape("%[0-9A-F]{2}");
    const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::size_t escaped = 0;
    for (const char c : allBytes()) {
        const std::string encoded = urlEncode(std::string(1, c));
        if (unreserved.find(c) != std::string::npos) {
            EXPECT_EQ(encoded, std::string(1, c));
        } else {
            // This has to end the test on a mismatch, because std::stoi on the next line throws
            // when it finds no digits.
            ASSERT_TRUE(std::regex_match(encoded, escape)) << encoded;
            EXPECT_EQ(std::stoi(encoded.substr(1), nullptr, 16), static_cast<unsigned char>(c));
            ++escaped;
        }
    }
    // The list holds 66 characters, which leaves 190 escapes out of 256 byte values.
    EXPECT_EQ(escaped, 256u - unreserved.size());
}

TEST(CodecBase64, MatchesAnIndependentEncodingAndRoundTripsForLengthsUpTo300)
{
    // The source has 556 bytes. The furthest slice starts at 300 % 7 = 6 and ends at 306, so
    // substr never cuts one short.
    const std::string source = allBytes() + randomBytes(300, 7);
    for (std::size_t length = 0; length <= 300; ++length) {
        // Vary the start so each length sees different bytes.
        const std::string bytes = source.substr(length % 7, length);
        ASSERT_EQ(bytes.size(), length);
        const std::string expected = referenceBase64(bytes);
        const std::string encoded = base64Encode(bytes);
        ASSERT_EQ(encoded, expected) << "length " << length;
        // Lengths above 57 bytes give more than 76 characters, where a MIME-style encoder would
        // start a new line.
        ASSERT_EQ(encoded.find('\n'), std::string::npos);
        // Decodes the reference text and not the encoder's own output, so that matching mistakes
        // in the encoder and decoder cannot cancel out.
        ASSERT_EQ(base64Decode(expected), bytes) << "length " << length;
    }
}

TEST(CodecBase64, LargeImageSizedPayloadRoundTripsOnOneLine)
{
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 1, 11);
    const std::string encoded = base64Encode(bytes);
    // One byte is left over after 1048576 full groups, so the size is (3145729 + 2) / 3 * 4 =
    // 4194308, with two pads at the end.
    EXPECT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(encoded, referenceBase64(bytes));
    EXPECT_EQ(base64Decode(encoded), bytes);
}

// Wraps `text` after every 76 characters with `lineEnd`, as MIME encoders do.
std::string wrappedAt76(const std::string& text, const std::string& lineEnd)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 76) {
        // The break goes only between lines, never after the last: 152 characters get one break,
        // and 76 or fewer get none.
        out += text.substr(at, 76) + (at + 76 < text.size() ? lineEnd : "");
    }
    return out;
}

TEST(CodecBase64, DecoderSkipsLineBreaksAndStopsAtPadOrAnyOtherNonAlphabetByte)
{
    // 57 bytes are 19 full groups, so the line is exactly 76 characters without a pad and another
    // line can follow it.
    const std::string block76 = referenceBase64(std::string(57, 'x'));
    ASSERT_EQ(block76.size(), 76u);
    const std::string bytes = randomBytes(1000, 17);
    // Leftover characters give only their whole bytes: two carry 12 bits and give one byte, three
    // carry 18 bits and give two, and one carries too few for any. The same rule applies where a
    // foreign byte ends the text, so "QU-JD" decodes as "QU" and gives "A".
    const std::vector<TextCase> cases = {
        {"", ""},
        {"Q", ""},  // a single leftover character gives nothing
        {"QQ", "A"},
        {"QUI", "AB"},
        {"QUJD", "ABC"},
        {"QUJDRA", "ABCD"},         // 4n + 2 unpadded -> 3n + 1
        {"QUJDREVGRw", "ABCDEFG"},  // 4n + 2 unpadded -> 3n + 1
        {"QQ==", "A"},
        {"QQ==QUJD", "A"},  // nothing after the pad is read
        {"QUJD=REVG", "ABC"},
        {block76 + "\n" + block76, std::string(114, 'x')},  // lines wrapped with LF
        {block76 + "\r\n" + block76, std::string(114, 'x')},
        {wrappedAt76(referenceBase64(bytes), "\r\n"), bytes},  // padded at the end
        {wrappedAt76(referenceBase64(bytes), "\n") + "\n", bytes},
        {"QU\nJD", "ABC"},         // a break inside a group
        {"QUJD\rREVG", "ABCDEF"},  // CR alone
        {"\r\nQUJD\r\n\r\n", "ABC"},
        {"QUI\n=\nQUJD", "AB"},  // the pad still ends the text
        {"QUJD\n REVG", "ABC"},  // a space after the break does
        {"QUJD\tREVG", "ABC"},
        {"QUJD\fREVG", "ABC"},
        {"QUJD\vREVG", "ABC"},
        {"QUJD-REVG", "ABC"},  // URL-safe alphabet is not base64 here
        {"QUJD_REVG", "ABC"},
        {"QU-JD", "A"},
        {" QUJD", ""},
        {"QUJD\r\nREVG", "ABCDEF"},
        {std::string("QUJD\0REVG", 9), "ABC"},
        {"QUJD\xC3\xA9", "ABC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Decode(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(CodecBase64, DecoderTakesAnyBytes)
{
    EXPECT_EQ(base64Decode(allBytes()), "");  // stops at byte 0

    // Alphabet characters with a stray byte somewhere: output is the prefix
    // before it, never more than three quarters of the input.
    const std::string noise = randomBytes(1 << 20, 3);
    const std::string decoded = base64Decode(noise);
    // Each full group of four gives three bytes, and a leftover of up to three characters gives at
    // most two more.
    EXPECT_LE(decoded.size(), noise.size() / 4 * 3 + 2);

    // 999 bytes divide by three, so the encoded part has no pad, and it is the NUL at the start of
    // allBytes() that ends the decoding.
    const std::string alphabetThenBinary = referenceBase64(randomBytes(999, 5)) + allBytes();
    EXPECT_EQ(base64Decode(alphabetThenBinary).size(), 999u);

    // Every byte value in every position of a group, after a complete group.
    for (const char c : allBytes()) {
        for (std::size_t position = 0; position < 4; ++position) {
            std::string text = "QUJDREVG";
            text[4 + position] = c;
            const bool inAlphabet = referenceAlphabet().find(c) != std::string::npos;
            const bool lineBreak = c == '\r' || c == '\n';
            // The first group always gives 3 bytes. An alphabet character completes the second
            // group for 6. Any other byte, '=' included, ends the text with `position` characters
            // of the second group read: none or one gives nothing, two give one byte and three
            // give two. So '-' at position 3 leaves "REV" and a total of 5.
            const std::size_t expected = inAlphabet  ? 6
                                         : lineBreak ? 5  // skipped: three characters are left
                                                     : 3 + (position > 0 ? position - 1 : 0);
            const std::string result = base64Decode(text);
            EXPECT_EQ(result.size(), expected) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
            EXPECT_EQ(result.substr(0, 3), "ABC");
        }
    }
}

// Canonical base64 is exactly what the encoder writes for the bytes it decodes to.
TEST(CodecBase64, CanonicalTextIsWhatTheEncoderWritesForItsBytes)
{
    const std::string block76 = referenceBase64(std::string(57, 'x'));
    struct CanonicalCase {
        std::string text;
        bool canonical;
    };
    const std::vector<CanonicalCase> cases = {
        {"", true},
        {"QQ==", true},
        {"QUI=", true},
        {"QUJD", true},
        {"QUJDRA==", true},
        {"QR==", false},  // unused bits set: decodes to "A" too
        {"QUJ=", false},  // likewise, to "AB"
        {"QQ", false},    // padding missing
        {"QUI", false},
        {"QUJDRA", false},
        {"QQ=", false},
        {"Q===", false},
        {"====", false},
        {"QQ==QUJD", false},  // text after the padding
        {"QUJD=REVG", false},
        {block76 + "\n" + block76, false},  // wrapped lines
        {block76 + "\r\n", false},
        {"QUJD-REV", false},  // URL-safe alphabet
        {"QUJD_REV", false},
        {" QUJD", false},
        {std::string("QU\0D", 4), false},
        {"QUJD\xC3\xA9==", false},
    };
    for (const CanonicalCase& c : cases) {
        EXPECT_EQ(isCanonicalBase64(c.text), c.canonical) << "text: " << c.text;
        // The definition itself, against the encoder.
        EXPECT_EQ(base64Encode(base64Decode(c.text)) == c.text, c.canonical) << "text: " << c.text;
    }
    // Every byte value inside a group, and as the last character before padding.
    for (const char c : allBytes()) {
        const bool inAlphabet = referenceAlphabet().find(c) != std::string::npos;
        std::string inside = "QUJDREVG";
        inside[5] = c;
        // A full group uses all 24 bits, so any alphabet character is canonical here. A line break
        // is not, although the decoder skips it.
        EXPECT_EQ(isCanonicalBase64(inside), inAlphabet) << static_cast<int>(static_cast<unsigned char>(c));
        std::string last = "QUJDRA==";
        last[5] = c;
        // With two pads the last four bits of this character are unused, so only A, Q, g and w (0,
        // 16, 32 and 48) keep the text canonical. The expectation comes from the encoder round
        // trip, not from a list.
        EXPECT_EQ(isCanonicalBase64(last), base64Encode(base64Decode(last)) == last)
            << static_cast<int>(static_cast<unsigned char>(c));
    }
    // Every ending the encoder writes, and every one-character change of it.
    const std::string source = randomBytes(40, 13);
    // Lengths 0 to 40 end in turn with no pad, two pads and one pad.
    for (std::size_t length = 0; length <= source.size(); ++length) {
        const std::string encoded = base64Encode(source.substr(0, length));
        ASSERT_TRUE(isCanonicalBase64(encoded)) << encoded;
        for (std::size_t at = 0; at < encoded.size(); ++at) {
            // A and Q leave the low four bits zero, while B, P and '/' set some or all of them.
            // The others are the pad, a line break that the decoder skips, and a byte outside the
            // alphabet.
            for (const char c : {'A', 'B', 'P', 'Q', '/', '=', '\n', '-'}) {
                std::string changed = encoded;
                changed[at] = c;
                ASSERT_EQ(isCanonicalBase64(changed), base64Encode(base64Decode(changed)) == changed)
                    << changed;
            }
        }
    }
}

// Any range of the decoded bytes, read from canonical text on its own.
TEST(CodecBase64, RangesOfCanonicalTextDecodeToTheSameBytesAsTheWhole)
{
    // The lengths cover empty input and each remainder modulo 3, both for very short texts and for
    // texts of about ten groups.
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
          std::size_t{29}, std::size_t{30}, std::size_t{31}}) {
        const std::string bytes = randomBytes(length, 17);
        const std::string text = base64Encode(bytes);
        ASSERT_EQ(base64DecodedSize(text), length);
        // Offsets run past the end and counts beyond what is left, so reads that must come back
        // short or empty are covered too.
        for (std::size_t offset = 0; offset <= length + 2; ++offset) {
            for (std::size_t count = 0; count <= length + 4; ++count) {
                std::string out(count, '?');
                const std::size_t written = base64DecodeRange(text, offset, count, out.data());
                // substr throws for a start beyond the end, hence the check; it clips a count that
                // is too large, just as the range read is expected to.
                const std::string expected = offset < length ? bytes.substr(offset, count) : std::string();
                ASSERT_EQ(written, expected.size()) << "length " << length << " offset " << offset;
                ASSERT_EQ(out.substr(0, written), expected) << "length " << length << " offset " << offset;
            }
        }
    }
    const std::string large = randomBytes(3 * 1024 * 1024 + 2, 19);
    const std::string text = base64Encode(large);
    std::string out(large.size(), '\0');
    std::size_t at = 0;
    // The reads begin at 0, 1, 8193 and 8200, so some start on a group boundary and others inside
    // a group. Each continues where the last one ended, so a wrong byte count would shift all that
    // follows.
    for (const std::size_t step : {std::size_t{1}, std::size_t{8192}, std::size_t{7}, std::size_t{65537}}) {
        at += base64DecodeRange(text, at, step, out.data() + at);
    }
    // 100000 leaves a remainder of 1 modulo 3, so successive reads start at each of the three
    // places within a group. The last one is clipped to what is left.
    while (at < large.size()) {
        at += base64DecodeRange(text, at, 100000, out.data() + at);
    }
    EXPECT_EQ(out, large);
}

TEST(CodecHmacSha256, KnownAnswers)
{
    // SHA-256 works on 64-byte blocks. The 131-byte key is longer than one and is hashed first,
    // while the shorter keys, the empty one included, are filled up with zeros, so the rows cover
    // both ways of preparing a key.
    const std::vector<std::vector<std::string>> cases = {
        // data, key, base64 digest
        {"what do ya want for nothing?", "Jefe", "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM="},
        {"Hi There", std::string(20, '\x0b'), "sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c="},
        {"Test Using Larger Than Block-Size Key - Hash Key First", std::string(131, '\xaa'),
         "YOQxWR7gtn8Niiaqy/W3f44LxiE3KMUUBUYEDw7jf1Q="},
        {"", "", "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hmacSha256Encode(c[0], c[1]), c[2]) << "data: " << c[0];
    }
}

TEST(CodecHmacSha256, AlwaysFortyFourCharactersEndingInPad)
{
    // Data and key holding NUL bytes go in as whole strings here, along with an empty key and data
    // much longer than one block.
    const std::string binary = allBytes();
    for (const auto& [data, key] : std::vector<std::pair<std::string, std::string>>{
             {"", "key"}, {"data", ""}, {binary, binary}, {randomBytes(100000, 9), "k"}}) {
        const std::string mac = hmacSha256Encode(data, key);
        // The digest has 32 bytes: ten full groups and two bytes left over, which makes 11 * 4 =
        // 44 characters with a single pad.
        ASSERT_EQ(mac.size(), 44u);
        EXPECT_EQ(mac.back(), '=');
        EXPECT_EQ(base64Decode(mac).size(), 32u);
    }
}

// Reads the date back into seconds since the epoch, checking the names on the way.
std::time_t parseHttpDate(const std::string& text)
{
    // Indexed by tm_wday, where Sunday is 0; the months below are likewise in tm_mon order, from
    // 0.
    static const std::string kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const std::string kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm fields{};
    // The fields are read at fixed columns: in "Tue, 17 Dec 2024 09:28:00 GMT" the day starts at
    // 5, the month at 8, the year at 12 and the time at 17. Callers check the length of 29 first,
    // because substr throws when a column lies beyond the end.
    fields.tm_mday = std::stoi(text.substr(5, 2));
    // Stays -1 when no month name matches, which the expectation below reports.
    fields.tm_mon = -1;
    for (int month = 0; month < 12; ++month) {
        if (text.substr(8, 3) == kMonths[month]) fields.tm_mon = month;
    }
    fields.tm_year = std::stoi(text.substr(12, 4)) - 1900;
    fields.tm_hour = std::stoi(text.substr(17, 2));
    fields.tm_min = std::stoi(text.substr(20, 2));
    fields.tm_sec = std::stoi(text.substr(23, 2));
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns one.
    EXPECT_NE(fields.tm_mon, -1) << text;
    // timegm reads the fields as UTC; mktime would apply the process time zone, which one of the
    // tests below changes.
    const std::time_t seconds = timegm(&fields);
    std::tm check{};
    // The weekday is worked out again from the seconds, so a day name that does not fit its date
    // is caught.
    gmtime_r(&seconds, &check);
    EXPECT_EQ(text.substr(0, 3), kDays[check.tm_wday]) << text;
    return seconds;
}

TEST(CodecGmtTime, IsTheCurrentUtcTimeAsImfFixdate)
{
    // The clock is read on both sides of the call, so the test also holds when a second ticks over
    // in between.
    const std::time_t before = std::time(nullptr);
    const std::string date = getGmtTime();
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(date.size(), 29u);
    // The pattern checks only the layout and would let a day 39 through; the value itself is
    // tested by reading the date back.
    const std::regex shape(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} ([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9] GMT");
    ASSERT_TRUE(std::regex_match(date, shape)) << date;
    const std::time_t seconds = parseHttpDate(date);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

// An instant in seconds since the epoch, with its text written out by hand and not computed. The
// table's last instant, 2147483648, is one more than a signed 32-bit integer holds, so narrowing
// on the way would show.
struct DateCase {
    std::time_t instant;
    const char* text;
};

// Days 1 to 9 show a missing zero pad; the ends of a day, a month and a year
// show a wrong carry; each instant also falls on another hour, most on another
// day, in Asia/Shanghai (+8) and America/St_Johns (-3:30, -2:30 in summer).
const DateCase kDateCases[] = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
    {1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"}, {1234567890, "Fri, 13 Feb 2009 23:31:30 GMT"},
    {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"}, {1730635200, "Sun, 03 Nov 2024 12:00:00 GMT"},
    {1734427680, "Tue, 17 Dec 2024 09:28:00 GMT"}, {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
    {1783217730, "Sun, 05 Jul 2026 02:15:30 GMT"}, {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
};

TEST(CodecGmtTime, FormatsFixedInstantsAsImfFixdate)
{
    for (const DateCase& c : kDateCases) {
        EXPECT_EQ(formatHttpDate(c.instant), c.text) << "instant " << c.instant;
    }
}

// Sets the process time zone for one scope and puts the old one back.
class ProcessTimeZone {
public:
    explicit ProcessTimeZone(const char* zone)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        // The C library reads TZ again here; localtime_r alone is not required to do so.
        tzset();
    }
    ~ProcessTimeZone()
    {
        // An empty optional means that TZ was not set at all, which is not the same as an empty
        // TZ, so the variable is removed again.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the zone a second time, at the end of its own scope.
    ProcessTimeZone(const ProcessTimeZone&) = delete;
    ProcessTimeZone& operator=(const ProcessTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(CodecGmtTime, IsUtcWhateverTheProcessTimeZone)
{
    struct Zone {
        const char* name;
        long offsetAtEpoch;  // seconds east of UTC on 1 Jan 1970
    };
    for (const Zone zone :
         {Zone{"UTC", 0}, Zone{"Asia/Shanghai", 8 * 3600}, Zone{"America/St_Johns", -12600}}) {
        // The object needs a name: an unnamed temporary would put the old zone back at the end of
        // this statement. It is destroyed at the end of each pass, before the next zone is set.
        const ProcessTimeZone timeZone(zone.name);
        // Without the zone data the C library falls back to UTC silently, and
        // a local-time fault would pass unseen.
        const std::time_t epoch = 0;
        std::tm local{};
        ASSERT_NE(localtime_r(&epoch, &local), nullptr);
        // Shanghai must show 28800 and St John's -12600; an offset of 0 for either would mean that
        // the zone was not found.
        ASSERT_EQ(local.tm_gmtoff, zone.offsetAtEpoch)
            << zone.name << ": is the time zone data (tzdata) installed?";

        for (const DateCase& c : kDateCases) {
            EXPECT_EQ(formatHttpDate(c.instant), c.text) << zone.name << ", instant " << c.instant;
        }
        // getGmtTime() is checked in each zone as well, since it reads the clock itself. Local
        // time in Shanghai would put it 28800 seconds past `after`.
        const std::time_t before = std::time(nullptr);
        const std::string date = getGmtTime();
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(date.size(), 29u) << zone.name;
        const std::time_t seconds = parseHttpDate(date);
        EXPECT_GE(seconds, before) << zone.name << ": " << date;
        EXPECT_LE(seconds, after) << zone.name << ": " << date;
    }
}

TEST(CodecGmtTime, LeavesTheHostLocaleAlone)
{
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string original = std::setlocale(LC_TIME, nullptr);
    // setlocale returns null and changes nothing when the locale is missing, so the test stops
    // here. A locale other than plain "C" is needed to notice code that switches to "C" and does
    // not switch back.
    ASSERT_NE(std::setlocale(LC_TIME, "C.UTF-8"), nullptr);
    const std::string hostLocale = std::setlocale(LC_TIME, nullptr);

    const std::string date = getGmtTime();

    // A null argument only asks for the current locale, so the check does not disturb what it
    // measures.
    EXPECT_EQ(std::setlocale(LC_TIME, nullptr), hostLocale);
    EXPECT_EQ(date.size(), 29u);
    // Puts LC_TIME back for the tests that run later in this process.
    std::setlocale(LC_TIME, original.c_str());
}

}  // namespace
