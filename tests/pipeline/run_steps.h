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

inline const char* runStepName(kelvora::RunStep step)
{
    switch (step) {
        case kelvora::RunStep::WaitingForStoppedRun:
            return "WaitingForStoppedRun";
        case kelvora::RunStep::StopWaitPolled:
            return "StopWaitPolled";
        case kelvora::RunStep::Claimed:
            return "Claimed";
        case kelvora::RunStep::CounterRaised:
            return "CounterRaised";
        case kelvora::RunStep::TransferStarting:
            return "TransferStarting";
        case kelvora::RunStep::VerdictReached:
            return "VerdictReached";
        case kelvora::RunStep::ResultTaken:
            return "ResultTaken";
        case kelvora::RunStep::TransferEnded:
            return "TransferEnded";
        case kelvora::RunStep::OutcomeStarting:
            return "OutcomeStarting";
        case kelvora::RunStep::OutcomeDone:
            return "OutcomeDone";
        case kelvora::RunStep::StopRaisingTheFlag:
            return "StopRaisingTheFlag";
    }
    return "unknown";
}

// Installed as an engine's TEST_stepHook: records every point reached, per thread,
// and calls the action registered for a point on the thread that reaches it,
// once (the first time it is reached on the thread it was meant for).
class StepScript {
public:
    using Action = std::function<void()>;

    // `action` runs when `thread` (by default: any thread) first reaches `step`.
    void at(kelvora::RunStep step, Action action, std::thread::id thread = std::thread::id())
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back({step, thread, std::move(action)});
    }

    void install(KelvoraVisionEnginePrivate& engine)
    {
        engine.TEST_stepHook = [this](kelvora::RunStep step) { reached(step); };
    }

    std::vector<kelvora::RunStep> stepsOf(std::thread::id thread) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = steps_.find(thread);
        return found == steps_.end() ? std::vector<kelvora::RunStep>() : found->second;
    }

    // Waits until some thread has reached `step`; false after `limit`.
    bool waitUntilReached(kelvora::RunStep step, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reachedLocked(step); });
    }

    bool reachedAnywhere(kelvora::RunStep step) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return reachedLocked(step);
    }

private:
    struct Entry {
        kelvora::RunStep step;
        std::thread::id thread;
        Action action;
    };

    bool reachedLocked(kelvora::RunStep step) const
    {
        for (const auto& entry : steps_) {
            for (const kelvora::RunStep s : entry.second) {
                if (s == step) {
                    return true;
                }
            }
        }
        return false;
    }

    void reached(kelvora::RunStep step)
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
    std::map<std::thread::id, std::vector<kelvora::RunStep>> steps_;
};

#endif  // KELVORA_TESTS_PIPELINE_RUN_STEPS_H
