// The plain split of a URL into its parts, with no read out of range for any input.
#include "service/url.h"

#include <exception>
#include <string_view>

namespace kelvora_vision_util {

std::unordered_map<std::string, std::string> parseURL(const std::string& url)
{
    using Size = std::string_view::size_type;
    constexpr Size npos = std::string_view::npos;
    const std::string_view text(url);

    // Plain text searches only; every position below is checked against the
    // end before use, so no input can make a read go out of range.
    std::string_view protocol;
    Size hostStart = 0;
    if (const Size scheme = text.find("://"); scheme != npos) {
        protocol = text.substr(0, scheme);
        hostStart = scheme + 3;
    }

    Size hostEnd = text.find_first_of(":/", hostStart);
    if (hostEnd == npos) {
        hostEnd = text.size();
    }
    const std::string_view host = text.substr(hostStart, hostEnd - hostStart);

    const Size pathStart = text.find('/', hostEnd);
    std::string_view port;
    if (hostEnd < text.size() && text[hostEnd] == ':') {
        const Size portEnd = pathStart == npos ? text.size() : pathStart;
        port = text.substr(hostEnd + 1, portEnd - hostEnd - 1);
    }

    std::string_view path;
    std::string_view query;
    std::string_view fragment;
    if (pathStart != npos) {
        // A "#" ends the path as well as a "?"; a "?" after the "#" belongs to
        // the fragment.
        const Size fragmentMark = text.find('#', pathStart);
        const Size queryMark = text.find('?', pathStart);
        const bool hasQuery = queryMark != npos && (fragmentMark == npos || queryMark < fragmentMark);
        const Size pathEnd = hasQuery ? queryMark : (fragmentMark == npos ? text.size() : fragmentMark);
        path = text.substr(pathStart, pathEnd - pathStart);
        if (hasQuery) {
            const Size queryEnd = fragmentMark == npos ? text.size() : fragmentMark;
            query = text.substr(queryMark + 1, queryEnd - queryMark - 1);
        }
        if (fragmentMark != npos) {
            fragment = text.substr(fragmentMark + 1);
        }
    }

    try {
        return {{"Protocol", std::string(protocol)}, {"Host", std::string(host)},
                {"Port", std::string(port)},         {"Path", std::string(path)},
                {"Query", std::string(query)},       {"Fragment", std::string(fragment)}};
    } catch (const std::exception&) {
        // Only allocation can fail here; callers have no error path.
        return {};
    }
}

}  // namespace kelvora_vision_util
