// The signed URL: the signature over host, date and request line, and the authorization
// built from it.
#include "service/kelvora_vision_token.h"

#include "service/base64.h"
#include "service/hmac_sha256.h"
#include "service/http_date.h"
#include "service/url.h"

#include <exception>

namespace kelvora_vision_token {

std::string getAuthenticationUrl(const std::string& apiKey, const std::string& secretKey,
                                 const std::string& url)
{
    // Read once: the signed date line and the date parameter must agree.
    return getAuthenticationUrlAt(apiKey, secretKey, url, kelvora_vision_util::getGmtTime());
}

std::string getAuthenticationUrlAt(const std::string& apiKey, const std::string& secretKey,
                                   const std::string& url, const std::string& date)
{
    using namespace kelvora_vision_util;
    try {
        const auto parts = parseURL(url);
        const auto host = parts.find("Host");
        const auto path = parts.find("Path");
        if (host == parts.end() || path == parts.end()) {
            return {};
        }

        // Port, query and fragment are not signed; the request line always
        // reads POST and HTTP/1.1.
        const std::string signatureOrigin =
            "host: " + host->second + "\ndate: " + date + "\nPOST " + path->second + " HTTP/1.1";
        const std::string signature = hmacSha256Encode(signatureOrigin, secretKey);
        const std::string authorizationOrigin =
            "api_key=\"" + apiKey +
            "\", algorithm=\"hmac-sha256\", headers=\"host date request-line\", signature=\"" + signature +
            "\"";

        return url + "?authorization=" + urlEncode(base64Encode(authorizationOrigin)) +
               "&date=" + urlEncode(date) + "&host=" + host->second;
    } catch (const std::exception&) {
        // Only allocation can fail here; callers have no error path.
        return {};
    }
}

}  // namespace kelvora_vision_token
