// Signed service requests built with OpenSSL directly, independent of the stand-in's own checks.
#include "signed_request.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace {

// Builds a complete signed request from an endpoint, an account, a prompt and a time, and decodes
// the base64 found in replies. serviceRequest formats the time with httpDate, has signedUrl sign
// host, date and request line, and attaches the JSON from requestBody. Base64 is applied twice on
// the way: to the raw HMAC, and then to the authorization text that contains it. The functions
// keep no state between calls.
std::string opensslBase64(const unsigned char* data, std::size_t size)
{
    // One byte more than the encoded text, for the NUL that EVP_EncodeBlock writes and does not
    // count in its result.
    std::vector<unsigned char> out(4 * ((size + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), data, static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point when)
{
    // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the
    // text independent of the process locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&t, &parts);
    // A date with a four-digit year takes 29 characters and the terminating NUL.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
}

std::string percentEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give table indices of 0 to 15 below. A plus sign, 0x2B,
    // becomes "%2B" and a space "%20".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string signedUrl(const std::string& endpoint, const std::string& host,
                      const kelvora_standin::Credentials& credentials, const std::string& date)
{
    // The exact bytes that get signed: three lines joined by '\n' with none at the end. The path
    // is fixed here, so `endpoint` has to end in the same one for the signature to fit the
    // request.
    const std::string origin = "host: " + host + "\ndate: " + date + "\nPOST /v2.1/tti HTTP/1.1";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha256(), credentials.secretKey.data(), static_cast<int>(credentials.secretKey.size()),
              reinterpret_cast<const unsigned char*>(origin.data()), origin.size(), mac, &macLength)) {
        throw std::runtime_error("HMAC failed");
    }
    // The 32 bytes of an HMAC-SHA256 become 44 characters.
    const std::string signature = opensslBase64(mac, macLength);
    const std::string authorization = "api_key=\"" + credentials.apiKey +
                                      "\", algorithm=\"hmac-sha256\", headers=\"host date request-line\", "
                                      "signature=\"" +
                                      signature + "\"";
    const std::string encoded =
        opensslBase64(reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size());
    // Base64 can contain '+', '/' and '=', and the date has spaces, commas and colons, so both are
    // escaped. The host is inserted as given.
    return endpoint + "?authorization=" + percentEncode(encoded) + "&date=" + percentEncode(date) +
           "&host=" + host;
}

std::string requestBody(const std::string& appId, const std::string& prompt, int width, int height)
{
    Json::Value root;
    root["header"]["app_id"] = appId;
    root["parameter"]["chat"]["domain"] = "general";
    root["parameter"]["chat"]["width"] = width;
    root["parameter"]["chat"]["height"] = height;
    // Index 0 turns `text` into an array holding a single object.
    root["payload"]["message"]["text"][0]["role"] = "user";
    root["payload"]["message"]["text"][0]["content"] = prompt;
    return root.toStyledString();
}

CurlRequest serviceRequest(const std::string& endpoint, const std::string& host,
                           const kelvora_standin::Credentials& credentials, const std::string& prompt,
                           int width, int height, std::chrono::system_clock::time_point when)
{
    CurlRequest request;
    request.url = signedUrl(endpoint, host, credentials, httpDate(when));
    request.headers = {"Content-Type: application/json", "charset: UTF-8"};
    request.body = requestBody(credentials.appId, prompt, width, height);
    return request;
}

std::string opensslBase64Decode(const std::string& text)
{
    // EVP_DecodeBlock works on whole groups of four characters, so other lengths are refused
    // before the call.
    if (text.size() % 4 != 0) throw std::invalid_argument("base64 length is not a multiple of 4");
    // Three bytes per group of four. The extra byte keeps the buffer non-empty for empty text.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) throw std::invalid_argument("not base64");
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts the pad characters as zero bytes.
    if (!text.empty() && text.back() == '=') --size;
    // "YQ==" decodes to a counted length of 3; the two pad characters take it down to 1, the
    // single byte "a".
    if (text.size() > 1 && text[text.size() - 2] == '=') --size;
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}
