// The reference model of the reply rules, written for plainness, not speed.
#include "literal_reply_handler.h"
#include "engine_test_peer.h"

#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "base/engine_error.h"
#include "base/log_error_line.h"
#include "facade/kelvora_vision_engine_private.h"
#include "reply/image_result.h"
#include "reply/log_text.h"
#include "service/kelvora_vision_server_error.h"

using kelvora::imageResult;

namespace {

constexpr const char* kDateRejection = "a valid date or x-date header is required";

// jsoncpp's lenient parse and whether it succeeded: a root object succeeds
// exactly when it has closed without an error before.
bool parse(const std::string& text, Json::Value& root)
{
    // Clears what an earlier parse left, since callers read root even when the result is false.
    root = Json::Value();
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        return false;  // too deep: what was read is in root
    }
}

// Counts the value itself and everything nested in it, but no member names: {"a":[1,2]} gives 1
// for the root, 1 for the array and 2 for its items, 4 in all.
std::size_t countValues(const Json::Value& value)
{
    std::size_t count = 1;
    if (value.isObject() || value.isArray()) {
        for (const Json::Value& child : value) {
            count += countValues(child);
        }
    }
    return count;
}

}  // namespace

bool mayBeUnfollowable(const std::string& text)
{
    const auto numberChar = [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Strings are not told apart here, so a long run of digits inside a string counts too; the
        // answer may be true for a text that holds no such number token.
        run = numberChar(text[i]) ? run + 1 : 0;
        if (run > 400) {
            return true;
        }
        // A run that ends here: does it begin with a number past the largest double?
        if (run > 0 && (i + 1 == text.size() || !numberChar(text[i + 1]))) {
            // strtod reads the longest number at the front and ignores the rest. For 2e308 the run
            // is 5 characters and the result is infinite; -1e309 gives minus infinity, which isinf
            // accepts as well.
            const std::string token = text.substr(i + 1 - run, run);
            const double value = std::strtod(token.c_str(), nullptr);
            if (std::isinf(value)) {
                return true;
            }
        }
    }
    // A comment in an object followed by a token that reads the same in every
    // version only when it is a ',', a '}' or another comment.
    std::string containers;  // the open brackets outside strings and comments
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            containers.push_back(c);
        } else if ((c == '}' || c == ']') && !containers.empty()) {
            containers.pop_back();
        }
        if (c != '/' || i + 1 == text.size() || (text[i + 1] != '*' && text[i + 1] != '/')) {
            continue;
        }
        const std::size_t end =
            text[i + 1] == '*' ? text.find("*/", i + 2) : text.find_first_of("\r\n", i + 2);
        if (end == std::string::npos) {
            break;  // the text ends inside the comment
        }
        const std::size_t after = text[i + 1] == '*' ? end + 2 : end;
        // The loop's own step then lands on the first character after the comment, so nothing
        // inside it reaches the string and bracket tracking.
        i = after - 1;
        const std::size_t next = text.find_first_not_of(" \t\r\n", after);
        if (next == std::string::npos || containers.empty() || containers.back() != '{') {
            continue;
        }
        const char token = text[next];
        // A '/' that is the last character counts as a comment, since the text so far cannot show
        // otherwise.
        const bool comment =
            token == '/' && (next + 1 == text.size() || text[next + 1] == '*' || text[next + 1] == '/');
        if (token != ',' && token != '}' && !comment) {
            return true;
        }
    }
    return false;
}

LiteralReplyHandler::LiteralReplyHandler(KelvoraVisionEnginePrivate& engine, std::size_t ceiling,
                                         std::size_t valueLimit)
    : engine(engine), ceiling_(ceiling), valueLimit_(valueLimit)
{
}

void LiteralReplyHandler::fail(int code, const std::string& message)
{
    judged = true;
    ok = false;
    error = engineError(code, message);
}

bool LiteralReplyHandler::writeUnfollowable(const std::string&)
{
    if (KelvoraVisionEngineTestPeer::stopRequested(engine).load()) {
        stopped = true;
        return false;
    }
    fail(1, "The service's reply was malformed");
    return false;
}

