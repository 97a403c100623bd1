#include "localhost/LocalhostTlsIdentity.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/Text.h"
#include "localhost/LocalhostKeyDecoding.h"

namespace kestova {

namespace {

using Error = LocalhostTlsBootstrapError;
using Kind = Error::Kind;

Error invalidMaterial(std::string details) { return Error::withDetails(Kind::identityMaterialInvalid, std::move(details)); }

// The reason of the most recent OpenSSL error, emptying the queue.
std::string takeOpenSslErrorReason() {
    std::string reason;
    while (const unsigned long code = ERR_get_error()) {
        // A code without a known reason gives null; the text found before it is then kept.
        if (const char* text = ERR_reason_error_string(code)) reason = text;
    }
    return std::string(trimWhitespaceAndNewlines(reason));
}

}  // namespace

Expected<LocalhostTlsIdentity, Error> LocalhostTlsIdentity::fromPem(std::string_view certificatePem,
                                                                   std::string_view privateKeyPem) {
    const auto certificateDer = LocalhostKeyDecoding::pemBlockData(certificatePem, {"CERTIFICATE"});
    if (!certificateDer) return Unexpected{invalidMaterial("Kestova could not decode its local TLS certificate.")};
    const unsigned char* cursor = certificateDer->data();
    std::shared_ptr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer->size())), X509_free);
    // d2i_X509 moves cursor past what it parsed, so anything short of the end means trailing bytes
    // after the certificate, which are refused.
    if (!certificate || cursor != certificateDer->data() + certificateDer->size()) {
        ERR_clear_error();
        return Unexpected{invalidMaterial("Kestova could not decode its local TLS certificate.")};
    }

    auto keyDer = LocalhostKeyDecoding::privateKeyData(privateKeyPem);
    if (!keyDer) return Unexpected{keyDer.error()};
    cursor = keyDer->data();
    // PKCS#1 RSAPrivateKey, the type-specific form.
    std::shared_ptr<EVP_PKEY> key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(keyDer->size())),
                                  EVP_PKEY_free);
    // The same full-length rule holds for the key, whose bytes are PKCS#1 by now even if the file
    // held PKCS#8.
    if (!key || cursor != keyDer->data() + keyDer->size() || !EVP_PKEY_is_a(key.get(), "RSA")) {
        const std::string reason = takeOpenSslErrorReason();
        // Trailing bytes alone leave no OpenSSL error behind, hence the fallback text.
        return Unexpected{invalidMaterial(reason.empty() ? "Kestova could not load its local private key." : reason)};
    }
    // assemble takes references of its own, so the two local pointers can release theirs on
    // return.
    return assemble(certificate.get(), key.get());
}

Expected<LocalhostTlsIdentity, Error> LocalhostTlsIdentity::assemble(X509* certificate, EVP_PKEY* key) {
    // Compares the public key in the certificate with that of the private key; a pair from two
    // different generations of the files fails here.
    if (!certificate || !key || X509_check_private_key(certificate, key) != 1) {
        ERR_clear_error();
        return Unexpected{invalidMaterial(
            "Kestova could not assemble its secure local identity from the local certificate and private key.")};
    }
    // Each shared_ptr below frees one reference when its last copy goes. Without these increments
    // that would be the caller's reference, and the object would be released twice.
    X509_up_ref(certificate);
    EVP_PKEY_up_ref(key);
    return LocalhostTlsIdentity(std::shared_ptr<X509>(certificate, X509_free),
                                std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

Bytes LocalhostTlsIdentity::certificateDer() const {
    unsigned char* buffer = nullptr;
    // With a null buffer pointer OpenSSL allocates the output itself, which is why it must go back
    // through OPENSSL_free. A failed encoding yields empty bytes.
    const int length = i2d_X509(certificate_.get(), &buffer);
    if (length <= 0) return {};
    Bytes der(buffer, buffer + length);
    OPENSSL_free(buffer);
    return der;
}

Expected<std::shared_ptr<boost::asio::ssl::context>, Error> LocalhostTlsIdentity::makeServerContext() const {
    try {
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        SSL_CTX* handle = context->native_handle();
        context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                             boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                             boost::asio::ssl::context::no_tlsv1_1 | boost::asio::ssl::context::single_dh_use);
        // No certificate request goes to clients, so nothing they could
        // present is ever verified.
        context->set_verify_mode(boost::asio::ssl::verify_none);
        // Resumption from sessions kept here rather than from encrypted
        // tickets: the ticket a client gets is only the session's id, so no
        // session is encrypted, signed and serialized for every answer and
        // decrypted again at the next connection. The web app resumes from
        // its newest ticket, so a short cache serves it; other clients that
        // push its session out cost it one full handshake, no more. A
        // connection that ends without our close_notify drops its session.
        SSL_CTX_set_options(handle, SSL_OP_NO_TICKET);
        SSL_CTX_sess_set_cache_size(handle, kSessionCacheSize);
        if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate(handle, certificate_.get()) != 1 ||
            SSL_CTX_use_PrivateKey(handle, privateKey_.get()) != 1 || SSL_CTX_check_private_key(handle) != 1) {
            ERR_clear_error();
            return Unexpected{Error::of(Kind::tlsIdentityInvalid)};
        }
        return context;
    } catch (const std::exception&) {
        ERR_clear_error();
        return Unexpected{Error::of(Kind::tlsIdentityInvalid)};
    }
}

}  // namespace kestova
