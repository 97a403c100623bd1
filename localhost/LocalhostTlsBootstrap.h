#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/Expected.h"
#include "localhost/LocalhostTlsBootstrapError.h"
#include "localhost/LocalhostTlsIdentity.h"
#include "localhost/LocalhostToolPaths.h"

namespace boost::asio::ssl {
class context;
}

namespace kestova {

// What a local server listens with: a TLS server context for the identity,
// and whether the WebSocket protocol runs on top of the TLS stream.
struct LocalhostListenerParameters {
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    bool webSocket = false;
};

struct LocalhostTlsBootstrapResult {
    LocalhostTlsIdentity identity;
    LocalhostListenerParameters webSocketParameters;
};

// Proves the identity's key can sign (RSA PKCS#1 v1.5 over SHA-256) before a
// listener relies on it. interactive chooses the failure texts.
Expected<Done, LocalhostTlsBootstrapError> tlsPreflight(const LocalhostTlsIdentity& identity, bool interactive);

Expected<std::shared_ptr<boost::asio::ssl::context>, LocalhostTlsBootstrapError> makeTlsOptions(
    const LocalhostTlsIdentity& identity);
Expected<LocalhostListenerParameters, LocalhostTlsBootstrapError> makeControlListenerParameters(
    const LocalhostTlsIdentity& identity);
Expected<LocalhostListenerParameters, LocalhostTlsBootstrapError> makeWebSocketListenerParameters(
    const LocalhostTlsIdentity& identity);

// Certificate files, trust, identity and preflight, at every runtime start.
// Absent in insecure local mode, where both servers run without TLS.
// Blocks the calling thread while the tools run.
Expected<std::optional<LocalhostTlsBootstrapResult>, LocalhostTlsBootstrapError> bootstrapLocalhostTls(
    bool allowInsecureLocalWs, bool interactiveTrust, const LocalhostToolPaths& tools = {});

// Run by a server after a failed connection: a user-facing message when the
// identity can no longer serve, absent otherwise.
std::optional<std::string> silentSecureLocalVerification(const LocalhostTlsIdentity& identity);

}  // namespace kestova
