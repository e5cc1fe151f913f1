// The API secret never reaches standard output, standard error or the wire,
// and the API key travels only inside the signed URL's authorization: neither
// is ever printed, whatever the run ends with.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/log_error_line.h"
#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"
#include "standin_service.h"

namespace {

using Peer = KelvoraVisionEngineTestPeer;

using kelvora_standin::ReceivedRequest;
using kelvora_standin::ScriptedReply;

// The two credentials are long, unusual strings, so finding one in any captured text means it
// really leaked and is not a chance match.
constexpr const char* kSecret = "SeYwNd-9j4f1d8n2r4m4w5f1l7b";
constexpr const char* kApiKey = "ApIkEy-71d2c3b4a5968778";
constexpr const char* kAppId = "secrets-app";

// Everything written to file descriptors 1 and 2 meanwhile, whoever writes it.
class CapturedOutput {
public:
    // The redirection works on the descriptors themselves, so it also catches what a library
    // writes without going through std::cout or stdio. Text buffered earlier is flushed first, or
    // it would end up in the temporary files.
    CapturedOutput()
    {
        flushAll();
        for (int i = 0; i < 2; ++i) {
            files_[i] = std::tmpfile();
            // Keeps a duplicate of the real descriptor, which finish() needs to put it back.
            saved_[i] = ::dup(kFds[i]);
            ::dup2(::fileno(files_[i]), kFds[i]);
        }
    }

    // Puts the real descriptors back and returns standard output's text followed by standard
    // error's, not interleaved. Call it once, since it closes the saved descriptors and the
    // temporary files.
    std::string finish()
    {
        // Text still buffered must go out before the descriptors are switched back; otherwise it
        // would reach the real output and be missing from the result.
        flushAll();
        std::string text;
        for (int i = 0; i < 2; ++i) {
            ::dup2(saved_[i], kFds[i]);
            ::close(saved_[i]);
            // The redirected descriptor shares its file offset with this stream, so after the
            // writes it stands at the end, and reading has to start over from the beginning.
            std::rewind(files_[i]);
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, files_[i])) > 0) {
                text.append(buffer, n);
            }
            std::fclose(files_[i]);
        }
        return text;
    }

private:
    // The C++ streams go first because they may pass their bytes on to the stdio buffers, which
    // are flushed after them.
    static void flushAll()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }

    static constexpr int kFds[2] = {1, 2};
    std::FILE* files_[2] = {nullptr, nullptr};
    int saved_[2] = {-1, -1};
};

// The values are pasted into the JSON unescaped, so they must hold no quote or backslash.
std::string configText(const std::string& apiKey, const std::string& secret)
{
    return std::string(R"({"appId":")") + kAppId + R"(","apiKey":")" + apiKey + R"(","secretKey":")" +
           secret + R"("})";
}

std::string resultsText(const std::vector<ai_engine::gen_ai::vision::ImageGenerationResult>& results,
                        const std::vector<ai_engine::EngineOutcome>& outcomes)
{
    std::string text;
    for (const auto& r : results) {
        text += r.error.message + r.modelName + r.format + "\n";
    }
    for (const auto& o : outcomes) {
        text += o.error.message + "\n";
    }
    return text;
}

