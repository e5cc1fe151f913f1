// The engine answering its reply delivery: results through its one call of the host's
// callback, a service error through its fan-out, and its stop flag.
#include "run/engine_reply_host.h"

#include "facade/kelvora_vision_engine_private.h"

namespace kelvora {

ReplyDelivery::Terms EngineReplyHost::terms(std::int32_t requestedImages) const
{
    return {engine_.displayName(), requestedImages, engine_.engineSettings().replyCeiling};
}

bool EngineReplyHost::deliverResult(const ai_engine::gen_ai::vision::ImageGenerationResult& result)
{
    return engine_.deliver(result);
}

bool EngineReplyHost::deliverErrorForEachImage(const ai_engine::EngineError& error, std::int32_t images)
{
    return engine_.runCallbackWithError(error, images, images);
}

bool EngineReplyHost::stopPending() const { return engine_.runControl.stopRequested(); }

bool EngineReplyHost::takeResult()
{
    engine_.step(RunStep::VerdictReached);
    const bool taken = engine_.runControl.takeResult();
    engine_.step(RunStep::ResultTaken);
    return taken;
}

}  // namespace kelvora
