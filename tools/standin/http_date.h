// The date check's parser for the client's date parameter: strict, and independent of the
// locale.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelvora_standin {

// Parses an IMF-fixdate such as "Tue, 17 Dec 2024 09:28:00 GMT": exactly that shape, English
// names, a weekday that matches the date. Locale-independent on purpose.
std::optional<std::chrono::system_clock::time_point> parseImfFixdate(const std::string& text);

}  // namespace kelvora_standin
