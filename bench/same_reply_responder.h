// A stand-in responder that answers every request with one reply, for the benchmarks that time
// or weigh the engine on a reply of a chosen size.
#ifndef KELVORA_BENCH_SAME_REPLY_RESPONDER_H
#define KELVORA_BENCH_SAME_REPLY_RESPONDER_H

#include <cstddef>
#include <string>
#include <vector>

#include "reply_builders.h"
#include "scripted_reply.h"

// `reply` in 16 KB pieces, chunked, or with its length announced when `sized`.
inline kelvora_standin::Responder sameReplyResponder(const std::string& reply, bool sized)
{
    constexpr std::size_t kPieceSize = 16384;
    const std::vector<kelvora_standin::ReplyStep> steps = kelvora_standin::pieces(reply, kPieceSize);
    const std::size_t length = reply.size();
    return [steps, length, sized](const kelvora_standin::ReceivedRequest&) {
        kelvora_standin::ScriptedReply scripted;
        scripted.steps = steps;
        if (sized) {
            scripted.framing = kelvora_standin::BodyFraming::ContentLength;
            scripted.contentLength = length;
        }
        return scripted;
    };
}

#endif  // KELVORA_BENCH_SAME_REPLY_RESPONDER_H
