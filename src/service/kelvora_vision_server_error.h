// The service's error code in a reply and the host error code it maps to.
#ifndef KELVORA_SERVICE_KELVORA_VISION_SERVER_ERROR_H
#define KELVORA_SERVICE_KELVORA_VISION_SERVER_ERROR_H

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace kelvora_vision_server_error {

// The service's error code in reply["header"]["code"] when the header also has
// a "message"; 0 when the text carries none or carries it in an unusable form.
// A real code within the int32 range is truncated toward zero, null gives 0 and
// a boolean 1 or 0. A "header" that is not an object, or a "code" that is a
// string, array, object or number outside the int32 range, gives 0. Never
// throws.
std::int32_t parseErrorCode(const std::string& reply);

// The same for a reply already parsed: `root` is its lenient parse.
std::int32_t errorCodeOf(const Json::Value& root);

// The host error code for a service error code; 1000000 when unmapped.
std::int32_t convertErrorCode(std::int32_t code);

}  // namespace kelvora_vision_server_error

#endif  // KELVORA_SERVICE_KELVORA_VISION_SERVER_ERROR_H
