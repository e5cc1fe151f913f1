// ReplyVerdict: what a reply turned out to be, as the reply reader hands it to the run.
#ifndef KELVORA_REPLY_REPLY_VERDICT_H
#define KELVORA_REPLY_REPLY_VERDICT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

struct ReplyVerdict {
    enum class Kind {
        MoreNeeded,     // the reply goes on: nothing to judge yet
        AlreadyJudged,  // the reader gave its verdict before: it reads nothing more
        Images,         // an image reply: `contents` holds each image's base64, in order
        ServiceError,   // a header with a non-zero code and a message: `code` the service's, `text` the reply
        Rejection,      // a top-level "message": `code` the host's (12 or 2), `text` the message
        Malformed,      // unexpected types, too many values, or a text the scanner cannot follow
        Incomplete,     // the transfer ended inside an image reply
        TooLarge,       // more text than the reply ceiling
        // The text is no JSON object (a gateway's page, an empty body), or a
        // closed object that is no image reply: no "payload", no service
        // error, no "message" (a gateway's own JSON error, a header alone).
        NoReply,
    };

    Kind kind = Kind::MoreNeeded;
    std::vector<std::string> contents;
    std::int32_t code = 0;
    std::string text;
};

}  // namespace kelvora

#endif  // KELVORA_REPLY_REPLY_VERDICT_H
