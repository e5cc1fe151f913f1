// Host calls on another thread while a run is under way: configuration, model, size, number,
// style and callback change the next run, never the running one, and never race it (run
// under ThreadSanitizer and valgrind in CI).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "engine_test_peer.h"

using kelvora::EngineSettings;
using kelvora::RunStep;

namespace {

using kelvora_standin::ReceivedRequest;
using kelvora_standin::Verdict;
using Peer = KelvoraVisionEngineTestPeer;

// The stand-in's account, and one whose secret it does not know: a request signed with that
// secret is refused as a bad signature.
const kelvora_standin::Credentials kAccount;
const kelvora_standin::Credentials kOtherAccount{"other-app", kAccount.apiKey, "other-secret"};

std::string appIdOf(const ReceivedRequest& request)
{
    return request.bodyJson["header"]["app_id"].asString();
}

std::string styleOf(const ReceivedRequest& request)
{
    const std::string& prompt = request.prompt;
    const std::size_t comma = prompt.find("，");
    return comma == std::string::npos ? std::string() : prompt.substr(comma + std::string("，").size());
}

class HostCallsDuringARun : public StandInEngineTest {
protected:
    HostCallsDuringARun() : StandInEngineTest(pacedReplies())
    {
        // The production stall bound: under valgrind a reply's first byte may take seconds.
        EngineSettings settings = generousLimits(service_.endpoint());
        settings.lowSpeedTime = EngineSettings::production().lowSpeedTime;
        useEngine(settings);
    }

