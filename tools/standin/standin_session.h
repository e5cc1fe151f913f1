// The bundled stand-in service as a host program uses it: the service at its real name,
// reached in private namespaces, so that the host runs unchanged without an account or a network.
#pragma once

#include <memory>
#include <string>

namespace kelvora_standin {

// Inside the namespaces tti-api.kelvora.com is 127.0.0.1, a CA made for this session is the
// only one trusted, and the stand-in serves HTTPS on 127.0.0.1:443 with a certificate it signed.
class StandInSession {
public:
    // Makes the CA and the service's certificate and enters the namespaces. The process must
    // have no other thread yet. Throws std::runtime_error saying what was refused.
    StandInSession();
    ~StandInSession();  // stops the service
    StandInSession(const StandInSession&) = delete;
    StandInSession& operator=(const StandInSession&) = delete;

    // Starts the service; its threads take the caller's signal mask. Throws when it cannot
    // listen.
    void start();
    // Ends every reply in progress and the service. Idempotent.
    void stop();

    // The configuration the stand-in accepts ({"appId","apiKey","secretKey"}).
    static std::string configJson();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora_standin
