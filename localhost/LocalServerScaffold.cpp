#include "localhost/LocalServerScaffold.h"

#include <boost/asio/ip/address.hpp>
#include <utility>

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"
#include "localhost/SecureLocalFailureReporter.h"
#include "platform/BurstMemoryRelease.h"
#include "platform/LoopbackAcceptor.h"
#include "platform/PortHolder.h"

namespace kestova {

namespace {

// Overwrites whatever interval the server configured, so that servers built on the scaffold share
// one rate limit.
SecureLocalFailureReporter::Configuration withSharedInterval(SecureLocalFailureReporter::Configuration configuration) {
    configuration.verificationInterval = LocalServerLimits::kSilentVerificationInterval;
    return configuration;
}

const std::string kSecondaryLoopback = "::1";

std::string bracketed(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// The holder stays empty when the lookup finds none; the messages then say "another process".
HeldLoopbackPort heldPort(const boost::asio::ip::address& address, std::uint16_t port) {
    HeldLoopbackPort held{address.to_string(), port, std::nullopt};
    if (auto holder = findPortHolder(address, port)) held.holder = holder->describe();
    return held;
}

}  // namespace

std::string HeldLoopbackPort::describe() const {
    return "port " + std::to_string(port) + " on " + address + " is held by " + holder.value_or("another process");
}

std::shared_ptr<LocalServerScaffold> LocalServerScaffold::create(Configuration configuration,
                                                                 std::shared_ptr<TaskQueue> queue, Clock& clock) {
    std::shared_ptr<LocalServerScaffold> scaffold(new LocalServerScaffold(std::move(configuration), std::move(queue), clock));
    // Wired here and not in the constructor, because a weak reference needs the shared_ptr to
    // exist first. A strong one would form a cycle, since the scaffold owns the reporter.
    scaffold->failureReporter_->onFailure =
        weakCallback(std::weak_ptr(scaffold), [](LocalServerScaffold& self, const std::string& message) {
            if (self.onSecureLocalFailure) self.onSecureLocalFailure(message);
        });
    return scaffold;
}

// The later initialisers read the members configuration_ and queue_, as the parameters have been
// moved from by then. Those two members must therefore stay declared ahead of the others.
LocalServerScaffold::LocalServerScaffold(Configuration configuration, std::shared_ptr<TaskQueue> queue, Clock& clock)
    : configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      memoryRelease_(BurstMemoryRelease::create(queue_, configuration_.idleConnections)),
      failureReporter_(SecureLocalFailureReporter::create(withSharedInterval(configuration_.failureReporting), queue_,
                                                          clock)),
      failureLog_(RepeatedLogSummary::create(
          queue_, kFailureLogWindow, kFailuresLoggedInFullPerWindow,
          [connections = configuration_.failureReporting.connectionName + "s"](const std::string& error, std::size_t omitted) {
              // The "10 s" is plain text and does not follow kFailureLogWindow; change both
              // together.
              return "MacCompanionApp: " + std::to_string(omitted) + " more " + connections +
                     " failed in the last 10 s with error=" + error;
          })),
      limitLog_(RepeatedLogSummary::create(queue_, kFailureLogWindow, 1, configuration_.limitSummaryLine)) {}

LocalServerScaffold::~LocalServerScaffold() {
    // The acceptor's socket belongs to the queue's thread: close it there.
    if (acceptor_ || secondaryAcceptor_) {
        // The task takes over ownership of the acceptors, so they stay alive until it runs,
        // although the scaffold is gone by then.
        queue_->async([acceptor = std::move(acceptor_), secondary = std::move(secondaryAcceptor_)] {
            if (acceptor) acceptor->close();
            if (secondary) secondary->close();
        });
    }
}

Expected<std::uint16_t, LocalListenFailure> LocalServerScaffold::listen(boost::asio::io_context& io,
                                                                        const std::string& host, std::uint16_t port) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // A repeated call while listening returns the current port and ignores its arguments; changing
    // the address takes a closeListener() first.
    if (acceptor_) return boundPort_;
    // Every failing exit goes through here, so each one leaves a listener state line in the log.
    const auto fail = [this](LocalListenFailure failure) -> Expected<std::uint16_t, LocalListenFailure> {
        logLine(configuration_.listenerStateLogPrefix + "failed(" + failure.message + ")");
        return Unexpected{std::move(failure)};
    };
    boost::system::error_code addressError;
    const auto address = boost::asio::ip::make_address(host, addressError);
    if (addressError) return fail({"invalid listen address " + host + ": " + addressError.message(), std::nullopt});
    auto acceptor = std::make_shared<LoopbackAcceptor>(io, configuration_.acceptFailureLogPrefix);
    // Both handlers are in place before listen() so that no early connection or failure goes
    // unheard.
    acceptor->onAccepted = weakBind(weak_from_this(), &LocalServerScaffold::accepted);
    acceptor->onFailed = weakBind(weak_from_this(), &LocalServerScaffold::listenerFailed);
    auto bound = acceptor->listen(address, port);
    if (!bound) {
        LocalListenFailure failure{bound.error().message, std::nullopt};
        // Port 0 asks the system for any free port, so there is no particular holder to look up.
        if (bound.error().addressInUse && port != 0) {
            failure.held = heldPort(address, port);
            logLine("MacCompanionApp: " + configuration_.listenerName + " cannot listen on " + bracketed(host) + ":" +
                    std::to_string(port) + ": held by " + failure.held->holder.value_or("another process"));
        }
        return fail(std::move(failure));
    }
    logLine(configuration_.listenerStateLogPrefix + "ready");
    // Stored only once the bind has succeeded, so a failed attempt leaves no acceptor behind and
    // listen() can be called again.
    acceptor_ = std::move(acceptor);
    boundPort_ = *bound;
    heldSecondary_.reset();
    // Passes the port actually bound: if port 0 was requested and the system chose 50123, ::1 is
    // tried on 50123 as well. Any other listen address gets no second listener.
    if (address == boost::asio::ip::address_v4::loopback()) listenSecondary(io, *bound);
    return *bound;
}

// Returns nothing, because the server is already up on its first address. Each outcome is logged,
// and only a port in use is also kept, in heldSecondary_.
void LocalServerScaffold::listenSecondary(boost::asio::io_context& io, std::uint16_t port) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    const auto address = boost::asio::ip::make_address(kSecondaryLoopback);
    const std::string where = configuration_.listenerName + " on " + bracketed(kSecondaryLoopback) + ":" +
                              std::to_string(port);
    auto acceptor = std::make_shared<LoopbackAcceptor>(io, configuration_.acceptFailureLogPrefix);
    acceptor->onAccepted = weakBind(weak_from_this(), &LocalServerScaffold::accepted);
    acceptor->onFailed = weakBind(weak_from_this(), &LocalServerScaffold::secondaryListenerFailed);
    auto bound = acceptor->listen(address, port);
    if (bound) {
        logLine("MacCompanionApp: " + where + ": ready");
        secondaryAcceptor_ = std::move(acceptor);
        return;
    }
    // A machine without IPv6 loopback is an expected case, so it is told apart from a real
    // failure.
    if (bound.error().addressUnavailable) {
        logLine("MacCompanionApp: " + where + ": not available on this machine (" + bound.error().message + ")");
        return;
    }
    if (bound.error().addressInUse) {
        heldSecondary_ = heldPort(address, port);
        logLine("MacCompanionApp: " + configuration_.listenerName + " cannot listen on " +
                bracketed(kSecondaryLoopback) + ":" + std::to_string(port) + ": held by " +
                heldSecondary_->holder.value_or("another process") +
                "; browsers that try localhost on ::1 first cannot reach Kestova");
        return;
    }
    logLine("MacCompanionApp: " + where + ": failed(" + bound.error().message + ")");
}

