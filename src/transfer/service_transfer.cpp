// The engine's long-lived HTTP(S) client: one curl multi handle (the CA store) and one share
// handle (the TLS session) kept for the engine's life, a new cpr session and connection for
// every run, driven by our own perform/poll loop so that a stop's wake-up ends a transfer at
// once, in name resolution as much as in the middle of a reply.
#include "transfer/service_transfer.h"

#include <cpr/cpr.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "service/url.h"
#include "transfer/reply_byte_watch.h"

namespace kelvora {

namespace {

// How long one poll waits when curl names no sooner time-out; a wake-up or
// a socket event ends it earlier.
constexpr int kPollMilliseconds = 1000;
// The CA store read once is kept this long in the multi handle for new
// connections.
constexpr long kCaCacheSeconds = 3600;

// The endpoint's own scheme, the only protocol curl may speak for a run.
// Anything but http and https is refused as https would refuse it.
std::string endpointScheme(const std::string& url)
{
    const auto parts = kelvora_vision_util::parseURL(url);
    const auto protocol = parts.find("Protocol");
    std::string scheme = protocol == parts.end() ? std::string() : protocol->second;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" ? scheme : "https";
}

bool isRedirect(long status) { return status >= 300 && status < 400; }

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

// The whole request went out and not one byte of a reply came back: the
// service (or something on the way) ended the connection instead of
// answering. Judged by what was sent and received, not by the code, which
// differs between curl and OpenSSL versions (an empty reply, an early end of
// the TLS stream, a reset), and curl counts only whole header lines.
bool closedBeforeReply(CURL* handle, std::size_t bodyBytes, const ReplyByteWatch& watch)
{
    long requestBytes = 0;
    long headBytes = 0;
    curl_off_t sent = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes);
    curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &headBytes);
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
    return requestBytes > 0 && headBytes == 0 && !watch.sawReplyBytes() &&
           sent >= static_cast<curl_off_t>(bodyBytes);
}

