// The base64 contents of a complete image reply, cut out of the reply text.
#ifndef KELVORA_REPLY_IMAGE_CONTENTS_H
#define KELVORA_REPLY_IMAGE_CONTENTS_H

#include <string>
#include <vector>

#include "reply/compact_reply.h"

namespace kelvora {

// The "content" of each entry of "payload" / "choices" / "text", in order,
// found with jsoncpp's own accessors so that whatever they accept is
// accepted. False for a malformed reply: members of the wrong type, or an
// entry that is no object (null included, which the accessors would pass as
// an empty image). The longest content becomes `text` itself, cut down in
// place, so that an image of many megabytes is never copied; `text` is
// undefined afterwards.
bool takeImageContents(const CompactReply& compact, std::string& text, std::vector<std::string>& contents);

}  // namespace kelvora

#endif  // KELVORA_REPLY_IMAGE_CONTENTS_H
