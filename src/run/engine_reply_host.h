// EngineReplyHost: the run's side of its reply delivery, the one narrow door to the engine.
#ifndef KELVORA_RUN_ENGINE_REPLY_HOST_H
#define KELVORA_RUN_ENGINE_REPLY_HOST_H

#include <cstdint>
#include <string>
#include <utility>

#include "reply/reply_host.h"
#include "run/run_control.h"
#include "run/run_host.h"

namespace kelvora {

class EngineReplyHost final : public ReplyHost {
public:
    // `host` and `control` outlive this; error results name their model by
    // `displayName`.
    EngineReplyHost(RunHost& host, RunControl& control, std::string displayName)
        : host_(host), control_(control), displayName_(std::move(displayName))
    {
    }

    bool deliverResult(const ai_engine::gen_ai::vision::ImageGenerationResult& result) override;
    bool deliverErrorForEachImage(const ai_engine::EngineError& error, std::int32_t images) override;
    bool stopPending() const override;
    bool takeResult() override;

private:
    RunHost& host_;
    RunControl& control_;
    const std::string displayName_;
};

}  // namespace kelvora

#endif  // KELVORA_RUN_ENGINE_REPLY_HOST_H
