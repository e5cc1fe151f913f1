// The thread behind InterruptWatcher: waits for the stop signals and is woken to finish.
#include "interrupt_watcher.h"

#include <pthread.h>

#include <utility>

namespace {

// Wakes the watcher when the program is done; never sent from outside.
constexpr int kWakeSignal = SIGUSR1;

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(int count)> onSignal) : onSignal_(std::move(onSignal))
{
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { run(); });
}

InterruptWatcher::~InterruptWatcher()
{
    finishing_ = true;
    pthread_kill(thread_.native_handle(), kWakeSignal);
    thread_.join();
}

void InterruptWatcher::run()
{
    int count = 0;
    for (;;) {
        int received = 0;
        if (sigwait(&signals_, &received) != 0) {
            continue;
        }
        if (received == kWakeSignal) {
            if (finishing_) {
                return;
            }
            continue;
        }
        onSignal_(++count);
    }
}
