// ServiceTransfer: the engine's one HTTP(S) client, alive as long as the engine, so that its
// TLS session and CA store serve every run while each run gets a curl handle and a connection
// of its own; and the wake-up that lets a stop end a transfer at once, whatever phase it is in.
#ifndef KELVORA_TRANSFER_SERVICE_TRANSFER_H
#define KELVORA_TRANSFER_SERVICE_TRANSFER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_settings.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelvora {

class ServiceTransfer {
public:
    // Takes one received piece of the reply body; true to go on receiving,
    // false to end the transfer now.
    using PieceHandler = std::function<bool(std::string_view piece)>;
    // What the reply's head said, known before its body's first piece.
    struct ReplyHead {
        long status = 0;
        // Content-Length, when the reply announces one.
        std::optional<std::size_t> announcedBytes;
    };
    // Told the reply's head before the body's first piece is handed on (and
    // not for a refused redirect, nor for a reply without a body).
    using HeadHandler = std::function<void(const ReplyHead& head)>;
    // Asked between every step of the transfer; true ends it at once.
    using StopPredicate = std::function<bool()>;

    // How one POST ended.
    enum class Ending {
        // curl received the whole reply.
        Complete,
        // The piece handler (or a failure inside it) ended the transfer.
        EndedByReader,
        // A 3xx reply had a body: it was refused before any piece was handed on.
        RedirectRefused,
        // The stop predicate ended the transfer.
        Stopped,
        // The transfer outlasted the total time limit; `message` names it.
        TimeLimitReached,
        // curl failed on its own.
        Failed,
    };

    // What came of one POST.
    struct Result {
        Ending ending = Ending::Failed;
        // Failed: curl refused the service's certificate.
        bool certificateFailure = false;
        // The whole request went out, and the connection ended before a
        // single byte of a reply came back (not even part of a status line).
        bool closedBeforeReply = false;
        // curl's words for the failure; never empty when Failed.
        std::string message;
        // The HTTP status, 0 when no status line arrived.
        long status = 0;
    };

    // Uses the endpoint's scheme and the limits of `settings`. Makes no curl
    // handle yet: the first post() does.
    explicit ServiceTransfer(const EngineSettings& settings);
    // Frees the handles. No post() may be running.
    ~ServiceTransfer();
    ServiceTransfer(const ServiceTransfer&) = delete;
    ServiceTransfer& operator=(const ServiceTransfer&) = delete;

    // POSTs `body` as JSON to `url` over HTTP/1.1 and hands the reply body
    // to `onPiece` as it arrives; returns when the transfer is over, at once
    // when the handler has ended it. Every post has a curl handle of its own
    // (no speed samples or other state carried over from the post before),
    // opens a new connection (resuming the TLS session of the one before)
    // and closes it at its end, and sends the request once: nothing is
    // retried. Runs one at a time (a second caller waits). Never throws past
    // curl; may throw std::bad_alloc before the transfer starts.
    Result post(const std::string& url, const std::string& body, const PieceHandler& onPiece,
                const HeadHandler& onHead, const StopPredicate& mustEnd) KELVORA_EXCLUDES(postMutex_);

    // Makes a running post() look at its stop predicate at once. Safe from
    // any thread, at any time, also when no post() runs.
    void wake() noexcept KELVORA_EXCLUDES(wakeMutex_);

private:
    struct Handles;
    struct Run;

    static std::size_t receive(char* data, std::size_t size, std::size_t count, void* userdata) noexcept;
    void setUp(Run& run, const std::string& url, const std::string& body) KELVORA_REQUIRES(postMutex_);

    const std::string scheme_;
    const std::chrono::seconds lowSpeedTime_;
    const std::chrono::milliseconds connectTimeout_;
    const std::chrono::seconds totalTimeLimit_;

    // One post at a time uses the handles. Held for the whole transfer, so
    // the handlers given to post() (and the host's callback the reply's
    // delivery calls from them) run under it: nothing they call may post.
    Mutex postMutex_;
    // Guards the lifetime of the multi handle against wake(): a wake-up
    // reaches only a handle that exists. handles_ is made under both locks,
    // freed under this one when no post runs, and read under either, which
    // the annotations cannot say: it carries none.
    Mutex wakeMutex_;
    std::unique_ptr<Handles> handles_;
    // Whether curl's built-in CA bundle can be read, learnt by the first
    // post (under postMutex_).
    bool caBundleChecked_ KELVORA_GUARDED_BY(postMutex_) = false;
    bool caBundleReadable_ KELVORA_GUARDED_BY(postMutex_) = false;
};

}  // namespace kelvora

#endif  // KELVORA_TRANSFER_SERVICE_TRANSFER_H
