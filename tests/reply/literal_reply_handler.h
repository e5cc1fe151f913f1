#ifndef KELVORA_TESTS_REPLY_LITERAL_REPLY_HANDLER_H
#define KELVORA_TESTS_REPLY_LITERAL_REPLY_HANDLER_H

#include <string>

class KelvoraVisionEnginePrivate;

// The reply handling in its plainest form, kept as the yardstick for the
// engine's incremental one: every piece parses the whole text received so far
// anew. It works on the same engine fields and calls the same parts (lenient
// parse, error-code parse, base64, image inspection, error fan-out, delivery);
// only the per-run state is its own.
class LiteralReplyHandler {
public:
    explicit LiteralReplyHandler(KelvoraVisionEnginePrivate& engine) : engine(engine) {}

    // One piece of the reply; false aborts the transfer.
    bool write(const std::string& data);

    // One piece of a reply the engine's scanner cannot follow (see
    // mayBeUnfollowable): the engine ends the transfer as malformed there
    // instead of parsing the whole text for every later piece. This piece and
    // every later one are refused, the buffer left as it is.
    bool writeUnfollowable(const std::string& data);

    KelvoraVisionEnginePrivate& engine;
    std::string replyBuffer;
    bool errorReported = false;
    bool replyHandled = false;
    bool unfollowable = false;
};

// Whether the engine's scanner may give up on `text`: only a number token of
// more than 400 characters makes it (or a string of hundreds of megabytes,
// which no test sends). True when `text` holds a run of more than 400
// characters a number can be made of.
bool mayBeUnfollowable(const std::string& text);

#endif  // KELVORA_TESTS_REPLY_LITERAL_REPLY_HANDLER_H