bool LocalServerScaffold::closeListener() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Closed ahead of the early return below, because the second listener can still be open after
    // the first has failed. The result speaks for the first listener alone.
    if (secondaryAcceptor_) secondaryAcceptor_->close();
    secondaryAcceptor_.reset();
    heldSecondary_.reset();
    if (!acceptor_) return false;
    acceptor_->close();
    acceptor_.reset();
    boundPort_ = 0;
    return true;
}

void LocalServerScaffold::accepted(boost::asio::ip::tcp::socket socket) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Without a callback the socket is destroyed on return, which closes the connection.
    if (onAccepted) onAccepted(std::move(socket));
}

void LocalServerScaffold::listenerFailed(const std::string& error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    logLine(configuration_.listenerStateLogPrefix + "failed(" + error + ")");
    // Dropping the acceptor and its port lets a later listen() bind afresh instead of returning
    // the port of a dead listener.
    acceptor_.reset();
    boundPort_ = 0;
    failureReporter_->report(configuration_.listenerFailureContext, error, std::nullopt);
}

// The first address keeps the server's state; the second only says so.
void LocalServerScaffold::secondaryListenerFailed(const std::string& error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    logLine("MacCompanionApp: " + configuration_.listenerName + " on " + bracketed(kSecondaryLoopback) + ": failed(" +
            error + ")");
    secondaryAcceptor_.reset();
}

void LocalServerScaffold::connectionsChanged(std::size_t open) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    memoryRelease_->connectionsChanged(open);
}

// Repeats are counted by identical error text, so a varying detail such as a client port in the
// text would defeat the summary.
bool LocalServerScaffold::admitFailureLog(const std::string& error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    return failureLog_->admit(error);
}

// Stricter than the failure log: the constructor allows one full line per window here, against
// five there.
bool LocalServerScaffold::admitLimitLog(const std::string& reason) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    return limitLog_->admit(reason);
}

void LocalServerScaffold::reportSecureLocalFailure(const std::string& context, const std::string& error,
                                                   std::optional<std::string> message) {
    failureReporter_->report(context, error, std::move(message));
}

// Failures may come in bursts, but the silent check behind this is held to the interval set in
// withSharedInterval().
void LocalServerScaffold::verifyAfterConnectionFailure(const std::string& context, const std::string& error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    failureReporter_->verifyAfterConnectionFailure(context, error);
}

}  // namespace kestova
