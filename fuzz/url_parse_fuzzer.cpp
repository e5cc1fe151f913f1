// parseURL on any text: never out of range, always the six keys, and every
// part is a piece of the text with the shape its name promises.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    const auto parts = kelvora_vision_util::parseURL(url);

    FUZZ_CHECK(parts.size() == 6);
    for (const char* key : {"Protocol", "Host", "Port", "Path", "Query", "Fragment"}) {
        const auto entry = parts.find(key);
        FUZZ_CHECK(entry != parts.end());
        FUZZ_CHECK(entry->second.empty() || url.find(entry->second) != std::string::npos);
    }
    const std::string& protocol = parts.at("Protocol");
    const std::string& host = parts.at("Host");
    const std::string& path = parts.at("Path");

    const std::size_t scheme = url.find("://");
    FUZZ_CHECK(protocol == (scheme == std::string::npos ? "" : url.substr(0, scheme)));
    FUZZ_CHECK(host.find_first_of(":/") == std::string::npos);
    FUZZ_CHECK(path.empty() || path[0] == '/');
    FUZZ_CHECK(path.find_first_of("?#") == std::string::npos);
    FUZZ_CHECK(parts.at("Query").find('#') == std::string::npos);
    // Host and path are what signing uses: together they never exceed the text.
    FUZZ_CHECK(protocol.size() + host.size() + path.size() <= url.size());
    return 0;
}
