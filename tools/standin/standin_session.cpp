// StandInSession: the test PKI, the private namespaces and the service, in the order a host
// program needs them.
#include "standin_session.h"

#include "credentials.h"
#include "private_namespace.h"
#include "standin_service.h"
#include "test_pki.h"

namespace kelvora_standin {

namespace {

// Creates the certificates, the private namespaces and an HTTPS service in one constructor, then
// forwards start and stop to that service. The address constant feeds both the certificate and the
// listening options, so the two agree.
constexpr const char* kServiceName = "tti-api.kelvora.com";
constexpr const char* kServiceAddress = "127.0.0.1";
constexpr int kServicePort = 443;

}  // namespace

class StandInSession::Impl {
public:
    // Nothing listens yet after construction; start() has to be called separately.
    Impl()
        : pki(makeTestPki({kServiceName}, {kServiceAddress})),
          world(pki.caCertPem, configJson()),
          service(serviceOptions(pki))
    {
    }

    static StandInService::Options serviceOptions(const TestPki& pki)
    {
        StandInService::Options options;
        options.tls = true;
        options.certPem = pki.serverCertPem;
        options.keyPem = pki.serverKeyPem;
        options.host = kServiceAddress;
        options.port = kServicePort;
        return options;
    }

    // Members are built in declaration order, and world and service both read pki, so it must stay
    // first. Destruction runs in reverse, so service goes before world.
    TestPki pki;
    PrivateNamespace world;
    StandInService service;
};

StandInSession::StandInSession() : impl_(std::make_unique<Impl>()) {}

StandInSession::~StandInSession() = default;

void StandInSession::start() { impl_->service.start(); }

void StandInSession::stop() { impl_->service.stop(); }

std::string StandInSession::configJson() { return Credentials().configJson(); }

}  // namespace kelvora_standin
