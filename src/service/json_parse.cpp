// The lenient JSON parse through jsoncpp, which never throws to its caller.
#include "service/json_parse.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace kelvora_vision_util {

Json::Value formatJsonFromString(const std::string& text)
{
    Json::Value value;
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // Success and error text are ignored on purpose: callers judge the
        // value by its content, and a partial reply is expected to fail.
        reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    } catch (const std::exception&) {
        // The reader throws instead of failing when nesting exceeds its stack
        // limit; it has written the levels it read into `value` by then, which
        // is what a failed parse yields everywhere else too.
    }
    return value;
}

}  // namespace kelvora_vision_util