TEST(Secrets, NeverPrintedAndTheKeyTravelsOnlyInTheAuthorization)
{
    kelvora_standin::StandInService::Options options;
    options.credentials.appId = kAppId;
    options.credentials.apiKey = kApiKey;
    options.credentials.secretKey = kSecret;
    kelvora_standin::StandInService service(options);
    service.start();

    // Every error line is written.
    kelvora_vision_log::engineLogger().level = 4;

    KelvoraVisionEnginePrivate engine(service.endpoint());
    std::vector<ai_engine::gen_ai::vision::ImageGenerationResult> results;
    engine.setGenerationResultCallback([&](const auto& r) { results.push_back(r); });
    engine.setImageSize(512, 512);
    std::vector<ai_engine::EngineOutcome> outcomes;

    // No expectation runs between here and finish(), because its failure message would go into the
    // temporary files.
    CapturedOutput capture;
    // 1. A generation that the service accepts.
    engine.setConfig(configText(kApiKey, kSecret));
    outcomes.push_back(engine.generateImage("a red fox"));
    // 2. Configurations that are refused, each holding the secret.
    engine.setConfig(R"({"appId":"x","apiKey":")" + std::string(kApiKey) + R"(","secretKey":")" + kSecret +
                     R"(","extra":)");
    // The text above breaks off after its last colon; this one is complete but has a number as
    // appId, and the next has an array as its root.
    engine.setConfig(R"({"appId":1,"apiKey":")" + std::string(kApiKey) + R"(","secretKey":")" + kSecret +
                     R"("})");
    engine.setConfig(std::string("[\"") + kSecret + "\"]");
    // 3. A service error, logged with the reply's text.
    service.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = {{kelvora_standin::serviceErrorReply(10110, "the service is busy"), {}}};
        return reply;
    });
    outcomes.push_back(engine.generateImage("a red fox"));
    // 4. A signature the service rejects.
    service.setResponder(nullptr);
    // The wrong secret begins with kSecret, so the searches below for kSecret find a leak of
    // either one.
    engine.setConfig(configText(kApiKey, std::string(kSecret) + "-wrong"));
    outcomes.push_back(engine.generateImage("a red fox"));
    const std::string printed = capture.finish();

    // The runs went the way they were meant to.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].ok) << outcomes[0].error.message;
    // A service error reaches the host through the callback, as results[1], while the call itself
    // counts as ok. The rejected signature does the reverse: the outcome fails and no result
    // arrives, hence two results for three runs.
    EXPECT_TRUE(outcomes[1].ok);
    EXPECT_FALSE(outcomes[2].ok);
    EXPECT_EQ(outcomes[2].error.code, 2);
    EXPECT_EQ(Peer::apiKey(engine), kApiKey) << "a refused configuration changed the credentials";
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(results[1].error.code, 104);
    // Both error lines must be in the capture; had nothing been logged, the searches below would
    // pass without proving anything.
    EXPECT_NE(printed.find("Invalid config for kelvora vision engine:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("kelvora text2image failed:"), std::string::npos) << printed;

    // Nothing printed, and nothing handed to the host, carries either.
    EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
    EXPECT_EQ(printed.find(kApiKey), std::string::npos) << printed;
    const std::string handedOver = resultsText(results, outcomes);
    EXPECT_EQ(handedOver.find(kSecret), std::string::npos) << handedOver;
    EXPECT_EQ(handedOver.find(kApiKey), std::string::npos) << handedOver;

    // On the wire: the secret nowhere, the key only inside the authorization.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const ReceivedRequest& request : requests) {
        std::string wire = request.method + " " + request.path + "?" + request.rawQuery + "\n" + request.body;
        for (const auto& [name, value] : request.headers) {
            wire += name + ": " + value + "\n";
        }
        EXPECT_EQ(wire.find(kSecret), std::string::npos) << wire;
        // Base64 hides the key from a plain search, so this holds even for the authorization; the
        // decoded values are searched below.
        EXPECT_EQ(wire.find(kApiKey), std::string::npos) << wire;

        int keyCarriers = 0;
        for (const auto& [name, value] : request.queryParams) {
            EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
            const std::optional<std::string> decoded = kelvora_standin::decodeBase64(value);
            if (decoded) {
                EXPECT_EQ(decoded->find(kSecret), std::string::npos) << name;
            }
            if (value.find(kApiKey) != std::string::npos ||
                (decoded && decoded->find(kApiKey) != std::string::npos)) {
                EXPECT_EQ(name, "authorization");
                ++keyCarriers;
            }
        }
        // Exactly one carrier is expected, so both a request without the key and one that repeats
        // it elsewhere fail.
        EXPECT_EQ(keyCarriers, 1);
    }
    // Lowers the level raised above, so that later tests in the same process do not inherit it.
    kelvora_vision_log::engineLogger().level = 1;
}

}  // namespace
