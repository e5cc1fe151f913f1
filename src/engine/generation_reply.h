// The reply state of one generation run and the write callback that feeds it: the run owns
// the state, the reply handling fills it.
#ifndef KELVORA_ENGINE_GENERATION_REPLY_H
#define KELVORA_ENGINE_GENERATION_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/reply_scanner.h"

class KelvoraVisionEnginePrivate;

// Reply state of one generation run. Each run owns its own, so a run that
// starts while a stopped one is still winding down never shares a buffer.
class GenerationReply {
public:
    explicit GenerationReply(KelvoraVisionEnginePrivate& engine) : engine(engine) {}

    KelvoraVisionEnginePrivate& engine;
    // Reply text received and not yet consumed as a complete reply.
    std::string replyBuffer;
    // Follows replyBuffer so that no piece needs the whole text parsed again.
    ReplyScanner scanner;
    // A service error was handed to the result callback in this run.
    bool errorReported = false;
    // A complete reply was handled (its images, if any, delivered).
    bool replyHandled = false;
    // Reply bytes handed to the reply handling so far, against the ceiling.
    std::size_t bytesReceived = 0;

    // Bytes handed to the JSON parser in this run, every parse counted. The
    // handling is linear when this stays a small multiple of the reply size.
    std::size_t parsedBytes = 0;
    // The scanner could not follow the reply (a number of hundreds of digits,
    // a string of hundreds of megabytes). Judging such a reply would mean
    // parsing all of it for every piece, so the transfer was ended as
    // malformed instead.
    bool scannerGaveUp = false;
};

// cpr's write callback: handles one received piece of the reply. `userdata` is
// the address of the run's GenerationReply. Returns false to abort the
// transfer. Never throws.
bool writePrompt2ImageResult(std::string data, std::intptr_t userdata);

#endif  // KELVORA_ENGINE_GENERATION_REPLY_H
