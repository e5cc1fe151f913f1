// A stand-in for Kelvora's cloud text-to-image service: a real HTTP or HTTPS server on
// loopback that checks requests the way the service does and answers with scripted or
// rendered replies.
#pragma once

#include "base64.h"
#include "credentials.h"
#include "prompt_image.h"
#include "received_request.h"
#include "reply_builders.h"
#include "scripted_reply.h"
#include "standard_reply.h"
#include "test_pki.h"
#include "write_file.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kelvora_standin {

class StandInService {
public:
    struct Options {
        Credentials credentials;
        bool tls = false;
        std::string certFile;  // PEM files of the server certificate and key, for TLS
        std::string keyFile;
        std::string certPem;  // or the PEM texts themselves, used when no files are named
        std::string keyPem;
        std::string host = "127.0.0.1";
        int port = 0;              // 0: any free port
        std::string expectedHost;  // a signed host accepted besides the Host header's host
        std::size_t pieceSize = 16384;
        std::chrono::milliseconds piecePause{0};
        bool logRequests = false;           // one line per request on standard output
        std::ostream* logStream = nullptr;  // or there, when set
    };

    StandInService();
    explicit StandInService(Options options);
    ~StandInService();  // stops and joins; returns promptly even during a paused or stalled reply
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    // Binds, serves on a background thread, and returns the port once connections are
    // accepted. Throws when it cannot listen or the TLS material is unusable.
    int start();
    // Ends every reply in progress (dropping its connection) and the server. Idempotent.
    void stop();

    // Replaces the standard answer; the responder runs on a server thread, once per request,
    // after the checks. An empty responder restores the standard answer.
    void setResponder(Responder responder);

    std::vector<ReceivedRequest> requests() const;
    int port() const;
    // "http://127.0.0.1:<port>/v2.1/tti" or "https://...".
    std::string endpoint() const;
    const Options& options() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora_standin
