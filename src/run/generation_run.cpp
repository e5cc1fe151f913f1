// One generation run: the guards, the claim, the signed POST through the engine's transfer,
// and the outcome made from the reply's verdict, or from how the transfer ended without one.
#include "run/generation_run.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "base/engine_error.h"
#include "run/request_body.h"
#include "service/kelvora_vision_token.h"

namespace kelvora {

namespace {

// Replies at least this long carry an image; shorter ones (errors,
// rejections) say nothing about the next image's size.
constexpr std::size_t kImageSizedReply = std::size_t{64} << 10;

}  // namespace

class GenerationRun::Hold {
public:
    Hold(RunControl& control, RunHost& host, const std::shared_ptr<const RunParameters>& parameters)
        : control_(control), host_(host), parameters_(parameters)
    {
    }
    ~Hold()
    {
        if (!claimed_) {
            return;
        }
        if (std::uncaught_exceptions() > exceptionsAtClaim_) {
            // Leaving by an exception, which the guarded engine turns into
            // this failure: record it while this run still owns lastError.
            host_.recordRunError(std::move(failure_), parameters_->lastErrorWrites);
        }
        control_.end();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Takes the engine, after waiting for a stopped run to wind down; false
    // when another run keeps it.
    bool claim()
    {
        // Made before the claim so that recording it at the end cannot fail.
        failure_ = unexpectedEngineFailure();
        if (!control_.claim(parameters_)) {
            return false;
        }
        claimed_ = true;
        exceptionsAtClaim_ = std::uncaught_exceptions();
        return true;
    }

private:
    RunControl& control_;
    RunHost& host_;
    const std::shared_ptr<const RunParameters>& parameters_;
    bool claimed_ = false;
    int exceptionsAtClaim_ = 0;
    ai_engine::EngineError failure_;
};

GenerationRun::GenerationRun(std::shared_ptr<const RunParameters> parameters, ReplyDelivery::Terms terms,
                             const std::string& serviceUrl, ServiceTransfer& transfer, RunControl& control,
                             ReplyHost& replyHost, RunHost& host)
    : parameters_(std::move(parameters)),
      terms_(std::move(terms)),
      serviceUrl_(serviceUrl),
      transfer_(transfer),
      control_(control),
      replyHost_(replyHost),
      host_(host)
{
}

bool GenerationRun::transferMustEnd() const { return control_.stopRequested() || host_.isClosing(); }

ai_engine::EngineOutcome GenerationRun::generate(const std::string& prompt)
{
    const RunParameters& p = *parameters_;
    // The guards answer first, whatever another run is doing.
    if (!p.callback || !*p.callback) {
        return {false, p.lastError};
    }
    if (p.imageNumber == -1 || p.imageHeight == -1 || p.imageWidth == -1) {
        return {false, p.lastError};
    }
    if (prompt.empty()) {
        const ai_engine::EngineError empty = engineError(100, "The prompt is empty");
        host_.recordError(empty);
        return {false, empty};
    }
    // One run at a time holds the engine's reply and error state. A call that
    // overlaps it (a nested call from the result callback included) is
    // refused without touching that state, so its error is not recorded.
    Hold hold(control_, host_, parameters_);
    if (!hold.claim()) {
        return {false, engineError(1, kAnotherGenerationRunning)};
    }
    control_.step(RunStep::Claimed);

    // A stop of an earlier run was waited for in the claim; a stop seen from
    // here on is this run's own.
    control_.rise();
    control_.step(RunStep::CounterRaised);
    if (control_.generationCounter() == 0) {
        std::cout << "KelvoraVisionEnginePrivate::generateImage: no generation is running" << std::endl;
        return {true, noEngineError()};
    }

    const std::string body =
        kelvora_vision_request::buildRequestBody(p.appId, p.imageWidth, p.imageHeight, p.imageStyle, prompt);
    const std::string url = kelvora_vision_token::getAuthenticationUrl(p.apiKey, p.secretKey, serviceUrl_);

    // This run's own reply state, so a run that starts while a stopped one is
    // still winding down never shares it.
    ReplyDelivery reply(replyHost_, terms_);
    control_.step(RunStep::TransferStarting);
    const std::size_t hint = host_.lastReplyTextLength();
    const ServiceTransfer::Result result = transfer_.post(
        url, body, [&reply](std::string_view piece) { return reply.handlePiece(piece); },
        [hint, &reply](const ServiceTransfer::ReplyHead& head) {
            reply.reader().reserve(head.announcedBytes ? *head.announcedBytes : hint + hint / 4);
        },
        [this] { return transferMustEnd(); });
    control_.step(RunStep::TransferEnded);
    if (reply.reader().received() >= kImageSizedReply) {
        host_.noteReplyText(reply.reader().received());
    }
    control_.step(RunStep::OutcomeStarting);
    ai_engine::EngineOutcome done = outcome(result, reply);
    control_.step(RunStep::OutcomeDone);
    return done;
}

ai_engine::EngineOutcome GenerationRun::outcome(const ServiceTransfer::Result& transfer, ReplyDelivery& reply)
{
    // Of this step (or the reply's verdict before it) and a stop, whichever
    // leaves Generating first takes the run's share. A run the stop took stays
    // Stopped until its end, so a run waiting for this one sees the stop
    // consumed only then. A transfer ended by the engine's destruction counts
    // as stopped too: no notice goes to the host, and the run's end drops its
    // share.
    if (transfer.ending == ServiceTransfer::Ending::Stopped || !control_.takeResult()) {
        return {true, noEngineError()};
    }

    const std::uint64_t writesAtStart = parameters_->lastErrorWrites;
    // The reply's verdict decides; the transfer's own error only when no
    // reply text arrived. Ending the transfer after a verdict is no failure,
    // and neither is the refusal of a redirect's body: that run has no reply.
    const bool transferFailed = !reply.stopped() && transfer.ending == ServiceTransfer::Ending::Failed;
    const std::optional<ReplyOutcome> replied = reply.end(transferFailed, transfer.status);
    if (replied) {
        host_.recordRunError(replied->error, writesAtStart);
        return {replied->ok, replied->ok ? noEngineError() : replied->error};
    }
    // The request went out and nothing came back: said in our own words, as
    // curl's vary with its version ("Empty reply from server", a receive
    // error, an early end of the TLS stream), and never sent again.
    const ai_engine::EngineError failed =
        transfer.closedBeforeReply ? engineError(1, kClosedBeforeReplying)
                                   : engineError(transfer.certificateFailure ? 12 : 1, transfer.message);
    host_.recordRunError(failed, writesAtStart);
    return {false, failed};
}

}  // namespace kelvora
