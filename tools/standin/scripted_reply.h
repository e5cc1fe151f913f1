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

// How the body's end is told to the client.
enum class BodyFraming {
    Chunked,        // chunked transfer encoding, one chunk per non-empty step
    ContentLength,  // a Content-Length of `contentLength`, which may promise more than the steps hold
    UntilClose,     // no length at all: the body ends when the connection closes
};

// What the stand-in sends back for one request.
struct ScriptedReply {
    int status = 200;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // more response headers (Location, ...)
    std::vector<ReplyStep> steps;                              // the body, one write per non-empty step
    BodyFraming framing = BodyFraming::Chunked;
    std::size_t contentLength = 0;  // ContentLength: the length announced
    bool closeAfterSteps = false;   // drop the connection instead of ending the body
    // Then keep the connection silent this long. A Content-Length that
    // promises more than the steps hold always ends in a dropped connection.
    std::chrono::milliseconds stallAfterSteps{0};
    std::string note;  // short description for the request log
};

using Responder = std::function<ScriptedReply(const ReceivedRequest&)>;

}  // namespace kelvora_standin
