// The private object's state: configuration, defaults, model selection and descriptor, and
// the result callback's hand-over.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <ostream>
#include <string>

#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"

namespace {

using Peer = KelvoraVisionEngineTestPeer;

// One row of the configuration table. An accepted row must carry app-1, key-1 and kSecret, because
// the test compares the stored values with exactly these; a rejected row may hold anything.
struct ConfigCase {
    // Also becomes the suffix of the generated test's name, so it must be unique in the table and
    // use only letters, digits and underscores.
    const char* name;
    std::string text;
    bool accepted;
};

// Failures name the case only: its text holds the secret kept out of logs.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// Distinctive enough that finding it in captured output means that the configuration's secret was
// printed.
constexpr const char* kSecret = "s3cr3t-Do-Not-Log-9f1c";

// Replaces the first "SECRET" and returns a pattern without one unchanged. The search is
// case-sensitive, so in "secretKey":"SECRET" the member name stays and only the value changes.
std::string withSecret(const std::string& pattern)
{
    std::string text = pattern;
    const std::string marker = "SECRET";
    const auto at = text.find(marker);
    if (at != std::string::npos) {
        text.replace(at, marker.size(), kSecret);
    }
    return text;
}

class ConfigurationTable : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigurationTable, AcceptsOnlyThreeStringMembers)
{
    const ConfigCase& c = GetParam();
    KelvoraVisionEnginePrivate engine;
    // Known old values let the rejected rows show that nothing was overwritten, and the accepted
    // rows that all three were replaced.
    engine.setConfig(R"({"appId":"old-app","apiKey":"old-key","secretKey":"old-secret"})");

    // Capturing starts after the first setConfig, so the log holds only what the call under test
    // wrote.
    testing::internal::CaptureStderr();
    engine.setConfig(c.text);
    const std::string log = testing::internal::GetCapturedStderr();

    // Checked for accepted and rejected texts alike: an error report must not quote the secret
    // either.
    EXPECT_EQ(log.find(kSecret), std::string::npos) << "the secret reached the log";
    if (c.accepted) {
        EXPECT_EQ(Peer::appId(engine), "app-1");
        EXPECT_EQ(Peer::apiKey(engine), "key-1");
        EXPECT_EQ(Peer::secretKey(engine), kSecret);
        EXPECT_EQ(log, "");
    } else {
        // Rejection is all or nothing. The row secret_missing brings a usable appId and apiKey,
        // yet both old values must remain beside the old secret.
        EXPECT_EQ(Peer::appId(engine), "old-app");
        EXPECT_EQ(Peer::apiKey(engine), "old-key");
        EXPECT_EQ(Peer::secretKey(engine), "old-secret");
        // The newline directly after the colon and space is part of the expected text: the message
        // ends there without quoting the configuration.
        EXPECT_NE(log.find("Invalid config for kelvora vision engine: \n"), std::string::npos) << log;
    }
    EXPECT_TRUE(engine.currentStatus()) << "configuration never touches lastError";
}

