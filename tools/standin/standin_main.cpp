// kelvora-standin: serves the stand-in for Kelvora's text-to-image service until SIGINT or
// SIGTERM, one log line per request on standard output; or, with --exec, for as long as a host
// program runs in private namespaces where the service's name leads to it.

#include "private_namespace.h"
#include "serving_process.h"
#include "standin_service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kelvora_standin::StandInService;

// Turns the command line into service options, refuses combinations that contradict each other,
// and then serves in one of two ways. Without --exec, main starts the service and sleeps until
// SIGINT or SIGTERM. With --exec, execInPrivateNamespaces sets up the namespaces, starts the
// service inside them and returns the status that runCommand gives. Both ways keep one order: the
// stop signals are blocked before the service starts its threads, and the port file is written
// only after start() has bound a port.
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
    "  --exec [--] PROGRAM [ARGS...]\n"
    "                      run PROGRAM in private user (without root), mount and network\n"
    "                      namespaces where tti-api.kelvora.com is 127.0.0.1, served by the\n"
    "                      stand-in on port 443 (unless --port) over HTTPS with a generated CA,\n"
    "                      which alone is trusted there; KELVORA_STANDIN_CONFIG names a file\n"
    "                      with the credentials' JSON, KELVORA_STANDIN_CA the CA. Ends when\n"
    "                      PROGRAM does, with its exit status; no per-request lines\n"
    "                      unless --log FILE. The system is left as it was.\n"
    "  --log FILE          with --exec: the per-request lines go there\n"
    "  --trust FILE        with --exec and --cert, --key: the CA (PEM) trusted inside instead\n"
    "                      of a generated one\n"
    "  --help              this text\n";

// Ends with status 2 for a wrong command line, while a failure during serving gives 1, or 125 with
// --exec. As this never returns, callers carry on as if their check had passed.
[[noreturn]] void usageError(const std::string& message)
{
    std::cerr << "kelvora-standin: " << message << "\n" << kUsage;
    std::exit(2);
}