std::string timeLimitText(std::chrono::seconds limit)
{
    return "The generation took longer than its limit of " + std::to_string(limit.count()) + " s";
}

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct ShareCleanup {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// curl's global set-up, once per process and never undone: another engine's
// transfer may be running whenever this one's ends.
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// What outlives a run: the multi handle (its cache keeps the CA store) and
// the share handle (it keeps the TLS session cache, so that each run's new
// connection resumes the TLS session). Posts take turns, so the share needs
// no locks.
struct ServiceTransfer::Handles {
    Handles() : multi((initialiseCurlOnce(), curl_multi_init())), share(curl_share_init())
    {
        if (!multi || !share ||
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            throw std::bad_alloc();
        }
    }

    std::unique_ptr<CURLM, MultiCleanup> multi;
    std::unique_ptr<CURLSH, ShareCleanup> share;
};

// One post: its own session (a new easy handle, so that nothing of the run
// before, its low-speed samples least of all, carries over) and what the
// callbacks need.
struct ServiceTransfer::Run {
    Run(const PieceHandler& pieceHandler, const HeadHandler& headHandler)
        : onPiece(pieceHandler), onHead(headHandler)
    {
    }

    const PieceHandler& onPiece;
    const HeadHandler& onHead;
    cpr::Session session;
    CURL* handle = session.GetCurlHolder()->handle;
    ReplyByteWatch replyBytes;
    bool started = false;          // the first piece was seen
    bool ended = false;            // the handler ended the transfer
    bool redirectRefused = false;  // a 3xx body arrived
};

ServiceTransfer::ServiceTransfer(const EngineSettings& settings)
    : scheme_(endpointScheme(settings.serviceUrl)),
      lowSpeedTime_(settings.lowSpeedTime),
      connectTimeout_(settings.connectTimeout),
      totalTimeLimit_(settings.totalTimeLimit)
{
}

ServiceTransfer::~ServiceTransfer()
{
    const MutexLock lock(wakeMutex_);
    handles_.reset();
}

void ServiceTransfer::wake() noexcept
{
    const MutexLock lock(wakeMutex_);
    if (handles_) {
        curl_multi_wakeup(handles_->multi.get());
    }
}

// curl's write callback. Before the first piece: a 3xx body is refused (the
// redirect is never followed, and what it says is not the service's answer)
// and the reply's head is handed on. Once the handler has its verdict the
// transfer ends at once: no connection is kept, so nothing is gained by
// reading the rest.
std::size_t ServiceTransfer::receive(char* data, std::size_t size, std::size_t count, void* userdata) noexcept
{
    Run& run = *static_cast<Run*>(userdata);
    const std::size_t bytes = size * count;
    if (run.ended) {
        return 0;
    }
    try {
        if (!run.started) {
            run.started = true;
            long status = 0;
            curl_easy_getinfo(run.handle, CURLINFO_RESPONSE_CODE, &status);
            if (isRedirect(status)) {
                run.redirectRefused = true;
                run.ended = true;
                return 0;
            }
            ReplyHead head;
            head.status = status;
            curl_off_t length = -1;
            if (curl_easy_getinfo(run.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length >= 0) {
                head.announcedBytes = static_cast<std::size_t>(length);
            }
            if (run.onHead) {
                run.onHead(head);
            }
        }
        if (run.onPiece(std::string_view(data, bytes))) {
            return bytes;
        }
        run.ended = true;
        return 0;
    } catch (...) {
        run.ended = true;
        return 0;
    }
}

void ServiceTransfer::setUp(Run& run, const std::string& url, const std::string& body)
{
    cpr::Session& session = run.session;
    session.SetOption(cpr::Url{url});
    session.SetOption(cpr::Header{{"Content-Type", "application/json"}, {"charset", "UTF-8"}});
    session.SetOption(cpr::Body{body});
    session.SetOption(cpr::LowSpeed{1, lowSpeedTime_});
    // Name resolution, TCP and the TLS handshake: the low-speed rule only
    // starts with the transfer.
    session.SetOption(cpr::ConnectTimeout{connectTimeout_});
    // A redirect is the end of the run, never a second request: following
    // one would resend the body (app id, prompt) to wherever it points.
    session.SetOption(cpr::Redirect{0L, false, false, cpr::PostRedirectFlags::NONE});
    // No compression: base64 of compressed images barely shrinks, and
    // inflating a hostile reply is work and attack surface for nothing.
    // Without Accept-Encoding curl decodes no Content-Encoding either.
    session.SetOption(cpr::AcceptEncoding{cpr::AcceptEncodingMethods::disabled});
    session.PreparePost();

    // What cpr's preparation set and this transfer does otherwise.
    CURL* const handle = run.handle;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ServiceTransfer::receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &run);
    // The version the signed request line names. Over HTTP/2 curl would also
    // resend a request on a new connection when a stream is refused.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_SHARE, handles_->share.get());
    run.replyBytes.attach(handle, scheme_ == "https");
    // Nobody reads the certificate chain's details.
    curl_easy_setopt(handle, CURLOPT_CERTINFO, 0L);
    // The host is multithreaded: curl must not use signals for its
    // time-outs, whatever options cpr itself was built with.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Proxies named by curl's environment variables stay honoured; the
    // request itself speaks only the endpoint's scheme.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, scheme_.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Ending a transfer whose name is still being resolved leaves the
    // resolver thread to finish on its own, instead of waiting for the
    // system resolver to give up (which the connect time-out does not
    // bound).
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    // The CA store is read once and kept in the multi handle for new
    // connections. curl keeps it only when it comes from the bundle file
    // alone, so the certificate directory that Debian's curl also searches
    // by default is left out when the bundle can be read: on such systems
    // both hold the same certificates.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
    if (caBundleReadable_) {
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    // Each run speaks as a fresh client: nothing an earlier reply set is
    // sent back.
    curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
    // Each run on a connection of its own, closed at its end. A kept
    // connection carries whatever the service, or the network, did to it
    // while idle (a stray response, a 408, interim lines, bytes left after a
    // body, a flow a middlebox dropped) into the next run. The TLS session
    // (the share handle) and the CA store (the multi handle) are kept, so a new
    // connection costs a TCP connect and a resumed handshake. And curl
    // resends a request only on a connection it reused: with none reused, a
    // request the service read and then closed on is never sent twice.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
}

ServiceTransfer::Result ServiceTransfer::post(const std::string& url, const std::string& body,
                                              const PieceHandler& onPiece, const HeadHandler& onHead,
                                              const StopPredicate& mustEnd)
{
    const MutexLock posting(postMutex_);
    {
        const MutexLock lock(wakeMutex_);
        if (!handles_) {
            handles_ = std::make_unique<Handles>();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + totalTimeLimit_;
    CURLM* const multi = handles_->multi.get();
    Run run(onPiece, onHead);
    if (!caBundleChecked_) {
        caBundleChecked_ = true;
        const char* bundle = nullptr;
        caBundleReadable_ = curl_easy_getinfo(run.handle, CURLINFO_CAINFO, &bundle) == CURLE_OK &&
                            bundle != nullptr && ::access(bundle, R_OK) == 0;
    }
    setUp(run, url, body);

    Result result;
    bool stopped = false;
    bool outOfTime = false;
    CURLcode code = CURLE_OK;
    std::string failure;
    const CURLMcode added = curl_multi_add_handle(multi, run.handle);
    if (added != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        failure = curl_multi_strerror(added);
    }
    while (added == CURLM_OK) {
        if (mustEnd()) {
            stopped = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outOfTime = true;
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        int running = 0;
        CURLMcode step = curl_multi_perform(multi, &running);
        bool done = false;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == run.handle) {
                code = message->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        if (step == CURLM_OK) {
            const int wait = static_cast<int>(std::min<long long>(kPollMilliseconds, left.count()));
            step = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
        }
        if (step != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            failure = curl_multi_strerror(step);
            break;
        }
    }
    // Ends a transfer still running, and a name still being resolved is left
    // to its thread. The connection is closed either way (and its received
    // bytes counted).
    curl_multi_remove_handle(multi, run.handle);
    // Not for a stall (the service is still there) nor for a failure of the
    // loop itself.
    result.closedBeforeReply = code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT &&
                               code != CURLE_FAILED_INIT && !stopped && !run.ended &&
                               closedBeforeReply(run.handle, body.size(), run.replyBytes);

    const cpr::Response response = run.session.Complete(code);
    const cpr::Error error(static_cast<int>(code), response.error.message.empty()
                                                       ? std::move(failure)
                                                       : std::string(response.error.message));
    result.status = response.status_code;
    if (stopped) {
        result.ending = Ending::Stopped;
    } else if (outOfTime) {
        result.ending = Ending::TimeLimitReached;
        result.message = timeLimitText(totalTimeLimit_);
    } else if (run.redirectRefused) {
        result.ending = Ending::RedirectRefused;
    } else if (run.ended) {
        result.ending = Ending::EndedByReader;
    } else if (error.code == cpr::ErrorCode::OK) {
        result.ending = Ending::Complete;
    } else {
        result.ending = Ending::Failed;
        result.certificateFailure = isCertificateFailure(error.code);
        result.message = transferErrorText(error);
    }
    return result;
}

}  // namespace kelvora
