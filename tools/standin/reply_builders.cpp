// The texts of the service's replies (images, service error, gateway refusal) and their cut
// into pieces.
#include "reply_builders.h"

#include "base64.h"

#include <json/json.h>

#include <atomic>
#include <cstdio>

namespace kelvora_standin {

namespace {

// Session ids only need to differ between replies, like the service's do.
std::string nextSid()
{
    // Atomic, so replies built on several threads still get different ids; the first is
    // "tti00000001@standin".
    static std::atomic<unsigned> counter{0};
    char sid[40];
    std::snprintf(sid, sizeof sid, "tti%08x@standin", counter.fetch_add(1) + 1);
    return sid;
}

// The result already includes the surrounding quotes, so callers add none. The text is read as a C
// string and ends at the first zero byte.
std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

}  // namespace

std::string imageReply(const std::vector<std::string>& encodedImages)
{
    // Base64 text has no characters that JSON must escape, so the images go between plain quotes.
    std::string reply = R"({"header":{"code":0,"message":"Success","sid":")" + nextSid() +
                        R"(","status":2},"payload":{"choices":{"status":2,"seq":0,"text":[)";
    for (std::size_t i = 0; i < encodedImages.size(); ++i) {
        if (i > 0) reply += ',';
        reply += R"({"content":")" + base64(encodedImages[i]) + R"(","index":)" + std::to_string(i) +
                 R"(,"role":"assistant"})";
    }
    // Closes the text array, choices, payload and the root; an empty image list gives "text":[].
    reply += "]}}}";
    return reply;
}

std::string serviceErrorReply(int code, const std::string& message)
{
    return R"({"header":{"code":)" + std::to_string(code) + R"(,"message":)" + quoted(message) +
           R"(,"sid":")" + nextSid() + R"(","status":2}})";
}

std::string rejectionReply(const std::string& message) { return R"({"message":)" + quoted(message) + "}"; }

std::vector<ReplyStep> pieces(const std::string& text, std::size_t pieceSize, std::chrono::milliseconds pause)
{
    std::vector<ReplyStep> steps;
    // A step of 0 would keep the loop from advancing. Empty text leaves it at 0, but then the loop
    // body does not run and no steps result.
    if (pieceSize == 0) pieceSize = text.size();
    for (std::size_t pos = 0; pos < text.size(); pos += pieceSize) {
        steps.push_back({text.substr(pos, pieceSize), steps.empty() ? std::chrono::milliseconds{0} : pause});
    }
    return steps;
}

}  // namespace kelvora_standin
