#include "literal_reply_handler.h"

#include <json/value.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "engine/kelvora_vision_engine_private.h"
#include "engine/log_error_line.h"
#include "engine/log_text.h"
#include "image/image_loader.h"
#include "service/base64.h"
#include "service/json_parse.h"
#include "service/kelvora_vision_server_error.h"

namespace {

constexpr const char* kDateRejection = "a valid date or x-date header is required";

bool malformed(KelvoraVisionEnginePrivate& engine)
{
    engine.lastError = engineError(1, "The service's reply was malformed");
    return false;
}

}  // namespace

bool mayBeUnfollowable(const std::string& text)
{
    std::size_t run = 0;
    for (const char c : text) {
        const bool numberChar =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        run = numberChar ? run + 1 : 0;
        if (run > 400) {
            return true;
        }
    }
    return false;
}

bool LiteralReplyHandler::writeUnfollowable(const std::string& data)
{
    unfollowable = true;
    return write(data);
}

bool LiteralReplyHandler::write(const std::string& data)
{
    try {
        if (engine.stopRequested.load()) {
            return false;
        }
        if (unfollowable) {
            return malformed(engine);
        }
        const std::string combined = replyBuffer + data;
        const Json::Value root = kelvora_vision_util::formatJsonFromString(combined);
        if (!root.isObject()) {
            replyBuffer += data;
            return true;
        }

        const std::int32_t serviceCode = kelvora_vision_server_error::parseErrorCode(data);
        if (serviceCode != 0) {
            logErrorLine("kelvora text2image failed:", kelvora_vision_log::escapedForLog(data));
            engine.lastError = engineError(kelvora_vision_server_error::convertErrorCode(serviceCode), data);
            if (!engine.runCallbackWithError(engine.lastError, engine.requestedImageNumber(),
                                             engine.requestedImageNumber())) {
                engine.lastError = engineError(1, "The result callback threw while an error was delivered");
                return false;
            }
            errorReported = true;
            return false;
        }

        if (root.isMember("message")) {
            const Json::Value& message = root["message"];
            if (message.isObject() || message.isArray()) {
                return malformed(engine);
            }
            const std::int32_t code = combined.find(kDateRejection) != std::string::npos ? 12 : 2;
            engine.lastError = engineError(code, message.asString());
            return false;
        }

        if (combined.size() < 3 || combined.compare(combined.size() - 3, 3, "}}}") != 0) {
            replyBuffer += data;
            engine.lastError = engineError(105, "Incomplete image data");
            return true;
        }

        replyBuffer.clear();
        std::vector<std::string> contents;
        try {
            const Json::Value& text = root["payload"]["choices"]["text"];
            for (Json::ArrayIndex i = 0; i < text.size(); ++i) {
                // Every entry must be an object, null included.
                const Json::Value& entry = text[i];
                if (!entry.isObject()) {
                    return malformed(engine);
                }
                contents.push_back(entry["content"].asString());
            }
        } catch (const Json::Exception&) {
            return malformed(engine);
        }

        const int total = static_cast<int>(contents.size());
        for (int i = 0; i < total; ++i) {
            std::string bytes = kelvora_vision_util::base64Decode(contents[static_cast<std::size_t>(i)]);
            const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
                reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
            ai_engine::gen_ai::vision::ImageGenerationResult result;
            result.success = true;
            result.error = noEngineError();
            result.modelName = engine.displayName();
            result.width = info.width;
            result.height = info.height;
            result.index = i;
            result.total = total;
            result.format = info.format;
            result.imageData = kelvora_vision_util::base64Encode(bytes);
            if (!engine.deliver(result)) {
                engine.lastError = engineError(1, "The result callback threw while an image was delivered");
                return false;
            }
        }
        engine.lastError = noEngineError();
        replyHandled = true;
        return true;
    } catch (const std::exception& e) {
        engine.lastError = engineError(1, std::string("Reply handling failed: ") + e.what());
        return false;
    }
}
