// ListeningSocket: the loopback listener, its accept loop and the wake-up that ends it.
#include "listening_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kelvora_standin {

// Binds a TCP socket to a free loopback port and hands its connections to a callback on one
// thread. The constructor already listens, so clients can queue before startAccepting creates the
// wake pipe and the thread. The loop polls listener and pipe together; stopAccepting, which the
// destructor also calls, writes a byte to the pipe and joins.
ListeningSocket::ListeningSocket(Options options) : owner_(std::move(options.owner))
{
    const auto fail = [this](const char* what) {
        throw std::runtime_error(owner_ + ": " + what + ": " + std::strerror(errno));
    };
    listener_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0) fail("socket");
    if (options.reuseAddress) {
        int yes = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener_.get(), options.backlog) != 0) fail("listen");
    // The address left the port at 0, so the kernel chose one; getsockname reads it back.
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("getsockname");
    port_ = ntohs(address.sin_port);
}

ListeningSocket::~ListeningSocket() { stopAccepting(); }

void ListeningSocket::startAccepting(OnAccept onAccept)
{
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        throw std::runtime_error(owner_ + ": pipe: " + std::strerror(errno));
    }
    wakeRead_ = OwnedFd(wake[0]);
    wakeWrite_ = OwnedFd(wake[1]);
    onAccept_ = std::move(onAccept);
    // Started last, because acceptLoop reads the pipe ends and the callback without a lock.
    thread_ = std::thread([this] { acceptLoop(); });
}

void ListeningSocket::stopAccepting()
{
    // Covers a listener that was never started and a repeated call, since join leaves the thread
    // unjoinable.
    if (!thread_.joinable()) return;
    const char byte = 0;
    while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void ListeningSocket::acceptLoop()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before accepting, so a stop wins over connections still queued.
        if (watched[1].revents != 0) return;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        OwnedFd connection(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (connection.get() < 0) continue;
        // The callback takes ownership of the connection; until it returns, no further one is
        // accepted.
        onAccept_(std::move(connection), ntohs(peer.sin_port));
    }
}

}  // namespace kelvora_standin
