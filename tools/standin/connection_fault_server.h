// ConnectionFaultServer: the stand-in's service over connections it handles itself, byte by
// byte, so that it can misbehave on a kept-alive connection between requests (a stray
// response, a 408 and a close, interim lines, bytes after a chunked body, a close after
// reading a request) and count what it saw: requests, connections, TLS handshakes resumed.
#pragma once

#include "credentials.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kelvora_standin {

// What the server does to a connection besides answering its requests.
enum class ConnectionFault {
    None,                  // a well-behaved keep-alive server
    StrayResponse,         // on misbehave(): a complete, unsolicited 200 with a 640x480 JPEG
    TimeoutThenClose,      // on misbehave(): "408 Request Timeout", then the connection is closed
    InterimLines,          // on misbehave(): 16384 "102 Processing" interim responses, nothing else
    JunkAfterChunkedBody,  // every reply chunked, followed at once by 256 KiB of junk
    CloseAfterRequest,     // the second request (of the whole server) is read in full, then the
                           // connection is closed without a byte of reply
    ResetAfterRequest,     // the same, but the connection is reset (RST), not closed
};

class ConnectionFaultServer {
public:
    struct Options {
        Credentials credentials;
        ConnectionFault fault = ConnectionFault::None;
        bool tls = false;
        std::string certPem;  // the server certificate and key, for TLS
        std::string keyPem;
    };

    explicit ConnectionFaultServer(Options options);
    ~ConnectionFaultServer();  // closes every connection and joins
    ConnectionFaultServer(const ConnectionFaultServer&) = delete;
    ConnectionFaultServer& operator=(const ConnectionFaultServer&) = delete;

    // "http(s)://127.0.0.1:<port>/v2.1/tti".
    std::string endpoint() const;
    int port() const;

    // Does the fault's act on every connection that is open and idle (its last request
    // answered) and returns once each has done it or closed. Acts of the other faults: none.
    void misbehave();

    // Requests read in full, in order of arrival; the client port of the connection of each.
    std::vector<int> requestPorts() const;
    std::size_t connections() const;
    // TLS handshakes completed, and of those, how many resumed an earlier session.
    std::size_t handshakes() const;
    std::size_t resumedHandshakes() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora_standin
