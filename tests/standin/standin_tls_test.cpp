// The stand-in's HTTPS listener with a certificate from a CA made at run time.

#include "decoded_image.h"
#include "signed_request.h"
#include "standin_service.h"
#include "test_json.h"
#include "tls_standin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kelvora_standin {
namespace {

const Credentials kAccount;
constexpr const char* kServiceHost = "tti-api.kelvora.com";

// A private directory for one test's files, removed afterwards.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvora-standin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A signed request to https://<host>:<port>/v2.1/tti, with the host resolved to loopback.
CurlRequest requestTo(const StandInService& service, const std::string& host, const std::string& trustedCaPem)
{
    const std::string port = std::to_string(service.port());
    CurlRequest request =
        serviceRequest("https://" + host + ":" + port + "/v2.1/tti", host, kAccount, "a red fox", 768, 768);
    request.resolve = {host + ":" + port + ":127.0.0.1"};
    request.trustedCaPem = trustedCaPem;
    return request;
}

void expectImage(const CurlReply& reply, int width, int height)
{
    ASSERT_EQ(reply.code, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 200);
    const Json::Value json = parseJson(reply.body());
    const DecodedImage image =
        decodeImage(opensslBase64Decode(json["payload"]["choices"]["text"][0]["content"].asString()));
    EXPECT_EQ(image.format, FIF_PNG);
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
}

TEST(StandInTls, ClientTrustingTheCaGetsAnImage)
{
    const TestPki pki = makeTestPki({"localhost", kServiceHost});
    TemporaryDirectory dir;
    StandInService service(tlsFileOptions<StandInService::Options>(pki, dir.path()));
    service.start();
    EXPECT_EQ(service.endpoint().rfind("https://127.0.0.1:", 0), 0u) << service.endpoint();

    expectImage(perform(requestTo(service, kServiceHost, pki.caCertPem)), 768, 768);
    expectImage(perform(requestTo(service, "127.0.0.1", pki.caCertPem)), 768, 768);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    // What the handshake settled, for benchmarks to say under which conditions they measured.
    EXPECT_EQ(requests[0].tls.protocol, "TLSv1.3");
    EXPECT_NE(requests[0].tls.group, "none");
    EXPECT_NE(
        requests[0].tls.offeredGroups.find(requests[0].tls.group.substr(0, requests[0].tls.group.find(' '))),
        std::string::npos)
        << requests[0].tls.group << " not among " << requests[0].tls.offeredGroups;
    EXPECT_FALSE(requests[0].tls.resumed);
}

TEST(StandInTls, ClientNotTrustingTheCaFailsVerification)
{
    const TestPki pki = makeTestPki({kServiceHost});
    const TestPki stranger = makeTestPki({kServiceHost});
    StandInService service(tlsOptions<StandInService::Options>(pki));
    service.start();

    const CurlReply otherCa = perform(requestTo(service, kServiceHost, stranger.caCertPem));
    EXPECT_EQ(otherCa.code, CURLE_PEER_FAILED_VERIFICATION) << otherCa.error;
    const CurlReply systemStore = perform(requestTo(service, kServiceHost, ""));
    EXPECT_EQ(systemStore.code, CURLE_PEER_FAILED_VERIFICATION) << systemStore.error;
    const CurlReply otherName = perform(requestTo(service, "localhost", pki.caCertPem));
    EXPECT_EQ(otherName.code, CURLE_PEER_FAILED_VERIFICATION) << otherName.error;
    // The handshake fails before any request is read.
    EXPECT_TRUE(service.requests().empty());

    expectImage(perform(requestTo(service, kServiceHost, pki.caCertPem)), 768, 768);
}

TEST(StandInTls, EarlyCloseOverTls)
{
    const TestPki pki = makeTestPki({kServiceHost});
    StandInService service(tlsOptions<StandInService::Options>(pki));
    service.start();
    service.setResponder([](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = pieces(R"({"header":{"code":0,"message":"Success"},"payload":{"choi)", 16);
        reply.closeAfterSteps = true;
        return reply;
    });
    const CurlReply cut = perform(requestTo(service, kServiceHost, pki.caCertPem));
    // The connection ends without a TLS close_notify: the transfer ended early. curl names
    // it the missing last chunk (CURLE_PARTIAL_FILE), as over plain HTTP, or, with
    // OpenSSL 3.5, a receive error (CURLE_RECV_ERROR, "unexpected eof while reading").
    EXPECT_TRUE(cut.code == CURLE_PARTIAL_FILE || cut.code == CURLE_RECV_ERROR)
        << cut.code << " " << cut.error;
    EXPECT_EQ(cut.body(), R"({"header":{"code":0,"message":"Success"},"payload":{"choi)");
}

TEST(StandInTls, ClientAbortingMidReplyLeavesTheServiceServing)
{
    const TestPki pki = makeTestPki({kServiceHost});
    StandInService service(tlsOptions<StandInService::Options>(pki));
    service.start();
    // Far more than the socket buffers hold, so the server is still writing when the client
    // drops the connection, as an engine does when it stops reading a reply.
    const std::string large(8 << 20, 'x');
    service.setResponder([&](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.steps = pieces(large, 16384);
        return reply;
    });
    CurlRequest request = requestTo(service, kServiceHost, pki.caCertPem);
    request.onPiece = [](const std::string&) { return false; };
    const CurlReply aborted = perform(request);
    EXPECT_EQ(aborted.code, CURLE_WRITE_ERROR) << aborted.error;

    service.setResponder({});
    expectImage(perform(requestTo(service, kServiceHost, pki.caCertPem)), 768, 768);
}

TEST(StandInTls, UnusableCertificateIsRefusedAtStart)
{
    StandInService::Options options;
    options.tls = true;
    options.certPem = "not a certificate";
    options.keyPem = "not a key";
    StandInService broken(options);
    EXPECT_THROW(broken.start(), std::runtime_error);

    StandInService::Options none;
    none.tls = true;
    StandInService missing(none);
    EXPECT_THROW(missing.start(), std::invalid_argument);
}

}  // namespace
}  // namespace kelvora_standin
