// The run's transitions: claim, rise, stop, finish and end of the state in run_state.h, each
// one step under the run-control lock, and the wait of a new run for a stopped one.
//
// A stop is either wholly before a run's end (which then leaves Stopped for
// Idle) or wholly after it (finding Idle, it raises nothing); of a stop and the
// outcome step, whichever moves first from Generating takes the run's share.
#include "run/run_control.h"

#include <utility>

namespace kelvora {

RunControl::RunControl(std::chrono::milliseconds stopWait, const StepHook& stepHook)
    : stopWait_(stopWait), stepHook_(stepHook)
{
}

bool RunControl::move(RunState from, RunState to)
{
    if (state_ != from) {
        return false;
    }
    state_ = to;
    return true;
}

void RunControl::take(std::shared_ptr<const RunParameters> parameters)
{
    state_ = RunState::Claimed;
    runThread_ = std::this_thread::get_id();
    parameters_ = std::move(parameters);
}

bool RunControl::claim(std::shared_ptr<const RunParameters> parameters)
{
    {
        const MutexLock lock(mutex_);
        if (state_ == RunState::Idle) {
            take(std::move(parameters));
            return true;
        }
        // A run nobody stopped, or the holding run calling back into the
        // engine from its result callback (waiting would wait for itself).
        if (runThread_ == std::this_thread::get_id() || state_ != RunState::Stopped) {
            return false;
        }
    }
    step(RunStep::WaitingForStoppedRun);
    waitForStopped();
    const MutexLock lock(mutex_);
    if (state_ != RunState::Idle) {
        return false;
    }
    take(std::move(parameters));
    return true;
}

bool RunControl::rise()
{
    const MutexLock lock(mutex_);
    return move(RunState::Claimed, RunState::Generating);
}

bool RunControl::stop(std::shared_ptr<const ResultCallback>* notify)
{
    const MutexLock lock(mutex_);
    if (state_ != RunState::Generating) {
        return false;
    }
    step(RunStep::StopRaisingTheFlag);
    state_ = RunState::Stopped;
    if (notify != nullptr && parameters_) {
        *notify = parameters_->callback;
    }
    return true;
}

bool RunControl::finish()
{
    const MutexLock lock(mutex_);
    return move(RunState::Generating, RunState::Finishing);
}

bool RunControl::takeResult()
{
    step(RunStep::VerdictReached);
    bool taken = false;
    {
        const MutexLock lock(mutex_);
        move(RunState::Generating, RunState::Finishing);
        taken = state_ != RunState::Stopped;
    }
    step(RunStep::ResultTaken);
    return taken;
}

bool RunControl::end()
{
    const MutexLock lock(mutex_);
    if (state_ == RunState::Idle) {
        return false;
    }
    state_ = RunState::Idle;
    runThread_ = std::thread::id();
    parameters_.reset();
    return true;
}

bool RunControl::waitForStopped() const
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    for (;;) {
        if (!stopRequested()) {
            return true;
        }
        if (steady_clock::now() - start > stopWait_) {
            return false;
        }
        step(RunStep::StopWaitPolled);
        // sleep_for resumes after a signal, so the poll interval holds.
        std::this_thread::sleep_for(milliseconds(10));
    }
}

RunState RunControl::state() const
{
    const MutexLock lock(mutex_);
    return state_;
}

std::int32_t RunControl::generationCounter() const { return state() == RunState::Generating ? 1 : 0; }

bool RunControl::stopRequested() const { return state() == RunState::Stopped; }

std::shared_ptr<const RunParameters> RunControl::runParameters() const
{
    const MutexLock lock(mutex_);
    return parameters_;
}

void RunControl::step(RunStep point) const
{
    if (stepHook_) {
        stepHook_(point);
    }
}

}  // namespace kelvora
