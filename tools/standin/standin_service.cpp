// The stand-in's server: cpp-httplib on loopback, its TLS material, the request checks and
// the replies sent piece by piece.
#include "standin_service.h"

#include "accepted_connections.h"
#include "connection_threads.h"
#include "openssl_handles.h"
#include "request_check.h"
#include "request_log.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvora_standin {

namespace {

constexpr std::chrono::seconds kStartBound{10};

// A connection kept as a real service's front end keeps it: nginx serves up to 1000 requests
// on one, and cloud load balancers close one after 60 s idle (nginx after 75 s). cpp-httplib's
// own 5 requests and 5 s would make every kept client reconnect, in benchmarks above all.
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr time_t kKeepAliveIdleSeconds = 60;
// Connections waiting to be accepted, as nginx's default on Linux: hosts try many engines at
// once, and cpp-httplib's 5 loses the SYNs of a load test's burst (each lost one costs a
// second). The kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 511;
// Connections served at once, each on a thread of its own; more wait for one to end.
constexpr std::size_t kConnectionThreads = 512;

// Headers cpp-httplib adds to a request for its handlers; not part of what the client sent.
bool isSyntheticHeader(const std::string& name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// cpp-httplib's Server constructor sets SIGPIPE to SIG_IGN for the whole process. A test
// process must keep the disposition its host code chose (the engine's own SIGPIPE handling is
// under test there), so it is put back; the server's threads block SIGPIPE instead.
template <typename Make>
std::unique_ptr<httplib::Server> keepingSigpipe(Make make)
{
    static std::mutex serialised;
    std::lock_guard<std::mutex> lock(serialised);
    struct sigaction previous {};
    sigaction(SIGPIPE, nullptr, &previous);
    std::unique_ptr<httplib::Server> server;
    try {
        server = make();
    } catch (...) {
        sigaction(SIGPIPE, &previous, nullptr);
        throw;
    }
    sigaction(SIGPIPE, &previous, nullptr);
    return server;
}

std::unique_ptr<httplib::Server> makeServer(const StandInService::Options& options)
{
    if (!options.tls) return keepingSigpipe([] { return std::make_unique<httplib::Server>(); });
    std::unique_ptr<httplib::Server> server;
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        server = keepingSigpipe([&] {
            return std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
        });
    } else if (!options.certPem.empty() && !options.keyPem.empty()) {
        const Certificate cert = certificateFromPem(options.certPem);
        const Pkey key = privateKeyFromPem(options.keyPem);
        if (!cert || !key) throw std::runtime_error("stand-in: the certificate or key PEM does not parse");
        // The SSL context takes its own references; ours are released on return.
        server = keepingSigpipe([&] { return std::make_unique<httplib::SSLServer>(cert.get(), key.get()); });
    } else {
        throw std::invalid_argument("stand-in: TLS needs certFile and keyFile, or certPem and keyPem");
    }
    if (!server->is_valid()) throw std::runtime_error("stand-in: the TLS certificate or key is not usable");
    return server;
}

// The group's TLS name and, where it has one, its NIST name: "secp384r1 (P-384)".
std::string groupName(SSL* ssl, int nid)
{
    const char* name = SSL_group_to_name(ssl, nid);
    std::string text = name != nullptr ? name : OBJ_nid2sn(nid);
    const char* nist = EC_curve_nid2nist(nid);
    if (nist != nullptr) text += std::string(" (") + nist + ")";
    return text;
}

TlsConnection tlsConnectionOf(const SSL* ssl)
{
    SSL* const handle = const_cast<SSL*>(ssl);  // OpenSSL's getters take a non-const SSL
    TlsConnection tls;
    tls.protocol = SSL_get_version(ssl);
    const int group = SSL_get_negotiated_group(handle);
    tls.group = group > 0 ? groupName(handle, group) : "none";
    tls.resumed = SSL_session_reused(ssl) == 1;
    const int count = SSL_get1_groups(handle, nullptr);
    if (count > 0) {
        std::vector<int> offered(static_cast<std::size_t>(count));
        SSL_get1_groups(handle, offered.data());
        for (const int nid : offered) {
            if (!tls.offeredGroups.empty()) tls.offeredGroups += ", ";
            tls.offeredGroups += groupName(handle, nid);
        }
    }
    return tls;
}

std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

class StandInService::Impl {
public:
    explicit Impl(Options o) : options(std::move(o)) {}

