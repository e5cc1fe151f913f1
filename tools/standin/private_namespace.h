// A private world for one host program: new user (without root), mount and network
// namespaces in which tti-api.kelvora.com is 127.0.0.1 and only the stand-in's CA is trusted.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace kelvora_standin {

// What the host program is told through its environment.
constexpr const char* kConfigEnvironment = "KELVORA_STANDIN_CONFIG";  // the credentials' JSON file
constexpr const char* kCaEnvironment = "KELVORA_STANDIN_CA";          // the trusted CA, PEM

class PrivateNamespace {
public:
    // Enters the namespaces and prepares them (any program may listen on any
    // port there); the process must have no other
    // thread yet (a user namespace demands it). Without root a user namespace
    // maps the caller's own uid and gid, so the program runs as itself; as
    // root the mount and network namespaces alone do. Inside: loopback up, a
    // generated /etc/hosts and a certificate directory holding `caPem` alone
    // bind-mounted over /etc/hosts and /etc/ssl/certs (where /etc has neither,
    // as in a bare build chroot, they are made in a private overlay of /etc),
    // and `configJson` in a file. The system's files are never written; the
    // mounts vanish with the namespaces. Throws std::runtime_error saying
    // which step the system refused.
    PrivateNamespace(const std::string& caPem, const std::string& configJson);
    ~PrivateNamespace();
    PrivateNamespace(const PrivateNamespace&) = delete;
    PrivateNamespace& operator=(const PrivateNamespace&) = delete;

    const std::string& configFile() const { return configFile_; }
    const std::string& caFile() const { return caFile_; }

private:
    std::string directory_;  // holds a tmpfs that only this namespace sees
    std::string configFile_;
    std::string caFile_;
};

// Runs `command` (a program found on PATH as a shell would, and its
// arguments) with `environment` added, and with the signal mask `mask`.
// Returns its exit status, or 128 + the signal that ended it. 127 when it
// cannot be started.
int runCommand(const std::vector<std::string>& command,
               const std::vector<std::pair<std::string, std::string>>& environment, const sigset_t& mask);

}  // namespace kelvora_standin
