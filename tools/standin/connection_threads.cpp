// ConnectionThreads: a growing set of threads that take cpp-httplib's connection tasks.
#include "connection_threads.h"

#include <utility>

namespace kelvora_standin {

ConnectionThreads::ConnectionThreads(std::size_t limit) : limit_(limit) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

ConnectionThreads::EnqueueResult ConnectionThreads::enqueue(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        // Idle threads take queued tasks first; a new one only for a task none can take.
        if (idle_ < tasks_.size() && threads_.size() < limit_) threads_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
    // true where the queue answers whether it took the task; a void expression elsewhere.
    return static_cast<EnqueueResult>(true);
}

void ConnectionThreads::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
}

void ConnectionThreads::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace kelvora_standin
