// ListeningSocket: a TCP socket listening on 127.0.0.1 at a free port, and the thread that
// accepts its connections, for the stand-in's servers that handle their sockets themselves.
#pragma once

#include "owned_fd.h"

#include <functional>
#include <string>
#include <thread>

namespace kelvora_standin {

class ListeningSocket {
public:
    struct Options {
        std::string owner;  // starts every error message ("raw listener", ...)
        int backlog = 64;
        bool reuseAddress = false;  // SO_REUSEADDR
    };
    // Called on the accepting thread with each accepted connection and the client's port.
    using OnAccept = std::function<void(OwnedFd connection, int clientPort)>;

    // Binds and listens. Throws std::runtime_error naming the step refused.
    explicit ListeningSocket(Options options);
    ~ListeningSocket();  // stops accepting
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return listener_.get(); }
    int port() const { return port_; }

    // Accepts on a thread of its own until stopAccepting(). That thread blocks SIGPIPE, so
    // threads it starts inherit the mask: their writes to a connection the client has closed
    // fail with EPIPE instead of raising SIGPIPE in the process.
    void startAccepting(OnAccept onAccept);
    // Wakes the accepting thread and joins it; nothing is accepted afterwards. Idempotent.
    void stopAccepting();

private:
    void acceptLoop();

    std::string owner_;
    OwnedFd listener_;
    OwnedFd wakeRead_;  // a byte written to wakeWrite_ ends the accept loop
    OwnedFd wakeWrite_;
    int port_ = 0;
    OnAccept onAccept_;
    std::thread thread_;
};

}  // namespace kelvora_standin
