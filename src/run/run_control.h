// RunControl: the run's state and its transitions, each one step under one lock, shared by
// the generating thread, the stopping thread and any thread that starts another run.
#ifndef KELVORA_RUN_RUN_CONTROL_H
#define KELVORA_RUN_RUN_CONTROL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "run/run_parameters.h"
#include "run/run_state.h"
#include "run/run_step.h"

namespace kelvora {

// Every transition checks the state it leaves and changes nothing when it may
// not leave it (see run_state.h). No host callback runs under the lock; the
// RunStep points lie between transitions, so a test can place a stop, a second
// call or an exception between any two of them.
class RunControl {
public:
    using StepHook = std::function<void(RunStep)>;

    // `stepHook` is the engine's, read at every point (empty in production).
    RunControl(std::chrono::milliseconds stopWait, const StepHook& stepHook);

    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Idle -> Claimed, for a run on this thread with these settings. Waits
    // for a Stopped run of another thread to end first; false when the
    // engine stays held (a run nobody stopped, the holding run calling back
    // into the engine, or a stopped run that outlasts the wait).
    bool claim(std::shared_ptr<const RunParameters> parameters) KELVORA_EXCLUDES(mutex_);
    // Claimed -> Generating: the run's share of the counter.
    bool rise() KELVORA_EXCLUDES(mutex_);
    // Generating -> Stopped. Hands back (in `notify`, when given) the
    // callback the stopped run started with. False: nothing to stop.
    bool stop(std::shared_ptr<const ResultCallback>* notify = nullptr) KELVORA_EXCLUDES(mutex_);
    // Generating -> Finishing. False when a stop took the share first.
    bool finish() KELVORA_EXCLUDES(mutex_);
    // The reply's verdict: Generating -> Finishing, so that a later stop finds
    // nothing to stop and the verdict's results are the run's one result. True
    // also when the run is Finishing already, or when no run is counted (a
    // reply handled without a run); false only when a stop took the run first.
    bool takeResult() KELVORA_EXCLUDES(mutex_);
    // Any state a run holds -> Idle, dropping a share still counted.
    bool end() KELVORA_EXCLUDES(mutex_);

    // True once the state is seen other than Stopped, false when it still
    // is after the stop wait. A state seen other than Stopped needs no sleep.
    bool waitForStopped() const KELVORA_EXCLUDES(mutex_);

    RunState state() const KELVORA_EXCLUDES(mutex_);
    // Views of the state under the names the run's parts know them by.
    std::int32_t generationCounter() const KELVORA_EXCLUDES(mutex_);
    bool stopRequested() const KELVORA_EXCLUDES(mutex_);
    // The settings of the run that holds the engine; empty when none does.
    std::shared_ptr<const RunParameters> runParameters() const KELVORA_EXCLUDES(mutex_);

    // Calls the engine's step hook, if one is installed.
    void step(RunStep point) const;

private:
    // Under mutex_: moves from `from` to `to`; false (no change) from any other state.
    bool move(RunState from, RunState to) KELVORA_REQUIRES(mutex_);
    void take(std::shared_ptr<const RunParameters> parameters) KELVORA_REQUIRES(mutex_);

    const std::chrono::milliseconds stopWait_;
    const StepHook& stepHook_;
    mutable Mutex mutex_;
    RunState state_ KELVORA_GUARDED_BY(mutex_) = RunState::Idle;
    std::thread::id runThread_ KELVORA_GUARDED_BY(mutex_);
    std::shared_ptr<const RunParameters> parameters_ KELVORA_GUARDED_BY(mutex_);
};

}  // namespace kelvora

#endif  // KELVORA_RUN_RUN_CONTROL_H
