// Service error codes: read from a reply and mapped to the host's codes through a fixed table.
#include "service/kelvora_vision_server_error.h"

#include "service/json_parse.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <utility>

namespace kelvora_vision_server_error {

namespace {

constexpr std::int32_t kUnmappedHostCode = 1000000;

// Service code -> host code, sorted by service code for a binary search.
// Constant-initialised, so it exists before any engine object and is never
// built at run time.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 9> kServerErrorTable{{
    {10003, 100},
    {10004, 2},
    {10005, 100},
    {10008, 4},
    {10021, 104},
    {10022, 104},
    {10110, 104},
    {11201, 13000},
    {11202, 4},
}};

constexpr bool isStrictlySorted()
{
    for (std::size_t i = 1; i < kServerErrorTable.size(); ++i) {
        if (kServerErrorTable[i - 1].first >= kServerErrorTable[i].first) {
            return false;
        }
    }
    return true;
}
static_assert(isStrictlySorted(), "the lookup relies on ascending, unique service codes");

}  // namespace

std::int32_t parseErrorCode(const std::string& reply)
{
    try {
        return errorCodeOf(kelvora_vision_util::formatJsonFromString(reply));
    } catch (const std::exception&) {
        return 0;
    }
}

std::int32_t errorCodeOf(const Json::Value& root)
{
    try {
        // jsoncpp throws from member access on non-objects and from converting
        // values that do not fit, so every type is checked before it is read.
        if (!root.isObject()) {
            return 0;
        }
        const Json::Value& header = root["header"];
        if (!header.isObject() || !header.isMember("code") || !header.isMember("message")) {
            return 0;
        }
        // Covers null (0), booleans (1/0), integers in range and reals in range
        // (truncated toward zero); strings, arrays, objects and out-of-range
        // numbers are not convertible and give 0.
        const Json::Value& code = header["code"];
        return code.isConvertibleTo(Json::intValue) ? static_cast<std::int32_t>(code.asInt()) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::int32_t convertErrorCode(const std::int32_t code)
{
    const auto entry = std::lower_bound(kServerErrorTable.begin(), kServerErrorTable.end(), code,
                                        [](const std::pair<std::int32_t, std::int32_t>& pair,
                                           const std::int32_t key) { return pair.first < key; });
    return entry != kServerErrorTable.end() && entry->first == code ? entry->second : kUnmappedHostCode;
}

}  // namespace kelvora_vision_server_error