bool LiteralReplyHandler::write(const std::string& piece)
{
    if (judged || stopped) {
        return false;
    }
    if (KelvoraVisionEngineTestPeer::stopRequested(engine).load()) {
        stopped = true;
        return false;
    }
    try {
        // received only grows by pieces that fit, so it never exceeds the ceiling and this cannot
        // wrap.
        const std::size_t room = ceiling_ - received.size();
        const std::string text = received + piece.substr(0, room);
        Json::Value root;
        if (parse(text, root) && root.isObject()) {
            // The reply closed inside this piece: find where.
            std::size_t low = 1;
            std::size_t high = text.size();
            // Halving works because a prefix that holds the root's closing brace parses and a
            // shorter one does not. For {"a":1}}} the range 1 to 9 tries 5 (fails), 7 (parses) and
            // 6 (fails), leaving 7.
            while (low < high) {
                const std::size_t middle = low + (high - low) / 2;
                Json::Value prefix;
                if (parse(text.substr(0, middle), prefix) && prefix.isObject()) {
                    high = middle;
                } else {
                    low = middle + 1;
                }
            }
            const std::string reply = text.substr(0, low);
            Json::Value complete;
            parse(reply, complete);
            if (countValues(complete) > valueLimit_) {
                fail(1, "The service's reply was malformed");
            } else {
                judge(reply, true);
            }
            return false;
        }
        // A text that is no object makes no values the engine counts.
        if (root.isObject() && countValues(root) > valueLimit_) {
            fail(1, "The service's reply was malformed");
            return false;
        }
        // Checked after the parse, so a reply that closes within the ceiling is judged even when
        // its piece runs past it.
        if (piece.size() > room) {
            // A ceiling of 4194304 is reported as 4 MiB, one of 1000 as 1000 bytes.
            const bool mebibytes = ceiling_ % (std::size_t{1} << 20) == 0;
            fail(1, "The service's reply exceeds " + (mebibytes ? std::to_string(ceiling_ >> 20) + " MiB"
                                                                : std::to_string(ceiling_) + " bytes"));
            return false;
        }
        received = text;
        return true;
    } catch (const std::exception& e) {
        fail(1, std::string("Reply handling failed: ") + e.what());
        return false;
    }
}

void LiteralReplyHandler::finish(long httpStatus)
{
    // A judged reply without a payload still lacks its error, which needs the status, so it must
    // pass here.
    if (stopped || (judged && !noImageReply_)) {
        return;
    }
    Json::Value root;
    parse(received, root);
    // The piece that closed the reply was never added to received, so noImageReply_ has to decide
    // without looking at root.
    if (noImageReply_ || !root.isObject()) {
        fail(1, "No image reply from the service (HTTP " + std::to_string(httpStatus) + ")");
        return;
    }
    judge(received, false);
}

// The order of the checks is the order of precedence: service error, rejection, incompleteness,
// missing payload, images. For an incomplete text, root holds the members read before the parse
// stopped, which is how a rejection in a cut-off reply is still found.
void LiteralReplyHandler::judge(const std::string& text, bool complete)
{
    judged = true;
    Json::Value root;
    parse(text, root);
    const std::int32_t serviceCode = kelvora_vision_server_error::parseErrorCode(text);
    if (serviceCode != 0) {
        logErrorLine("kelvora text2image failed:", kelvora_vision_log::escapedForLog(text));
        const ai_engine::EngineError serviceError =
            engineError(kelvora_vision_server_error::convertErrorCode(serviceCode), text);
        if (!engine.runCallbackWithError(serviceError,
                                         KelvoraVisionEngineTestPeer::requestedImageNumber(engine),
                                         KelvoraVisionEngineTestPeer::requestedImageNumber(engine))) {
            fail(1, "The result callback threw while an error was delivered");
            return;
        }
        // The error reached the callback, so the run itself counts as ok while error still records
        // it.
        ok = true;
        error = serviceError;
        return;
    }
    if (root.isMember("message")) {
        const Json::Value& message = root["message"];
        // asString throws for these two kinds; a number, boolean or null converts, null to an
        // empty string.
        if (message.isObject() || message.isArray()) {
            fail(1, "The service's reply was malformed");
            return;
        }
        // The phrase is looked for in the whole reply, so one that stands outside message also
        // gives code 12.
        fail(text.find(kDateRejection) != std::string::npos ? 12 : 2, message.asString());
        return;
    }
    if (!complete) {
        fail(105, "Incomplete image data");
        return;
    }
    if (!root.isMember("payload")) {
        noImageReply_ = true;  // the transfer's end names the status
        return;
    }
    std::vector<std::string> contents;
    try {
        // A missing or null member reads as null with size 0, so the reply succeeds with no
        // images. A payload that is a string or number makes operator[] throw, which ends as
        // malformed.
        const Json::Value& list = root["payload"]["choices"]["text"];
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            // Every entry must be an object, null included.
            if (!list[i].isObject()) {
                fail(1, "The service's reply was malformed");
                return;
            }
            // All contents are gathered before any delivery, so a bad last entry means no image is
            // delivered. A missing content gives an empty string.
            contents.push_back(list[i]["content"].asString());
        }
    } catch (const Json::Exception&) {
        fail(1, "The service's reply was malformed");
        return;
    }
    const int total = static_cast<int>(contents.size());
    for (int i = 0; i < total; ++i) {
        if (!engine.deliver(imageResult(contents[static_cast<std::size_t>(i)],
                                        KelvoraVisionEngineTestPeer::displayName(engine), i, total))) {
            fail(1, "The result callback threw while an image was delivered");
            return;
        }
    }
    ok = true;
    error = noEngineError();
}
