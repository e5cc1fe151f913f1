// GenerationRun: one generation from its guards to its outcome: the claim of the engine, the
// signed POST through the engine's transfer, and the outcome made from the reply's verdict.
#ifndef KELVORA_RUN_GENERATION_RUN_H
#define KELVORA_RUN_GENERATION_RUN_H

#include <memory>
#include <string>

#include "ai_engine/engine_outcome.h"
#include "reply/reply_delivery.h"
#include "reply/reply_host.h"
#include "run/run_control.h"
#include "run/run_host.h"
#include "run/run_parameters.h"
#include "transfer/service_transfer.h"

namespace kelvora {

// Made for one generateImage call, with everything it uses; it touches the
// engine only through what it is given.
class GenerationRun {
public:
    // What a generateImage that overlaps another run answers.
    static constexpr const char* kAnotherGenerationRunning = "Another generation of this engine is running";
    // What a run answers when the service ended the connection after the
    // whole request and before any byte of a reply.
    static constexpr const char* kClosedBeforeReplying = "The service closed the connection before replying";

    // `parameters`: the settings as the call found them, taken in one step;
    // the guards judge them and the run uses them. `terms` for its reply;
    // `serviceUrl` is signed and posted to. The references outlive the run.
    GenerationRun(std::shared_ptr<const RunParameters> parameters, ReplyDelivery::Terms terms,
                  const std::string& serviceUrl, ServiceTransfer& transfer, RunControl& control,
                  ReplyHost& replyHost, RunHost& host);

    GenerationRun(const GenerationRun&) = delete;
    GenerationRun& operator=(const GenerationRun&) = delete;

    // The guards, the claim, the request and its transfer, and the outcome.
    ai_engine::EngineOutcome generate(const std::string& prompt);

    // The outcome step: the run's result from its reply, or from the
    // transfer when no reply text arrived; writes lastError once.
    ai_engine::EngineOutcome outcome(const ServiceTransfer::Result& transfer, ReplyDelivery& reply);

private:
    // Holds the engine from the claim to the run's end, whichever way the
    // run leaves (an exception included): the end is the run's one
    // transition back to Idle.
    class Hold;

    // The transfer ends at once: a stop of this run, or the engine's end.
    bool transferMustEnd() const;

    const std::shared_ptr<const RunParameters> parameters_;
    const ReplyDelivery::Terms terms_;
    const std::string& serviceUrl_;
    ServiceTransfer& transfer_;
    RunControl& control_;
    ReplyHost& replyHost_;
    RunHost& host_;
};

}  // namespace kelvora

#endif  // KELVORA_RUN_GENERATION_RUN_H
