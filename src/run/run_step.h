// RunStep: the named points of a run, and of the wait before one, at which a test can act
// between two of the run's transitions.
#ifndef KELVORA_RUN_RUN_STEP_H
#define KELVORA_RUN_RUN_STEP_H

namespace kelvora {

enum class RunStep {
    WaitingForStoppedRun,  // a stopped run still holds the engine; the wait for it comes next
    StopWaitPolled,        // the wait saw the run still Stopped; its 10 ms sleep comes next
    Claimed,               // the run holds the engine; the parameter guards come next
    CounterRaised,         // the run is Generating (or a stop took it); the look for a stop comes next
    TransferStarting,      // the request is built; the POST comes next
    VerdictReached,        // the reply is judged a result (images, a service error); the run's
                           // move from Generating, which a stop before it wins, comes next
    ResultTaken,           // the verdict took the run (or a stop did first); the delivery comes next
    TransferEnded,         // the POST returned; the outcome step comes next
    OutcomeStarting,       // the reply's length is noted; the outcome step's transition comes next
    OutcomeDone,           // the outcome is known; the run's end comes next
    StopRaisingTheFlag,    // on the stopping thread, under the run-control lock: the stop found the
                           // run Generating; its move to Stopped comes next
};

}  // namespace kelvora

#endif  // KELVORA_RUN_RUN_STEP_H
