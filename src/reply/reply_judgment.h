// The judgment of a reply's text: service error, rejection, image reply, malformed or
// incomplete, made once on the whole text.
#ifndef KELVORA_REPLY_REPLY_JUDGMENT_H
#define KELVORA_REPLY_REPLY_JUDGMENT_H

#include <cstddef>
#include <string>

#include "reply/reply_scanner.h"
#include "reply/reply_verdict.h"

namespace kelvora {

// What `text`, whose root is an object, says. `scanner` has scanned exactly
// `text`; `complete` tells that its root object closed, else the transfer
// ended before that. In this order: a header with a non-zero code and a
// message is a service error (the text is the whole of `text`); a top-level
// "message" a rejection; a text cut short is incomplete; then a complete text
// without "payload" is no reply, and one with it an image reply (or
// malformed). `text` may be taken apart;
// the bytes handed to the JSON parser are added to `parsedBytes`.
ReplyVerdict judgeReply(std::string& text, const ReplyScanner& scanner, bool complete,
                        std::size_t& parsedBytes);

}  // namespace kelvora

#endif  // KELVORA_REPLY_REPLY_JUDGMENT_H
