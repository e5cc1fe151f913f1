// The stand-in at the service's own name for the benchmarks that drive the engine's shared
// library through its exported class, which always speaks to the production endpoint: in
// private namespaces tti-api.kelvora.com is 127.0.0.1, and HTTPS on its port 443 is the
// stand-in's, with a certificate from a CA made for the run that is the one trusted there.
#ifndef KELVORA_BENCH_SERVICE_AT_ITS_OWN_NAME_H
#define KELVORA_BENCH_SERVICE_AT_ITS_OWN_NAME_H

#include <memory>
#include <string>

#include "credentials.h"
#include "private_namespace.h"
#include "standin_service.h"
#include "test_pki.h"

// Enters the namespaces (the process must have no other thread yet; throws
// std::runtime_error when the system refuses) and gives the options of the service there.
class ServiceAtItsOwnName {
public:
    ServiceAtItsOwnName()
        : pki_(kelvora_standin::makeTestPki({"tti-api.kelvora.com"}, {"127.0.0.1"})),
          world_(pki_.caCertPem, kelvora_standin::Credentials().configJson())
    {
    }

    kelvora_standin::StandInService::Options options() const
    {
        kelvora_standin::StandInService::Options options;
        options.tls = true;
        options.certPem = pki_.serverCertPem;
        options.keyPem = pki_.serverKeyPem;
        options.host = "127.0.0.1";
        options.port = 443;
        return options;
    }

    // What the engine posts to, for the floor's requests.
    static std::string endpoint() { return "https://tti-api.kelvora.com/v2.1/tti"; }

private:
    kelvora_standin::TestPki pki_;
    kelvora_standin::PrivateNamespace world_;
};

#endif  // KELVORA_BENCH_SERVICE_AT_ITS_OWN_NAME_H
