// The reply handler fed a fuzzed reply cut into fuzzed pieces, with the stop
// flag and a throwing host callback driven by the input. Every step is checked
// against a plain, quadratic model of the documented algorithm, so a faster
// handler that drifts from it is caught as well as a crash.
//
// Input layout:
//   byte 0      callback mode: bits 0-1 throw nothing / std::runtime_error /
//               std::bad_alloc / an int; bits 2-7 the delivery that throws
//   byte 1      number of pieces n, 1 + byte % 48
//   n bytes     per piece: bit 7 the stop flag while it is handled, bits 0-6
//               its length (the last piece takes whatever is left)
//   the rest    the reply text

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/generation_reply.h"
#include "engine/kelvora_vision_engine_private.h"
#include "engine/log_error_line.h"
#include "image/image_loader.h"
#include "service/base64.h"
#include "service/json_parse.h"
#include "service/kelvora_vision_server_error.h"

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;

struct Delivery {
    bool success;
    int code;
    std::string message;
    int index;
    int total;
    int width;
    int height;
    std::string format;
    std::string imageData;
    std::string modelName;

    bool operator==(const Delivery& o) const
    {
        return success == o.success && code == o.code && message == o.message && index == o.index &&
               total == o.total && width == o.width && height == o.height && format == o.format &&
               imageData == o.imageData && modelName == o.modelName;
    }
};

Delivery record(const ImageGenerationResult& r)
{
    return {r.success, r.error.code, r.error.message, r.index,     r.total,
            r.width,   r.height,     r.format,        r.imageData, r.modelName};
}

// A host callback that records, and throws on the chosen delivery.
struct HostCallback {
    int mode = 0;
    int throwAt = 0;
    int calls = 0;
    std::vector<Delivery> delivered;

    // Returns normally when this delivery is accepted.
    void operator()(const ImageGenerationResult& r)
    {
        const int call = calls++;
        if (mode != 0 && call == throwAt) {
            if (mode == 1) {
                throw std::runtime_error("host callback failed");
            }
            if (mode == 2) {
                throw std::bad_alloc();
            }
            throw 7;
        }
        delivered.push_back(record(r));
    }
};

// The documented reply handling, written as literally as possible.
struct ReferenceHandler {
    std::string buffer;
    int code = -1;
    std::string message;
    bool errorReported = false;
    HostCallback host;
    std::string modelName;

    bool hostAccepts(const ImageGenerationResult& r)
    {
        try {
            host(r);
            return true;
        } catch (...) {
            return false;
        }
    }

    bool malformed()
    {
        code = 1;
        message = "The service's reply was malformed";
        return false;
    }

