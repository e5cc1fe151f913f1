// A throw-away CA and server certificate made with OpenSSL at run time.
#include "test_pki.h"

#include "openssl_handles.h"

#include <functional>
#include <stdexcept>

namespace kelvora_standin {

namespace {

// Generates a CA key and self-signed certificate, then a server key and a certificate signed by
// that CA, and returns all four as PEM text. makeTestPki drives the helpers: each certificate
// starts unsigned, receives its issuer and extensions, and is signed last because the signature
// covers those fields. OpenSSL results pass through require, which turns a failure into an
// exception naming the step.
void require(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Pkey newKey()
{
    Pkey key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives OpenSSL the certificates behind computed values: "hash" is taken from the
    // subject's public key, "keyid" from the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    const Extension ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
    require(ext != nullptr, "building a certificate extension");
    require(X509_add_ext(cert, ext.get(), -1) == 1, "adding a certificate extension");
}

Certificate newCertificate(EVP_PKEY* key, const std::string& commonName)
{
    Certificate cert(X509_new());
    require(cert != nullptr, "X509_new");
    require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");
    // At most 63 random bits keep the serial positive and within eight bytes when encoded.
    const Bignum serial(BN_new());
    require(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "a random serial");
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
            "setting the serial");
    // Offsets are in seconds from now; starting an hour back tolerates a peer whose clock runs
    // slightly behind.
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "setting notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "setting notAfter");
    require(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
    // This pointer belongs to the certificate, so the entries added below change it directly and
    // it must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Kelvora stand-in"), -1, -1,
                                       0) == 1,
            "setting O");
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                       0) == 1,
            "setting CN");
    return cert;
}

std::string pem(const std::function<int(BIO*)>& write)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && write(bio.get()) == 1, "writing PEM");
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminating null, so it is copied by length
    // before the BIO goes away.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string certificatePem(X509* cert)
{
    return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string keyPem(EVP_PKEY* key)
{
    // The null cipher and passphrase arguments write the key unencrypted.
    return pem(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace

TestPki makeTestPki(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses)
{
    // At least one name is required, which also keeps the front() calls below valid.
    if (dnsNames.empty() && ipAddresses.empty()) throw std::invalid_argument("test PKI: no names to certify");

    Pkey caKey = newKey();
    Certificate ca = newCertificate(caKey.get(), "Kelvora stand-in test CA");
    require(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "setting the CA issuer");
    // A path length of zero lets this CA sign end certificates but no further CAs.
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must precede the authority identifier, which reads this value back from the same
    // certificate.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    addExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    require(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "signing the CA certificate");

    std::string altNames;
    for (const auto& dns : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;

    Pkey serverKey = newKey();
    Certificate server =
        newCertificate(serverKey.get(), dnsNames.empty() ? ipAddresses.front() : dnsNames.front());
    require(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "setting the issuer");
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames);
    // Signed with the CA's key, not the server's own. X509_sign returns the signature size, hence
    // the test for a positive result.
    require(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing the server certificate");

    // The order must follow the fields of TestPki; all are strings, so a swap would still compile.
    return {certificatePem(ca.get()), keyPem(caKey.get()), certificatePem(server.get()),
            keyPem(serverKey.get())};
}

}  // namespace kelvora_standin
