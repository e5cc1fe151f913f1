// Acting at the named points of a run: readable names for test cases, and a
// hook that records which points each thread reached and runs a test's action
// at one of them.
#ifndef KELVORA_TESTS_PIPELINE_RUN_STEPS_H
#define KELVORA_TESTS_PIPELINE_RUN_STEPS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "facade/kelvora_vision_engine_private.h"

inline const char* runStepName(RunStep step)
{
    switch (step) {
        case RunStep::WaitingForStoppedRun:
            return "WaitingForStoppedRun";
        case RunStep::StopWaitPolled:
            return "StopWaitPolled";
        case RunStep::Claimed:
            return "Claimed";
        case RunStep::CounterRaised:
            return "CounterRaised";
        case RunStep::TransferStarting:
            return "TransferStarting";
        case RunStep::TransferEnded:
            return "TransferEnded";
        case RunStep::OutcomeStarting:
            return "OutcomeStarting";
        case RunStep::OutcomeDone:
            return "OutcomeDone";
        case RunStep::StopRaisingTheFlag:
            return "StopRaisingTheFlag";
    }
    return "unknown";
}

// Installed as an engine's stepHook: records every point reached, per thread,
// and calls the action registered for a point on the thread that reaches it,
// once (the first time it is reached on the thread it was meant for).
class StepScript {
public:
    using Action = std::function<void()>;

    // `action` runs when `thread` (by default: any thread) first reaches `step`.
    void at(RunStep step, Action action, std::thread::id thread = std::thread::id())
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back({step, thread, std::move(action)});
    }

    void install(KelvoraVisionEnginePrivate& engine)
    {
        engine.stepHook = [this](RunStep step) { reached(step); };
    }

    std::vector<RunStep> stepsOf(std::thread::id thread) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = steps_.find(thread);
        return found == steps_.end() ? std::vector<RunStep>() : found->second;
    }

    // Waits until some thread has reached `step`; false after `limit`.
    bool waitUntilReached(RunStep step, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reachedLocked(step); });
    }

    bool reachedAnywhere(RunStep step) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return reachedLocked(step);
    }

private:
    struct Entry {
        RunStep step;
        std::thread::id thread;
        Action action;
    };

    bool reachedLocked(RunStep step) const
    {
        for (const auto& entry : steps_) {
            for (const RunStep s : entry.second) {
                if (s == step) {
                    return true;
                }
            }
        }
        return false;
    }

    void reached(RunStep step)
    {
        Action action;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            steps_[std::this_thread::get_id()].push_back(step);
            changed_.notify_all();
            for (Entry& entry : actions_) {
                if (entry.action && entry.step == step &&
                    (entry.thread == std::thread::id() || entry.thread == std::this_thread::get_id())) {
                    action = std::move(entry.action);
                    entry.action = nullptr;
                    break;
                }
            }
        }
        // Outside the lock: the action may start runs that reach points too.
        if (action) {
            action();
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> actions_;
    std::map<std::thread::id, std::vector<RunStep>> steps_;
};

#endif  // KELVORA_TESTS_PIPELINE_RUN_STEPS_H
