// One generation run: the guards, the signed POST through cpr with its limits, and the
// outcome made from how the transfer ended.
#include <cpr/cpr.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>

#include "engine/generation_reply.h"
#include "engine/kelvora_vision_engine_private.h"
#include "engine/request_body.h"
#include "service/kelvora_vision_token.h"
#include "service/url.h"

namespace {

// What the curl callbacks of one transfer need besides the reply state.
struct Transfer {
    GenerationReply& reply;
    CURL* handle;
};

// The ceiling's size in the words of its error message.
std::string ceilingText(std::size_t ceiling)
{
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (ceiling % kMiB == 0) {
        return std::to_string(ceiling / kMiB) + " MiB";
    }
    return std::to_string(ceiling) + " bytes";
}

bool isRedirect(long status) { return status >= 300 && status < 400; }

// cpr hands pieces over as string views; the reply handling takes the piece
// by value. Before a piece is handled, two rules that hold for the whole
// transfer: the body of a redirect is no reply (redirects are never
// followed, and what such a body says is not the service's answer), and one
// run accepts at most the reply ceiling in total.
bool writeAdapter(const std::string_view& data, std::intptr_t userdata)
{
    Transfer& transfer = *reinterpret_cast<Transfer*>(userdata);
    GenerationReply& reply = transfer.reply;
    KelvoraVisionEnginePrivate& engine = reply.engine;
    try {
        if (engine.stopRequested.load()) {
            return false;
        }
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (isRedirect(status)) {
            engine.lastError =
                engineError(1, "No image reply from the service (HTTP " + std::to_string(status) + ")");
            return false;
        }
        const std::size_t ceiling = engine.engineSettings().replyCeiling;
        if (data.size() > ceiling - std::min(ceiling, reply.bytesReceived)) {
            engine.lastError = engineError(1, "The service's reply exceeds " + ceilingText(ceiling));
            return false;
        }
        reply.bytesReceived += data.size();
        return writePrompt2ImageResult(std::string(data), reinterpret_cast<std::intptr_t>(&reply));
    } catch (...) {
        // Only the copies can throw here (bad_alloc); abandon the transfer.
        return false;
    }
}

// curl calls this at least once a second, also while nothing arrives, so a
// stop takes effect even before the service sends its first byte.
bool progressAdapter(cpr::cpr_pf_arg_t, cpr::cpr_pf_arg_t, cpr::cpr_pf_arg_t, cpr::cpr_pf_arg_t,
                     std::intptr_t userdata)
{
    const auto* transfer = reinterpret_cast<const Transfer*>(userdata);
    return !transfer->reply.engine.stopRequested.load();
}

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

    const std::string scheme = endpointScheme(serviceUrl);
    step(RunStep::TransferStarting);
    cpr::Response response;
    {
        cpr::Session session;
        CURL* const handle = session.GetCurlHolder()->handle;
        Transfer transfer{reply, handle};
        const auto userdata = reinterpret_cast<std::intptr_t>(&transfer);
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
        session.SetOption(cpr::WriteCallback{writeAdapter, userdata});
        session.SetOption(cpr::ProgressCallback{progressAdapter, userdata});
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
        lastError = engineError(12, transferErrorText(response.error));
        return {false, lastError};
    }
    lastError = engineError(1, transferErrorText(response.error));
    return {false, lastError};
}
