// The transfer against real servers that no one here wrote, on loopback: Debian's nginx as a
// TLS front before kelvora-standin (HTTP/1.1, HTTP/2 offered, TLS 1.2 only, its own 413, 429,
// 502 and 503 pages and a close without a reply), and tinyproxy as the HTTPS proxy that curl
// finds in the environment (allowing the tunnel, denying it, asking for credentials), with
// and without no_proxy.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_report_check.h"
#include "credentials.h"
#include "facade/kelvora_vision_engine_private.h"
#include "server_process.h"
#include "test_pki.h"
#include "write_file.h"

namespace {

// Sends one engine request per table row through running nginx and tinyproxy processes, then
// checks three things: the outcome text the isolated run reports, the lines added to nginx's
// access log, and the CONNECT lines added to the proxy's log. One RealServers object serves the
// whole suite, so its logs keep growing and a row compares them with counts taken before its own
// run. Rows must therefore run one after another; a request from elsewhere in between would shift
// the counts. A setup that could not start turns the rows into skips that carry the reason.
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
// The system CA bundle libcurl was built to read.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// Tries for each server start. A port found free can be taken before the server binds it, so a new
// try picks new ports and rewrites the configuration.
constexpr int kAttempts = 5;

// A file that cannot be opened reads as an empty string, so failure messages can join the outputs
// of servers that were never started.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// nginx's locations of every front: the service behind it, and nginx's own answers.
std::string nginxLocations(int standinPort)
{
    // The exact-match location and a proxy_pass without a path hand the request path on unchanged.
    // Host goes on as the client sent it, port included, where nginx would otherwise put the
    // proxy_pass address. With buffering off, the reply is relayed as it arrives.
    std::string text = "location = /v2.1/tti { proxy_pass http://127.0.0.1:" + std::to_string(standinPort) +
                       "; proxy_http_version 1.1; proxy_set_header Host $http_host; proxy_buffering off; }\n";
    // Status 413 gives "location = /413/v2.1/tti", which a row reaches with the path prefix
    // "/413". 444 is nginx's own code for closing the connection without sending a response; the
    // access log still records it.
    for (const char* status : {"413", "429", "502", "503", "444"}) {
        text += std::string("location = /") + status + "/v2.1/tti { return " + status + "; }\n";
    }
    return text;
}

// The servers, started once for all rows; `skip` says why not when something is missing.
struct RealServers {
    // Holds the configurations, keys, logs and outputs of all servers. Owned by this object and
    // removed by its destructor.
    std::string dir;
    kelvora_standin::TestPki pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
    // Empty once every server is up; a row checks this before it uses a port.
    std::string skip;
    ServerProcess standin;
    ServerProcess nginx;
    ServerProcess allowingProxy;
    ServerProcess denyingProxy;
    ServerProcess askingProxy;
    // This and the other ports are set anew by each start attempt, so they are meaningful only
    // while `skip` is empty.
    int http1Port = 0;
    int http2Port = 0;
    int tls12Port = 0;
    int allowingPort = 0;
    int denyingPort = 0;
    int askingPort = 0;

    RealServers()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array rather
        // than a pointer to a literal.
        char pattern[] = "/tmp/kelvora-real-servers-XXXXXX";
        dir = ::mkdtemp(pattern);
        if (::access(kNginx, X_OK) != 0) {
            skip = std::string(kNginx) + " is missing (apt-get install nginx)";
        } else if (::access(kTinyproxy, X_OK) != 0) {
            skip = std::string(kTinyproxy) + " is missing (apt-get install tinyproxy)";
        } else {
            skip = startAll();
        }
    }

