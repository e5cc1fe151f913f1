// One request as the stand-in saw it and the verdict of its checks: what the checks fill, the
// log reads and a test's responder answers.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvora_standin {

// The first class of failure the checks found, in the order the service applies them.
enum class Verdict {
    Valid,            // every check passed
    NoRoute,          // not a POST to the service path
    BadDate,          // date parameter missing, malformed or too far from now
    BadSignature,     // authorization missing or malformed, unknown key, host or signature mismatch
    BadRequest,       // query, headers or body differ from what the service accepts
    UnsupportedSize,  // a well-formed body asking for a size the service does not offer
};

// What the TLS handshake of a request's connection settled.
struct TlsConnection {
    std::string protocol;       // "TLSv1.3"; empty over plain HTTP
    std::string group;          // the key exchange's group: "x25519", "secp384r1 (P-384)"
    bool resumed = false;       // a session resumed from an earlier connection
    std::string offeredGroups;  // the groups the client offered, in its order of preference
};

// One request as the stand-in saw it, with the outcome of every check.
struct ReceivedRequest {
    std::string method;
    std::string path;                                              // as sent, not decoded
    std::string rawQuery;                                          // as sent, without '?'
    std::vector<std::pair<std::string, std::string>> queryParams;  // decoded, in order
    std::multimap<std::string, std::string> headers;               // names as received
    std::string body;
    Json::Value bodyJson;               // null when the body is not JSON
    std::string prompt;                 // payload.message.text[0].content
    int width = 0;                      // parameter.chat.width
    int height = 0;                     // parameter.chat.height
    std::vector<std::string> problems;  // every failed check; empty for a valid request
    Verdict verdict = Verdict::Valid;
    int remotePort = -1;  // the client's port: one per connection
    TlsConnection tls;
};

}  // namespace kelvora_standin