    bool feed(const std::string& data, bool stop)
    {
        if (stop) {
            return false;
        }
        const std::string combined = buffer + data;
        const Json::Value root = kelvora_vision_util::formatJsonFromString(combined);
        if (!root.isObject()) {
            buffer += data;
            return true;
        }
        const std::int32_t serviceCode = kelvora_vision_server_error::parseErrorCode(data);
        if (serviceCode != 0) {
            code = kelvora_vision_server_error::convertErrorCode(serviceCode);
            message = data;
            // One image per request: one error result, index 0 of 1.
            ImageGenerationResult r;
            r.success = false;
            r.error = engineError(code, message);
            r.modelName = modelName;
            r.index = 0;
            r.total = 1;
            hostAccepts(r);
            errorReported = true;
            return false;
        }
        if (root.isMember("message")) {
            const Json::Value& m = root["message"];
            if (m.isObject() || m.isArray()) {
                return malformed();
            }
            code = combined.find("a valid date or x-date header is required") != std::string::npos ? 12 : 2;
            message = m.asString();
            return false;
        }
        if (combined.size() < 3 || combined.compare(combined.size() - 3, 3, "}}}") != 0) {
            buffer += data;
            code = 105;
            message = "Incomplete image data";
            return true;
        }
        buffer.clear();

        // The documented accessors, with their own type checks spelled out.
        const Json::Value& payload = root["payload"];
        if (!payload.isNull() && !payload.isObject()) {
            return malformed();
        }
        const Json::Value& choices = payload["choices"];
        if (!choices.isNull() && !choices.isObject()) {
            return malformed();
        }
        const Json::Value& text = choices["text"];
        if (text.isObject() && text.size() > 0) {
            return malformed();
        }
        const Json::ArrayIndex n = text.isArray() ? text.size() : 0;
        std::vector<std::string> contents;
        for (Json::ArrayIndex i = 0; i < n; ++i) {
            const Json::Value& entry = text[i];
            if (!entry.isNull() && !entry.isObject()) {
                return malformed();
            }
            const Json::Value& content = entry["content"];
            if (content.isObject() || content.isArray()) {
                return malformed();
            }
            contents.push_back(content.asString());
        }
        for (std::size_t i = 0; i < contents.size(); ++i) {
            std::string bytes = kelvora_vision_util::base64Decode(contents[i]);
            const auto info = vision::image_loader::getImageInfoFromData(
                reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
            ImageGenerationResult r;
            r.success = true;
            r.error = noEngineError();
            r.modelName = modelName;
            r.width = info.width;
            r.height = info.height;
            r.index = static_cast<int>(i);
            r.total = static_cast<int>(contents.size());
            r.format = info.format;
            r.imageData = kelvora_vision_util::base64Encode(bytes);
            if (!hostAccepts(r)) {
                code = 1;
                message = "The result callback threw while an image was delivered";
                return false;
            }
        }
        code = -1;
        message.clear();
        return true;
    }
};

[[noreturn]] void mismatch(const char* what, std::size_t piece)
{
    std::fprintf(stderr, "reply handler differs from the model: %s at piece %zu\n", what, piece);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Service errors and throwing callbacks write error lines; keep the
    // fuzzer's output readable and fast.
    kelvora_vision_log::engineLogger().level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int mode = data[0] & 3;
    const int throwAt = data[0] >> 2;
    const std::size_t count = 1 + data[1] % 48;
    if (size < 2 + count) {
        return 0;
    }
    const std::uint8_t* cuts = data + 2;
    const std::string reply(reinterpret_cast<const char*>(data + 2 + count), size - 2 - count);

    KelvoraVisionEnginePrivate engine("http://127.0.0.1:9/v2.1/tti");
    HostCallback host{mode, throwAt, 0, {}};
    engine.setGenerationResultCallback([&host](const ImageGenerationResult& r) { host(r); });
    GenerationReply run(engine);

    ReferenceHandler model;
    model.host = HostCallback{mode, throwAt, 0, {}};
    model.modelName = engine.modelDisplayName;

    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool stop = (cuts[i] & 0x80) != 0;
        const std::size_t wanted = i + 1 == count ? reply.size() - at : (cuts[i] & 0x7F);
        const std::size_t length = wanted < reply.size() - at ? wanted : reply.size() - at;
        const std::string piece = reply.substr(at, length);
        at += length;

        engine.stopRequested.store(stop);
        const bool accepted = writePrompt2ImageResult(piece, reinterpret_cast<std::intptr_t>(&run));
        const bool expected = model.feed(piece, stop);

        if (accepted != expected) {
            mismatch("return value", i);
        }
        if (engine.lastError.code != model.code || engine.lastError.message != model.message) {
            mismatch("last error", i);
        }
        if (engine.lastError.module != "AI Engine") {
            mismatch("error module", i);
        }
        if (run.errorReported != model.errorReported) {
            mismatch("errorReported", i);
        }
        if (host.delivered.size() != model.host.delivered.size() || host.delivered != model.host.delivered) {
            mismatch("deliveries", i);
        }
        if (!accepted) {
            // curl ends the transfer at the first refusal: no further piece.
            break;
        }
    }
    return 0;
}
