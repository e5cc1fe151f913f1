// Request signing: a known answer, what the authorization decodes to and what it covers.
#include "service/base64.h"
#include "service/hmac_sha256.h"
#include "service/kelvora_vision_token.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using kelvora_vision_token::getAuthenticationUrl;
using kelvora_vision_token::getAuthenticationUrlAt;

// Checks how a request URL is signed. The host, date and request line are signed with HMAC-SHA256,
// the signature goes into an authorization text, and that text is Base64-encoded, then
// percent-encoded into the query beside the date and host. The tests undo those layers in reverse,
// with queryValue, percentDecode and base64Decode. Passing the date in makes
// getAuthenticationUrlAt repeatable, which the fixed expectations rely on.
const std::string kEndpoint = "https://tti-api.kelvora.com/v2.1/tti";
const std::string kDate = "Tue, 17 Dec 2024 09:28:00 GMT";

std::string percentDecode(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign; a shorter tail is copied as it
        // stands. For "%2C" the two digits give 44, a comma, and the extra step of 2 skips them. A
        // plus sign stays a plus.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The value of `name` in the query of a signed URL, still percent-encoded.
std::string queryValue(const std::string& url, const std::string& name)
{
    // Starting at the question mark keeps text in the host or path from matching.
    const std::size_t start = url.find(name + "=", url.find('?'));
    if (start == std::string::npos) return {};
    const std::size_t valueStart = start + name.size() + 1;
    // For the last parameter, find returns npos; the count is then still larger than what remains,
    // and substr stops at the end of the URL.
    return url.substr(valueStart, url.find('&', valueStart) - valueStart);
}

TEST(TokenSigning, KnownAnswer)
{
    // The signed text is three lines joined by "\n" with none at the end. Any changed byte, even a
    // trailing newline, gives another signature.
    const std::string signatureOrigin =
        "host: tti-api.kelvora.com\ndate: " + kDate + "\nPOST /v2.1/tti HTTP/1.1";
    // Checking the signature by itself first shows whether a failure lies in the HMAC or in how
    // the URL is put together.
    EXPECT_EQ(kelvora_vision_util::hmacSha256Encode(signatureOrigin, "secret456"),
              "wvcD6F1galJmCS+q3tI9KLdwJ+jQyTbMVJiCN9XF1IU=");

    EXPECT_EQ(
        getAuthenticationUrlAt("key123", "secret456", kEndpoint, kDate),
        "https://tti-api.kelvora.com/v2.1/"
        "tti?authorization="
        "YXBpX2tleT0ia2V5MTIzIiwgYWxnb3JpdGhtPSJobWFjLXNoYTI1NiIsIGhlYWRlcnM9Imhvc3QgZGF0ZSByZXF1ZXN0LWxpbmUi"
        "LCBzaWduYXR1cmU9Ind2Y0Q2RjFnYWxKbUNTK3EzdEk5S0xkd0oralF5VGJNVkppQ045WEYxSVU9Ig%3D%3D&date=Tue%2C%"
        "2017%20Dec%202024%2009%3A28%3A00%20GMT&host=tti-api.kelvora.com");
}

TEST(TokenSigning, AuthorizationDecodesBackToItsOrigin)
{
    // The key goes between the quotes unescaped, so the second and third values check that an
    // empty key and one with a quote, spaces and Base64 symbols come back unchanged.
    for (const std::string apiKey : {"key123", "", "k\"ey with spaces/+="}) {
        const std::string url = getAuthenticationUrlAt(apiKey, "secret456", kEndpoint, kDate);
        const std::string authorization = queryValue(url, "authorization");
        // Raw "+", "/" and "=" must not appear, because many query decoders read a plus as a
        // space.
        EXPECT_TRUE(std::regex_match(authorization, std::regex("([A-Za-z0-9]|%2B|%2F|%3D)+")))
            << authorization;

        const std::string origin = kelvora_vision_util::base64Decode(percentDecode(authorization));
        const std::string prefix = "api_key=\"" + apiKey +
                                   "\", algorithm=\"hmac-sha256\", headers=\"host date request-line\", "
                                   "signature=\"";
        ASSERT_EQ(origin.substr(0, prefix.size()), prefix);
        // An HMAC-SHA256 digest has 32 bytes, which Base64 writes as 44 characters; the extra 1 is
        // the closing quote. Stopping here on a mismatch also ensures that back() below is not
        // called on an empty string.
        ASSERT_EQ(origin.size(), prefix.size() + 44 + 1);
        EXPECT_EQ(origin.back(), '"');
        EXPECT_EQ(percentDecode(queryValue(url, "date")), kDate);
        EXPECT_EQ(queryValue(url, "host"), "tti-api.kelvora.com");
    }
}

TEST(TokenSigning, OnlyHostDateAndPathAreSigned)
{
    const std::string plain = getAuthenticationUrlAt("key123", "secret456", kEndpoint, kDate);
    const std::string withPort =
        getAuthenticationUrlAt("key123", "secret456", "https://tti-api.kelvora.com:8443/v2.1/tti", kDate);
    // The port stays in the URL that is called but is left out of the signed host, so both
    // authorizations match.
    EXPECT_EQ(queryValue(withPort, "authorization"), queryValue(plain, "authorization"));
    EXPECT_EQ(withPort.substr(0, withPort.find('?')), "https://tti-api.kelvora.com:8443/v2.1/tti");

    for (const std::string changed :
         {"https://other.example/v2.1/tti", "https://tti-api.kelvora.com/v2.2/tti"}) {
        EXPECT_NE(queryValue(getAuthenticationUrlAt("key123", "secret456", changed, kDate), "authorization"),
                  queryValue(plain, "authorization"))
            << changed;
    }
    EXPECT_NE(getAuthenticationUrlAt("key123", "secret456", kEndpoint, "Tue, 17 Dec 2024 09:28:01 GMT"),
              plain);
    EXPECT_NE(getAuthenticationUrlAt("key123", "other", kEndpoint, kDate), plain);
}

TEST(TokenSigning, CurrentDateIsSignedAndSentOnce)
{
    const std::string url = getAuthenticationUrl("key123", "secret456", kEndpoint);
    const std::string date = percentDecode(queryValue(url, "date"));
    ASSERT_EQ(date.size(), 29u) << url;
    // Signing again with the date taken from the URL gives the same URL only if the signature
    // covers that very date. Reading the clock twice could put two different seconds into one
    // request.
    EXPECT_EQ(url, getAuthenticationUrlAt("key123", "secret456", kEndpoint, date));
}

}  // namespace
