// Bare TCP listeners on loopback: accept-and-hold and full-queue modes for faults below HTTP.
#include "raw_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelvora_standin {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("raw listener: ") + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

OwnedFd socketOrFail()
{
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) fail("socket");
    return fd;
}

}  // namespace

OwnedFd::~OwnedFd()
{
    if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

RawListener::RawListener(Mode mode) : mode_(mode), listener_(socketOrFail())
{
    sockaddr_in address = loopback(0);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    // Linux keeps backlog + 1 established connections waiting: with 0, one fills the queue.
    if (::listen(listener_.get(), mode_ == Mode::QueueFull ? 0 : 64) != 0) fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("getsockname");
    port_ = ntohs(address.sin_port);

    if (mode_ == Mode::QueueFull) {
        filler_ = socketOrFail();
        if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("connect");
        // The listener turns readable once the connection sits in its accept queue; from then
        // on the kernel drops every new SYN for it.
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) fail("waiting for the queue to fill");
        return;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) fail("pipe");
    wakeRead_ = OwnedFd(wake[0]);
    wakeWrite_ = OwnedFd(wake[1]);
    thread_ = std::thread([this] { acceptLoop(); });
}

RawListener::~RawListener()
{
    if (thread_.joinable()) {
        const char byte = 0;
        while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
}

void RawListener::acceptLoop()
{
    for (;;) {
        pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        OwnedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(std::move(connection));
        ++accepted_;
    }
}

}  // namespace kelvora_standin
