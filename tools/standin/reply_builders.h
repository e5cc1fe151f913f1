// Building blocks of scripted replies: the service's reply texts and their cut into pieces,
// for tests that script a reply of their own.
#pragma once

#include "scripted_reply.h"

#include <chrono>
#include <string>
#include <vector>

namespace kelvora_standin {

// The service's success reply, compact, one "text" entry per image, each the base64 of an
// encoded image file. Ends with "}}}".
std::string imageReply(const std::vector<std::string>& encodedImages);

// A service error: HTTP 200 with a non-zero header code.
std::string serviceErrorReply(int code, const std::string& message);

// The gateway's refusal: a top-level "message" and nothing else.
std::string rejectionReply(const std::string& message);

// Cuts `text` into steps of at most `pieceSize` bytes (0: one step); every step after the
// first waits `pause` before it is sent.
std::vector<ReplyStep> pieces(const std::string& text, std::size_t pieceSize,
                              std::chrono::milliseconds pause = std::chrono::milliseconds{0});

}  // namespace kelvora_standin
