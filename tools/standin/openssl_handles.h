// OpenSSL objects owned by std::unique_ptr, and PEM text read into them: the stand-in's TLS
// material, its test certificates and the tests that inspect them.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace kelvora_standin {

// Frees an OpenSSL object with its own function.
template <typename T, void (*Free)(T*)>
struct OpensslFree {
    void operator()(T* object) const { Free(object); }
};

using Bio = std::unique_ptr<BIO, OpensslFree<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, OpensslFree<X509, X509_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY, EVP_PKEY_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, OpensslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, OpensslFree<BIGNUM, BN_free>>;
using SslContext = std::unique_ptr<SSL_CTX, OpensslFree<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, OpensslFree<SSL, SSL_free>>;

// A read-only BIO over `text`, which must outlive it; empty when OpenSSL cannot make one.
inline Bio memoryBio(const std::string& text)
{
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate in `pem`; empty when there is none.
inline Certificate certificateFromPem(const std::string& pem)
{
    const Bio bio = memoryBio(pem);
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The first private key in `pem`; empty when there is none.
inline Pkey privateKeyFromPem(const std::string& pem)
{
    const Bio bio = memoryBio(pem);
    return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace kelvora_standin
