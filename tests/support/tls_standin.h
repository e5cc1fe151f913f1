// Options that make a stand-in (the stand-in service or a connection fault server) serve TLS
// with a test PKI's server certificate, set up in one place for every test.
#ifndef KELVORA_TESTS_SUPPORT_TLS_STANDIN_H
#define KELVORA_TESTS_SUPPORT_TLS_STANDIN_H

#include <string>

#include "test_pki.h"
#include "write_file.h"

// `options` serving TLS with the certificate and key of `pki`, handed over as PEM texts.
template <typename Options>
Options tlsOptions(const kelvora_standin::TestPki& pki, Options options = Options())
{
    options.tls = true;
    options.certPem = pki.serverCertPem;
    options.keyPem = pki.serverKeyPem;
    return options;
}

// The same, with the certificate and key written as files into the directory `dir`,
// so that the stand-in reads them as it would its own.
template <typename Options>
Options tlsFileOptions(const kelvora_standin::TestPki& pki, const std::string& dir,
                       Options options = Options())
{
    options.tls = true;
    options.certFile = dir + "/server.pem";
    options.keyFile = dir + "/server.key";
    kelvora_standin::writeFile(options.certFile, pki.serverCertPem);
    kelvora_standin::writeFile(options.keyFile, pki.serverKeyPem);
    return options;
}

#endif  // KELVORA_TESTS_SUPPORT_TLS_STANDIN_H
