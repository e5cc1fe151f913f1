// The end of an engine's life: the destructor stops a running generation and waits until
// every generateImage call has left the engine before anything is freed.
#include "facade/kelvora_vision_engine_private.h"

KelvoraVisionEnginePrivate::CallInside::CallInside(KelvoraVisionEnginePrivate& engine) : engine_(engine)
{
    const kelvora::MutexLock lock(engine_.callsMutex);
    ++engine_.callsInside;
}

KelvoraVisionEnginePrivate::CallInside::~CallInside()
{
    // Notified under the lock: the destructor, woken, can only take the lock
    // (and go on to free it) after this call has let go of it, which is this
    // call's last touch of the engine.
    const kelvora::MutexLock lock(engine_.callsMutex);
    if (--engine_.callsInside == 0) {
        engine_.callsLeft.notify_all();
    }
}

KelvoraVisionEnginePrivate::~KelvoraVisionEnginePrivate()
{
    // A run that is not yet Generating finds `closing` in its transfer's stop
    // test; one that is is stopped as by the host, except that no notice goes
    // to a host that is tearing down.
    closing.store(true);
    runControl.stop();
    transfer->wake();
    kelvora::MutexLock lock(callsMutex);
    lock.wait(callsLeft, [this]() KELVORA_REQUIRES(callsMutex) { return callsInside == 0; });
}
