// A host as small as it gets, built against the installed package only.
#include <kelvora_vision_engine.h>

#include <cstdio>
#include <memory>

// Drives the engine through its abstract interface and turns the combined result of the checks
// into the exit code.
int main()
{
    std::unique_ptr<ai_engine::gen_ai::vision::AbstractImageGenerationEngine> engine =
        std::make_unique<KelvoraVisionEngine>();
    int delivered = 0;
    // A callback has to be set first: without one, the empty prompt would be refused with code -1
    // instead of the 100 checked below.
    engine->setGenerationResultCallback(
        [&](const ai_engine::gen_ai::vision::ImageGenerationResult&) { ++delivered; });
    const ai_engine::EngineOutcome init = engine->init();
    const ai_engine::EngineOutcome refused = engine->generateImage("");
    const bool ok = engine->engineName() == "kelvora" && engine->isCloud() && init.ok && !refused.ok &&
                    refused.error.code == 100 && delivered == 0 && engine->supportedImageSizes().size() == 10;
    std::printf("consumer: engine %s, empty prompt -> %d %s\n", engine->engineName().c_str(),
                refused.error.code, refused.error.message.c_str());
    return ok ? 0 : 1;
}
