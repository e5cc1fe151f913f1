// A bare TCP listener on loopback for faults below HTTP: one that accepts connections and never
// says a word (no TLS handshake, no HTTP reply), or one whose accept queue is full so that new
// connection attempts are dropped unanswered.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvora_standin {

// Closes its file descriptor.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

class RawListener {
public:
    enum class Mode {
        AcceptAndHold,  // accepts every connection and keeps it open, silent
        QueueFull,      // never accepts; its one-place queue is taken, so SYNs are dropped
    };

    explicit RawListener(Mode mode);
    ~RawListener();  // closes every socket and joins
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    int port() const { return port_; }
    // Connections accepted so far (always 0 for QueueFull).
    std::size_t accepted() const { return accepted_.load(); }

private:
    void acceptLoop();

    Mode mode_;
    OwnedFd listener_;
    OwnedFd wakeRead_;  // a byte written to wakeWrite_ ends the accept loop
    OwnedFd wakeWrite_;
    OwnedFd filler_;  // QueueFull: the connection that takes the queue's one place
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::vector<OwnedFd> held_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace kelvora_standin
