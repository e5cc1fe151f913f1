// A bare TCP listener on loopback for faults below HTTP: one that accepts connections and never
// says a word (no TLS handshake, no HTTP reply), or one whose accept queue is full so that new
// connection attempts are dropped unanswered.
#pragma once

#include "listening_socket.h"
#include "owned_fd.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kelvora_standin {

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

    int port() const { return listener_.port(); }
    // Connections accepted so far (always 0 for QueueFull).
    std::size_t accepted() const { return accepted_.load(); }

private:
    Mode mode_;
    ListeningSocket listener_;
    OwnedFd filler_;  // QueueFull: the connection that takes the queue's one place
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::vector<OwnedFd> held_;  // guarded by mutex_
};

}  // namespace kelvora_standin
