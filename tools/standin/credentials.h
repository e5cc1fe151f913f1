// The account the stand-in accepts, shared by the request checks and the service options.
#pragma once

#include <string>

namespace kelvora_standin {

// The account the stand-in accepts. Defaults match what the demo and the tests configure.
struct Credentials {
    std::string appId = "standin-app";
    std::string apiKey = "standin-key";
    std::string secretKey = "standin-secret";
};

}  // namespace kelvora_standin
