// RunState: the states of the engine's one run, from its claim of the engine to its end.
#ifndef KELVORA_RUN_RUN_STATE_H
#define KELVORA_RUN_RUN_STATE_H

namespace kelvora {

// One run at a time holds the engine: its reply state, lastError and its share
// of the generation counter are its own. The counter and the stop flag are
// therefore views of this one value:
//
//   state       holds  generationCounter  stopRequested  meaning
//   Idle          no          0                no        no run
//   Claimed       yes         0                no        a run took the engine; guards next
//   Generating    yes         1                no        the run's share is counted
//   Stopped       yes         0                yes       a stop took the share; the run winds down
//   Finishing     yes         0                no        the outcome step took the share
//
//   transition   leaves       enters       by
//   claim        Idle         Claimed      generateImage; from Stopped it first waits up to the
//                                          stop wait for the stopped run's end (another thread's
//                                          run only); from any other state it is refused
//   rise         Claimed      Generating   the run, after its parameter guards: the one place
//                                          that takes the run's share of the counter
//   stop         Generating   Stopped      stopImageGeneration (and the engine's destructor);
//                                          from any other state there is nothing to stop
//   finish       Generating   Finishing    the reply's verdict (takeResult), or else the run's
//                                          outcome step; from Stopped the stop took the share
//                                          first and the run ends as stopped
//   end          all but Idle Idle         the run's end, on every way out of generateImage
enum class RunState {
    Idle,
    Claimed,
    Generating,
    Stopped,
    Finishing,
};

}  // namespace kelvora

#endif  // KELVORA_RUN_RUN_STATE_H
