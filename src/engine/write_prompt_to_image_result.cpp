#include <json/value.h>

#include <exception>
#include <string>
#include <vector>

#include "generation_reply.h"
#include "image_loader.h"
#include "json_parse.h"
#include "kelvora_vision_engine_private.h"
#include "kelvora_vision_server_error.h"
#include "kelvora_vision_util.h"
#include "log_error_line.h"

namespace {

constexpr const char* kDateRejection = "a valid date or x-date header is required";

bool endsWithClosingBraces(const std::string& text)
{
    return text.size() >= 3 && text.compare(text.size() - 3, 3, "}}}") == 0;
}

// The base64 contents of a complete reply, read with jsoncpp's own accessors so
// that whatever they accept is accepted; they throw on members of the wrong
// type, which the caller reports as a malformed reply.
std::vector<std::string> imageContents(const Json::Value& root)
{
    const Json::Value& text = root["payload"]["choices"]["text"];
    std::vector<std::string> contents;
    const Json::ArrayIndex count = text.size();
    contents.reserve(count);
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        contents.push_back(text[i]["content"].asString());
    }
    return contents;
}

bool malformedReply(KelvoraVisionEnginePrivate& engine)
{
    engine.lastError = engineError(1, "The service's reply was malformed");
    return false;
}

bool deliverImages(GenerationReply& reply, const std::vector<std::string>& contents)
{
    KelvoraVisionEnginePrivate& engine = reply.engine;
    const int total = static_cast<int>(contents.size());
    for (int i = 0; i < total; ++i) {
        std::string bytes = kelvora_vision_util::base64Decode(contents[static_cast<std::size_t>(i)]);
        const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
            reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
        ai_engine::gen_ai::vision::ImageGenerationResult result;
        result.success = true;
        result.error = noEngineError();
        result.modelName = engine.modelDisplayName;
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
    reply.replyHandled = true;
    return true;
}

bool handlePiece(GenerationReply& reply, const std::string& data)
{
    KelvoraVisionEnginePrivate& engine = reply.engine;
    if (engine.stopRequested.load()) {
        return false;
    }

    const std::string combined = reply.replyBuffer + data;
    const Json::Value root = kelvora_vision_util::formatJsonFromString(combined);
    if (!root.isObject()) {
        reply.replyBuffer += data;
        return true;
    }

    const std::int32_t serviceCode = kelvora_vision_server_error::parseErrorCode(data);
    if (serviceCode != 0) {
        logErrorLine("kelvora text2image failed:", data);
        engine.lastError = engineError(kelvora_vision_server_error::convertErrorCode(serviceCode), data);
        engine.runCallbackWithError(engine.lastError, engine.imageNumber, engine.imageNumber);
        reply.errorReported = true;
        return false;
    }

    if (root.isMember("message")) {
        const Json::Value& message = root["message"];
        if (message.isObject() || message.isArray()) {
            return malformedReply(engine);
        }
        const std::int32_t code = combined.find(kDateRejection) != std::string::npos ? 12 : 2;
        engine.lastError = engineError(code, message.asString());
        return false;
    }

    if (!endsWithClosingBraces(combined)) {
        reply.replyBuffer += data;
        engine.lastError = engineError(105, "Incomplete image data");
        return true;
    }

    reply.replyBuffer.clear();
    std::vector<std::string> contents;
    try {
        contents = imageContents(root);
    } catch (const Json::Exception&) {
        return malformedReply(engine);
    }
    return deliverImages(reply, contents);
}

}  // namespace

bool writePrompt2ImageResult(std::string data, std::intptr_t userdata)
{
    auto* reply = reinterpret_cast<GenerationReply*>(userdata);
    if (reply == nullptr) {
        return false;
    }
    // Called from inside curl: nothing may unwind out of here.
    try {
        return handlePiece(*reply, data);
    } catch (const std::exception& e) {
        try {
            reply->engine.lastError = engineError(1, std::string("Reply handling failed: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            reply->engine.lastError = engineError(1, "Reply handling failed");
        } catch (...) {
        }
    }
    return false;
}
