// URL parsing: the six parts of URLs with and without a path, fragments and odd inputs.
#include "service/url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kelvora_vision_util::parseURL;

// Feeds tables of URLs to parseURL through expectParts, then checks general rules on large and
// random inputs. The tables fix how the split works: the path starts at the first slash after any
// "://", and query and fragment are split off only when there is a path. Without one, the text
// after the scheme goes to host and port, question marks and hashes included. Parts are returned
// as written, with no decoding or change of case.
struct UrlCase {
    std::string url;
    std::string protocol, host, port, path, query, fragment;
};

void expectParts(const UrlCase& c)
{
    const auto parts = parseURL(c.url);
    // Exactly six entries, together with the six lookups below, rules out extra keys; a part that
    // was not found must be present as an empty string.
    EXPECT_EQ(parts.size(), 6u) << c.url;
    EXPECT_EQ(parts.at("Protocol"), c.protocol) << c.url;
    EXPECT_EQ(parts.at("Host"), c.host) << c.url;
    EXPECT_EQ(parts.at("Port"), c.port) << c.url;
    EXPECT_EQ(parts.at("Path"), c.path) << c.url;
    EXPECT_EQ(parts.at("Query"), c.query) << c.url;
    EXPECT_EQ(parts.at("Fragment"), c.fragment) << c.url;
}

TEST(UrlParse, SplitsUrlsThatHaveAPath)
{
    const std::vector<UrlCase> cases = {
        {"s://h:8/p?q#f", "s", "h", "8", "/p", "q", "f"},
        {"h:8/p", "", "h", "8", "/p", "", ""},
        {"/p?a=1&b=2", "", "", "", "/p", "a=1&b=2", ""},
        {"s://h/a:b", "s", "h", "", "/a:b", "", ""},
        {"s:///p", "s", "", "", "/p", "", ""},
        {"s://h/p?q", "s", "h", "", "/p", "q", ""},
        {"https://tti-api.kelvora.com/v2.1/tti", "https", "tti-api.kelvora.com", "", "/v2.1/tti", "", ""},
        {"HTTPS://Ex.COM:08/a%20b?x=%2F", "HTTPS", "Ex.COM", "08", "/a%20b", "x=%2F", ""},  // untouched
        {"s://h:/p", "s", "h", "", "/p", "", ""},
        {"s://h/", "s", "h", "", "/", "", ""},
        {"s://h/p?", "s", "h", "", "/p", "", ""},
        {"s://h/p?q=1?2#f#g", "s", "h", "", "/p", "q=1?2", "f#g"},
        {"s://u@h:8/p", "s", "u@h", "8", "/p", "", ""},  // no user information, no IPv6 brackets
        {"s://[::1]/p", "s", "[", ":1]", "/p", "", ""},
    };
    for (const auto& c : cases) {
        expectParts(c);
    }
}

TEST(UrlParse, FragmentStartsAtTheFirstHashEvenBeforeAQuestionMark)
{
    const std::vector<UrlCase> cases = {
        {"s://h/p#f", "s", "h", "", "/p", "", "f"}, {"s://h/p#f?q", "s", "h", "", "/p", "", "f?q"},
        {"s://h/p#", "s", "h", "", "/p", "", ""},   {"s://h/p?#", "s", "h", "", "/p", "", ""},
        {"/#?", "", "", "", "/", "", "?"},
    };
    for (const auto& c : cases) {
        expectParts(c);
    }
}

TEST(UrlParse, WithoutAPathHostAndPortAreWhatWasFound)
{
    const std::vector<UrlCase> cases = {
        {"", "", "", "", "", "", ""},
        {"https://h", "https", "h", "", "", "", ""},
        {"https://h:8080", "https", "h", "8080", "", "", ""},
        {"https://h:8080?x#y", "https", "h", "8080?x#y", "", "", ""},
        {"https://h?x#y", "https", "h?x#y", "", "", "", ""},
        {"https://", "https", "", "", "", "", ""},
        {"://", "", "", "", "", "", ""},
        {":", "", "", "", "", "", ""},
        {"h", "", "h", "", "", "", ""},
        {"s://h:", "s", "h", "", "", "", ""},
    };
    for (const auto& c : cases) {
        expectParts(c);
    }
}

TEST(UrlParse, OddInputsAlwaysGiveSixPartsFromTheInput)
{
    std::vector<std::string> inputs;
    std::string everyByte;
    for (int value = 0; value < 256; ++value) {
        everyByte.push_back(static_cast<char>(value));
    }
    inputs.push_back(everyByte);
    // Runs of 1048576 characters would overflow the stack of a matcher that recursed once per
    // character.
    inputs.push_back(std::string(1 << 20, '/'));
    inputs.push_back(std::string(1 << 20, ':'));
    inputs.push_back("s://" + std::string(1 << 20, 'h') + ":" + std::string(1 << 20, '9'));
    // The fixed seed makes the inputs the same on each run with the same standard library.
    std::mt19937 generator(1);
    // The explicit length of 6 keeps the final NUL byte, which the plain C-string constructor
    // would drop.
    const std::string pieces(":/?#s\0", 6);
    // The upper bound is inclusive: indexes 0 to 5 pick a single character, and 6 stands for the
    // whole "://", which single picks would rarely form.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size());
    for (int n = 0; n < 2000; ++n) {
        std::string url;
        // Lengths cycle from 0 to 12 pieces, so the empty URL comes up again at every thirteenth
        // round.
        for (int i = 0; i < n % 13; ++i) {
            const std::size_t index = pick(generator);
            url += index == pieces.size() ? std::string("://") : std::string(1, pieces[index]);
        }
        inputs.push_back(url);
    }

    for (const auto& url : inputs) {
        const auto parts = parseURL(url);
        ASSERT_EQ(parts.size(), 6u);
        std::size_t total = 0;
        for (const char* key : {"Protocol", "Host", "Port", "Path", "Query", "Fragment"}) {
            const std::string& value = parts.at(key);
            // Each part must be a contiguous piece of the input; an empty part is found at
            // position 0 and passes.
            ASSERT_NE(url.find(value), std::string::npos) << key;
            total += value.size();
        }
        EXPECT_LE(total, url.size());
    }
}

}  // namespace
