// What the stand-in answers when a test scripts nothing: the service's refusal, error or
// image for the request's verdict.
#pragma once

#include "received_request.h"
#include "scripted_reply.h"

#include <chrono>
#include <cstddef>

namespace kelvora_standin {

inline constexpr const char* kDateRejection =
    "HMAC signature cannot be verified, a valid date or x-date header is required for HMAC Authentication";
inline constexpr const char* kSignatureRejection = "HMAC signature does not match";
inline constexpr const char* kNoRouteRejection = "no Route matched with those values";
inline constexpr int kInvalidParameterCode = 10003;

// What the service answers: the gateway's refusal for a failed date or signature check, a
// service error for a bad body or size, and otherwise one PNG of the prompt at the requested
// size, cut into `pieceSize` pieces with `piecePause` between them.
ScriptedReply standardReply(const ReceivedRequest& request, std::size_t pieceSize,
                            std::chrono::milliseconds piecePause);

}  // namespace kelvora_standin
