// Fixture of the pipeline and fault tests: a private object pointed at a stand-in service on
// loopback with generous limits, and a recorder of everything delivered to the host.
#ifndef KELVORA_TESTS_PIPELINE_ENGINE_FIXTURE_H
#define KELVORA_TESTS_PIPELINE_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facade/kelvora_vision_engine_private.h"
#include "standin_service.h"

// Collects every delivery; the callback may run on two threads at once.
class ResultRecorder {
public:
    void operator()(const ai_engine::gen_ai::vision::ImageGenerationResult& result)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
    }
    std::vector<ai_engine::gen_ai::vision::ImageGenerationResult> results() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ai_engine::gen_ai::vision::ImageGenerationResult> results_;
};

// The production settings against `endpoint`, with time limits far above what
// any run of a test takes, also under a sanitizer on a loaded machine of two
// cores: no test may pass or fail by how fast the machine is. A test whose
// subject is a limit sets it short itself and lets the stand-in stall
// deterministically (stallLimits, connectLimits).
inline kelvora::EngineSettings generousLimits(std::string endpoint)
{
    kelvora::EngineSettings settings = kelvora::EngineSettings::forEndpoint(std::move(endpoint));
    settings.lowSpeedTime = std::chrono::seconds(60);
    settings.connectTimeout = std::chrono::seconds(60);
    settings.stopWait = std::chrono::seconds(60);
    return settings;
}

// A low-speed window of one second, for tests of the stall rule: the stand-in
// then sends nothing at all, so the window ends the run however slow the
// machine is.
inline kelvora::EngineSettings stallLimits(std::string endpoint)
{
    kelvora::EngineSettings settings = generousLimits(std::move(endpoint));
    settings.lowSpeedTime = std::chrono::seconds(1);
    return settings;
}

// A connection limit of one second, for tests of the connection phase against
// listeners that never answer.
inline kelvora::EngineSettings connectLimits(std::string endpoint)
{
    kelvora::EngineSettings settings = generousLimits(std::move(endpoint));
    settings.connectTimeout = std::chrono::seconds(1);
    return settings;
}

// An engine pointed at a stand-in service on loopback, configured with the
// credentials the stand-in verifies.
class StandInEngineTest : public testing::Test {
protected:
    explicit StandInEngineTest(kelvora_standin::StandInService::Options options = {}) : service_(options)
    {
        service_.start();
        useEngine(generousLimits(service_.endpoint()));
    }

    // Replaces the engine by one made with `settings`, configured and
    // reporting to the recorder as the first one was.
    void useEngine(kelvora::EngineSettings settings)
    {
        engine_ = std::make_unique<KelvoraVisionEnginePrivate>(std::move(settings));
        const kelvora_standin::Credentials credentials;
        engine_->setConfig(credentials.configJson());
        engine_->setGenerationResultCallback([this](const auto& r) { recorder_(r); });
    }

    // Waits until the stand-in has received `count` requests.
    bool waitForRequests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (service_.requests().size() < count) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    kelvora_standin::StandInService service_;
    std::unique_ptr<KelvoraVisionEnginePrivate> engine_;
    ResultRecorder recorder_;
};

#endif  // KELVORA_TESTS_PIPELINE_ENGINE_FIXTURE_H
