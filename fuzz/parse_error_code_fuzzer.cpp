// parseErrorCode on any text: never throws, and a code other than 0 only comes
// from a header object that holds both "code" and "message".

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/json_parse.h"
#include "service/kelvora_vision_server_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::int32_t code = kelvora_vision_server_error::parseErrorCode(text);
    const std::int32_t host = kelvora_vision_server_error::convertErrorCode(code);
    FUZZ_CHECK(host != 0);

    if (code != 0) {
        const Json::Value root = kelvora_vision_util::formatJsonFromString(text);
        FUZZ_CHECK(root.isObject());
        const Json::Value& header = root["header"];
        FUZZ_CHECK(header.isObject() && header.isMember("code") && header.isMember("message"));
        FUZZ_CHECK(header["code"].isConvertibleTo(Json::intValue));
        FUZZ_CHECK(header["code"].asInt() == code);
    }
    return 0;
}
