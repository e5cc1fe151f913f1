// The account the stand-in accepts, shared by the request checks and the service options.
#pragma once

#include <string>

namespace kelvora_standin {

// The account the stand-in accepts. Defaults match what the demo and the tests configure.
struct Credentials {
    std::string appId = "standin-app";
    std::string apiKey = "standin-key";
    std::string secretKey = "standin-secret";

    // The configuration text an engine takes for this account ({"appId","apiKey","secretKey"}).
    std::string configJson() const;
};

}  // namespace kelvora_standin
