// Writing a whole file: the port file and the certificates handed to the stand-in and its
// clients.
#pragma once

#include <string>

namespace kelvora_standin {

// Writes `contents` to `path`, replacing it. Throws on failure.
void writeFile(const std::string& path, const std::string& contents);

}  // namespace kelvora_standin