// Extra members are ignored, and a text that lacks only its closing brace is accepted because its
// three members are complete. A missing member, one of another type or a root that is no object is
// rejected; the array row holds a valid object, but one level too deep. The lambda at the end
// names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationTable,
    testing::Values(
        ConfigCase{"valid", withSecret(R"({"appId":"app-1","apiKey":"key-1","secretKey":"SECRET"})"), true},
        ConfigCase{"extra_members",
                   withSecret(R"({"appId":"app-1","apiKey":"key-1","secretKey":"SECRET","x":[1],"y":2})"),
                   true},
        ConfigCase{"cut_off_after_last_member",
                   withSecret(R"({"appId":"app-1","apiKey":"key-1","secretKey":"SECRET")"), true},
        ConfigCase{"app_id_missing", withSecret(R"({"apiKey":"key-1","secretKey":"SECRET"})"), false},
        ConfigCase{"api_key_missing", withSecret(R"({"appId":"app-1","secretKey":"SECRET"})"), false},
        ConfigCase{"secret_missing", R"({"appId":"app-1","apiKey":"key-1"})", false},
        ConfigCase{"app_id_number", withSecret(R"({"appId":7,"apiKey":"key-1","secretKey":"SECRET"})"),
                   false},
        ConfigCase{"secret_null", R"({"appId":"app-1","apiKey":"key-1","secretKey":null})", false},
        ConfigCase{"key_object", withSecret(R"({"appId":"app-1","apiKey":{},"secretKey":"SECRET"})"), false},
        ConfigCase{"array", withSecret(R"([{"appId":"app-1","apiKey":"key-1","secretKey":"SECRET"}])"),
                   false},
        ConfigCase{"garbage", withSecret("appId=app-1 secret=SECRET"), false}, ConfigCase{"empty", "", false},
        ConfigCase{"scalar", "42", false}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(EngineState, ConfigurationAcceptsEmptyStrings)
{
    KelvoraVisionEnginePrivate engine;
    engine.setConfig(R"({"appId":"","apiKey":"","secretKey":""})");
    EXPECT_EQ(Peer::appId(engine), "");
    EXPECT_EQ(Peer::apiKey(engine), "");
    EXPECT_EQ(Peer::secretKey(engine), "");
}

// Pins what a host gets before it has configured anything. The private values are read through the
// peer, the others through the engine's own methods.
TEST(EngineState, StartsWithItsDefaults)
{
    const KelvoraVisionEnginePrivate engine;
    EXPECT_EQ(engine.engineName(), "kelvora");
    // Two different names: this is the value setCurrentModel accepts, while the one from
    // currentModelName is rejected by it, as SelectsOnlyTheDescriptorsModelValue shows.
    EXPECT_EQ(engine.currentModel(), "Kelvora-图片生成");
    EXPECT_EQ(engine.currentModelName(), "kelvora-orvath-image-generation");
    EXPECT_EQ(Peer::displayName(engine), "Kelvora-图片生成");
    EXPECT_EQ(Peer::serviceUrl(engine), "https://tti-api.kelvora.com/v2.1/tti");
    EXPECT_EQ(Peer::imageWidth(engine), 1024);
    EXPECT_EQ(Peer::imageHeight(engine), 1024);
    EXPECT_EQ(Peer::imageNumber(engine), 1);
    EXPECT_EQ(Peer::imageStyle(engine), "");
    EXPECT_FALSE(Peer::hasResultCallback(engine));
    EXPECT_FALSE(Peer::stopRequested(engine).load());
    EXPECT_EQ(Peer::generationCounter(engine), 0);
    EXPECT_TRUE(engine.currentStatus());
    EXPECT_EQ(Peer::lastError(engine).module, "AI Engine");
    // -1 stands for "no error", which is why currentStatus() is true on a new engine although the
    // module is already filled in.
    EXPECT_EQ(Peer::lastError(engine).code, -1);
    EXPECT_EQ(Peer::lastError(engine).message, "");
}

TEST(EngineState, SelectsOnlyTheDescriptorsModelValue)
{
    KelvoraVisionEnginePrivate engine;
    EXPECT_TRUE(engine.setCurrentModel("Kelvora-图片生成"));
    EXPECT_EQ(engine.currentModel(), "Kelvora-图片生成");

    // Near misses: the descriptor's modelName, nothing, the right value with a trailing space, and
    // the engine's name. The comparison is exact, with no trimming. The loop variable is a
    // std::string so that the expected message can be concatenated below.
    for (const std::string rejected :
         {"kelvora-orvath-image-generation", "", "Kelvora-图片生成 ", "kelvora"}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(engine.setCurrentModel(rejected)) << rejected;
        const std::string log = testing::internal::GetCapturedStderr();
        // The message puts a space of its own after the name, so the empty name gives two spaces
        // before the newline, and so does the name that ends in a space.
        EXPECT_NE(log.find("Invalid current model name: " + rejected + " \n"), std::string::npos) << log;
        EXPECT_EQ(engine.currentModel(), "Kelvora-图片生成");
    }
    // A refused model is reported by the return value and the log, not through lastError.
    EXPECT_TRUE(engine.currentStatus());
}

// Compares the text byte for byte, with its leading newline, its indentation and the four spaces
// after the last newline. Reformatting the descriptor fails here even when the JSON still means
// the same.
TEST(EngineState, ModelDescriptorTextIsExact)
{
    const std::string expected =
        "\n"
        "    {\n"
        "        \"vendor\": \"Kelvora\",\n"
        "        \"models\": [\n"
        "            {\n"
        "                \"modelName\": \"kelvora-orvath-image-generation\",\n"
        "                \"displayName\": \"Kelvora-图片生成\",\n"
        "                \"model\": \"Kelvora-图片生成\",\n"
        "                \"brand\": \"orvath\",\n"
        "                \"subConfig\": [\n"
        "                    {\n"
        "                        \"name\": \"图片生成\",\n"
        "                        \"config\": [\n"
        "                            {\n"
        "                                \"friendlyName\": \"APPID\",\n"
        "                                \"configName\": \"appId\"\n"
        "                            },\n"
        "                            {\n"
        "                                \"friendlyName\": \"APIKey\",\n"
        "                                \"configName\": \"apiKey\"\n"
        "                            },\n"
        "                            {\n"
        "                                \"friendlyName\": \"APISecret\",\n"
        "                                \"configName\": \"secretKey\"\n"
        "                            }\n"
        "                        ]\n"
        "                    }\n"
        "                ],\n"
        "                \"is3rdModel\": true,\n"
        "                \"feedbackUrl\": \"https://console.kelvora.com/workorder/create\"\n"
        "            }\n"
        "        ]\n"
        "    }\n"
        "    ";
    const KelvoraVisionEnginePrivate engine;
    EXPECT_EQ(engine.modelInfo(), expected);

    // A strict parse of the same text gives the vendor, one model and its three
    // configuration fields.
    Json::CharReaderBuilder builder;
    // strictRoot demands an object or array at the top, and failIfExtra rejects anything but
    // whitespace after it, so the descriptor's trailing spaces pass while stray text would not.
    builder["strictRoot"] = true;
    builder["failIfExtra"] = true;
    // newCharReader() hands over ownership of the reader, hence the unique_ptr.
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value tree;
    std::string errors;
    // Held in a variable so that the begin and end pointers given to parse() belong to the same
    // string.
    const std::string text = engine.modelInfo();
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &tree, &errors)) << errors;
    EXPECT_EQ(tree["vendor"].asString(), "Kelvora");
    // Asserted, not just expected: indexing a missing element of a non-const Json::Value creates a
    // null one, and the checks below would then report misleading differences.
    ASSERT_EQ(tree["models"].size(), 1u);
    const Json::Value& model = tree["models"][0];
    EXPECT_EQ(model["modelName"].asString(), "kelvora-orvath-image-generation");
    EXPECT_EQ(model["model"].asString(), "Kelvora-图片生成");
    EXPECT_TRUE(model["is3rdModel"].asBool());
    // Through the const reference a missing level reads as null and adds nothing to the tree; the
    // size check that follows then sees 0 and ends the test.
    const Json::Value& config = model["subConfig"][0]["config"];
    ASSERT_EQ(config.size(), 3u);
    // These names, in this order, are the members that setConfig reads, so renaming one here alone
    // would have hosts write a configuration that is rejected.
    EXPECT_EQ(config[0]["configName"].asString(), "appId");
    EXPECT_EQ(config[1]["configName"].asString(), "apiKey");
    EXPECT_EQ(config[2]["configName"].asString(), "secretKey");
    EXPECT_EQ(config[2]["friendlyName"].asString(), "APISecret");
}

// Uses the lifetime of a captured object as the probe: the weak pointer tells whether a callback
// holding it still exists, without calling it.
TEST(EngineState, CallbackIsTakenOverAndTheOldOneReleased)
{
    KelvoraVisionEnginePrivate engine;
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> watch = first;
    // Moving the pointer into the lambda leaves the test no share of its own, so the object lives
    // on after this call only if the engine kept the callback.
    engine.setGenerationResultCallback([held = std::move(first)](const auto&) {});
    EXPECT_FALSE(watch.expired());
    engine.setGenerationResultCallback([](const auto&) {});
    // The old callback must go when it is replaced, not when the engine is destroyed; otherwise
    // whatever a host captured in it would be kept alive longer than expected.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(Peer::hasResultCallback(engine));
}

}  // namespace
