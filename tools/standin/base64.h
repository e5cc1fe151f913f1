// Base64 for the stand-in, with a strict decoder that catches a sloppy client encoder.
// Independent of the engine's codec on purpose, so the two cannot share a fault.
#pragma once

#include <optional>
#include <string>

namespace kelvora_standin {

// Standard base64 with padding, on one line.
std::string base64(const std::string& bytes);

// Strict decoder: standard alphabet, padded to a multiple of four, nothing else.
// Returns nothing for any other text, so a sloppy encoder on the client side shows up.
std::optional<std::string> decodeBase64(const std::string& text);

}  // namespace kelvora_standin
