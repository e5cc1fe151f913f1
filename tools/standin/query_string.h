// The stand-in's query parsing, which keeps broken escapes as problems for the request checks.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvora_standin {

// Percent-decodes one query component; '+' stands for a space as in form encoding.
// Returns nothing for a broken escape.
std::optional<std::string> percentDecode(const std::string& text);

// Splits "a=1&b=2" into decoded (name, value) pairs, keeping their order and repeats.
// A component whose escapes are broken is kept undecoded and reported in `problems`.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& rawQuery,
                                                            std::vector<std::string>& problems);

}  // namespace kelvora_standin
