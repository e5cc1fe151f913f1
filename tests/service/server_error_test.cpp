// The server error mapping: the code table and the parse of the header's code.
#include "service/kelvora_vision_server_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using kelvora_vision_server_error::convertErrorCode;
using kelvora_vision_server_error::parseErrorCode;

// Runs fixed tables through the two halves of error mapping: parseErrorCode reads a 32-bit code
// out of a reply's JSON header, and convertErrorCode turns such a code into the host's own number.
// The tests share no state, and each row stands alone. A reply that yields no usable code parses
// to 0, the same value as a genuine code of 0, so the parser's result cannot tell the two apart.
// The converter has no entry for 0 and gives it the fallback, 1000000.
TEST(ServerError, ConvertsThroughTheTable)
{
    // The lookup is exact, not by range: 10005 gives 100 while its neighbour 10006 gives the
    // fallback. The row for -10003 would catch a lookup that dropped the sign.
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
        {10003, 100},
        {10004, 2},
        {10005, 100},
        {10008, 4},
        {10021, 104},
        {10022, 104},
        {10110, 104},
        {11201, 13000},
        {11202, 4},
        // Unmapped, including neighbours of entries.
        {10006, 1000000},
        {10002, 1000000},
        {11203, 1000000},
        {0, 1000000},
        {-10003, 1000000},
        {std::numeric_limits<std::int32_t>::min(), 1000000},
        {std::numeric_limits<std::int32_t>::max(), 1000000},
    };
    for (const auto& [code, host] : cases) {
        EXPECT_EQ(convertErrorCode(code), host) << code;
    }
}

struct ParseCase {
    std::string reply;
    std::int32_t code;
};

TEST(ServerError, ParsesTheHeaderCode)
{
    // The message key must be present, though its value may be null: code -5 with a null message
    // is kept, while 10003 with no message gives 0. Fractions lose their decimals, so -7.9 becomes
    // -7, where rounding down would give -8.
    const std::vector<ParseCase> cases = {
        {R"({"header":{"code":10110,"message":"bad"}})", 10110},
        {R"({"header":{"message":"bad","code":11201,"sid":"x"},"payload":{}})", 11201},
        {R"({"header":{"code":0,"message":"Success"}})", 0},
        {R"({"header":{"code":-5,"message":null}})", -5},
        {R"({"header":{"code":10003.0,"message":"m"}})", 10003},
        {R"({"header":{"code":10003.9,"message":"m"}})", 10003},  // truncated toward zero
        {R"({"header":{"code":-7.9,"message":"m"}})", -7},
        {R"({"header":{"code":2147483647,"message":"m"}})", 2147483647},
        {R"({"header":{"code":-2147483648,"message":"m"}})", std::numeric_limits<std::int32_t>::min()},
        {R"({"header":{"code":null,"message":"m"}})", 0},
        {R"({"header":{"code":true,"message":"m"}})", 1},
        {R"({"header":{"code":false,"message":"m"}})", 0},
        // A reply cut off after a complete header still names its code...
        {R"({"header":{"code":11201,"message":"m"},"payload":{"cho)", 11201},
        // ...but not one cut off before the message.
        {R"({"header":{"code":11201,"mess)", 0},
        {"", 0},
        {"not json", 0},
        {"<html>502</html>", 0},
        {"[1,2]", 0},
        {"{}", 0},
        {R"({"message":"a valid date or x-date header is required"})", 0},
        {R"({"header":{"message":"m"}})", 0},
        {R"({"header":{"code":10003}})", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseErrorCode(c.reply), c.code) << c.reply;
    }
}

TEST(ServerError, UnusableHeaderOrCodeGivesZero)
{
    // Many rows carry 10003 in a wrong shape, so a parser that unwrapped it would return a nonzero
    // value. Out-of-range numbers must not wrap: 2147483648 is one past the largest 32-bit value,
    // and a plain narrowing would give -2147483648. The long bracket runs would exhaust the stack
    // of a parser that recursed without a depth limit.
    const std::vector<std::string> replies = {
        R"({"header":null})",
        R"({"header":"code"})",
        R"({"header":5})",
        R"({"header":[{"code":10003,"message":"m"}]})",
        R"({"header":{"code":"10003","message":"m"}})",
        R"({"header":{"code":[10003],"message":"m"}})",
        R"({"header":{"code":{"value":10003},"message":"m"}})",
        R"({"header":{"code":2147483648,"message":"m"}})",
        R"({"header":{"code":-2147483649,"message":"m"}})",
        R"({"header":{"code":18446744073709551615,"message":"m"}})",
        R"({"header":{"code":1e300,"message":"m"}})",
        R"({"header":{"code":-1e300,"message":"m"}})",
        R"({"header":{"code":1e400,"message":"m"}})",
        std::string(100000, '[') + "1",
        std::string(100000, '{'),
    };
    for (const auto& reply : replies) {
        // The cut to 80 characters keeps a failure on the 100000-character replies readable.
        EXPECT_EQ(parseErrorCode(reply), 0) << reply.substr(0, 80);
    }
}

}  // namespace