    // Sleeps up to `duration`; false as soon as the service is stopping.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !wake.wait_for(lock, duration, [this] { return stopping; });
    }

    bool isStopping()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        RawHttpRequest raw{req.method, req.target, {}, req.body};
        for (const auto& [name, value] : req.headers) {
            if (!isSyntheticHeader(name)) raw.headers.emplace(name, value);
        }
        // cpp-httplib would gzip or brotli-compress JSON and HTML bodies for a client that
        // accepts it, merging the scripted pieces; the service sends them as they are. The
        // request object is the server's own non-const one, handed to us as const.
        const_cast<httplib::Headers&>(req.headers).erase("Accept-Encoding");

        const auto now = std::chrono::system_clock::now();
        ReceivedRequest received = inspectRequest(raw, options.credentials, options.expectedHost, now);
        received.remotePort = req.remote_port;
        if (req.ssl != nullptr) received.tls = tlsConnectionOf(req.ssl);
        Responder custom;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requestLog.push_back(received);
            custom = responder;
        }
        auto script = std::make_shared<ScriptedReply>(
            custom ? custom(received) : standardReply(received, options.pieceSize, options.piecePause));
        if (options.logRequests) {
            const std::string line = requestLogLine(received, *script, now);
            std::lock_guard<std::mutex> lock(logMutex());
            (options.logStream ? *options.logStream : std::cout) << line << std::endl;
        }

        res.status = script->status;
        for (const auto& [name, value] : script->headers) res.set_header(name, value);
        auto next = std::make_shared<Position>();
        switch (script->framing) {
            case BodyFraming::Chunked:
                res.set_chunked_content_provider(script->contentType,
                                                 [this, script, next](std::size_t, httplib::DataSink& sink) {
                                                     return provide(*script, *next, sink);
                                                 });
                break;
            case BodyFraming::UntilClose:
                // The end of such a body is the end of its connection, which cpp-httplib
                // would keep for the next request: it is ended here, after TLS's close_notify.
                res.set_header("Connection", "close");
                res.set_content_provider(script->contentType, [this, script, next, ssl = req.ssl](
                                                                  std::size_t, httplib::DataSink& sink) {
                    if (!provide(*script, *next, sink)) return false;
                    if (!next->done) return true;
                    if (ssl != nullptr) SSL_shutdown(const_cast<SSL*>(ssl));
                    return false;
                });
                break;
            case BodyFraming::ContentLength:
                res.set_content_provider(
                    script->contentLength, script->contentType,
                    [this, script, next](std::size_t, std::size_t, httplib::DataSink& sink) {
                        if (next->step < script->steps.size()) return provide(*script, *next, sink);
                        // Bytes still owed: cpp-httplib would ask again at once.
                        if (script->stallAfterSteps.count() > 0) pause(script->stallAfterSteps);
                        return false;
                    });
                break;
        }
    }

    // How far a reply has been sent: the step, and how often it was sent already.
    struct Position {
        std::size_t step = 0;
        std::size_t sent = 0;
        bool done = false;  // the body is complete
    };

    // Called by cpp-httplib until it is told the body is done (true after sink.done()) or
    // to drop the connection (false). Writes at most one step per call: each write becomes
    // one chunk on the wire at once.
    bool provide(const ScriptedReply& script, Position& next, httplib::DataSink& sink)
    {
        while (next.step < script.steps.size()) {
            const ReplyStep& step = script.steps[next.step];
            const bool first = next.sent == 0;
            if (++next.sent >= step.repeat) {
                ++next.step;
                next.sent = 0;
            }
            if (step.repeat == 0) continue;
            if (isStopping()) return false;
            if (first && step.pauseBefore.count() > 0 && !pause(step.pauseBefore)) return false;
            // A zero-length write would end cpp-httplib's chunk loop without the final chunk.
            if (!step.bytes.empty()) return sink.write(step.bytes.data(), step.bytes.size());
        }
        if (script.stallAfterSteps.count() > 0 && !pause(script.stallAfterSteps)) return false;
        if (script.closeAfterSteps || isStopping()) return false;
        sink.done();
        next.done = true;
        return true;
    }

    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> listenReturned{false};
    int port = 0;
    int listeningSocket = -1;  // cpp-httplib's, for the backlog

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;                    // guarded by mutex
    Responder responder;                      // guarded by mutex
    std::vector<ReceivedRequest> requestLog;  // guarded by mutex
};

