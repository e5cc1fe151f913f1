// The stand-in's connection threads: a thread for every open connection, as many as are
// kept open at once, so that idle kept connections never hold back a new client.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelvora_standin {

// cpp-httplib serves each connection, idle keep-alive waits included, on one task of its
// queue. Its own pool has a fixed handful of threads, so a few clients keeping their
// connections would make every other client wait for one of them to time out. This queue
// starts another thread whenever every thread is busy, up to `limit`.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t limit);
    ~ConnectionThreads() override;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // cpp-httplib 0.11 (bookworm) declares enqueue void, later versions (trixie) bool: false
    // there refuses the connection. This queue never refuses one.
    using EnqueueResult =
        decltype(std::declval<httplib::TaskQueue&>().enqueue(std::declval<std::function<void()>>()));
    EnqueueResult enqueue(std::function<void()> task) override;
    // Runs the tasks already queued, then joins every thread.
    void shutdown() override;

private:
    void work();

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    std::size_t idle_ = 0;                     // guarded by mutex_
    bool ending_ = false;                      // guarded by mutex_
    std::vector<std::thread> threads_;         // guarded by mutex_
};

}  // namespace kelvora_standin
