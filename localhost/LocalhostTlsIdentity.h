#pragma once

#include <memory>
#include <string_view>

#include <openssl/types.h>

#include "core/Base64.h"
#include "core/Expected.h"
#include "localhost/LocalhostTlsBootstrapError.h"

namespace boost::asio::ssl {
class context;
}

namespace kestova {

// The localhost certificate together with its private key, held in memory
// and checked to belong together. Cheap to copy: the OpenSSL objects are
// shared and never changed after assembly.
class LocalhostTlsIdentity {
public:
    // Sessions a server context keeps for resumption (the oldest go first).
    static constexpr long kSessionCacheSize = 128;

    // From the PEM texts of the certificate and the key file (PKCS#1 or
    // PKCS#8 RSA). Fails with identityMaterialInvalid and the text that says
    // which part is wrong.
    static Expected<LocalhostTlsIdentity, LocalhostTlsBootstrapError> fromPem(std::string_view certificatePem,
                                                                             std::string_view privateKeyPem);

    // From OpenSSL objects (both are retained, not taken over).
    static Expected<LocalhostTlsIdentity, LocalhostTlsBootstrapError> assemble(X509* certificate, EVP_PKEY* key);

    X509* certificate() const { return certificate_.get(); }
    EVP_PKEY* privateKey() const { return privateKey_.get(); }
    Bytes certificateDer() const;

    // A TLS server context serving this identity: TLS 1.2 at the lowest,
    // clients are never asked for a certificate, sessions resume from the
    // context's own cache. Fails with tlsIdentityInvalid.
    Expected<std::shared_ptr<boost::asio::ssl::context>, LocalhostTlsBootstrapError> makeServerContext() const;

private:
    LocalhostTlsIdentity(std::shared_ptr<X509> certificate, std::shared_ptr<EVP_PKEY> privateKey)
        : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)) {}

    std::shared_ptr<X509> certificate_;
    std::shared_ptr<EVP_PKEY> privateKey_;
};

}  // namespace kestova
