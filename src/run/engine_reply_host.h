// EngineReplyHost: the engine's side of a run's reply delivery, the one narrow door to its host.
#ifndef KELVORA_RUN_ENGINE_REPLY_HOST_H
#define KELVORA_RUN_ENGINE_REPLY_HOST_H

#include <cstdint>

#include "reply/reply_delivery.h"
#include "reply/reply_host.h"

class KelvoraVisionEnginePrivate;

namespace kelvora {

class EngineReplyHost final : public ReplyHost {
public:
    explicit EngineReplyHost(KelvoraVisionEnginePrivate& engine) : engine_(engine) {}

    // The delivery's terms for a run that asked for `requestedImages`; a
    // service error is reported once for each.
    ReplyDelivery::Terms terms(std::int32_t requestedImages) const;

    bool deliverResult(const ai_engine::gen_ai::vision::ImageGenerationResult& result) override;
    bool deliverErrorForEachImage(const ai_engine::EngineError& error, std::int32_t images) override;
    bool stopPending() const override;
    bool takeResult() override;

private:
    KelvoraVisionEnginePrivate& engine_;
};

}  // namespace kelvora

#endif  // KELVORA_RUN_ENGINE_REPLY_HOST_H
