// The engine's side of run control: the run's hold on the engine from its claim to its end,
// its counter share as the run knows it, the stop and its notice, and the points at which a
// test can act.
#include <exception>
#include <iostream>
#include <memory>
#include <utility>

#include "base/engine_error.h"
#include "facade/kelvora_vision_engine_private.h"

using kelvora::ResultCallback;
using kelvora::RunParameters;
using kelvora::RunStep;

void KelvoraVisionEnginePrivate::increaseGenerationCounter() { runControl.rise(); }

bool KelvoraVisionEnginePrivate::decreaseGenerationCounter() { return runControl.finish(); }

bool KelvoraVisionEnginePrivate::isGenerating() const { return runControl.generationCounter() > 0; }

void KelvoraVisionEnginePrivate::step(RunStep point) const
{
    if (stepHook) {
        stepHook(point);
    }
}

KelvoraVisionEnginePrivate::ActiveRun::ActiveRun(KelvoraVisionEnginePrivate& engine,
                                                 std::shared_ptr<const RunParameters> parameters)
    : engine_(engine), parameters_(std::move(parameters))
{
}

bool KelvoraVisionEnginePrivate::ActiveRun::claim()
{
    failure_ = unexpectedEngineFailure();
    if (!engine_.runControl.claim(parameters_)) {
        return false;
    }
    claimed_ = true;
    exceptionsAtClaim_ = std::uncaught_exceptions();
    return true;
}

KelvoraVisionEnginePrivate::ActiveRun::~ActiveRun()
{
    if (!claimed_) {
        return;
    }
    if (std::uncaught_exceptions() > exceptionsAtClaim_) {
        // Leaving by an exception, which the guarded engine turns into this
        // failure: record it while this run still owns lastError.
        engine_.recordRunError(std::move(failure_), parameters_->lastErrorWrites);
    }
    engine_.runControl.end();
}

void KelvoraVisionEnginePrivate::stopImageGeneration()
{
    std::cout << "KelvoraVisionEnginePrivate::stopImageGeneration" << std::endl;
    // One transition from Generating to Stopped: of two racing stops only one
    // stops the run and delivers a notice, and a run that ends meanwhile
    // leaves Stopped for Idle or is no longer Generating.
    std::shared_ptr<const ResultCallback> callback;
    if (!runControl.stop(&callback)) {
        std::cout << "KelvoraVisionEnginePrivate::stopImageGeneration: imageGeneration is not running"
                  << std::endl;
        return;
    }
    // The transfer ends at once, whatever it is waiting for; the notice
    // below reaches the host meanwhile.
    transfer->wake();

    ai_engine::gen_ai::vision::ImageGenerationResult notice;
    notice.success = true;
    notice.error = noEngineError();
    notice.modelName = currentModelName_;
    notice.width = 0;
    notice.height = 0;
    notice.index = 1;
    notice.total = 1;
    // To the callback the stopped run started with, whatever was installed
    // since.
    deliverTo(callback.get(), notice);
}
