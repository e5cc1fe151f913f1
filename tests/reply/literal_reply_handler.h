// The reference model of the reply rules: every piece parses the whole text received so far
// anew, and the completion point is found by parsing prefixes.
#ifndef KELVORA_TESTS_REPLY_LITERAL_REPLY_HANDLER_H
#define KELVORA_TESTS_REPLY_LITERAL_REPLY_HANDLER_H

#include <cstddef>
#include <string>

#include "ai_engine/engine_error.h"

class KelvoraVisionEnginePrivate;

// The reply rules in their plainest form, kept as the yardstick for the
// engine's reader and delivery: a reply is complete at the shortest prefix
// that jsoncpp parses successfully as an object; that prefix is judged with
// a full parse (service error by parseErrorCode, rejection, no "payload" as
// no image reply, images). A
// transfer that ends first has its text so far judged the same way (no
// object: no reply; otherwise the service error or rejection it holds, or
// incomplete). It calls the same parts as the engine (lenient parse,
// error-code parse, the image result, error fan-out, delivery); only the
// per-run state is its own.
class LiteralReplyHandler {
public:
    LiteralReplyHandler(KelvoraVisionEnginePrivate& engine, std::size_t ceiling,
                        std::size_t valueLimit = 100000);

    // One piece of the reply; false ends the transfer.
    bool write(const std::string& piece);

    // One piece of a reply the engine's scanner cannot follow (see
    // mayBeUnfollowable): the engine ends the reply as malformed there
    // instead of parsing the whole text for every later piece.
    bool writeUnfollowable(const std::string& piece);

    // The transfer ended with no verdict; `httpStatus` the reply's.
    void finish(long httpStatus);

    KelvoraVisionEnginePrivate& engine;
    std::string received;
    bool judged = false;
    bool stopped = false;
    // Once judged: whether the run returns ok, and the error it records.
    bool ok = false;
    ai_engine::EngineError error;

private:
    void judge(const std::string& text, bool complete);
    void fail(int code, const std::string& message);

    std::size_t ceiling_;
    std::size_t valueLimit_;
    // A closed object that is no image reply: failed once the status is known.
    bool noImageReply_ = false;
};

// Whether the engine's scanner may give up on `text`: a number token of more
// than 400 characters or past the largest double, a token after a comment
// where jsoncpp's versions read different things, or a string of hundreds of
// megabytes, which no test sends. True when `text` holds a run of more than
// 400 characters a number can be made of, such a run that begins with a
// number too large for a double, or a comment inside an object followed by
// something other than ',', '}' or another comment (a ']' there, or a '/'
// that begins no comment, included).
bool mayBeUnfollowable(const std::string& text);

#endif  // KELVORA_TESTS_REPLY_LITERAL_REPLY_HANDLER_H