    // The servers are stopped before the directory goes, because they keep logs open in it; the
    // members' own destructors would run only after this body. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~RealServers()
    {
        standin.stop();
        nginx.stop();
        allowingProxy.stop();
        denyingProxy.stop();
        askingProxy.stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // A copy would share `dir`, and the first destructor to run would remove it under the other.
    RealServers(const RealServers&) = delete;
    RealServers& operator=(const RealServers&) = delete;

    std::string startAll()
    {
        const std::string portFile = dir + "/standin.port";
        const kelvora_standin::Credentials account;
        // The port list is empty, so start() returns as soon as the process is spawned and not
        // seen to have ended. Readiness is learned from the port file below.
        if (!standin.start({KELVORA_STANDIN_PROGRAM, "--http", "--port-file", portFile, "--app-id",
                            account.appId, "--api-key", account.apiKey, "--secret-key", account.secretKey},
                           dir + "/standin.out", {})) {
            return "kelvora-standin did not start";
        }
        int standinPort = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // While the file is absent or empty the extraction fails and standinPort stays 0, which
        // the check after the loop takes as "no port". Each pass opens a new stream, since a
        // failed one would not look at the file again.
        while (!(std::ifstream(portFile) >> standinPort) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (standinPort == 0) {
            return "kelvora-standin wrote no port";
        }
        kelvora_standin::writeFile(dir + "/server.pem", pki.serverCertPem);
        kelvora_standin::writeFile(dir + "/server.key", pki.serverKeyPem);
        kelvora_standin::writeFile(dir + "/locations.conf", nginxLocations(standinPort));
        if (!startNginx()) {
            // Both files are read because nginx can report a startup error on stderr, which goes
            // to nginx.out, as well as in its error log.
            return "nginx did not start: " + readAll(dir + "/nginx.out") + readAll(dir + "/nginx-error.log");
        }
        // Taken only after startNginx() has succeeded, as each of its attempts replaces the three
        // ports.
        const std::vector<int> fronts = {http1Port, http2Port, tls12Port};
        // tinyproxy allows CONNECT to every port when no ConnectPort is given, so the denying
        // proxy lists port 1, which is none of the fronts, instead of an empty list. The asking
        // proxy does allow the fronts, so its refusal can come only from the missing credentials.
        if (!startProxy(allowingProxy, allowingPort, "allowing", fronts, false) ||
            !startProxy(denyingProxy, denyingPort, "denying", {1}, false) ||
            !startProxy(askingProxy, askingPort, "asking", fronts, true)) {
            return "tinyproxy did not start: " + readAll(dir + "/allowing.out") +
                   readAll(dir + "/denying.out") + readAll(dir + "/asking.out");
        }
        return std::string();
    }

    // Three fronts on ports picked free, tried again should one be taken meanwhile. As root,
    // nginx is told to stay the current user; otherwise it is the current user already.
    bool startNginx()
    {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            http1Port = freeLoopbackPort();
            http2Port = freeLoopbackPort();
            tls12Port = freeLoopbackPort();
            std::string user;
            if (::geteuid() == 0) {
                // getpwuid returns null for a user ID without an entry, hence the fallback name.
                // Run as root, this typically gives "user root;".
                const passwd* entry = ::getpwuid(::geteuid());
                user = std::string("user ") + (entry != nullptr ? entry->pw_name : "root") + ";\n";
            }
            const std::string listen = "listen 127.0.0.1:";
            // Without daemon and master process, nginx stays the very process that was spawned,
            // whose PID ServerProcess checks for the listening sockets and later signals. The
            // temporary paths, PID file and logs all lie in `dir`, so no system directory has to
            // be writable. The "front" format writes lines such as "40001 POST HTTP/1.1 TLSv1.3
            // 200", which the test compares word for word.
            kelvora_standin::writeFile(
                dir + "/nginx.conf",
                user + "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                    "/nginx-error.log info;\nevents { worker_connections 64; }\nhttp {\n"
                    "log_format front '$server_port $request_method $server_protocol $ssl_protocol "
                    "$status';\n"
                    "access_log " +
                    dir + "/access.log front;\nclient_body_temp_path " + dir + "/body;\nproxy_temp_path " +
                    dir + "/proxy;\nfastcgi_temp_path " + dir + "/fastcgi;\nuwsgi_temp_path " + dir +
                    "/uwsgi;\nscgi_temp_path " + dir + "/scgi;\nssl_certificate " + dir +
                    "/server.pem;\nssl_certificate_key " + dir +
                    "/server.key;\n"
                    // nginx 1.22 leaves TLS 1.3 out by default.
                    "ssl_protocols TLSv1.2 TLSv1.3;\n" +
                    "server { " + listen + std::to_string(http1Port) + " ssl; include " + dir +
                    "/locations.conf; }\n" + "server { " + listen + std::to_string(http2Port) +
                    " ssl http2; include " + dir + "/locations.conf; }\n" + "server { " + listen +
                    std::to_string(tls12Port) + " ssl; ssl_protocols TLSv1.2; include " + dir +
                    "/locations.conf; }\n}\n");
            // True only when all three ports are listened on by this process. If nginx ends early,
            // for instance over a taken port, the next attempt starts with three new ones.
            if (nginx.start({kNginx, "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out",
                            {http1Port, http2Port, tls12Port})) {
                return true;
            }
        }
        return false;
    }

    // `port` is an output: it holds the port of the latest attempt and is of use only when this
    // returns true. `name` is the stem of the proxy's .conf, .log and .out files, and the test
    // builds the log's path from the same names.
    bool startProxy(ServerProcess& proxy, int& port, const std::string& name,
                    const std::vector<int>& connectPorts, bool asksCredentials)
    {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            port = freeLoopbackPort();
            std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                               dir + "/" + name +
                               ".log\"\nLogLevel Connect\nMaxClients 16\nAllow 127.0.0.1\n";
            for (const int connectPort : connectPorts) {
                conf += "ConnectPort " + std::to_string(connectPort) + "\n";
            }
            // The proxy URL given to the engine carries no user or password, so this proxy answers
            // CONNECT with 407.
            if (asksCredentials) {
                conf += "BasicAuth kelvora secret\n";
            }
            kelvora_standin::writeFile(dir + "/" + name + ".conf", conf);
            // -d keeps tinyproxy in the foreground, so the spawned PID is the one that listens and
            // the one stop() signals.
            if (proxy.start({kTinyproxy, "-d", "-c", dir + "/" + name + ".conf"}, dir + "/" + name + ".out",
                            {port})) {
                return true;
            }
        }
        return false;
    }
};

enum class Front { Http1, Http2Offered, Tls12Only };
enum class Proxy { None, Allowing, Denying, AskingCredentials };

// One row: where the request goes, by which way, and what must be seen afterwards. An empty
// `logged` is itself a check: nginx must then have logged no request at all.
struct RealServerCase {
    const char* name;
    Front front;
    const char* pathPrefix;  // "" for the service, "/413" for nginx's own 413 page, ...
    Proxy proxy;
    bool noProxy;  // no_proxy names the service's address
    // The run's outcome: "ok 1" (an image delivered), else "code N message".
    std::string outcome;
    // What nginx's access log says of the request ("HTTP/1.1 TLSv1.3 200"), when the row asks.
    std::string logged;
};

// Names the case in test listings.
void PrintTo(const RealServerCase& c, std::ostream* os) { *os << c.name; }

// The servers are built before the first row and destroyed after the last, so the processes are
// stopped and their directory removed at the end of the suite instead of during static
// destruction.
class RealServerRows : public testing::TestWithParam<RealServerCase> {
protected:
    static void SetUpTestSuite() { servers_ = std::make_unique<RealServers>(); }
    static void TearDownTestSuite() { servers_.reset(); }

    static std::unique_ptr<RealServers> servers_;
};

std::unique_ptr<RealServers> RealServerRows::servers_;

// A missing file gives no lines, so a log that has not been written yet counts as 0.
std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// How often a log names `needle`.
std::size_t mentions(const std::string& path, const std::string& needle)
{
    // Counts lines, not occurrences: a line with the needle twice adds one.
    const std::vector<std::string> lines = linesOf(path);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    }));
}

