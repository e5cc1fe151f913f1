// The exported class as a host uses it: fixed answers, forwarding, guards, and
// a run that reaches the transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvora_vision_engine.h"

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;

// These are checked at compile time: making the class copyable or movable, or changing its base,
// stops this file from building.
static_assert(!std::is_copy_constructible_v<KelvoraVisionEngine>);
static_assert(!std::is_move_constructible_v<KelvoraVisionEngine>);
static_assert(!std::is_copy_assignable_v<KelvoraVisionEngine>);
static_assert(
    std::is_base_of_v<ai_engine::gen_ai::vision::AbstractImageGenerationEngine, KelvoraVisionEngine>);

TEST(Facade, AnswersItsFixedQuestionsWhateverTheConfiguration)
{
    KelvoraVisionEngine engine;
    // The first round asks an engine without configuration, the second asks the same engine after
    // setConfig.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(engine.engineName(), "kelvora");
        EXPECT_TRUE(engine.isCloud());
        EXPECT_TRUE(engine.isCustomModelEngine());
        EXPECT_FALSE(engine.isBuiltInEngine());
        engine.setConfig(R"({"appId":"a","apiKey":"k","secretKey":"s"})");
    }
}

TEST(Facade, InitAndDestroyAlwaysSucceedAndTouchNothing)
{
    KelvoraVisionEngine engine;
    // A braced list is evaluated from left to right, so destroy runs before the first init, and
    // init runs twice in a row. All four calls finish before the first outcome is checked.
    for (auto outcome : {engine.destroy(), engine.init(), engine.init(), engine.destroy()}) {
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.error.module, "AI Engine");
        // Success carries code -1 and an empty message, so a host has to read ok and not compare
        // the code with zero.
        EXPECT_EQ(outcome.error.code, -1);
        EXPECT_EQ(outcome.error.message, "");
    }
}

