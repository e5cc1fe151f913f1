// RunHost: what a generation run asks of the engine that made it: delivery to the host's
// callback, the engine's last error, its end of life and its note of the last reply's size.
#ifndef KELVORA_RUN_RUN_HOST_H
#define KELVORA_RUN_RUN_HOST_H

#include <cstddef>
#include <cstdint>

#include "ai_engine/engine_error.h"
#include "ai_engine/gen_ai/vision/image_generation_result.h"

namespace kelvora {

// Called on the run's thread, some of it from inside the transfer (curl's
// write callback): none of these may throw.
class RunHost {
public:
    virtual ~RunHost() = default;

    // Hands a record to the host's callback: the one the holding run started
    // with. False when the host's callback threw (the exception is logged and
    // never propagates).
    virtual bool deliver(const ai_engine::gen_ai::vision::ImageGenerationResult& result) = 0;
    // Records a guard's error in lastError.
    virtual void recordError(ai_engine::EngineError error) = 0;
    // Records the run's error in lastError, unless the host's side has written
    // it since the run took its settings (`writesAtStart` writes then).
    virtual void recordRunError(ai_engine::EngineError error, std::uint64_t writesAtStart) = 0;
    // The engine is being destroyed: the transfer ends at once.
    virtual bool isClosing() const = 0;
    // The length of the engine's last image-sized reply (0: none yet), which
    // sizes the room for a reply without a Content-Length, and its update.
    virtual std::size_t lastReplyTextLength() const = 0;
    virtual void noteReplyText(std::size_t length) = 0;

protected:
    RunHost() = default;
    RunHost(const RunHost&) = default;
    RunHost& operator=(const RunHost&) = default;
};

}  // namespace kelvora

#endif  // KELVORA_RUN_RUN_HOST_H
