// URL texts: percent-encoding of query values and the plain split of a URL
// into its parts, both used to sign the service URL.
#ifndef KELVORA_SERVICE_URL_H
#define KELVORA_SERVICE_URL_H

#include <string>
#include <unordered_map>

namespace kelvora_vision_util {

// Percent-encodes every byte outside the RFC 3986 unreserved set as "%XX"
// (upper-case hex).
std::string urlEncode(const std::string& text);

// Splits a URL into exactly the keys "Protocol", "Host", "Port", "Path",
// "Query" and "Fragment"; a missing part is an empty text. Plain text searches,
// nothing decoded or validated:
// - "Protocol" is the text before the first "://" (the host then starts after
//   it), else empty and the host starts at 0.
// - "Host" runs to the first ":" or "/" after its start, or to the end.
// - "Port" is the text after that ":" up to the next "/", or to the end.
// - Without a "/" after the host there is no path: "Path", "Query" and
//   "Fragment" are empty, and Host and Port hold what was found
//   ("https://h:8080?x" gives Host "h", Port "8080?x").
// - "Path" starts at that "/" and ends at the first "?" or "#". The fragment
//   starts at the first "#" after the path start; there is a query only when a
//   "?" comes before that "#", so a "?" inside the fragment is fragment text.
std::unordered_map<std::string, std::string> parseURL(const std::string& url);

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_URL_H
