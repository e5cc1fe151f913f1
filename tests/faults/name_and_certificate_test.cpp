// Faults that need the machine's name service or certificate store changed:
// each runs in a forked child with namespaces of its own, so neither a DNS
// query nor a changed CA store ever leaves it.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "child_report_check.h"
#include "facade/kelvora_vision_engine_private.h"
#include "openssl_handles.h"
#include "standin_service.h"
#include "tls_standin.h"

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
    ASSERT_CHILD_RAN(report, "");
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
            // A plain chroot may have no system bundle to bind over.
            return std::string("skip: cannot bind-mount over ") + kSystemCaBundle;
        }

        std::string text;
        for (const auto* pki : {&rightName, &wrongName}) {
            kelvora_standin::StandInService service(
                tlsOptions<kelvora_standin::StandInService::Options>(*pki));
            service.start();
            text += generateAt(service.endpoint()) + "\n";
        }
        return text;
    });
    ASSERT_CHILD_RAN(report, "skip: ");
    const std::string right = report.text.substr(0, report.text.find('\n'));
    const std::string wrong = report.text.substr(right.size() + 1);
    EXPECT_EQ(right, "ok code -1 deliveries 1 message ") << report.text;
    EXPECT_EQ(prefixOf(wrong), "failed code 12 deliveries 0") << report.text;
}

// Where the CA that signed the service's certificate is found.
enum class CaPlace {
    InTheBundle,         // the bundle holds it
    OnlyInTheDirectory,  // a readable bundle lacks it; the certificate directory holds it, hashed
    DirectoryNoBundle,   // no bundle file at all; the certificate directory holds it, hashed
};

struct CaStoreCase {
    const char* name;
    CaPlace place;
    std::string outcome;  // describe()'s text up to the message
};

void PrintTo(const CaStoreCase& c, std::ostream* os) { *os << c.name; }

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file name OpenSSL looks the CA up by in a hashed certificate directory.
std::string hashedName(const std::string& caPem)
{
    const kelvora_standin::Certificate cert = kelvora_standin::certificateFromPem(caPem);
    if (!cert) {
        return "";
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

class CaStores : public testing::TestWithParam<CaStoreCase> {};

// In a private mount namespace the system's certificate directory is an empty
// one of the test's own, and the bundle (its usual file in that directory) is
// there or not as the case says. When the bundle can be read, it alone is the
// CA store, kept for the engine's life: the directory is not searched. A
// bundle that cannot be read fails verification setup (code 12), as curl does.
TEST_P(CaStores, TheBundleAloneIsTheStoreWhenItCanBeRead)
{
    const CaStoreCase& c = GetParam();
    const ChildReport report = runIsolated(CLONE_NEWNS, [&c] {
        const std::string certs = "/etc/ssl/certs";
        struct stat info {};
        if (::stat(certs.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return std::string("skip: no ") + certs + " to mount over here";
        }
        // The machine's own bundle, read before it is hidden, stands for a
        // bundle that lacks the test CA (the test CAs all share one name, so
        // another of them would hide the directory's by its name).
        const std::string systemCas = readFile(kSystemCaBundle);
        if (c.place != CaPlace::DirectoryNoBundle &&
            systemCas.find("BEGIN CERTIFICATE") == std::string::npos) {
            return std::string("skip: no system CA bundle at ") + kSystemCaBundle;
        }
        if (::mount("kelvora-test-certs", certs.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return std::string("skip: cannot mount a tmpfs on ") + certs;
        }
        const auto pki = kelvora_standin::makeTestPki({"localhost"}, {"127.0.0.1"});
        const std::string hashed = hashedName(pki.caCertPem);
        if (hashed.empty()) {
            return std::string("cannot read the test CA");
        }
        switch (c.place) {
            case CaPlace::InTheBundle:
                kelvora_standin::writeFile(kSystemCaBundle, systemCas + pki.caCertPem);
                break;
            case CaPlace::OnlyInTheDirectory:
                kelvora_standin::writeFile(kSystemCaBundle, systemCas);
                kelvora_standin::writeFile(certs + "/" + hashed, pki.caCertPem);
                break;
            case CaPlace::DirectoryNoBundle:
                kelvora_standin::writeFile(certs + "/" + hashed, pki.caCertPem);
                break;
        }
        kelvora_standin::StandInService service(tlsOptions<kelvora_standin::StandInService::Options>(pki));
        service.start();
        return generateAt(service.endpoint());
    });
    ASSERT_CHILD_RAN(report, "skip: ");
    EXPECT_EQ(prefixOf(report.text), c.outcome) << report.text;
}

INSTANTIATE_TEST_SUITE_P(
    Places, CaStores,
    testing::Values(CaStoreCase{"in_the_bundle", CaPlace::InTheBundle, "ok code -1 deliveries 1"},
                    CaStoreCase{"only_in_the_directory", CaPlace::OnlyInTheDirectory,
                                "failed code 12 deliveries 0"},
                    CaStoreCase{"in_the_directory_and_no_bundle", CaPlace::DirectoryNoBundle,
                                "failed code 12 deliveries 0"}),
    [](const testing::TestParamInfo<CaStoreCase>& info) { return std::string(info.param.name); });

}  // namespace
