// The demo's answer to Ctrl-C and SIGTERM: a thread that waits for them and calls back.
#ifndef KELVORA_DEMO_INTERRUPT_WATCHER_H
#define KELVORA_DEMO_INTERRUPT_WATCHER_H

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

// Takes SIGINT and SIGTERM on a thread of its own with sigwait(), so the
// reaction (stopping the engine) runs as ordinary code and never inside a
// signal handler. Construct it before any other thread starts: the signals are
// blocked in the constructing thread and every thread started after inherits
// that mask, so no other thread is interrupted by them.
class InterruptWatcher {
public:
    // `onSignal` runs on the watcher's thread with the number of signals so far.
    explicit InterruptWatcher(std::function<void(int count)> onSignal);
    ~InterruptWatcher();

    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void run();

    std::function<void(int)> onSignal_;
    sigset_t signals_;
    std::atomic<bool> finishing_{false};
    std::thread thread_;
};

#endif  // KELVORA_DEMO_INTERRUPT_WATCHER_H
