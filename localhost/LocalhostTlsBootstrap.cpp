/*
 * Takes the local servers from certificate files to a ready TLS listener configuration, and can
 * later check that the key still signs. The bootstrap makes sure the files exist, decides whether
 * trust has to be set up interactively, obtains the identity, test-signs with it and only then
 * builds the WebSocket parameters; the first failure ends the sequence and is returned unchanged.
 * The later check repeats the same test signature on an identity already in use. OpenSSL's
 * per-thread error queue is the shared state to watch, and it is drained after each signing
 * attempt.
 */
#include "localhost/LocalhostTlsBootstrap.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/Log.h"
#include "core/Text.h"
#include "localhost/LocalhostCertificateManager.h"
#include "localhost/LocalhostTrustInstaller.h"

namespace kestova {

using Error = LocalhostTlsBootstrapError;
using Kind = Error::Kind;

namespace {

constexpr std::string_view kPreflightMessage = "Kestova localhost TLS preflight";

// The text of the most recent OpenSSL error, emptying the queue.
std::string takeOpenSslErrorText() {
    std::string text;
    // Errors come out oldest first, so the text left after the loop belongs to the newest one.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    return std::string(trimWhitespaceAndNewlines(text));
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// A completed signature is the whole proof: it is neither verified nor kept. A missing or non-RSA
// key is reported as tlsIdentityInvalid, a failed signature as privateKeyAccessDenied.
Expected<Done, Error> tlsPreflight(const LocalhostTlsIdentity& identity, bool interactive) {
    EVP_PKEY* key = identity.privateKey();
    if (!key || !EVP_PKEY_is_a(key, "RSA")) return Unexpected{Error::of(Kind::tlsIdentityInvalid)};

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    // Set by EVP_DigestSignInit and owned by the digest context, so it must not be freed
    // separately.
    EVP_PKEY_CTX* keyContext = nullptr;
    bool signed_ = false;
    if (context && EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, key) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1) {
        std::size_t length = 0;
        const auto* message = reinterpret_cast<const unsigned char*>(kPreflightMessage.data());
        // The first call, without a buffer, only reports the space needed (256 bytes for a
        // 2048-bit key); the second one signs.
        if (EVP_DigestSign(context.get(), nullptr, &length, message, kPreflightMessage.size()) == 1) {
            std::vector<unsigned char> signature(length);
            signed_ = EVP_DigestSign(context.get(), signature.data(), &length, message, kPreflightMessage.size()) == 1;
        }
    }
    // Drained on success too, so that no stale entry is mistaken for the error of a later OpenSSL
    // call on this thread.
    const std::string reason = takeOpenSslErrorText();
    if (signed_) return Done{};

    // The automatic start gets a fixed text; the OpenSSL reason is shown only to someone setting
    // up the connection.
    if (!interactive) {
        return Unexpected{Error::withDetails(Kind::privateKeyAccessDenied,
                                             "Kestova can't use its locally stored private key during automatic "
                                             "startup. Return to Kestova and try enabling the secure local connection "
                                             "again.")};
    }
    const std::string prefix =
        "Kestova couldn't finish setting up the secure local connection because its locally stored private key was "
        "unavailable";
    return Unexpected{Error::withDetails(Kind::privateKeyAccessDenied, reason.empty() ? prefix + "." : prefix + ": " + reason)};
}

// Each call builds a new context, so listeners share the identity but not a context object.
Expected<std::shared_ptr<boost::asio::ssl::context>, Error> makeTlsOptions(const LocalhostTlsIdentity& identity) {
    return identity.makeServerContext();
}

Expected<LocalhostListenerParameters, Error> makeControlListenerParameters(const LocalhostTlsIdentity& identity) {
    auto context = makeTlsOptions(identity);
    if (!context) return Unexpected{context.error()};
    return LocalhostListenerParameters{*context, false};
}

Expected<LocalhostListenerParameters, Error> makeWebSocketListenerParameters(const LocalhostTlsIdentity& identity) {
    auto context = makeTlsOptions(identity);
    if (!context) return Unexpected{context.error()};
    return LocalhostListenerParameters{*context, true};
}

Expected<std::optional<LocalhostTlsBootstrapResult>, Error> bootstrapLocalhostTls(bool allowInsecureLocalWs,
                                                                                 bool interactiveTrust,
                                                                                 const LocalhostToolPaths& tools) {
    // An empty optional is a success here, distinct from an error, and no tool or certificate file
    // has been touched yet.
    if (allowInsecureLocalWs) {
        logLine("MacCompanionApp: insecure localhost ws enabled via config.json.");
        return std::optional<LocalhostTlsBootstrapResult>{};
    }
    const LocalhostCertificateManager manager(tools);
    // Must be read before ensureCertificateMaterial, which may create the files; afterwards a
    // first setup would look like an ordinary start.
    const bool hadMaterial = manager.hasCertificateMaterial();
    auto material = manager.ensureCertificateMaterial();
    if (!material) return Unexpected{material.error()};

    const LocalhostTrustInstaller installer(tools);
    // Trust is queried only when the first two conditions leave the matter open. With
    // interactiveTrust false and the files already present, an untrusted certificate still leads
    // to the interactive path.
    const bool interactive = interactiveTrust || !hadMaterial || !installer.isCertificateTrusted(material->certificatePath);
    auto identity = interactive ? installer.identityAfterInstallingTrust(*material)
                                : installer.identityForAutomaticStart(*material);
    if (!identity) return Unexpected{identity.error()};

    // Gets the computed value rather than the interactiveTrust argument, so the failure text fits
    // the path actually taken.
    if (auto preflight = tlsPreflight(*identity, interactive); !preflight) return Unexpected{preflight.error()};
    auto parameters = makeWebSocketListenerParameters(*identity);
    if (!parameters) return Unexpected{parameters.error()};

    logLine("MacCompanionApp: localhost TLS bootstrap ready. fingerprint=" + material->fingerprint);
    return std::optional<LocalhostTlsBootstrapResult>{LocalhostTlsBootstrapResult{*identity, *parameters}};
}

std::optional<std::string> silentSecureLocalVerification(const LocalhostTlsIdentity& identity) {
    // Both servers may ask at once; one signature at a time is enough.
    static std::mutex oneAtATime;
    std::lock_guard lock(oneAtATime);
    // Passing false selects the automatic-start wording for a refused key.
    auto preflight = tlsPreflight(identity, false);
    if (preflight) return std::nullopt;
    const Kind kind = preflight.error().kind;
    if (kind == Kind::privateKeyAccessDenied || kind == Kind::tlsIdentityInvalid) return preflight.error().description();
    return std::nullopt;
}

}  // namespace kestova