StandInService::StandInService() : StandInService(Options{}) {}

StandInService::StandInService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

StandInService::~StandInService() { stop(); }

int StandInService::start()
{
    Impl& impl = *impl_;
    if (impl.server) throw std::logic_error("stand-in: already started");
    impl.server = makeServer(impl.options);
    httplib::Server& server = *impl.server;

    // cpp-httplib's default also sets SO_REUSEPORT, which would let a second server share a
    // fixed port silently; a clash must fail instead.
    // Without TCP_NODELAY a small last piece waits for the client's delayed ACK, and the
    // transfer time of one reply jumps by tens of milliseconds. Accepted sockets inherit it.
    // The listening socket is the last one cpp-httplib set up before its bind succeeded.
    server.set_socket_options([&impl](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        impl.listeningSocket = sock;
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    // An idle kept connection holds its thread this long; stop() ends it at once.
    server.set_keep_alive_timeout(kKeepAliveIdleSeconds);
    // cpp-httplib owns and deletes the queue it is handed.
    server.new_task_queue = [] { return new ConnectionThreads(kConnectionThreads); };
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content("stand-in failed: " + what, "text/plain");
        });
    const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.handle(req, res);
    };
    server.Post(".*", handler);
    server.Get(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    const std::string where = impl.options.host + ":" + std::to_string(impl.options.port);
    if (impl.options.port == 0) {
        impl.port = server.bind_to_any_port(impl.options.host);
    } else {
        impl.port = server.bind_to_port(impl.options.host, impl.options.port) ? impl.options.port : -1;
    }
    if (impl.port <= 0) {
        impl.server.reset();
        throw std::runtime_error("stand-in: cannot listen on " + where);
    }
    // cpp-httplib listens with a backlog fixed when it was built; listening again on the
    // same socket sets ours.
    if (impl.listeningSocket < 0 || ::listen(impl.listeningSocket, kListenBacklog) != 0) {
        impl.server.reset();
        throw std::runtime_error("stand-in: cannot set the listen backlog on " + where);
    }

    impl.thread = std::thread([&impl] {
        // OpenSSL's writes to a socket the peer has closed raise SIGPIPE. Blocked here, it is
        // kept from the process: the server's worker threads are started from this thread and
        // inherit the mask, and their writes fail with EPIPE instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        impl.server->listen_after_bind();
        impl.listenReturned = true;
    });

    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!server.is_running()) {
        if (impl.listenReturned || std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("stand-in: the server on " + where + " did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return impl.port;
}

void StandInService::stop()
{
    Impl& impl = *impl_;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.stopping = true;
    }
    impl.wake.notify_all();
    if (impl.server) impl.server->stop();
    if (impl.thread.joinable()) {
        // Kept connections waiting for their next request would hold their threads, and the
        // join, until they time out. Only the first stop: the port may serve another later.
        shutDownConnectionsAcceptedOn(impl.port);
        impl.thread.join();
    }
}

void StandInService::setResponder(Responder responder)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->responder = std::move(responder);
}

std::vector<ReceivedRequest> StandInService::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requestLog;
}

int StandInService::port() const { return impl_->port; }

std::string StandInService::endpoint() const
{
    return std::string(impl_->options.tls ? "https" : "http") + "://" + impl_->options.host + ":" +
           std::to_string(impl_->port) + kServicePath;
}

const StandInService::Options& StandInService::options() const { return impl_->options; }

}  // namespace kelvora_standin
