// The stand-in's own small HTTP/1.1 server, plain or TLS, one thread per connection, that
// answers like the service and misbehaves on its connections as a test asks.
#include "connection_fault_server.h"

#include "listening_socket.h"
#include "openssl_handles.h"
#include "owned_fd.h"
#include "prompt_image.h"
#include "reply_builders.h"
#include "request_check.h"
#include "standard_reply.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kelvora_standin {

namespace {

constexpr std::size_t kJunkBytes = std::size_t{256} << 10;
// 426 KiB of "102 Processing": past the 300 KiB that curl accepts of a reply's head, interim
// responses included.
constexpr int kInterimLines = 16384;
constexpr std::chrono::seconds kMisbehaveBound{10};

SslContext serverContext(const std::string& certPem, const std::string& keyPem)
{
    SslContext ctx(SSL_CTX_new(TLS_server_method()));
    const Certificate cert = certificateFromPem(certPem);
    const Pkey key = privateKeyFromPem(keyPem);
    if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        throw std::runtime_error("connection fault server: the TLS certificate or key is not usable");
    }
    // OpenSSL's defaults otherwise: TLS 1.3 session tickets, as a plain server sends them.
    return ctx;
}

// StrayResponse's unsolicited answer: a complete 200 with a 640x480 JPEG.
std::string strayResponse()
{
    const std::string body = imageReply({renderPromptImage("a stray reply", 640, 480, FIF_JPEG)});
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string hex(std::size_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

// One accepted connection, plain or TLS, with blocking reads and writes.
class Connection {
public:
    Connection(OwnedFd fd, SSL_CTX* ctx) : fd_(std::move(fd))
    {
        if (ctx != nullptr) {
            ssl_.reset(SSL_new(ctx));
            SSL_set_fd(ssl_.get(), fd_.get());
        }
    }

    // The TLS handshake (nothing for plain); false when it failed.
    bool handshake() { return !ssl_ || SSL_accept(ssl_.get()) == 1; }
    bool resumed() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }
    int fd() const { return fd_.get(); }

    // Something to read (or the peer's end) within `milliseconds`.
    bool readable(int milliseconds)
    {
        if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
        pollfd watched{fd_.get(), POLLIN, 0};
        return ::poll(&watched, 1, milliseconds) > 0;
    }

    // Appends what arrives to `into`; false at the peer's end or an error.
    bool read(std::string& into)
    {
        char buffer[16384];
        const int n = ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer)
                           : static_cast<int>(::recv(fd_.get(), buffer, sizeof buffer, 0));
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool write(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const std::size_t left = bytes.size() - done;
            const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
            const int n = ssl_ ? SSL_write(ssl_.get(), bytes.data() + done, chunk)
                               : static_cast<int>(::send(fd_.get(), bytes.data() + done,
                                                         static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends FIN at once, whatever the TLS layer would say first.
    void close() { ::shutdown(fd_.get(), SHUT_RDWR); }
    // Sends RST instead: the connection is gone without an orderly end.
    void reset()
    {
        const linger abort{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        fd_ = OwnedFd();
    }

private:
    OwnedFd fd_;
    Ssl ssl_;
};

// A request parsed off the wire.
std::optional<RawHttpRequest> parseHead(const std::string& head, std::size_t& bodyBytes, bool& expectContinue,
                                        bool& closeAfter)
{
    RawHttpRequest raw;
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t space = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', space + 1);
    if (space == std::string::npos || secondSpace == std::string::npos) return std::nullopt;
    raw.method = requestLine.substr(0, space);
    raw.target = requestLine.substr(space + 1, secondSpace - space - 1);
    bodyBytes = 0;
    expectContinue = false;
    closeAfter = false;
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        raw.headers.emplace(name, value);
        const std::string key = lower(name);
        if (key == "content-length") bodyBytes = static_cast<std::size_t>(std::stoull(value));
        if (key == "expect" && lower(value) == "100-continue") expectContinue = true;
        if (key == "connection" && lower(value) == "close") closeAfter = true;
    }
    return raw;
}

std::string joinedSteps(const ScriptedReply& reply)
{
    std::string body;
    for (const ReplyStep& step : reply.steps) {
        for (std::size_t i = 0; i < step.repeat; ++i) body += step.bytes;
    }
    return body;
}

std::string reasonOf(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

}  // namespace

class ConnectionFaultServer::Impl {
public:
    explicit Impl(Options o)
        : options(std::move(o)),
          ctx(options.tls ? serverContext(options.certPem, options.keyPem) : SslContext()),
          stray(options.fault == ConnectionFault::StrayResponse ? strayResponse() : std::string()),
          listener({"connection fault server", 64, true})
    {
        // The workers are started from the accepting thread and inherit its blocked SIGPIPE.
        listener.startAccepting(
            [this](OwnedFd connection, int clientPort) { accepted(std::move(connection), clientPort); });
    }

    ~Impl()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            for (const auto& state : live) ::shutdown(state->fd, SHUT_RDWR);
        }
        changed.notify_all();
        listener.stopAccepting();
        for (std::thread& worker : workers) worker.join();
    }

    // What the server keeps of a live connection.
    struct State {
        int fd = -1;
        bool idle = false;
        std::size_t actedUpTo = 0;
    };

    // On the accepting thread: a worker for the connection.
    void accepted(OwnedFd connection, int clientPort)
    {
        int yes = 1;
        ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::lock_guard<std::mutex> lock(mutex);
        ++connections;
        workers.emplace_back(
            [this, fd = std::move(connection), clientPort]() mutable { serve(std::move(fd), clientPort); });
    }

    void serve(OwnedFd fd, int clientPort)
    {
        const int descriptor = fd.get();
        Connection connection(std::move(fd), ctx.get());
        auto state = std::make_shared<State>();
        state->fd = descriptor;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            // Acts asked for before this connection existed are not its own.
            state->actedUpTo = actsRequested;
            live.push_back(state);
        }
        if (connection.handshake()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (options.tls) {
                    ++handshakes;
                    resumed += connection.resumed() ? 1 : 0;
                }
            }
            converse(connection, *state, clientPort);
        }
        connection.close();
        std::lock_guard<std::mutex> lock(mutex);
        live.remove(state);
        changed.notify_all();
    }

    // Requests and replies until the connection ends.
    void converse(Connection& connection, State& state, int clientPort)
    {
        std::string buffer;
        bool answered = false;
        for (;;) {
            if (buffer.empty() && !waitWhileIdle(connection, state, answered)) return;
            std::size_t headEnd;
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!connection.read(buffer)) return;
            }
            std::size_t bodyBytes = 0;
            bool expectContinue = false;
            bool closeAfter = false;
            std::optional<RawHttpRequest> raw =
                parseHead(buffer.substr(0, headEnd + 2), bodyBytes, expectContinue, closeAfter);
            buffer.erase(0, headEnd + 4);
            if (!raw) return;
            if (expectContinue && buffer.size() < bodyBytes &&
                !connection.write("HTTP/1.1 100 Continue\r\n\r\n")) {
                return;
            }
            while (buffer.size() < bodyBytes) {
                if (!connection.read(buffer)) return;
            }
            raw->body = buffer.substr(0, bodyBytes);
            buffer.erase(0, bodyBytes);
            std::size_t number = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ports.push_back(clientPort);
                number = ports.size();
            }
            if (options.fault == ConnectionFault::CloseAfterRequest && number == 2) return;
            if (options.fault == ConnectionFault::ResetAfterRequest && number == 2) {
                connection.reset();
                return;
            }
            if (!connection.write(replyTo(*raw)) || closeAfter) return;
            answered = true;
        }
    }

    // Waits for the next request's first byte, doing the fault's act whenever misbehave()
    // asks for it on a connection that has `answered` a request; false when the connection
    // is to end.
    bool waitWhileIdle(Connection& connection, State& state, bool answered)
    {
        for (;;) {
            std::size_t target = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) return false;
                state.idle = true;
                target = actsRequested;
            }
            if (state.actedUpTo < target) {
                // More interim lines than the client's buffers hold are written only as it
                // reads them: misbehave() is told first.
                const bool reportFirst = options.fault == ConnectionFault::InterimLines;
                if (reportFirst) acted(state, target);
                const bool goesOn = !answered || act(connection);
                if (!reportFirst) acted(state, target);
                if (!goesOn) return false;
            }
            if (connection.readable(10)) {
                std::lock_guard<std::mutex> lock(mutex);
                state.idle = false;
                return true;
            }
        }
    }

    void acted(State& state, std::size_t target)
    {
        std::lock_guard<std::mutex> lock(mutex);
        state.actedUpTo = target;
        changed.notify_all();
    }

    // The fault's act on an idle connection; false when the connection is to end.
    bool act(Connection& connection)
    {
        switch (options.fault) {
            case ConnectionFault::StrayResponse:
                return connection.write(stray);
            case ConnectionFault::TimeoutThenClose:
                connection.write(
                    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return false;
            case ConnectionFault::InterimLines: {
                std::string lines;
                for (int i = 0; i < kInterimLines; ++i) lines += "HTTP/1.1 102 Processing\r\n\r\n";
                return connection.write(lines);
            }
            case ConnectionFault::None:
            case ConnectionFault::JunkAfterChunkedBody:
            case ConnectionFault::CloseAfterRequest:
            case ConnectionFault::ResetAfterRequest:
                break;
        }
        return true;
    }

    // The service's answer to one request, framed by its length, or chunked and followed by
    // junk.
    std::string replyTo(const RawHttpRequest& raw) const
    {
        const ReceivedRequest received =
            inspectRequest(raw, options.credentials, std::string(), std::chrono::system_clock::now());
        const ScriptedReply reply = standardReply(received, 0, std::chrono::milliseconds(0));
        const std::string body = joinedSteps(reply);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) +
                           "\r\nContent-Type: " + reply.contentType + "\r\n";
        if (options.fault == ConnectionFault::JunkAfterChunkedBody) {
            return head + "Transfer-Encoding: chunked\r\n\r\n" + hex(body.size()) + "\r\n" + body +
                   "\r\n0\r\n\r\n" + std::string(kJunkBytes, 'x');
        }
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    void misbehave()
    {
        std::unique_lock<std::mutex> lock(mutex);
        const std::size_t target = ++actsRequested;
        changed.wait_for(lock, kMisbehaveBound, [&] {
            return std::all_of(live.begin(), live.end(), [&](const std::shared_ptr<State>& state) {
                return state->actedUpTo >= target || !state->idle;
            });
        });
    }

    Options options;
    SslContext ctx;
    std::string stray;
    ListeningSocket listener;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;                   // guarded by mutex
    std::list<std::shared_ptr<State>> live;  // guarded by mutex
    std::vector<std::thread> workers;        // guarded by mutex (joined after the accept loop)
    std::vector<int> ports;                  // guarded by mutex
    std::size_t connections = 0;             // guarded by mutex
    std::size_t handshakes = 0;              // guarded by mutex
    std::size_t resumed = 0;                 // guarded by mutex
    std::size_t actsRequested = 0;           // guarded by mutex
};

ConnectionFaultServer::ConnectionFaultServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}

ConnectionFaultServer::~ConnectionFaultServer() = default;

std::string ConnectionFaultServer::endpoint() const
{
    return std::string(impl_->options.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->listener.port()) + kServicePath;
}

int ConnectionFaultServer::port() const { return impl_->listener.port(); }

void ConnectionFaultServer::misbehave() { impl_->misbehave(); }

std::vector<int> ConnectionFaultServer::requestPorts() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ports;
}

std::size_t ConnectionFaultServer::connections() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

std::size_t ConnectionFaultServer::handshakes() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->handshakes;
}

std::size_t ConnectionFaultServer::resumedHandshakes() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->resumed;
}

}  // namespace kelvora_standin
