// One generation run: the guards, the signed POST through cpr with its limits, and the
// outcome made from the reply's verdict, or from how the transfer ended without one.
#include <cpr/cpr.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kelvora_vision_engine_private.h"
#include "engine/reply_delivery.h"
#include "engine/request_body.h"
#include "service/kelvora_vision_token.h"
#include "service/url.h"

namespace {

// The endpoint's own scheme, the only protocol curl may speak for a run.
// Anything but http and https is refused as https would refuse it.
std::string endpointScheme(const std::string& url)
{
    std::string scheme = kelvora_vision_util::parseURL(url).at("Protocol");
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" ? scheme : "https";
}

// curl's words for a failed transfer. curl leaves its error buffer empty for
// some failures (a request too large to build, for one); its generic text for
// the code is used then, and a text of our own if even that is missing.
std::string transferErrorText(const cpr::Error& error)
{
    if (!error.message.empty()) {
        return error.message;
    }
    // cpr keeps its own code, not curl's: find the curl code it stands for
    // (several unknown ones share cpr's catch-all, which names none).
    for (int code = 1; code < CURL_LAST && error.code != cpr::ErrorCode::UNKNOWN_ERROR; ++code) {
        if (cpr::Error(code, std::string()).code == error.code) {
            const char* text = curl_easy_strerror(static_cast<CURLcode>(code));
            if (text != nullptr && *text != '\0') {
                return text;
            }
            break;
        }
    }
    return "The transfer failed (error " + std::to_string(static_cast<int>(error.code)) + ")";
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

    const std::string scheme = endpointScheme(serviceUrl);
    // This run's own reply state, so a run that starts while a stopped one is
    // still winding down never shares it.
    ReplyDelivery reply(*this);
    step(RunStep::TransferStarting);
    cpr::Response response;
    {
        cpr::Session session;
        CURL* const handle = session.GetCurlHolder()->handle;
        // The status is read before a piece is handled, so that a redirect's
        // body is refused.
        const auto handlePiece = [&reply, handle](std::string_view piece) {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            return reply.handlePiece(piece, status);
        };
        session.SetOption(cpr::Url{url});
        session.SetOption(cpr::Header{{"Content-Type", "application/json"}, {"charset", "UTF-8"}});
        session.SetOption(cpr::Body{body});
        session.SetOption(cpr::LowSpeed{1, settings.lowSpeedTime});
        // Name resolution, TCP and the TLS handshake: the low-speed rule only
        // starts with the transfer.
        session.SetOption(cpr::ConnectTimeout{settings.connectTimeout});
        // A redirect is the end of the run, never a second request: following
        // one would resend the body (app id, prompt) to wherever it points.
        session.SetOption(cpr::Redirect{0L, false, false, cpr::PostRedirectFlags::NONE});
        // No compression: base64 of compressed images barely shrinks, and
        // inflating a hostile reply is work and attack surface for nothing.
        // Without Accept-Encoding curl decodes no Content-Encoding either.
        session.SetOption(cpr::AcceptEncoding{cpr::AcceptEncodingMethods::disabled});
        // cpr's user data goes unused: the lambdas hold what they need.
        session.SetOption(cpr::WriteCallback{
            [&handlePiece](const std::string_view& piece, auto /*userdata*/) { return handlePiece(piece); }});
        // curl calls this at least once a second, also while nothing arrives,
        // so a stop takes effect even before the service sends its first byte.
        session.SetOption(cpr::ProgressCallback{
            [this](auto, auto, auto, auto, auto /*userdata*/) { return !stopRequested.load(); }});
        // The host is multithreaded: curl must not use signals for its
        // time-outs, whatever options cpr itself was built with.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // Proxies named by curl's environment variables stay honoured; the
        // request itself speaks only the endpoint's scheme.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, scheme.c_str());
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        response = session.Post();
    }
    step(RunStep::TransferEnded);
    ai_engine::EngineOutcome outcome = processPrompt2ImageResult(response, reply);
    step(RunStep::OutcomeDone);
    return outcome;
}

ai_engine::EngineOutcome KelvoraVisionEnginePrivate::processPrompt2ImageResult(const cpr::Response& response,
                                                                               ReplyDelivery& reply)
{
    // The flag stays raised until the run lets go of the engine (its end
    // clears it), so a run waiting for this one sees it fall only then.
    const bool stopped = stopRequested.load();
    step(RunStep::OutcomeChecked);
    if (stopped) {
        // The stop notice went to the host, and the stop took the run out of
        // the counter.
        return {true, noEngineError()};
    }
    decreaseGenerationCounter();

    // The reply's verdict decides; the transfer's own error only when no
    // reply text arrived. Ending the transfer after a verdict is no failure.
    const bool transferFailed = !reply.stopped() && response.error.code != cpr::ErrorCode::OK;
    const std::optional<ReplyOutcome> replied = reply.end(transferFailed, response.status_code);
    if (replied) {
        lastError = replied->error;
        return {replied->ok, replied->ok ? noEngineError() : lastError};
    }
    const std::int32_t code = isCertificateFailure(response.error.code) ? 12 : 1;
    lastError = engineError(code, transferErrorText(response.error));
    return {false, lastError};
}
