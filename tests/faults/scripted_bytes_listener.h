// ScriptedBytesListener: a loopback TCP listener, over TLS when given a certificate, that reads
// a request's head (and its body, when asked), answers with exact bytes (a partial status line,
// a bare head) and then closes or falls silent: the replies no HTTP server library would send.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "listening_socket.h"
#include "openssl_handles.h"
#include "owned_fd.h"

class ScriptedBytesListener {
public:
    struct Script {
        bool readBody = true;    // else only the head is read before answering
        std::string answer;      // written once the request (or its head) is read
        bool closeAfter = true;  // else the connection stays open and silent
    };

    // Over TLS with `certPem` and `keyPem` (PEM) when they are given, up to `maxTlsVersion`
    // (TLS1_2_VERSION, say; 0 for OpenSSL's highest).
    explicit ScriptedBytesListener(Script script, std::string certPem = std::string(),
                                   std::string keyPem = std::string(), int maxTlsVersion = 0)
        : script_(std::move(script)),
          certPem_(std::move(certPem)),
          keyPem_(std::move(keyPem)),
          maxTlsVersion_(maxTlsVersion),
          listener_({"scripted bytes listener", 64, false})
    {
        listener_.startAccepting(
            [this](kelvora_standin::OwnedFd connection, int) { serve(std::move(connection)); });
    }

    ~ScriptedBytesListener()
    {
        stopping_ = true;
        listener_.stopAccepting();
    }

    ScriptedBytesListener(const ScriptedBytesListener&) = delete;
    ScriptedBytesListener& operator=(const ScriptedBytesListener&) = delete;

    int port() const { return listener_.port(); }
    // Requests whose head arrived whole.
    std::size_t requestHeads() const { return heads_.load(); }

private:
    // Reads until `done` says the text so far is enough; false if the client left or the
    // listener is stopping.
    template <typename Done>
    bool readUntil(int fd, SSL* tls, std::string& text, Done done)
    {
        char buffer[65536];
        while (!done(text)) {
            pollfd ready{fd, POLLIN, 0};
            if (stopping_) {
                return false;
            }
            if ((tls == nullptr || SSL_pending(tls) == 0) && ::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            const long got = tls != nullptr ? SSL_read(tls, buffer, sizeof buffer)
                                            : static_cast<long>(::recv(fd, buffer, sizeof buffer, 0));
            if (got <= 0) {
                return false;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    // The server's side of a TLS handshake on `fd`; empty when it failed.
    kelvora_standin::Ssl acceptTls(int fd) const
    {
        const kelvora_standin::SslContext context(SSL_CTX_new(TLS_server_method()));
        const kelvora_standin::Certificate certificate = kelvora_standin::certificateFromPem(certPem_);
        const kelvora_standin::Pkey key = kelvora_standin::privateKeyFromPem(keyPem_);
        if (!context || !certificate || !key ||
            SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
            SSL_CTX_set_max_proto_version(context.get(), maxTlsVersion_) != 1) {
            return nullptr;
        }
        kelvora_standin::Ssl tls(SSL_new(context.get()));
        if (!tls || SSL_set_fd(tls.get(), fd) != 1 || SSL_accept(tls.get()) != 1) {
            return nullptr;
        }
        return tls;
    }

    static std::size_t contentLength(const std::string& head)
    {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    // On the accepting thread: one connection at a time is all these tests need.
    void serve(kelvora_standin::OwnedFd connection)
    {
        const int fd = connection.get();
        kelvora_standin::Ssl tls;
        if (!certPem_.empty()) {
            tls = acceptTls(fd);
            if (!tls) {
                return;
            }
        }
        std::string text;
        if (!readUntil(fd, tls.get(), text,
                       [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; })) {
            return;
        }
        ++heads_;
        if (script_.readBody) {
            const std::size_t headEnd = text.find("\r\n\r\n") + 4;
            const std::size_t whole = headEnd + contentLength(text.substr(0, headEnd));
            if (!readUntil(fd, tls.get(), text,
                           [whole](const std::string& t) { return t.size() >= whole; })) {
                return;
            }
        }
        if (!script_.answer.empty() && tls) {
            (void)SSL_write(tls.get(), script_.answer.data(), static_cast<int>(script_.answer.size()));
        } else if (!script_.answer.empty()) {
            (void)::send(fd, script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
        }
        if (tls && script_.closeAfter) {
            SSL_shutdown(tls.get());
        }
        if (!script_.closeAfter) {
            const std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::move(connection));
        }
    }

    const Script script_;
    const std::string certPem_;
    const std::string keyPem_;
    const int maxTlsVersion_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> heads_{0};
    std::mutex mutex_;
    std::vector<kelvora_standin::OwnedFd> held_;  // guarded by mutex_
    kelvora_standin::ListeningSocket listener_;
};
