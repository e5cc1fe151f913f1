// ReplyDelivery: the run's side of the reply. It feeds the pieces to the reader and hands
// the verdict to the host: images, a service error's error results and its error line.
#ifndef KELVORA_REPLY_REPLY_DELIVERY_H
#define KELVORA_REPLY_REPLY_DELIVERY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai_engine/engine_error.h"
#include "reply/reply_host.h"
#include "reply/reply_reader.h"

namespace kelvora {

// What a run's reply came to.
struct ReplyOutcome {
    // The run returns ok (with the no-error value): images delivered, or a
    // service error delivered as error results.
    bool ok = false;
    // What the run records as its last error: the no-error value after
    // images, the service error after one, the failure otherwise.
    ai_engine::EngineError error;
};

// One per run. The transfer calls handlePiece for every piece; once the
// transfer has ended, end() gives the reply's outcome. Nothing that happens
// to the transfer after a verdict changes that outcome.
class ReplyDelivery {
public:
    // What the delivery needs to know of its run, fixed when the run begins.
    struct Terms {
        // The text image and error results name their model by.
        std::string displayName;
        // The images the run asked for; a service error is reported once for each.
        std::int32_t requestedImages = 1;
        // The largest reply text taken.
        std::size_t replyCeiling = 0;
    };

    // `host` outlives the delivery.
    ReplyDelivery(ReplyHost& host, Terms terms);

    // One piece of the reply body (the transfer hands on no redirect's body).
    // True: go on receiving. False: end the transfer now, because a stop is
    // pending or a verdict was reached: delivered, or for a closed object that
    // is no image reply left to end(). Never throws.
    bool handlePiece(std::string_view piece);

    // The outcome once the transfer has ended, with `transferFailed` telling
    // that curl failed on its own (not because handlePiece refused). A reply
    // without verdict is judged on the text so far, and delivered; a text that
    // is no reply (no JSON object, or a closed one that is no image reply)
    // names the transfer's `httpStatus`. Empty when
    // the transfer's own failure is the outcome: it failed before any reply
    // text arrived. Call once, and not after a stop. Never throws.
    std::optional<ReplyOutcome> end(bool transferFailed, long httpStatus);

    // A stop ended the transfer, or came before the verdict's results.
    bool stopped() const { return stopped_; }
    ReplyReader& reader() { return reader_; }
    const ReplyReader& reader() const { return reader_; }

private:
    // The outcome of a verdict; empty for one that is no reply's (more
    // needed, already judged, or no reply at all), which only the transfer's
    // end can judge.
    std::optional<ReplyOutcome> deliver(ReplyVerdict& verdict);
    ReplyOutcome deliverImages(ReplyVerdict& verdict);
    ReplyOutcome deliverServiceError(const ReplyVerdict& verdict);

    ReplyHost& host_;
    const Terms terms_;
    ReplyReader reader_;
    std::optional<ReplyOutcome> outcome_;
    bool stopped_ = false;
};

}  // namespace kelvora

#endif  // KELVORA_REPLY_REPLY_DELIVERY_H