TEST(Facade, ForwardsModelAndParameterOperations)
{
    // Through the base interface, as a host drives it.
    std::unique_ptr<ai_engine::gen_ai::vision::AbstractImageGenerationEngine> engine =
        std::make_unique<KelvoraVisionEngine>();
    EXPECT_EQ(engine->currentModel(), "Kelvora-图片生成");
    EXPECT_EQ(engine->currentModelName(), "kelvora-orvath-image-generation");
    EXPECT_NE(engine->modelInfo().find("\"vendor\": \"Kelvora\""), std::string::npos);
    // setCurrentModel takes the text that currentModel returns. The text from currentModelName is
    // refused below, with a line on stderr.
    EXPECT_TRUE(engine->setCurrentModel("Kelvora-图片生成"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(engine->setCurrentModel("kelvora-orvath-image-generation"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid current model name:"), std::string::npos);
    EXPECT_EQ(engine->supportedImageNumber(), 1);
    EXPECT_EQ(engine->supportedImageSizes().size(), 10u);
    EXPECT_EQ(engine->supportedImageStyles().size(), 17u);
    EXPECT_TRUE(dynamic_cast<KelvoraVisionEngine*>(engine.get()) != nullptr);
}

// The guards are met one at a time: callback, then prompt, size and number. Each step repairs the
// previous fault, so the next code can come only from the next guard.
TEST(Facade, GenerationGuardsAnswerBeforeAnyRequest)
{
    KelvoraVisionEngine engine;
    testing::internal::CaptureStdout();
    auto outcome = engine.generateImage("");
    EXPECT_FALSE(outcome.ok);
    // This is the same code a successful outcome carries, which is why ok is checked as well.
    EXPECT_EQ(outcome.error.code, -1) << "the callback guard answers first";

    std::vector<ImageGenerationResult> results;
    engine.setGenerationResultCallback([&](const ImageGenerationResult& r) { results.push_back(r); });
    outcome = engine.generateImage("");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 100);
    EXPECT_EQ(outcome.error.message, "The prompt is empty");

    engine.setImageSize(100, 100);
    outcome = engine.generateImage("a red fox");
    EXPECT_EQ(outcome.error.code, 102);
    // The size is made valid again before the number is spoiled, so 103 cannot be mixed up with
    // the size error.
    engine.setImageSize(512, 512);
    engine.setImageNumber(3);
    outcome = engine.generateImage("a red fox");
    EXPECT_EQ(outcome.error.code, 103);
    engine.setImageStyle("油画");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("KelvoraVisionEnginePrivate::generateImage\n"), std::string::npos);
    // Refusals reach the host through the returned outcome only; the callback set above is never
    // called for them.
    EXPECT_TRUE(results.empty());
}

TEST(Facade, StopWhileIdleDeliversNothing)
{
    KelvoraVisionEngine engine;
    int calls = 0;
    engine.setGenerationResultCallback([&](const ImageGenerationResult&) { ++calls; });
    testing::internal::CaptureStdout();
    engine.stopImageGeneration();
    // The whole output is compared, so an extra line or a changed order fails, not just a missing
    // message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "KelvoraVisionEnginePrivate::stopImageGeneration\n"
              "KelvoraVisionEnginePrivate::stopImageGeneration: imageGeneration is not running\n");
    EXPECT_EQ(calls, 0);
}

// The exported class always talks to the vendor's endpoint. Through a proxy
// named the way curl reads it, on a loopback port that refuses connections,
// the run goes all the way to the transfer without leaving this machine.
class RefusingLoopbackProxy {
public:
    RefusingLoopbackProxy()
    {
        // A bound socket that does not listen holds the port and refuses
        // every connection to it.
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The braces zero the structure, which leaves the port at 0, so the system picks a free
        // one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The conditions run in order and stop at the first failure. After a successful bind,
        // getsockname overwrites address with the port that was really assigned.
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // GoogleTest's fatal assertions cannot be used in a constructor, so the failure is
            // recorded and the constructor returns. saved_ is still empty then, so the destructor
            // leaves the environment alone.
            ADD_FAILURE() << "no loopback port for the proxy";
            return;
        }
        // The port arrives in network byte order and must be converted before it goes into the
        // proxy URL.
        port_ = ntohs(address.sin_port);
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The value is copied because getenv's pointer may not outlive the unsetenv below. An
            // empty optional means unset, which is different from set to an empty text.
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    }
    ~RefusingLoopbackProxy()
    {
        // https_proxy is among the saved names, so the proxy set by the constructor is undone here
        // too, whether the variable had a value before or not.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    // A copy would close the same descriptor a second time and restore the environment twice.
    RefusingLoopbackProxy(const RefusingLoopbackProxy&) = delete;
    RefusingLoopbackProxy& operator=(const RefusingLoopbackProxy&) = delete;

    int port() const { return port_; }

private:
    // All of these are cleared, not only https_proxy: a leftover no_proxy entry could send the run
    // around the proxy. The literals live as long as the program, so saved_ can keep bare pointers
    // to them.
    static constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                 "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    // -1 marks that no socket was opened, and the destructor then skips the close.
    int socket_ = -1;
    int port_ = 0;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Facade, GeneratesAfterDestroyAndReportsTransportFailure)
{
    // Declared before the engine, so it is destroyed after it: the proxy setting and the held port
    // last for the engine's whole life.
    const RefusingLoopbackProxy proxy;
    KelvoraVisionEngine engine;
    // destroy comes first on purpose: the run below must still get as far as the transfer.
    engine.destroy();
    std::vector<ImageGenerationResult> results;
    engine.setGenerationResultCallback([&](const ImageGenerationResult& r) { results.push_back(r); });
    engine.setConfig(R"({"appId":"a","apiKey":"k","secretKey":"s"})");
    const auto outcome = engine.generateImage("a red fox");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.code, 1);
    // curl's text names the proxy it could not reach: the run went there and nowhere else.
    EXPECT_NE(outcome.error.message.find("127.0.0.1 port " + std::to_string(proxy.port())), std::string::npos)
        << outcome.error.message;
    // A failed transfer is reported in the outcome alone, with no failed result passed to the
    // callback.
    EXPECT_TRUE(results.empty());
}

}  // namespace
