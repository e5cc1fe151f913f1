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

    KelvoraVisionEnginePrivate& engine;
    std::string replyBuffer;
    bool errorReported = false;
    bool replyHandled = false;
};

#endif  // KELVORA_TESTS_REPLY_LITERAL_REPLY_HANDLER_H
