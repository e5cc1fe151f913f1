// kelvora::Mutex and kelvora::MutexLock: std::mutex and its scoped lock, annotated so that
// clang checks which fields each lock guards and which functions must (not) hold it.
#ifndef KELVORA_BASE_MUTEX_H
#define KELVORA_BASE_MUTEX_H

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace kelvora {

// libstdc++'s std::mutex carries no annotations, so the analysis could not
// tell it is a lock.
class KELVORA_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() KELVORA_ACQUIRE() { mutex_.lock(); }
    void unlock() KELVORA_RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from its construction to its end.
class KELVORA_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KELVORA_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() KELVORA_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits on `condition` until `done()` is true. The lock is let go while
    // waiting and held again whenever `done` runs and when the wait returns;
    // `done` is annotated with the lock it reads under.
    template <typename Predicate>
    void wait(std::condition_variable& condition, Predicate done)
    {
        condition.wait(lock_, std::move(done));
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kelvora

#endif  // KELVORA_BASE_MUTEX_H
