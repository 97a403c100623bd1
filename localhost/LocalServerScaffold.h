#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/Expected.h"
#include "core/RepeatedLogSummary.h"
#include "core/TaskQueue.h"
#include "localhost/LocalServerLimits.h"
#include "localhost/SecureLocalFailureReporter.h"

namespace boost::asio {
class io_context;
}

namespace kestova {

class BurstMemoryRelease;
class LoopbackAcceptor;

// A loopback address and port that another process's listener holds.
struct HeldLoopbackPort {
    std::string address;  // "127.0.0.1" or "::1"
    std::uint16_t port = 0;
    // Who holds it, where /proc shows it: "user NAME", "the program P (pid N) of user NAME".
    std::optional<std::string> holder;

    // "port 17777 on ::1 is held by user mallory" ("by another process" when unknown).
    std::string describe() const;
    friend bool operator==(const HeldLoopbackPort&, const HeldLoopbackPort&) = default;
};

// Why a server could not listen: the printable error, and the held port
// when that was the cause.
struct LocalListenFailure {
    std::string message;
    std::optional<HeldLoopbackPort> held;
};

// What the two loopback servers (the audio WebSocket and local control) have
// in common, so that each keeps only its protocol: the listener, the release
// of a flood's memory, the summaries that keep repeated failures from
// flooding the log, the secure-local failure rule and the limits they share
// (LocalServerLimits).
//
// Lives on its server's serial queue, the one whose io_context runs the
// sockets: listen(), closeListener(), connectionsChanged(), the admit
// calls and verifyAfterConnectionFailure() run there, and so do onAccepted
// and onSecureLocalFailure. reportSecureLocalFailure() may be called
// anywhere. The listener is closed on the queue when the scaffold goes.
class LocalServerScaffold : public std::enable_shared_from_this<LocalServerScaffold>, public LocalServerLimits {
public:

    struct Configuration {
        // The secure-local failure rule; its verification interval is the
        // shared one, whatever is given here. Its connection name also names
        // the clients in the failure summaries.
        SecureLocalFailureReporter::Configuration failureReporting;
        // Starts each listener state line ("MacCompanionApp WebSocket listener state: ").
        std::string listenerStateLogPrefix;
        // Names the listener in the lines about its addresses ("WebSocket listener").
        std::string listenerName;
        // Starts the line logged for a passing accept error.
        std::string acceptFailureLogPrefix;
        // The context reported when the listener stops for good.
        std::string listenerFailureContext;
        // Connections a server keeps when idle; the memory goes back at or below it.
        std::size_t idleConnections = 0;
        // The summary of clients closed at a limit (one logged in full per window).
        RepeatedLogSummary::SummaryLine limitSummaryLine;
    };

    // The clock must outlive the scaffold.
    static std::shared_ptr<LocalServerScaffold> create(Configuration configuration, std::shared_ptr<TaskQueue> queue,
                                                       Clock& clock);
    ~LocalServerScaffold();

    LocalServerScaffold(const LocalServerScaffold&) = delete;
    LocalServerScaffold& operator=(const LocalServerScaffold&) = delete;

    // Binds host:port on io (the queue's io_context) and starts accepting;
    // the bound port, or why not. Logs the listener's state. Listening
    // already: the bound port. For 127.0.0.1 it listens on ::1 too, with
    // the same port, since browsers try "localhost" on ::1 first; that
    // address missing (no IPv6) or held by another process does not fail
    // the listen, but is logged, and a held one is kept in heldSecondary().
    Expected<std::uint16_t, LocalListenFailure> listen(boost::asio::io_context& io, const std::string& host,
                                                       std::uint16_t port);
    // Stops accepting; true when a listener was open.
    bool closeListener();
    // The second loopback address of the last listen() when another process
    // held it.
    const std::optional<HeldLoopbackPort>& heldSecondary() const { return heldSecondary_; }

    // The server's open connections, whenever their number changes.
    void connectionsChanged(std::size_t open);
    // True when this connection failure (keyed by its error) is logged in full.
    bool admitFailureLog(const std::string& error);
    // True when this client closed at a limit (keyed by why) is logged in full.
    bool admitLimitLog(const std::string& reason);

    // The secure-local failure rule (see SecureLocalFailureReporter).
    void reportSecureLocalFailure(const std::string& context, const std::string& error,
                                  std::optional<std::string> message);
    void verifyAfterConnectionFailure(const std::string& context, const std::string& error);

    // Install before listen(): each accepted client.
    std::function<void(boost::asio::ip::tcp::socket)> onAccepted;
    // Install before listen(): a lost secure local connection, at most once.
    std::function<void(const std::string& message)> onSecureLocalFailure;

private:
    LocalServerScaffold(Configuration configuration, std::shared_ptr<TaskQueue> queue, Clock& clock);
    void accepted(boost::asio::ip::tcp::socket socket);
    void listenerFailed(const std::string& error);
    void secondaryListenerFailed(const std::string& error);
    // Binds the second loopback address with the port the first got.
    void listenSecondary(boost::asio::io_context& io, std::uint16_t port);

    const Configuration configuration_;
    const std::shared_ptr<TaskQueue> queue_;
    const std::shared_ptr<BurstMemoryRelease> memoryRelease_;
    const std::shared_ptr<SecureLocalFailureReporter> failureReporter_;
    const std::shared_ptr<RepeatedLogSummary> failureLog_;
    const std::shared_ptr<RepeatedLogSummary> limitLog_;
    // Queue only.
    std::shared_ptr<LoopbackAcceptor> acceptor_;
    std::shared_ptr<LoopbackAcceptor> secondaryAcceptor_;
    std::uint16_t boundPort_ = 0;
    std::optional<HeldLoopbackPort> heldSecondary_;
};

}  // namespace kestova
