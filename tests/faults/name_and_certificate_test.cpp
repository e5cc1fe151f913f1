// Faults that need the machine's name service or certificate store changed:
// each runs in a forked child with namespaces of its own, so neither a DNS
// query nor a changed CA store ever leaves it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/kelvora_vision_engine_private.h"
#include "isolated_child.h"
#include "standin_service.h"

namespace {

// The system CA bundle libcurl was built to read.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string describe(const ai_engine::EngineOutcome& outcome, int deliveries)
{
    return std::string(outcome.ok ? "ok" : "failed") + " code " + std::to_string(outcome.error.code) +
           " deliveries " + std::to_string(deliveries) + " message " + outcome.error.message;
}

std::string generateAt(const std::string& endpoint)
{
    KelvoraVisionEnginePrivate engine(endpoint);
    const kelvora_standin::Credentials account;
    engine.setConfig(account.configJson());
    int deliveries = 0;
    engine.setGenerationResultCallback([&](const auto&) { ++deliveries; });
    engine.setImageSize(512, 512);
    const ai_engine::EngineOutcome outcome = engine.generateImage("a red fox");
    return describe(outcome, deliveries);
}

std::string prefixOf(const std::string& text) { return text.substr(0, text.find(" message ")); }

TEST(NameService, AnUnknownHostIsATransportFailure)
{
    // No network at all in the child: the resolver fails at once, and nothing
    // is sent to the machine's real name server.
    const ChildReport report =
        runIsolated(CLONE_NEWNET, [] { return generateAt("https://nonexistent.invalid/v2.1/tti"); });
    if (report.skipped) {
        GTEST_SKIP() << "no network namespace here: " << report.text;
    }
    ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << report.text;
    EXPECT_EQ(prefixOf(report.text), "failed code 1 deliveries 0") << report.text;
    EXPECT_NE(report.text.find("nonexistent.invalid"), std::string::npos) << report.text;
}

TEST(Certificates, ForTheWrongHostNameFailVerificationWithCodeTwelve)
{
    // A trusted CA with two server certificates: one for 127.0.0.1, and one
    // for another name only. The first proves the store is in use, so the
    // second can fail for its name alone.
    const ChildReport report = runIsolated(CLONE_NEWNS, [] {
        const auto rightName = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        const auto wrongName = kelvora_standin::makeTestPki({"wrong.example"}, {});
        char pattern[] = "/tmp/kelvora-ca-XXXXXX";
        const std::string dir = ::mkdtemp(pattern);
        const std::string bundle = dir + "/bundle.pem";
        kelvora_standin::writeFile(bundle, rightName.caCertPem + wrongName.caCertPem);
        if (!bindMount(bundle, kSystemCaBundle)) {
            return std::string("cannot bind-mount the CA bundle");
        }

        std::string text;
        for (const auto* pki : {&rightName, &wrongName}) {
            kelvora_standin::StandInService::Options options;
            options.tls = true;
            options.certPem = pki->serverCertPem;
            options.keyPem = pki->serverKeyPem;
            kelvora_standin::StandInService service(options);
            service.start();
            text += generateAt(service.endpoint()) + "\n";
        }
        return text;
    });
    if (report.skipped) {
        GTEST_SKIP() << "no mount namespace here: " << report.text;
    }
    ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << report.text;
    const std::string right = report.text.substr(0, report.text.find('\n'));
    const std::string wrong = report.text.substr(right.size() + 1);
    EXPECT_EQ(right, "ok code -1 deliveries 1 message ") << report.text;
    EXPECT_EQ(prefixOf(wrong), "failed code 12 deliveries 0") << report.text;
}

}  // namespace
