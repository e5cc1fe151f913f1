// What the stand-in sends for a request, step by step, and the responder type through which
// a test chooses it.
#pragma once

#include "received_request.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kelvora_standin {

// One piece of a reply body: sent as one HTTP chunk, after an optional pause. `repeat` sends
// the same bytes that many times in a row (the pause comes only before the first), so that a
// body of hundreds of megabytes never has to exist in memory at once.
struct ReplyStep {
    std::string bytes;
    std::chrono::milliseconds pauseBefore{0};
    std::size_t repeat = 1;
};

// What the stand-in sends back for one request.
struct ScriptedReply {
    int status = 200;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // more response headers (Location, ...)
    std::vector<ReplyStep> steps;                  // chunked transfer encoding, one chunk per non-empty step
    bool closeAfterSteps = false;                  // drop the connection instead of ending the body
    std::chrono::milliseconds stallAfterSteps{0};  // then keep the connection silent this long
    std::string note;                              // short description for the request log
};

using Responder = std::function<ScriptedReply(const ReceivedRequest&)>;

}  // namespace kelvora_standin
