// Bare TCP listeners on loopback: accept-and-hold and full-queue modes for faults below HTTP.
#include "raw_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelvora_standin {

namespace {

constexpr const char* kOwner = "raw listener";

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(kOwner) + ": " + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

RawListener::RawListener(Mode mode)
    : mode_(mode),
      // Linux keeps backlog + 1 established connections waiting: with 0, one fills the queue.
      listener_({kOwner, mode == Mode::QueueFull ? 0 : 64, false})
{
    if (mode_ == Mode::QueueFull) {
        filler_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (filler_.get() < 0) fail("socket");
        const sockaddr_in address = loopback(listener_.port());
        if (::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fail("connect");
        // The listener turns readable once the connection sits in its accept queue; from then
        // on the kernel drops every new SYN for it.
        pollfd ready{listener_.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) fail("waiting for the queue to fill");
        return;
    }
    listener_.startAccepting([this](OwnedFd connection, int) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(std::move(connection));
        ++accepted_;
    });
}

// The accept loop ends before the connections it holds are closed.
RawListener::~RawListener() { listener_.stopAccepting(); }

}  // namespace kelvora_standin
