// The judgment of a reply's text, on one compact parse of it.
#include "reply/reply_judgment.h"

#include <json/value.h>

#include <utility>

#include "reply/compact_reply.h"
#include "reply/image_contents.h"
#include "service/kelvora_vision_server_error.h"

namespace kelvora {

namespace {

// Turns one parse of the reply into a single verdict, the first test that matches deciding: root
// type, service error, message, completeness, images. The text is moved out or cut up only on the
// last step of a branch, so callers must not count on it afterwards.
constexpr const char* kDateRejection = "a valid date or x-date header is required";

ReplyVerdict verdict(ReplyVerdict::Kind kind) { return ReplyVerdict{kind, {}, 0, {}}; }

}  // namespace

ReplyVerdict judgeReply(std::string& text, const ReplyScanner& scanner, bool complete,
                        std::size_t& parsedBytes)
{
    const CompactReply compact(text, scanner, parsedBytes);
    const Json::Value& root = compact.root();
    if (!root.isObject()) {
        // The scanner saw an object where the parser does not: nothing it
        // says about this text can be trusted.
        return verdict(ReplyVerdict::Kind::Malformed);
    }
    const std::int32_t serviceCode = kelvora_vision_server_error::errorCodeOf(root);
    if (serviceCode != 0) {
        ReplyVerdict error = verdict(ReplyVerdict::Kind::ServiceError);
        error.code = serviceCode;
        error.text = std::move(text);
        return error;
    }
    if (root.isMember("message")) {
        const Json::Value& message = root["message"];
        if (message.isObject() || message.isArray()) {
            return verdict(ReplyVerdict::Kind::Malformed);
        }
        ReplyVerdict rejection = verdict(ReplyVerdict::Kind::Rejection);
        rejection.code = text.find(kDateRejection) != std::string::npos ? 12 : 2;
        rejection.text = compact.asString(message, text);
        return rejection;
    }
    if (!complete) {
        return verdict(ReplyVerdict::Kind::Incomplete);
    }
    if (!root.isMember("payload")) {
        // Closed, yet not the service's answer: reported as no reply rather
        // than as a success that delivered nothing.
        return verdict(ReplyVerdict::Kind::NoReply);
    }
    ReplyVerdict images = verdict(ReplyVerdict::Kind::Images);
    if (!takeImageContents(compact, text, images.contents)) {
        return verdict(ReplyVerdict::Kind::Malformed);
    }
    return images;
}

}  // namespace kelvora
