// The run answering its reply delivery: results through the engine's one call of the host's
// callback, a service error through the fan-out, the stop flag and the verdict's transition.
#include "run/engine_reply_host.h"

#include "run/error_fan_out.h"

namespace kelvora {

bool EngineReplyHost::deliverResult(const ai_engine::gen_ai::vision::ImageGenerationResult& result)
{
    return host_.deliver(result);
}

bool EngineReplyHost::deliverErrorForEachImage(const ai_engine::EngineError& error, std::int32_t images)
{
    return fanOutError(host_, error, displayName_, images, images);
}

bool EngineReplyHost::stopPending() const { return control_.stopRequested(); }

bool EngineReplyHost::takeResult() { return control_.takeResult(); }

}  // namespace kelvora
