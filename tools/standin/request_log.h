// The one line the stand-in logs per request, free of anything secret.
#pragma once

#include "received_request.h"
#include "scripted_reply.h"

#include <chrono>
#include <string>

namespace kelvora_standin {

// One line (no line feed) describing a request and the reply chosen for it. Holds nothing
// secret: no query, no authorization, no body beyond the start of the prompt.
std::string requestLogLine(const ReceivedRequest& request, const ScriptedReply& reply,
                           std::chrono::system_clock::time_point when);

}  // namespace kelvora_standin
