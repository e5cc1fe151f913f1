// A certificate authority and a server certificate made at run time, so that TLS against the
// stand-in needs no key material in the repository.
#pragma once

#include <string>
#include <vector>

namespace kelvora_standin {

// A throw-away certificate authority and a server certificate it signed, all PEM.
struct TestPki {
    std::string caCertPem;
    std::string caKeyPem;
    std::string serverCertPem;
    std::string serverKeyPem;
};

// Generates fresh EC P-256 keys, a CA certificate and a server certificate for `dnsNames` and
// `ipAddresses` (subjectAltName), valid from an hour ago for 30 days.
TestPki makeTestPki(const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

}  // namespace kelvora_standin