// Takes the log counts, runs the engine in isolation, then compares the outcome and the growth of
// both logs. The counts must be read before the run, or the row's own entries would be part of
// them.
TEST_P(RealServerRows, AnswerTheRunAsARealServiceWould)
{
    const RealServerCase& c = GetParam();
    const RealServers& servers = *servers_;
    if (!servers.skip.empty()) {
        GTEST_SKIP() << servers.skip;
    }
    const int port = c.front == Front::Http1          ? servers.http1Port
                     : c.front == Front::Http2Offered ? servers.http2Port
                                                      : servers.tls12Port;
    // Proxy::None also lands on the asking proxy here and in the log's name, but neither the port
    // nor the count is used for such a row.
    const int proxyPort = c.proxy == Proxy::Allowing  ? servers.allowingPort
                          : c.proxy == Proxy::Denying ? servers.denyingPort
                                                      : servers.askingPort;
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(port) + c.pathPrefix + "/v2.1/tti";
    const std::string proxyLog = servers.dir + "/" +
                                 (c.proxy == Proxy::Allowing  ? "allowing"
                                  : c.proxy == Proxy::Denying ? "denying"
                                                              : "asking") +
                                 ".log";
    // The space at the end closes the port number: without it, a search for port 4000 would also
    // match a tunnel to 40001.
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(port) + " ";
    const std::size_t tunnelsBefore = mentions(proxyLog, tunnel);
    const std::size_t loggedBefore = linesOf(servers.dir + "/access.log").size();
    const std::string bundle = servers.dir + "/ca.pem";
    kelvora_standin::writeFile(bundle, servers.pki.caCertPem);

    // CLONE_NEWNS asks for a separate mount namespace, so that the CA bundle is replaced for this
    // run and not for the whole machine. The string the callback returns is what the row later
    // compares as report.text.
    const ChildReport report = runIsolated(CLONE_NEWNS, [&] {
        // The engine verifies the front as shipped: the system's store holds the test CA alone.
        if (!bindMount(bundle, kSystemCaBundle)) {
            return std::string("SKIP: cannot bind-mount over ") + kSystemCaBundle;
        }
        // libcurl takes proxy settings from these variables, so ones inherited from the caller's
        // shell could reroute a row or bypass its proxy. They are cleared first, and the row's own
        // settings follow before the engine is created.
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        if (c.proxy != Proxy::None) {
            ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
        }
        if (c.noProxy) {
            ::setenv("no_proxy", "127.0.0.1", 1);
        }
        KelvoraVisionEnginePrivate engine(endpoint);
        const kelvora_standin::Credentials account;
        engine.setConfig(account.configJson());
        // Counts successful results only, so "ok 1" demands both that generateImage succeeded and
        // that the callback delivered exactly one image by the time it returned.
        int images = 0;
        engine.setGenerationResultCallback([&](const auto& result) { images += result.success ? 1 : 0; });
        engine.setImageSize(512, 512);
        const auto outcome = engine.generateImage("a red fox");
        // A failure reads like "code 1 CONNECT tunnel failed, response 403": the error's code, a
        // space, then its message.
        return outcome.ok ? "ok " + std::to_string(images)
                          : "code " + std::to_string(outcome.error.code) + " " + outcome.error.message;
    });
    ASSERT_CHILD_RAN(report, "SKIP: ");
    EXPECT_EQ(report.text, c.outcome);
    // nginx logs a request once it has finished with it, which may be a moment after the run.
    std::vector<std::string> logged = linesOf(servers.dir + "/access.log");
    // With 3 lines before, a row that reaches nginx expects 4, and a row whose tunnel is refused
    // still expects 3.
    const std::size_t expected = loggedBefore + (c.logged.empty() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits only for missing lines; a row that expects none does not enter the loop.
    while (logged.size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        logged = linesOf(servers.dir + "/access.log");
    }
    // The request reached the service once, or not at all.
    ASSERT_EQ(logged.size(), expected);
    // back() is valid here: the assertion above has fixed the size at loggedBefore + 1.
    if (!c.logged.empty()) {
        // The port at the start of the line shows that the intended front took the request, not
        // one of the other two.
        EXPECT_EQ(logged.back(), std::to_string(port) + " POST " + c.logged);
    }
    if (c.proxy != Proxy::None) {
        // A refused tunnel counts as well, so a 403 or 407 must not lead to a second CONNECT. With
        // no_proxy the count must not change.
        EXPECT_EQ(mentions(proxyLog, tunnel), tunnelsBefore + (c.noProxy ? 0 : 1))
            << "the tunnel was asked for the wrong number of times";
    }
    std::cout << c.name << ": " << report.text
              << "; nginx logged: " << (c.logged.empty() ? "" : logged.back()) << std::endl;
}

const std::string kImage = "ok 1";
std::string noImageReply(int status)
{
    // For 413 this gives "code 1 No image reply from the service (HTTP 413)": the code stays 1 and
    // only the status in the message varies.
    return "code 1 No image reply from the service (HTTP " + std::to_string(status) + ")";
}

// A row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores. Where the tunnel is allowed, TLS still runs between the engine and nginx, so
// the expected log text equals that of the direct row.
INSTANTIATE_TEST_SUITE_P(
    NginxAndTinyproxy, RealServerRows,
    testing::Values(
        RealServerCase{"http1_front", Front::Http1, "", Proxy::None, false, kImage, "HTTP/1.1 TLSv1.3 200"},
        // Offered HTTP/2 by ALPN, the engine still speaks the version its signature names.
        RealServerCase{"http2_offered", Front::Http2Offered, "", Proxy::None, false, kImage,
                       "HTTP/1.1 TLSv1.3 200"},
        RealServerCase{"tls12_only", Front::Tls12Only, "", Proxy::None, false, kImage,
                       "HTTP/1.1 TLSv1.2 200"},
        RealServerCase{"nginx_413", Front::Http1, "/413", Proxy::None, false, noImageReply(413),
                       "HTTP/1.1 TLSv1.3 413"},
        RealServerCase{"nginx_429", Front::Http1, "/429", Proxy::None, false, noImageReply(429),
                       "HTTP/1.1 TLSv1.3 429"},
        RealServerCase{"nginx_502", Front::Http1, "/502", Proxy::None, false, noImageReply(502),
                       "HTTP/1.1 TLSv1.3 502"},
        RealServerCase{"nginx_503", Front::Http1, "/503", Proxy::None, false, noImageReply(503),
                       "HTTP/1.1 TLSv1.3 503"},
        RealServerCase{"nginx_closes_without_reply", Front::Http1, "/444", Proxy::None, false,
                       "code 1 The service closed the connection before replying", "HTTP/1.1 TLSv1.3 444"},
        RealServerCase{"proxy_allows_the_tunnel", Front::Http1, "", Proxy::Allowing, false, kImage,
                       "HTTP/1.1 TLSv1.3 200"},
        RealServerCase{"proxy_denies_the_tunnel", Front::Http1, "", Proxy::Denying, false,
                       "code 1 CONNECT tunnel failed, response 403", ""},
        RealServerCase{"proxy_asks_for_credentials", Front::Http1, "", Proxy::AskingCredentials, false,
                       "code 1 CONNECT tunnel failed, response 407", ""},
        // The denying proxy is named, and passed by.
        RealServerCase{"no_proxy_passes_the_proxy_by", Front::Http1, "", Proxy::Denying, true, kImage,
                       "HTTP/1.1 TLSv1.3 200"}),
    [](const testing::TestParamInfo<RealServerCase>& info) { return std::string(info.param.name); });

}  // namespace
