// ReplyReader: the service's reply read piece by piece and judged once, on its whole text.
// It touches no engine, host callback or logger.
#ifndef KELVORA_REPLY_REPLY_READER_H
#define KELVORA_REPLY_REPLY_READER_H

#include <cstddef>
#include <string>
#include <string_view>

#include "reply/reply_scanner.h"
#include "reply/reply_text.h"
#include "reply/reply_verdict.h"

namespace kelvora {

// Owns the text received so far and the scanner that follows it. A reply is
// complete when its root object closes; whatever follows is not read. Then
// its whole text is judged once (see judgeReply). The reading also ends early,
// judged on the total received however it was cut into pieces, when the text
// passes the ceiling (TooLarge), makes more values than the value limit or
// holds what the scanner cannot follow (both Malformed). For every reply,
// every way of cutting it into pieces gives the same verdict.
//
// Not thread-safe; one reader per run.
class ReplyReader {
public:
    // `ceiling`: the most bytes of reply text taken in total; `valueLimit`:
    // the most values a parse of it may make.
    explicit ReplyReader(std::size_t ceiling, std::size_t valueLimit = kMaxReplyValues);

    // Room for `expectedBytes` of text in one block (from a Content-Length,
    // or the size of an earlier reply), capped by the ceiling. Before the
    // first piece; a text that outgrows it goes on in blocks of its own.
    void reserve(std::size_t expectedBytes);

    // The next piece of the reply. MoreNeeded while the reply goes on; any
    // other verdict ends it, and the reader takes no further piece (each
    // later call, and finish, answers AlreadyJudged).
    ReplyVerdict read(std::string_view piece);

    // The transfer ended before a verdict: the text so far judged. A text
    // that is no JSON object is NoReply; a header with a code and a message
    // is the service error, with the text so far; any other prefix of an
    // object is Incomplete (or a rejection, for a top-level "message").
    ReplyVerdict finish();

    // A verdict was given: the reader takes no further piece.
    bool judged() const { return judged_; }
    // Bytes taken so far.
    std::size_t received() const { return received_; }
    // Bytes handed to the JSON parser so far. The reading is linear when this
    // stays a small multiple of the reply size.
    std::size_t parsedBytes() const { return parsedBytes_; }
    // The scanner could not follow the reply (a number of hundreds of digits,
    // a string of hundreds of megabytes): judging it would mean parsing all of
    // it for every piece, so it was judged malformed instead.
    bool scannerGaveUp() const { return !scanner_.exact(); }

private:
    ReplyVerdict judge(bool complete);

    const std::size_t ceiling_;
    ReplyText text_;
    ReplyScanner scanner_;
    std::size_t received_ = 0;
    std::size_t parsedBytes_ = 0;
    bool judged_ = false;
};

}  // namespace kelvora

#endif  // KELVORA_REPLY_REPLY_READER_H
