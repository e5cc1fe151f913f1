// One generation run: the signed POST through cpr, its stop and time limits, and the outcome
// made from how the transfer ended.
#include <cpr/cpr.h>
#include <curl/curl.h>

#include <iostream>
#include <string>
#include <string_view>

#include "engine/generation_reply.h"
#include "engine/kelvora_vision_engine_private.h"
#include "engine/request_body.h"
#include "service/kelvora_vision_token.h"

namespace {

// cpr hands pieces over as string views; the reply handling takes the piece
// by value. This is the one place that adapts the two.
bool writeAdapter(const std::string_view& data, std::intptr_t userdata)
{
    try {
        return writePrompt2ImageResult(std::string(data), userdata);
    } catch (...) {
        // Only the copy can throw here (bad_alloc); abandon the transfer.
        return false;
    }
}

// curl calls this at least once a second, also while nothing arrives, so a
// stop takes effect even before the service sends its first byte.
bool progressAdapter(cpr::cpr_pf_arg_t, cpr::cpr_pf_arg_t, cpr::cpr_pf_arg_t, cpr::cpr_pf_arg_t,
                     std::intptr_t userdata)
{
    const auto* reply = reinterpret_cast<const GenerationReply*>(userdata);
    return !reply->engine.stopRequested.load();
}

bool isCancelled(cpr::ErrorCode code)
{
    return code == cpr::ErrorCode::WRITE_ERROR || code == cpr::ErrorCode::ABORTED_BY_CALLBACK;
}

bool isCertificateFailure(cpr::ErrorCode code)
{
    return code == cpr::ErrorCode::PEER_FAILED_VERIFICATION || code == cpr::ErrorCode::SSL_CACERT_BADFILE;
}

}  // namespace

ai_engine::EngineOutcome KelvoraVisionEnginePrivate::generateImage(const std::string& prompt)
{
    std::cout << "KelvoraVisionEnginePrivate::generateImage" << std::endl;
    // One run at a time holds the engine's reply and error state. A call that
    // overlaps it (a nested call from the result callback included) is
    // refused without touching that state, so its error is not recorded.
    ActiveRun run(*this);
    if (!run.claim()) {
        return {false, engineError(1, kAnotherGenerationRunning)};
    }
    step(RunStep::Claimed);
    // Fresh reply state for this run only.
    GenerationReply reply(*this);

    if (!resultCallback) {
        return {false, lastError};
    }
    if (imageNumber == -1 || imageHeight == -1 || imageWidth == -1) {
        return {false, lastError};
    }
    if (prompt.empty()) {
        lastError = engineError(100, "The prompt is empty");
        return {false, lastError};
    }

    // A stop of an earlier run was waited for in the claim; a stop seen from
    // here on is this run's own.
    run.raiseCounter();
    step(RunStep::CounterRaised);
    if (!isGenerating()) {
        std::cout << "KelvoraVisionEnginePrivate::generateImage: no generation is running" << std::endl;
        return {true, noEngineError()};
    }

    const std::string body =
        kelvora_vision_request::buildRequestBody(appId, imageWidth, imageHeight, imageStyle, prompt);
    const std::string url = kelvora_vision_token::getAuthenticationUrl(apiKey, secretKey, serviceUrl);

    step(RunStep::TransferStarting);
    const auto userdata = reinterpret_cast<std::intptr_t>(&reply);
    cpr::Response response;
    {
        cpr::Session session;
        session.SetOption(cpr::Url{url});
        session.SetOption(cpr::Header{{"Content-Type", "application/json"}, {"charset", "UTF-8"}});
        session.SetOption(cpr::Body{body});
        session.SetOption(cpr::LowSpeed{1, settings.lowSpeedTime});
        session.SetOption(cpr::WriteCallback{writeAdapter, userdata});
        session.SetOption(cpr::ProgressCallback{progressAdapter, userdata});
        // The host is multithreaded: curl must not use signals for its
        // time-outs, whatever options cpr itself was built with.
        curl_easy_setopt(session.GetCurlHolder()->handle, CURLOPT_NOSIGNAL, 1L);
        response = session.Post();
    }
    step(RunStep::TransferEnded);
    ai_engine::EngineOutcome outcome = processPrompt2ImageResult(response, reply);
    step(RunStep::OutcomeDone);
    return outcome;
}

ai_engine::EngineOutcome KelvoraVisionEnginePrivate::processPrompt2ImageResult(cpr::Response& response,
                                                                               GenerationReply& reply)
{
    // The flag stays raised until the run lets go of the engine (its end
    // clears it), so a run waiting for this one sees it fall only then.
    const bool stopped = stopRequested.load();
    step(RunStep::OutcomeChecked);
    if (stopped || reply.errorReported) {
        // A run answered with a service error is over as well; a stop has
        // already taken it out of the counter.
        if (!stopped) {
            decreaseGenerationCounter();
        }
        reply.errorReported = false;
        return {true, noEngineError()};
    }
    decreaseGenerationCounter();

    const cpr::ErrorCode code = response.error.code;
    if (isCancelled(code) || !currentStatus()) {
        return {false, lastError};
    }
    if (code == cpr::ErrorCode::OK) {
        if (!reply.replyHandled) {
            // A gateway page or an empty body is no answer, even when the
            // transfer itself went well.
            lastError = engineError(
                1, "No image reply from the service (HTTP " + std::to_string(response.status_code) + ")");
            return {false, lastError};
        }
        return {true, noEngineError()};
    }
    if (isCertificateFailure(code)) {
        lastError = engineError(12, response.error.message);
        return {false, lastError};
    }
    lastError = engineError(1, response.error.message);
    return {false, lastError};
}
