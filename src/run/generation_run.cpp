// One generation run: the guards, the signed POST through the engine's transfer, and the
// outcome made from the reply's verdict, or from how the transfer ended without one.
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "facade/kelvora_vision_engine_private.h"
#include "reply/reply_delivery.h"
#include "run/engine_reply_host.h"
#include "run/request_body.h"
#include "service/kelvora_vision_token.h"

using kelvora::EngineReplyHost;
using kelvora::ReplyDelivery;
using kelvora::ReplyOutcome;
using kelvora::RunParameters;
using kelvora::RunStep;
using kelvora::ServiceTransfer;

namespace {

// Replies at least this long carry an image; shorter ones (errors,
// rejections) say nothing about the next image's size.
constexpr std::size_t kImageSizedReply = std::size_t{64} << 10;

}  // namespace

ai_engine::EngineOutcome KelvoraVisionEnginePrivate::generateImage(const std::string& prompt)
{
    const CallInside inside(*this);
    std::cout << "KelvoraVisionEnginePrivate::generateImage" << std::endl;
    // One run at a time holds the engine's reply and error state. A call that
    // overlaps it (a nested call from the result callback included) is
    // refused without touching that state, so its error is not recorded.
    ActiveRun run(*this);
    if (!run.claim()) {
        return {false, engineError(1, kAnotherGenerationRunning)};
    }
    step(RunStep::Claimed);
    // The settings as they were when this run began: a setter called from
    // here on changes the next run, never this one.
    const RunParameters& p = run.parameters();

    if (!p.callback || !*p.callback) {
        return {false, lastErrorCopy()};
    }
    if (p.imageNumber == -1 || p.imageHeight == -1 || p.imageWidth == -1) {
        return {false, lastErrorCopy()};
    }
    if (prompt.empty()) {
        const ai_engine::EngineError empty = engineError(100, "The prompt is empty");
        recordError(empty);
        return {false, empty};
    }

    // A stop of an earlier run was waited for in the claim; a stop seen from
    // here on is this run's own.
    increaseGenerationCounter();
    step(RunStep::CounterRaised);
    if (!isGenerating()) {
        std::cout << "KelvoraVisionEnginePrivate::generateImage: no generation is running" << std::endl;
        return {true, noEngineError()};
    }

    const std::string body =
        kelvora_vision_request::buildRequestBody(p.appId, p.imageWidth, p.imageHeight, p.imageStyle, prompt);
    const std::string url = kelvora_vision_token::getAuthenticationUrl(p.apiKey, p.secretKey, serviceUrl);

    // This run's own reply state, so a run that starts while a stopped one is
    // still winding down never shares it.
    EngineReplyHost host(*this);
    ReplyDelivery reply(host, host.terms(p.imageNumber));
    step(RunStep::TransferStarting);
    const ServiceTransfer::Result result = transfer->post(
        url, body, [&reply](std::string_view piece) { return reply.handlePiece(piece); },
        [this, &reply](const ServiceTransfer::ReplyHead& head) {
            reply.reader().reserve(head.announcedBytes ? *head.announcedBytes
                                                       : replyTextHint + replyTextHint / 4);
        },
        [this] { return transferMustEnd(); });
    step(RunStep::TransferEnded);
    if (reply.reader().received() >= kImageSizedReply) {
        replyTextHint = reply.reader().received();
    }
    step(RunStep::OutcomeStarting);
    ai_engine::EngineOutcome outcome = processPrompt2ImageResult(result, reply);
    step(RunStep::OutcomeDone);
    return outcome;
}

ai_engine::EngineOutcome KelvoraVisionEnginePrivate::processPrompt2ImageResult(
    const ServiceTransfer::Result& transfer, ReplyDelivery& reply)
{
    // Of this step and a stop, whichever leaves Generating first takes the
    // run's share. A run the stop took stays Stopped until its end, so a run
    // waiting for this one sees the stop consumed only then. A transfer ended
    // by the engine's destruction counts as stopped too: no notice goes to the
    // host, and the run's end drops its share.
    if (transfer.ending == ServiceTransfer::Ending::Stopped || !decreaseGenerationCounter()) {
        return {true, noEngineError()};
    }

    // The reply's verdict decides; the transfer's own error only when no
    // reply text arrived. Ending the transfer after a verdict is no failure,
    // and neither is the refusal of a redirect's body: that run has no reply.
    const bool transferFailed = !reply.stopped() && transfer.ending == ServiceTransfer::Ending::Failed;
    const std::optional<ReplyOutcome> replied = reply.end(transferFailed, transfer.status);
    if (replied) {
        recordError(replied->error);
        return {replied->ok, replied->ok ? noEngineError() : replied->error};
    }
    // The request went out and nothing came back: said in our own words, as
    // curl's vary with its version ("Empty reply from server", a receive
    // error, an early end of the TLS stream), and never sent again.
    const ai_engine::EngineError failed =
        transfer.closedBeforeReply ? engineError(1, kClosedBeforeReplying)
                                   : engineError(transfer.certificateFailure ? 12 : 1, transfer.message);
    recordError(failed);
    return {false, failed};
}