    // Replies in small pieces with pauses, so that a run lasts long enough to be hit.
    static kelvora_standin::StandInService::Options pacedReplies()
    {
        kelvora_standin::StandInService::Options options;
        options.pieceSize = 4096;
        options.piecePause = std::chrono::milliseconds(1);
        return options;
    }
};

TEST_F(HostCallsDuringARun, SettersHammeredDuringRunsNeverMixTheSettingsOfARun)
{
    constexpr int kRuns = 12;
    engine_->setImageSize(512, 512);
    engine_->setImageStyle("古风");
    std::atomic<int> toFirst{0};
    std::atomic<int> toSecond{0};
    std::atomic<bool> done{false};
    std::thread hammer([&] {
        for (unsigned i = 0; !done.load(); ++i) {
            engine_->setConfig(i % 2 == 0 ? kOtherAccount.configJson() : kAccount.configJson());
            engine_->setCurrentModel("Kelvora-图片生成");
            engine_->setImageSize(i % 2 == 0 ? 640 : 512, i % 2 == 0 ? 480 : 512);
            engine_->setImageNumber(1);
            engine_->setImageStyle(i % 2 == 0 ? "油画" : "古风");
            if (i % 2 == 0) {
                engine_->setGenerationResultCallback([&](const auto& r) { toFirst += r.success ? 1 : 0; });
            } else {
                engine_->setGenerationResultCallback([&](const auto& r) { toSecond += r.success ? 1 : 0; });
            }
            (void)engine_->currentModel();
            (void)engine_->currentStatus();
            // Many rounds per run still, without starving the run under valgrind, which runs
            // one thread at a time.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int succeeded = 0;
    for (int run = 0; run < kRuns; ++run) {
        succeeded += engine_->generateImage("a red fox").ok ? 1 : 0;
    }
    done = true;
    hammer.join();

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRuns));
    const std::set<std::pair<int, int>> sizes = {{640, 480}, {512, 512}};
    for (const ReceivedRequest& request : requests) {
        // One configuration, whole: the app id and the secret that signed come from the same
        // setConfig.
        const bool signedByTheAccount = request.verdict != Verdict::BadSignature;
        EXPECT_EQ(appIdOf(request), signedByTheAccount ? kAccount.appId : kOtherAccount.appId);
        EXPECT_EQ(sizes.count({request.width, request.height}), 1u) << request.width << "x" << request.height;
        EXPECT_EQ(std::set<std::string>({"油画", "古风"}).count(styleOf(request)), 1u) << request.prompt;
    }
    // Every image went to exactly one callback: the one its run started with (the recorder
    // for a run that began before the first change).
    EXPECT_EQ(toFirst.load() + toSecond.load() + static_cast<int>(recorder_.results().size()), succeeded);
}

// Where another thread changes the settings: right after the claim, before the request is
// built and signed; or once it is built, before it is sent.
class ChangeAtStep : public HostCallsDuringARun, public testing::WithParamInterface<RunStep> {};

TEST_P(ChangeAtStep, ARunKeepsTheSettingsItStartedWithAndTheNextRunTakesTheNewOnes)
{
    engine_->setImageSize(512, 512);
    engine_->setImageStyle("古风");
    ResultRecorder later;
    // At the row's point, another thread changes everything, and the run goes on only when
    // that thread is done.
    bool changed = false;
    engine_->TEST_stepHook = [&](RunStep step) {
        if (step != GetParam() || changed) {
            return;
        }
        changed = true;
        std::thread host([&] {
            engine_->setConfig(kOtherAccount.configJson());
            engine_->setImageSize(640, 480);
            engine_->setImageStyle("油画");
            engine_->setCurrentModel("Kelvora-图片生成");
            engine_->setImageNumber(1);
            engine_->setGenerationResultCallback([&](const auto& r) { later(r); });
        });
        host.join();
    };
    const auto first = engine_->generateImage("a red fox");
    EXPECT_TRUE(first.ok) << first.error.message;
    ASSERT_EQ(recorder_.results().size(), 1u);
    EXPECT_EQ(recorder_.results()[0].width, 512);
    EXPECT_TRUE(later.results().empty());
    // The new values are in place for the next run.
    EXPECT_EQ(Peer::imageWidth(*engine_), 640);
    EXPECT_EQ(Peer::appId(*engine_), kOtherAccount.appId);

    const auto second = engine_->generateImage("a red fox");
    EXPECT_FALSE(second.ok) << "signed with a secret the service does not know";
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(appIdOf(requests[0]), kAccount.appId);
    EXPECT_EQ(requests[0].verdict, Verdict::Valid);
    EXPECT_EQ(requests[0].width, 512);
    EXPECT_EQ(styleOf(requests[0]), "古风");
    EXPECT_EQ(appIdOf(requests[1]), kOtherAccount.appId);
    EXPECT_EQ(requests[1].verdict, Verdict::BadSignature);
    EXPECT_EQ(requests[1].width, 640);
    EXPECT_EQ(requests[1].height, 480);
    EXPECT_EQ(styleOf(requests[1]), "油画");
    EXPECT_EQ(recorder_.results().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(RunSteps, ChangeAtStep, testing::Values(RunStep::Claimed, RunStep::TransferStarting),
                         [](const testing::TestParamInfo<RunStep>& info) {
                             return info.param == RunStep::Claimed ? "AfterTheClaim" : "AfterTheBody";
                         });

TEST_F(HostCallsDuringARun, ARefusedNumberAfterTheClaimLeavesOneErrorResultForAServiceError)
{
    // The service error is reported once for each image the run asked for, as the run
    // asked: a number refused on another thread right after the claim changes the next run.
    service_.setResponder([](const ReceivedRequest&) {
        kelvora_standin::ScriptedReply reply;
        reply.steps = kelvora_standin::pieces(kelvora_standin::serviceErrorReply(10110, "busy"), 0);
        return reply;
    });
    bool changed = false;
    engine_->TEST_stepHook = [&](RunStep step) {
        if (step != RunStep::Claimed || changed) {
            return;
        }
        changed = true;
        std::thread([&] { engine_->setImageNumber(2); }).join();
    };
    const auto outcome = engine_->generateImage("a red fox");
    EXPECT_TRUE(outcome.ok) << outcome.error.code << " " << outcome.error.message;
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].success);
    EXPECT_EQ(results[0].error.code, 104);
    EXPECT_EQ(results[0].index, 0);
    EXPECT_EQ(results[0].total, 1);
    // The refusal is what the next run answers.
    const auto next = engine_->generateImage("a red fox");
    EXPECT_FALSE(next.ok);
    EXPECT_EQ(next.error.code, 103);
    EXPECT_EQ(service_.requests().size(), 1u);
}

}  // namespace
