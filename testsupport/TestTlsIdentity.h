/*
 * Builds a throwaway key and certificate entirely in the constructor, for tests that need a TLS
 * endpoint. The member initializers create the P-256 key and an empty certificate, which the
 * constructor body then fills in and signs.
 */
#pragma once

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kestova::testing {

// A self-signed P-256 certificate for "localhost", made in memory, valid
// for an hour.
struct TestTlsIdentity {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> certificate{X509_new(), &X509_free};

    TestTlsIdentity() {
        X509* cert = certificate.get();
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting a minute in the past tolerates small clock differences.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Issuer and subject being equal makes it self-signed.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key.get());
        // Signing comes last because the signature covers all the fields set above.
        X509_sign(cert, key.get(), EVP_sha256());
    }
};

}  // namespace kestova::testing
