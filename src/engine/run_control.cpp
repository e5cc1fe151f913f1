// Run control: the generation counter, the stop flag and which run holds the
// engine, as one small state machine shared by the generating thread, the
// stopping thread and any thread that starts another run.
//
// One run at a time holds the engine (runActive): its reply state, lastError
// and the counter share are its own. The counter is therefore 0 or 1, and the
// stop flag is raised only while the run it stopped still holds the engine.
//
//   state       active counter flag  meaning
//   Idle          no      0      no   no run
//   Claimed       yes     0      no   a run took the engine; guards next
//   Generating    yes     1      no   the run's share is counted
//   Stopped       yes     0      yes  a stop took the share; the run winds down
//   Finishing     yes     0      no   the outcome step took the share
//
//   transition     from         to          by, and what it does
//   claim          Idle         Claimed     generateImage
//   claim, wait    Stopped      (unchanged) generateImage on another thread: waits up
//                                           to settings.stopWait for the flag to fall
//                                           (the stopped run's end), then claims from
//                                           Idle, or is refused if a run still holds
//                                           the engine
//   claim, refuse  Claimed,     (unchanged) generateImage on another thread; in any
//                  Generating,              active state, generateImage from the result
//                  Finishing                callback on the holding thread
//   rise           Claimed      Generating  the run, after its parameter guards
//   stop           Generating   Stopped     stopImageGeneration; delivers the notice
//   stop, none     the others   (unchanged) stopImageGeneration; prints "not running"
//   outcome        Generating   Finishing   the run's outcome step (also after a
//                                           service error was delivered)
//   end            any active   Idle        ActiveRun's destructor, on every way out:
//                                           drops a share still counted, clears the
//                                           flag, lets go of the engine
//
// claim, stop and end are each one step under runControlMutex: a stop is
// either wholly before a run's end (whose clearing of the flag it then
// meets) or wholly after it (finding the counter at 0, it raises nothing).
// The rise and the outcome step's decrement are single atomic operations
// that need no lock: the stop's test-and-lower of the counter decides which
// of the two takes the share. The transfer's loop and write callback only read the
// flag. No host callback runs under the lock. The RunStep points lie between
// these transitions, so a test can place a stop, a second call or an
// exception between any two of them.

#include <chrono>
#include <exception>
#include <thread>

#include "engine/kelvora_vision_engine_private.h"

void KelvoraVisionEnginePrivate::increaseGenerationCounter() { generationCounter.fetch_add(1); }

bool KelvoraVisionEnginePrivate::tryDecreaseGenerationCounter()
{
    std::int32_t current = generationCounter.load();
    while (current > 0) {
        if (generationCounter.compare_exchange_weak(current, current - 1)) {
            return true;
        }
    }
    return false;
}

void KelvoraVisionEnginePrivate::decreaseGenerationCounter() { tryDecreaseGenerationCounter(); }

bool KelvoraVisionEnginePrivate::isGenerating() const { return generationCounter.load() > 0; }

bool KelvoraVisionEnginePrivate::waitForStopped()
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    for (;;) {
        if (!stopRequested.load()) {
            return true;
        }
        if (steady_clock::now() - start > settings.stopWait) {
            return false;
        }
        step(RunStep::StopWaitPolled);
        // sleep_for resumes after a signal, so the poll interval holds.
        std::this_thread::sleep_for(milliseconds(10));
    }
}

bool KelvoraVisionEnginePrivate::stopActiveRun(std::shared_ptr<const ResultCallback>* notify)
{
    {
        const std::lock_guard<std::mutex> lock(runControlMutex);
        if (!tryDecreaseGenerationCounter()) {
            return false;
        }
        // Only a run that holds the engine clears the flag at its end; a
        // counter raised without one has nobody who would.
        if (runActive) {
            step(RunStep::StopRaisingTheFlag);
            stopRequested.exchange(true);
        }
        if (notify != nullptr && runParameters) {
            *notify = runParameters->callback;
            return true;
        }
    }
    if (notify != nullptr) {
        const std::lock_guard<std::mutex> lock(settingsMutex);
        *notify = resultCallback;
    }
    return true;
}

bool KelvoraVisionEnginePrivate::runIsActive() const
{
    const std::lock_guard<std::mutex> lock(runControlMutex);
    return runActive;
}

void KelvoraVisionEnginePrivate::step(RunStep point) const
{
    if (stepHook) {
        stepHook(point);
    }
}

KelvoraVisionEnginePrivate::ActiveRun::ActiveRun(KelvoraVisionEnginePrivate& engine) : engine_(engine) {}

bool KelvoraVisionEnginePrivate::ActiveRun::claim()
{
    failure_ = unexpectedEngineFailure();
    // The settings this run will use, all of one moment; taken before the
    // engine is, so that a refused call changes nothing.
    parameters_ = std::make_shared<const RunParameters>(engine_.currentParameters());
    {
        const std::lock_guard<std::mutex> lock(engine_.runControlMutex);
        if (!engine_.runActive) {
            take();
            return true;
        }
        // A run nobody stopped, or the holding run calling back into the
        // engine from its result callback (waiting would wait for itself).
        if (engine_.runThread == std::this_thread::get_id() || !engine_.stopRequested.load()) {
            return false;
        }
    }
    // The flag falls when the stopped run lets go of the engine.
    engine_.step(RunStep::WaitingForStoppedRun);
    engine_.waitForStopped();
    const std::lock_guard<std::mutex> lock(engine_.runControlMutex);
    if (engine_.runActive) {
        return false;
    }
    take();
    return true;
}

void KelvoraVisionEnginePrivate::ActiveRun::take()
{
    engine_.runParameters = parameters_;
    engine_.runActive = true;
    engine_.runThread = std::this_thread::get_id();
    claimed_ = true;
    exceptionsAtClaim_ = std::uncaught_exceptions();
}

void KelvoraVisionEnginePrivate::ActiveRun::raiseCounter()
{
    engine_.increaseGenerationCounter();
    counterRaised_ = true;
}

KelvoraVisionEnginePrivate::ActiveRun::~ActiveRun()
{
    if (!claimed_) {
        return;
    }
    if (std::uncaught_exceptions() > exceptionsAtClaim_) {
        // Leaving by an exception, which the guarded engine turns into this
        // failure: record it while this run still owns lastError.
        engine_.recordError(std::move(failure_));
    }
    const std::lock_guard<std::mutex> lock(engine_.runControlMutex);
    // Only this run raises the counter, so whatever is left of it is this
    // run's share (kept when no stop and no outcome step took it).
    if (counterRaised_) {
        engine_.tryDecreaseGenerationCounter();
    }
    engine_.stopRequested.exchange(false);
    engine_.runActive = false;
    engine_.runThread = std::thread::id();
    engine_.runParameters.reset();
}
