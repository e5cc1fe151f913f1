// setConfig on any text: either all three credentials change to the string
// members of a JSON object, or nothing changes.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log_error_line.h"
#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"
#include "fuzz_check.h"
#include "service/json_parse.h"

using Peer = KelvoraVisionEngineTestPeer;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every rejected text writes an error line.
    kelvora_vision_log::engineLogger().level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    KelvoraVisionEnginePrivate engine("http://127.0.0.1:9/v2.1/tti");
    // Known starting values make an unwanted change visible, and a new engine for each input keeps
    // one text from affecting the next. No generation is started, so the endpoint is not
    // contacted.
    engine.setConfig(R"({"appId":"app-before","apiKey":"key-before","secretKey":"secret-before"})");
    engine.setConfig(text);

    const Json::Value root = kelvora_vision_util::formatJsonFromString(text);
    // The object test must come first, since jsoncpp does not allow a member lookup on an array or
    // a number. A missing member reads as null and so counts as invalid; an empty string is valid.
    const bool valid = root.isObject() && root["appId"].isString() && root["apiKey"].isString() &&
                       root["secretKey"].isString();
    if (valid) {
        FUZZ_CHECK(Peer::appId(engine) == root["appId"].asString());
        FUZZ_CHECK(Peer::apiKey(engine) == root["apiKey"].asString());
        FUZZ_CHECK(Peer::secretKey(engine) == root["secretKey"].asString());
    } else {
        FUZZ_CHECK(Peer::appId(engine) == "app-before");
        FUZZ_CHECK(Peer::apiKey(engine) == "key-before");
        FUZZ_CHECK(Peer::secretKey(engine) == "secret-before");
    }
    // This holds for accepted and rejected texts alike: setConfig must leave the last error's code
    // at -1.
    FUZZ_CHECK(Peer::lastError(engine).code == -1);
    return 0;
}
