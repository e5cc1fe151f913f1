// The engine's fixed limits and endpoint, gathered in one value that the
// private object receives at construction: the exported class passes the
// production values, our tests and tools pass their own (a loopback endpoint,
// limits of about a second) so that no test waits ten seconds for a limit.
#ifndef KELVORA_BASE_ENGINE_SETTINGS_H
#define KELVORA_BASE_ENGINE_SETTINGS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace kelvora {

struct EngineSettings {
    // The vendor's text-to-image endpoint.
    static constexpr const char* kProductionServiceUrl = "https://tti-api.kelvora.com/v2.1/tti";

    // Signed and posted to by every run.
    std::string serviceUrl = kProductionServiceUrl;
    // A transfer below one byte per second for this long is abandoned. curl
    // counts whole seconds.
    std::chrono::seconds lowSpeedTime{10};
    // Bound of the connection phase: name resolution, TCP and TLS handshake.
    std::chrono::milliseconds connectTimeout{10000};
    // Bound of a whole transfer, connection included: a reply that trickles
    // in fast enough for the low-speed rule still ends. Far above any real
    // generation.
    std::chrono::seconds totalTimeLimit{600};
    // How long a new run waits for a stopped run to wind down.
    std::chrono::milliseconds stopWait{10000};
    // Reply text one run accepts in total, counted after any decoding.
    std::size_t replyCeiling = std::size_t{64} << 20;

    // What the exported class uses; nothing else may change these values.
    static EngineSettings production() { return EngineSettings(); }

    // The production limits against another endpoint (a stand-in service).
    static EngineSettings forEndpoint(std::string url)
    {
        EngineSettings settings;
        settings.serviceUrl = std::move(url);
        return settings;
    }
};

}  // namespace kelvora

#endif  // KELVORA_BASE_ENGINE_SETTINGS_H