long number(const std::string& option, const std::string& text, long low, long high)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtol then leaves end on the terminator just as
    // after a full parse. Text such as 80x stops at the x and is refused. A number too large for a
    // long comes back as the largest long, which is above the limits used here.
    if (text.empty() || *end != '\0' || value < low || value > high) {
        usageError(option + " wants a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

// Splits the text at its dots and wants exactly four parts of one to three digits, each at most
// 255. main uses the answer to decide whether the listening address goes into the generated
// certificate as an IP.
bool isIpv4(const std::string& text)
{
    int parts = 0;
    std::size_t pos = 0;
    // The bound includes size() so that a trailing dot is noticed: in "1.2.3." pos reaches 6, the
    // part there is empty and the text is refused. After a last part without a dot, pos is size()
    // + 1 and the loop ends.
    while (pos <= text.size()) {
        std::size_t end = text.find('.', pos);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(pos, end - pos);
        // stoi comes last because it throws on text without digits; the length limit also keeps
        // its result in range.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        pos = end + 1;
    }
    return parts == 4;
}
// --exec: namespaces first (they want a process without threads), then the
// service, then the program.
int execInPrivateNamespaces(StandInService::Options options, const std::vector<std::string>& command,
                            const std::string& logFile, const std::string& caOut, const std::string& portFile,
                            const std::string& trustFile)
{
    sigset_t original;
    // Reads the mask before the stop signals are blocked, so that runCommand is given the one this
    // process started with.
    pthread_sigmask(SIG_SETMASK, nullptr, &original);
    kelvora_standin::blockStopSignals();
    try {
        std::string caPem;
        // main lets trustFile be empty only when no certificate file was given, so the generated
        // PEM pair set here is what the service will use.
        if (trustFile.empty()) {
            const auto pki =
                kelvora_standin::makeTestPki({"localhost", "tti-api.kelvora.com"}, {"127.0.0.1"});
            options.certPem = pki.serverCertPem;
            options.keyPem = pki.serverKeyPem;
            caPem = pki.caCertPem;
            if (!caOut.empty()) kelvora_standin::writeFile(caOut, caPem);
        } else {
            std::ifstream in(trustFile);
            caPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Buffer iterators leave the stream's state alone at the end of the file, so a failed
            // stream here means that it did not open; an empty file is caught by the second test.
            if (!in || caPem.empty()) throw std::runtime_error("cannot read " + trustFile);
        }
        const std::string config = options.credentials.configJson() + "\n";
        const kelvora_standin::PrivateNamespace world(caPem, config);
        // Whatever would send the program elsewhere, or trust another store.
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "http_proxy",
                                 "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        // Declared before the service because the options carry only a bare pointer to the stream:
        // locals are destroyed in reverse order, so the stream outlives the service's threads.
        std::unique_ptr<std::ofstream> log;
        if (!logFile.empty()) {
            log = std::make_unique<std::ofstream>(logFile, std::ios::app);
            if (!*log) throw std::runtime_error("cannot write " + logFile);
            options.logStream = log.get();
        } else {
            // Without a stream the service would log to standard output, so logging is switched
            // off instead.
            options.logRequests = false;
        }
        StandInService service(options);
        service.start();
        if (!portFile.empty()) kelvora_standin::writePortFile(portFile, service.port());
        std::cerr << "kelvora-standin: serving https://tti-api.kelvora.com:" << service.port()
                  << " in private namespaces for " << command.front() << std::endl;
        // Runs while the service answers from its own threads; the two variables tell the program
        // where the configuration and the CA files are.
        const int status =
            kelvora_standin::runCommand(command,
                                        {{kelvora_standin::kConfigEnvironment, world.configFile()},
                                         {kelvora_standin::kCaEnvironment, world.caFile()}},
                                        original);
        service.stop();
        return status;
    } catch (const std::exception& e) {
        std::cerr << "kelvora-standin: --exec: " << e.what() << std::endl;
        return 125;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    StandInService::Options options;
    options.tls = true;
    options.logRequests = true;
    std::string caOut;
    std::string portFile;
    std::string logFile;
    std::string trustFile;
    std::vector<std::string> command;
    bool exec = false;
    bool portGiven = false;

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument whatever it looks like, so "--port-file --quiet" names a file
        // called --quiet. Advancing i keeps the value from being read as an option, while arg
        // still refers to the option and names it in error messages.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) usageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--port") {
            options.port = static_cast<int>(number(arg, value(), 0, 65535));
            // Remembered because --port 0 is a valid request for any free port and must not be
            // mistaken for a missing --port when --exec picks its default.
            portGiven = true;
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
            // Zero is refused; the upper limit is 1073741824 bytes.
            options.pieceSize = static_cast<std::size_t>(number(arg, value(), 1, 1L << 30));
        } else if (arg == "--piece-pause-ms") {
            options.piecePause = std::chrono::milliseconds(number(arg, value(), 0, 3600L * 1000));
        } else if (arg == "--port-file") {
            portFile = value();
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else if (arg == "--log") {
            logFile = value();
        } else if (arg == "--trust") {
            trustFile = value();
        } else if (arg == "--exec") {
            exec = true;
            std::size_t first = i + 1;
            if (first < args.size() && args[first] == "--") ++first;
            command.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
            if (command.empty()) usageError("--exec needs a program");
            break;
        } else {
            usageError("unknown option " + arg);
        }
    }
    // These checks wait until the whole line is read because options may come in any order.
    // Comparing the two empty() results finds the case where just one of the pair was given.
    if (options.certFile.empty() != options.keyFile.empty()) usageError("--cert and --key go together");
    if (!options.tls && !options.certFile.empty()) usageError("--cert and --key need HTTPS; drop --http");
    if (!caOut.empty() && (!options.tls || !options.certFile.empty())) {
        usageError("--ca-out applies only to a generated certificate");
    }

    if (exec && !options.tls) usageError("--exec serves HTTPS; drop --http");
    // By now the certificate and key are known to come together, so comparing the certificate with
    // the trust file covers all three.
    if (exec && options.certFile.empty() != trustFile.empty()) {
        usageError("--exec takes --cert and --key with --trust, or generates all three");
    }
    if (!exec && (!logFile.empty() || !trustFile.empty())) usageError("--log and --trust go with --exec");

    if (exec) {
        if (!portGiven) options.port = 443;
        return execInPrivateNamespaces(options, command, logFile, caOut, portFile, trustFile);
    }

    const sigset_t stopSignals = kelvora_standin::blockStopSignals();

    try {
        if (options.tls && options.certFile.empty()) {
            std::vector<std::string> ips = {"127.0.0.1"};
            // Clients that connect by IP address need it in the certificate; a host name given
            // with --host is not added.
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

        // The main thread sleeps here while the service's threads answer requests.
        const int received = kelvora_standin::waitForStopSignal(stopSignals);
        std::cerr << "kelvora-standin: " << (received == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping"
                  << std::endl;
        // Wakes replies that are pausing and joins the server thread before the process ends.
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "kelvora-standin: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
