// The stand-in's request checks, kept apart from the server so that a request can be checked
// without a socket.
#pragma once

#include "credentials.h"
#include "received_request.h"

#include <chrono>
#include <map>
#include <string>

namespace kelvora_standin {

// A request as it came off the wire, before any check.
struct RawHttpRequest {
    std::string method;
    std::string target;  // path and query exactly as in the request line
    std::multimap<std::string, std::string> headers;
    std::string body;
};

inline constexpr const char* kServicePath = "/v2.1/tti";

// Sizes the service renders; any other width and height is refused.
bool isSupportedSize(int width, int height);

// Runs every check the service makes and records each failure. `expectedHost` is a host the
// client may sign besides the Host header's (empty: only the Host header's).
ReceivedRequest inspectRequest(const RawHttpRequest& raw, const Credentials& credentials,
                               const std::string& expectedHost, std::chrono::system_clock::time_point now);

}  // namespace kelvora_standin
