// ReplyHost: the one way the reply delivery reaches the host, so that it needs no engine.
#ifndef KELVORA_REPLY_REPLY_HOST_H
#define KELVORA_REPLY_REPLY_HOST_H

#include <cstdint>

#include "ai_engine/engine_error.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"

namespace kelvora {

// What a run's reply delivery asks of whoever runs it. Called from inside the
// transfer (curl's write callback): none of these may throw.
class ReplyHost {
public:
    virtual ~ReplyHost() = default;

    // Hands one result to the host. False when the host's callback threw.
    virtual bool deliverResult(const ai_engine::gen_ai::vision::ImageGenerationResult& result) = 0;
    // Hands `error` to the host once for each of the `images` requested.
    // False when the host's callback threw; the results after that one are
    // not delivered.
    virtual bool deliverErrorForEachImage(const ai_engine::EngineError& error, std::int32_t images) = 0;
    // A stop is pending: the reply is to be left where it is.
    virtual bool stopPending() const = 0;
    // Called at a verdict that has results for the host, before the first is
    // delivered: they become the run's one result. False when a stop came
    // first: nothing is delivered, the stop notice is the result.
    virtual bool takeResult() = 0;

protected:
    ReplyHost() = default;
    ReplyHost(const ReplyHost&) = default;
    ReplyHost& operator=(const ReplyHost&) = default;
};

}  // namespace kelvora

#endif  // KELVORA_REPLY_REPLY_HOST_H
