#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "control/ByteConnection.h"
#include "control/LocalHttpRequest.h"
#include "core/Expected.h"
#include "localhost/LocalServerScaffold.h"
#include "core/Scheduler.h"
#include "localhost/LocalServerLimits.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace boost::asio::ssl {
class context;
}

namespace kestova {

class CompanionAuthManager;
class LocalServerScaffold;
class SerialTaskQueue;

// The web app's door to the companion on the loopback interface: status,
// pairing challenge, pairing completion and WebSocket tickets, for browser
// pages whose origin is on the allow-list. One request per connection.
// Listener, connections and routing run on "MacCompanionApp.LocalControlServer".
//
// A local flood can exhaust neither descriptors nor memory: each client must
// finish its TLS handshake and request within exchangeTimeout, and at most
// maximumConnections clients are in that phase at once; one more closes the
// oldest of them, so a legitimate client still gets through.
class LocalControlServer : public std::enable_shared_from_this<LocalControlServer> {
public:
    static constexpr std::chrono::milliseconds kExchangeTimeout{5000};
    static constexpr std::size_t kMaximumConnections = LocalServerLimits::kMaximumWaitingConnections;

    struct Configuration {
        std::string host = "127.0.0.1";
        std::uint16_t port = 17778;
        std::shared_ptr<CompanionAuthManager> authManager;
        // Normalized origins ("https://host[:port]").
        std::set<std::string> allowedOrigins;
        // TLS listener parameters; null serves plain HTTP (insecure local mode).
        std::shared_ptr<boost::asio::ssl::context> tlsContext;
        // The identity's silent verification: a user-facing message when the
        // certificate or its key can no longer serve. Null without an identity.
        std::function<std::optional<std::string>()> silentSecureLocalVerification;
        // From accept to a complete request (TLS handshake included).
        std::chrono::milliseconds exchangeTimeout = kExchangeTimeout;
        // Clients between accept and a complete request.
        std::size_t maximumConnections = kMaximumConnections;
    };

    // The listener, its connections and the routes run on a serial queue of
    // the scheduler; sockets need one that runs an io_context (the system
    // scheduler's), else start() fails.
    static std::shared_ptr<LocalControlServer> create(Configuration configuration, Scheduler& scheduler);
    ~LocalControlServer();

    LocalControlServer(const LocalControlServer&) = delete;
    LocalControlServer& operator=(const LocalControlServer&) = delete;

    // Binds host:port and starts accepting; the error is printable.
    Expected<Done, LocalListenFailure> start();
    // After start() returned, on the thread that called it: the second
    // loopback address (::1) when another process held it.
    const std::optional<HeldLoopbackPort>& heldSecondaryAddress() const { return heldSecondary_; }
    // Closes the listener; returns at once.
    void stop();
    // The port actually bound, 0 before start().
    std::uint16_t boundPort() const { return boundPort_.load(); }

    // The normalized origin when it is allowed, else absent.
    std::optional<std::string> allowedOrigin(const std::map<std::string, std::string>& headers) const;
    static std::optional<std::string> normalizeOrigin(const std::string& origin);

    // Install before start(); invoked on the server's queue (at most once).
    std::function<void(const std::string& message)> onSecureLocalFailure;

private:
    LocalControlServer(Configuration configuration, Scheduler& scheduler);

    bool isSecure() const { return configuration_.tlsContext != nullptr; }
    void admit(boost::asio::ip::tcp::socket socket);
    void readRequest(std::uint64_t id, std::shared_ptr<ByteConnection> connection);
    void finishExchange(std::uint64_t id);
    void exchangeTimedOut(std::uint64_t id);
    void forgetFinishedExchanges();
    void connectionFailed(const std::string& error);
    void handle(LocalHttpRequest request, std::shared_ptr<ByteConnection> connection);
    void handlePreflight(const LocalHttpRequest& request, const std::string& routePath,
                         const std::shared_ptr<ByteConnection>& connection);

    // One route: a method and path, and what serves it once the origin is allowed.
    using Serve = void (LocalControlServer::*)(LocalHttpRequest request, std::string origin,
                                               std::shared_ptr<ByteConnection> connection);
    struct Route {
        std::string_view method;
        std::string_view path;
        Serve serve;
    };
    static const Route kRoutes[];
    static const Route* findRoute(std::string_view method, std::string_view path);

    void serveStatus(LocalHttpRequest request, std::string origin, std::shared_ptr<ByteConnection> connection);
    void serveChallenge(LocalHttpRequest request, std::string origin, std::shared_ptr<ByteConnection> connection);
    void completePairing(LocalHttpRequest request, std::string origin, std::shared_ptr<ByteConnection> connection);
    void issueWebSocketTicket(LocalHttpRequest request, std::string origin, std::shared_ptr<ByteConnection> connection);

    const Configuration configuration_;
    // From the scheduler; sockets need it to be a SerialTaskQueue (socketQueue_).
    const std::shared_ptr<TaskQueue> queue_;
    SerialTaskQueue* const socketQueue_;
    std::atomic<std::uint16_t> boundPort_{0};
    // Written by start() on the queue while its caller waits, read by that caller.
    std::optional<HeldLoopbackPort> heldSecondary_;
    // The listener, the log summaries, the memory release and the failure rule.
    const std::shared_ptr<LocalServerScaffold> scaffold_;
    // A client from accept until its request is read; ordered oldest first.
    struct Exchange {
        std::weak_ptr<ByteConnection> connection;
        std::function<void()> abort;
        std::shared_ptr<boost::asio::steady_timer> deadline;
    };
    std::map<std::uint64_t, Exchange> exchanges_;
    std::uint64_t nextExchangeId_ = 0;
};

}  // namespace kestova
