// Percent-decoding and the split of a query into its name and value pairs.
#include "query_string.h"

namespace kelvora_standin {

namespace {

// Turns a raw query string into decoded name and value pairs without refusing the query as a
// whole. parseQuery cuts at '&' and then at the first '=' and decodes afterwards, so an escaped
// %26 or %3D stays part of the data. percentDecode is all or nothing, and decodedOrRaw turns its
// failure into a problem text plus the raw component.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string decodedOrRaw(const std::string& text, std::vector<std::string>& problems)
{
    if (auto decoded = percentDecode(text)) return *decoded;
    problems.push_back("query component \"" + text + "\" has a broken percent escape");
    return text;
}

}  // namespace

std::optional<std::string> percentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%4" at the end of the text fails here, while "%41" passes
            // and gives 'A' (4 * 16 + 1 = 65).
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& rawQuery,
                                                            std::vector<std::string>& problems)
{
    std::vector<std::pair<std::string, std::string>> params;
    if (rawQuery.empty()) return params;
    std::size_t start = 0;
    // The <= lets a trailing '&' yield one last empty pair: in "a=1&" start reaches 4, the size.
    while (start <= rawQuery.size()) {
        std::size_t end = rawQuery.find('&', start);
        if (end == std::string::npos) end = rawQuery.size();
        const std::string item = rawQuery.substr(start, end - start);
        const std::size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        params.emplace_back(decodedOrRaw(name, problems), decodedOrRaw(value, problems));
        start = end + 1;
    }
    return params;
}

}  // namespace kelvora_standin
