// kelvora-e2e-service: the helper of the end-to-end test that runs inside a
// private network and mount namespace.
//
//   kelvora-e2e-service lo-up
//       brings the namespace's loopback interface up
//   kelvora-e2e-service pki DIR
//       writes ca.pem, server.pem and server.key: a test CA and a server
//       certificate it signed for tti-api.kelvora.com and 127.0.0.1
//   kelvora-e2e-service serve --cert FILE --key FILE --port N --port-file FILE --marker FILE
//       serves the stand-in over HTTPS until SIGTERM or SIGINT, scripted by
//       prompt for the test's cases: a prompt containing "e2e-service-error"
//       gets a service error, one containing "e2e-stall" gets silence (and the
//       marker file is written when that request arrives); every other
//       request gets the stand-in's standard answer.

#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "serving_process.h"
#include "standin_service.h"

namespace {

using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;
using kelvora_standin::StandInService;

// The host code this service code maps to is what the test expects.
constexpr int kBusyServiceCode = 10110;

[[noreturn]] void fail(const std::string& message)
{
    std::cerr << "kelvora-e2e-service: " << message << std::endl;
    std::exit(2);
}

int bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail(std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno));
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail(std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno));
    close(fd);
    return 0;
}

int writePki(const std::string& dir)
{
    const auto pki = kelvora_standin::makeTestPki({"tti-api.kelvora.com"}, {"127.0.0.1"});
    kelvora_standin::writeFile(dir + "/ca.pem", pki.caCertPem);
    kelvora_standin::writeFile(dir + "/server.pem", pki.serverCertPem);
    kelvora_standin::writeFile(dir + "/server.key", pki.serverKeyPem);
    return 0;
}

int serve(const std::vector<std::string>& args)
{
    StandInService::Options options;
    options.tls = true;
    options.host = "127.0.0.1";
    options.logRequests = true;
    std::string portFile;
    std::string marker;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) fail(args[i] + " needs a value");
        const std::string& name = args[i];
        const std::string& value = args[++i];
        if (name == "--cert") {
            options.certFile = value;
        } else if (name == "--key") {
            options.keyFile = value;
        } else if (name == "--port") {
            options.port = std::atoi(value.c_str());
        } else if (name == "--port-file") {
            portFile = value;
        } else if (name == "--marker") {
            marker = value;
        } else {
            fail("unknown option " + name);
        }
    }
    if (options.certFile.empty() || options.keyFile.empty() || portFile.empty() || marker.empty()) {
        fail("serve needs --cert, --key, --port-file and --marker");
    }

    const sigset_t stopSignals = kelvora_standin::blockStopSignals();

    StandInService service(options);
    service.setResponder([&service, marker](const ReceivedRequest& request) {
        // Only a request the service would accept reaches the scripted cases.
        if (request.verdict != kelvora_standin::Verdict::Valid) {
            return kelvora_standin::standardReply(request, service.options().pieceSize,
                                                  service.options().piecePause);
        }
        if (request.prompt.find("e2e-service-error") != std::string::npos) {
            ScriptedReply reply;
            reply.steps = kelvora_standin::pieces(
                kelvora_standin::serviceErrorReply(kBusyServiceCode, "the service is busy"), 0);
            reply.note = "scripted service error";
            return reply;
        }
        if (request.prompt.find("e2e-stall") != std::string::npos) {
            kelvora_standin::writeFile(marker, "received\n");
            ScriptedReply reply;
            reply.stallAfterSteps = std::chrono::seconds(60);
            reply.note = "scripted stall";
            return reply;
        }
        return kelvora_standin::standardReply(request, service.options().pieceSize,
                                              service.options().piecePause);
    });
    service.start();
    kelvora_standin::writePortFile(portFile, service.port());
    std::cerr << "kelvora-e2e-service: serving " << service.endpoint() << std::endl;

    kelvora_standin::waitForStopSignal(stopSignals);
    service.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) fail("usage: kelvora-e2e-service lo-up | pki DIR | serve OPTIONS");
    try {
        if (args[0] == "lo-up" && args.size() == 1) return bringLoopbackUp();
        if (args[0] == "pki" && args.size() == 2) return writePki(args[1]);
        if (args[0] == "serve") return serve(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    fail("unknown command " + args[0]);
}
