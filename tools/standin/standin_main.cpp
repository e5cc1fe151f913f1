// kelvora-standin: serves the stand-in for Kelvora's text-to-image service until SIGINT or
// SIGTERM, one log line per request on standard output.

#include "serving_process.h"
#include "standin_service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kelvora_standin::StandInService;

const char* const kUsage =
    "Usage: kelvora-standin [options]\n"
    "Serves a stand-in for Kelvora's text-to-image service on loopback until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N            port to listen on (default 0: any free port)\n"
    "  --host ADDR         address to listen on (default 127.0.0.1)\n"
    "  --http              plain HTTP (default: HTTPS)\n"
    "  --cert FILE         server certificate, PEM (with --key)\n"
    "  --key FILE          server private key, PEM (with --cert)\n"
    "                      without them a test CA and a certificate for localhost,\n"
    "                      tti-api.kelvora.com and 127.0.0.1 are generated\n"
    "  --ca-out FILE       write the generated CA certificate there (PEM)\n"
    "  --app-id ID         application id to accept (default standin-app)\n"
    "  --api-key KEY       API key to accept (default standin-key)\n"
    "  --secret-key SECRET API secret that signatures are checked with (default standin-secret)\n"
    "  --expected-host H   signed host accepted besides the Host header's host\n"
    "  --piece-size N      bytes per reply piece (default 16384)\n"
    "  --piece-pause-ms N  pause between reply pieces (default 0)\n"
    "  --port-file FILE    write the port there once listening\n"
    "  --quiet             no per-request lines\n"
    "  --help              this text\n";

[[noreturn]] void usageError(const std::string& message)
{
    std::cerr << "kelvora-standin: " << message << "\n" << kUsage;
    std::exit(2);
}

long number(const std::string& option, const std::string& text, long low, long high)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high) {
        usageError(option + " wants a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

bool isIpv4(const std::string& text)
{
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('.', pos);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(pos, end - pos);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        pos = end + 1;
    }
    return parts == 4;
}
}  // namespace

int main(int argc, char** argv)
{
    StandInService::Options options;
    options.tls = true;
    options.logRequests = true;
    std::string caOut;
    std::string portFile;

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) usageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--port") {
            options.port = static_cast<int>(number(arg, value(), 0, 65535));
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--http") {
            options.tls = false;
        } else if (arg == "--cert") {
            options.certFile = value();
        } else if (arg == "--key") {
            options.keyFile = value();
        } else if (arg == "--ca-out") {
            caOut = value();
        } else if (arg == "--app-id") {
            options.credentials.appId = value();
        } else if (arg == "--api-key") {
            options.credentials.apiKey = value();
        } else if (arg == "--secret-key") {
            options.credentials.secretKey = value();
        } else if (arg == "--expected-host") {
            options.expectedHost = value();
        } else if (arg == "--piece-size") {
            options.pieceSize = static_cast<std::size_t>(number(arg, value(), 1, 1L << 30));
        } else if (arg == "--piece-pause-ms") {
            options.piecePause = std::chrono::milliseconds(number(arg, value(), 0, 3600L * 1000));
        } else if (arg == "--port-file") {
            portFile = value();
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else {
            usageError("unknown option " + arg);
        }
    }
    if (options.certFile.empty() != options.keyFile.empty()) usageError("--cert and --key go together");
    if (!options.tls && !options.certFile.empty()) usageError("--cert and --key need HTTPS; drop --http");
    if (!caOut.empty() && (!options.tls || !options.certFile.empty())) {
        usageError("--ca-out applies only to a generated certificate");
    }

    const sigset_t stopSignals = kelvora_standin::blockStopSignals();

    try {
        if (options.tls && options.certFile.empty()) {
            std::vector<std::string> ips = {"127.0.0.1"};
            if (options.host != "127.0.0.1" && isIpv4(options.host)) ips.push_back(options.host);
            const auto pki = kelvora_standin::makeTestPki({"localhost", "tti-api.kelvora.com"}, ips);
            options.certPem = pki.serverCertPem;
            options.keyPem = pki.serverKeyPem;
            if (!caOut.empty()) kelvora_standin::writeFile(caOut, pki.caCertPem);
        }
        StandInService service(options);
        service.start();
        if (!portFile.empty()) kelvora_standin::writePortFile(portFile, service.port());
        std::cerr << "kelvora-standin: serving " << service.endpoint() << " for app id \""
                  << options.credentials.appId << "\", api key \"" << options.credentials.apiKey << "\""
                  << (caOut.empty() ? "" : ", CA in " + caOut) << std::endl;

        const int received = kelvora_standin::waitForStopSignal(stopSignals);
        std::cerr << "kelvora-standin: " << (received == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping"
                  << std::endl;
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "kelvora-standin: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
