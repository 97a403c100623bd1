/*
 * Accepts local HTTP or HTTPS clients, reads one request from each and answers it from a small
 * route table backed by the auth manager. A client passes from admit through an optional TLS
 * handshake and readRequest to handle, which checks route and origin before a serve method sends
 * the reply. exchanges_ tracks clients whose request is still awaited, each with a deadline; the
 * entry goes once the request is read. This state belongs to the server's queue, so a pairing that
 * finishes elsewhere is posted back to it. Callbacks hold the server weakly and find an exchange
 * by its id.
 */
#include "control/LocalControlServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "control/AsioByteConnection.h"
#include "control/CompanionAuthCoding.h"
#include "control/CompanionAuthManager.h"
#include "control/LocalHttpExchange.h"
#include "control/LocalHttpResponseWriter.h"
#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/SerialTaskQueue.h"
#include "core/Text.h"
#include "core/Url.h"
#include "localhost/LocalServerScaffold.h"
#include "core/WeakCallback.h"

namespace kestova {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Compact output. The replace handler turns invalid UTF-8 into the replacement character; the
// default one would throw out of the request handler.
LocalHttpResponse jsonResponse(const json& body) {
    const auto text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return LocalHttpResponse{200, kLocalHttpJsonContentType, Bytes(text.begin(), text.end())};
}

// Separates refusals, answered with 401 and their own description, from backend and decoding
// failures, which the callers answer with 500 and a fixed text.
bool isLocalAuthError(const CompanionAuthFailure& failure) {
    return std::holds_alternative<CompanionLocalAuthError>(failure);
}

// Closes the connection at once, if it still exists.
template <class Connection>
std::function<void()> aborter(const std::shared_ptr<Connection>& connection) {
    // The weak pointer matters: an exchange entry holds this function, and a strong one would keep
    // the connection from ever expiring, which is how forgetFinishedExchanges recognizes a
    // finished client.
    return [weak = std::weak_ptr<Connection>(connection)] {
        if (auto strong = weak.lock()) strong->abort();
    };
}

}  // namespace

std::shared_ptr<LocalControlServer> LocalControlServer::create(Configuration configuration, Scheduler& scheduler) {
    // The callbacks need a weak pointer to the server, which exists only once a shared_ptr owns
    // it, so they are attached here and not in the constructor. Weak binding also avoids a cycle,
    // since the server owns the scaffold that stores them.
    std::shared_ptr<LocalControlServer> server(new LocalControlServer(std::move(configuration), scheduler));
    server->scaffold_->onAccepted = weakBind(std::weak_ptr(server), &LocalControlServer::admit);
    server->scaffold_->onSecureLocalFailure =
        weakCallback(std::weak_ptr(server), [](LocalControlServer& self, const std::string& message) {
            // Looked up at call time, so the owner may set the callback after create or leave it
            // unset.
            if (self.onSecureLocalFailure) self.onSecureLocalFailure(message);
        });
    return server;
}

// socketQueue_ is a second, non-owning view of queue_. It is null when the scheduler supplies
// another kind of queue; start then reports a failure, and admit may rely on it being set.
LocalControlServer::LocalControlServer(Configuration configuration, Scheduler& scheduler)
    : configuration_(std::move(configuration)),
      queue_(scheduler.makeSerialQueue("MacCompanionApp.LocalControlServer")),
      socketQueue_(dynamic_cast<SerialTaskQueue*>(queue_.get())),
      scaffold_(LocalServerScaffold::create(
          {.failureReporting = {.secure = isSecure(),
                                .silentSecureLocalVerification = configuration_.silentSecureLocalVerification,
                                .pathName = "control",
                                .connectionName = "local control connection"},
           .listenerStateLogPrefix = "MacCompanionApp LocalControlServer listener state: ",
           .listenerName = "local control listener",
           .acceptFailureLogPrefix = "MacCompanionApp: local control accept failed: ",
           .listenerFailureContext = "local control listener failed",
           .idleConnections = 0,
           .limitSummaryLine =
               [](const std::string& reason, std::size_t omitted) {
                   return "MacCompanionApp: " + std::to_string(omitted) +
                          " more local control connections closed in the last 10 s " + reason;
               }},
          queue_, scheduler.clock())) {}

// Waits for the cleanup instead of posting it, because the step uses this and has to end before
// the members are destroyed.
LocalControlServer::~LocalControlServer() {
    // The listener's socket belongs to the queue's io_context: close it there
    // before the queue goes.
    queue_->sync([this] {
        scaffold_->closeListener();
        // So do the deadline timers of clients still waiting.
        for (auto& [id, exchange] : exchanges_) exchange.abort();
        exchanges_.clear();
    });
}

Expected<Done, LocalListenFailure> LocalControlServer::start() {
    // Sockets need a queue that runs an io_context (the system scheduler's).
    if (!socketQueue_) return Unexpected{LocalListenFailure{"the server's queue cannot run sockets", std::nullopt}};
    // The caller waits here while the listener is opened on the queue. If listening fails,
    // boundPort_ and heldSecondary_ keep their earlier values.
    return queue_->syncResult([this]() -> Expected<Done, LocalListenFailure> {
        auto bound = scaffold_->listen(socketQueue_->ioContext(), configuration_.host, configuration_.port);
        if (!bound) return Unexpected{bound.error()};
        boundPort_ = *bound;
        heldSecondary_ = scaffold_->heldSecondary();
        return Done{};
    });
}

// Returns before the listener is closed. Clients already admitted are left alone: they go on until
// they are answered, fail or reach their deadline. The log line appears only when closeListener
// returns true, so a repeated stop need not log twice.
void LocalControlServer::stop() {
    queue_->async(weakCallback(weak_from_this(), [](LocalControlServer& self) {
        if (!self.scaffold_->closeListener()) return;
        logLine("MacCompanionApp LocalControlServer listener state: cancelled");
    }));
}

// Every accepted client counts against the cap until its request has been
// read (or it is gone), and must get there before its deadline.
void LocalControlServer::admit(tcp::socket socket) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Sweep before counting, so that dead entries cost no live client its place. With a maximum of
    // 8 and 8 entries of which one has expired, 7 remain and nobody is closed.
    forgetFinishedExchanges();
    if (exchanges_.size() >= configuration_.maximumConnections) {
        // The oldest waiting client is the likeliest to be stuck: it makes
        // room, so a flood cannot lock a legitimate client out.
        auto oldest = exchanges_.begin();
        // Ids are handed out in rising order, so the first entry is the oldest. Erasing it drops
        // the entry's deadline timer too, and the aborted connection's pending work completes with
        // an error that finds no entry to remove.
        oldest->second.abort();
        exchanges_.erase(oldest);
        if (scaffold_->admitLimitLog("at the connection limit")) {
            logLine("MacCompanionApp: local control server at its limit of " +
                    std::to_string(configuration_.maximumConnections) +
                    " connections; closed the oldest waiting one");
        }
    }
    // Ids are not reused. A timer or handler that runs late therefore finds no entry, instead of
    // hitting a newer client.
    const auto id = nextExchangeId_++;
    // The clock starts at admission, so exchangeTimeout covers the TLS handshake and the reading
    // of the request together, not each of them.
    auto deadline = std::make_shared<asio::steady_timer>(socketQueue_->ioContext(), configuration_.exchangeTimeout);
    deadline->async_wait(
        weakCallback(weak_from_this(), [id](LocalControlServer& self, const boost::system::error_code& error) {
            // Cancelling or destroying the timer also runs this handler, with an error; only a
            // real expiry comes without one.
            if (!error) self.exchangeTimedOut(id);
        }));
    if (!isSecure()) {
        auto connection = std::make_shared<TcpByteConnection>(std::move(socket));
        // The entry does not keep the connection alive; the reference passed on to readRequest
        // does. The entry is added before reading starts, so finishExchange can find it.
        exchanges_.emplace(id, Exchange{connection, aborter(connection), deadline});
        scaffold_->connectionsChanged(exchanges_.size());
        logLine("MacCompanionApp LocalControlServer connection state: ready");
        readRequest(id, connection);
        return;
    }
    auto connection = std::make_shared<TlsByteConnection>(std::move(socket), *configuration_.tlsContext);
    exchanges_.emplace(id, Exchange{connection, aborter(connection), deadline});
    scaffold_->connectionsChanged(exchanges_.size());
    // Has to come before the handshake starts, since it changes when the handshake's session
    // tickets are sent.
    connection->sendSessionTicketsWithFirstWrite();
    connection->asyncServerHandshake(
        weakCallback(weak_from_this(),
                     [id, connection](LocalControlServer& self, const boost::system::error_code& error) {
                         if (error) {
                             // The captured pointer keeps the connection alive after its entry is
                             // gone, so abort can still close the socket at the end. A handshake
                             // cut short by the deadline or by the connection limit arrives here
                             // too; finishExchange then does nothing, and the failure is still
                             // reported.
                             self.finishExchange(id);
                             self.connectionFailed(error.message());
                             connection->abort();
                             return;
                         }
                         logLine("MacCompanionApp LocalControlServer connection state: ready");
                         self.readRequest(id, connection);
                     }));
}

void LocalControlServer::readRequest(std::uint64_t id, std::shared_ptr<ByteConnection> connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    std::weak_ptr<const void> owner = weak_from_this();
    receiveLocalHttpRequest(std::move(connection), owner,
                            weakCallback(weak_from_this(), [id](LocalControlServer& self, LocalHttpRequest request,
                                                                std::shared_ptr<ByteConnection> c) {
                                // The deadline is for receiving only. Ending the exchange before
                                // handling keeps the timer from cutting off a slow answer, such as
                                // a pairing whose backend call may take up to 60 seconds, and
                                // frees the client's place under the cap.
                                self.finishExchange(id);
                                self.handle(std::move(request), std::move(c));
                            }));
}

void LocalControlServer::finishExchange(std::uint64_t id) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    auto found = exchanges_.find(id);
    // The entry may already be gone through a timeout, an eviction or a sweep. Then there is no
    // timer to cancel and no changed count to report.
    if (found == exchanges_.end()) return;
    found->second.deadline->cancel();
    exchanges_.erase(found);
    scaffold_->connectionsChanged(exchanges_.size());
}

void LocalControlServer::exchangeTimedOut(std::uint64_t id) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    auto found = exchanges_.find(id);
    // An expiry can already be queued when finishExchange cancels the timer. The missing entry
    // tells that the request arrived in time.
    if (found == exchanges_.end()) return;
    // A connection that ended by itself is removed quietly; only one this deadline really closes
    // is logged. Because of the order in the condition below, the quiet case does not reach
    // admitLimitLog either.
    const bool stillOpen = !found->second.connection.expired();
    found->second.abort();
    exchanges_.erase(found);
    scaffold_->connectionsChanged(exchanges_.size());
    if (stillOpen && scaffold_->admitLimitLog("for sending no complete request in time")) {
        logLine("MacCompanionApp: closed a local control connection that sent no complete request within " +
                std::to_string(configuration_.exchangeTimeout.count()) + " ms");
    }
}

// Answered, refused or failed exchanges leave no connection behind; they no
// longer count against the cap.
void LocalControlServer::forgetFinishedExchanges() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
        if (it->second.connection.expired()) {
            it->second.deadline->cancel();
            // erase returns the next entry; stepping on from the erased one would use an invalid
            // iterator. The new count is not reported here, as admit does that after adding its
            // client.
            it = exchanges_.erase(it);
        } else {
            ++it;
        }
    }
}

// Brings an origin to scheme, lowercase host and a port only when it is not the scheme's default,
// so that equal origins compare equal as text. Scheme HTTP with host LocalHost and port 80 gives
// http and localhost without a port, while port 8080 is kept. Empty input, "null", other schemes,
// user information, a path beyond "/" and a missing host all give no origin.
std::optional<std::string> LocalControlServer::normalizeOrigin(const std::string& origin) {
    const auto trimmed = std::string(trimWhitespaceAndNewlines(origin));
    if (trimmed.empty() || equalsIgnoringAsciiCase(trimmed, "null")) return std::nullopt;
    const auto url = Url::parse(trimmed);
    if (!url) return std::nullopt;
    const auto scheme = asciiLowercase(url->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (url->user() || url->password()) return std::nullopt;
    if (url->path() != "/") return std::nullopt;
    const auto host = asciiLowercase(url->host().value_or(""));
    if (host.empty()) return std::nullopt;
    const auto port = url->port();
    const std::string defaultPort = scheme == "https" ? "443" : "80";
    if (!port || *port == defaultPort) return scheme + "://" + host;
    return scheme + "://" + host + ":" + *port;
}

std::optional<std::string> LocalControlServer::allowedOrigin(const std::map<std::string, std::string>& headers) const {
    const auto found = headers.find("origin");
    if (found == headers.end()) return std::nullopt;
    auto normalized = normalizeOrigin(found->second);
    // The lookup is an exact text match, so the configured origins have to be written in the form
    // normalizeOrigin produces; an entry with a capital letter or a default port would never
    // match.
    if (!normalized || !configuration_.allowedOrigins.count(*normalized)) return std::nullopt;
    return normalized;
}

// Requests and their preflights are both answered from this table: a route
// that is not here is 404 for a request and 403 for a preflight.
const LocalControlServer::Route LocalControlServer::kRoutes[] = {
    {"GET", "/status", &LocalControlServer::serveStatus},
    {"GET", "/challenge", &LocalControlServer::serveChallenge},
    {"POST", "/pair/complete", &LocalControlServer::completePairing},
    {"POST", "/ws-ticket", &LocalControlServer::issueWebSocketTicket},
};

// Both parts must match exactly, case included. A known path with another method finds nothing, so
// POST on /status is answered with 404. The returned pointer refers to the static table and stays
// valid.
const LocalControlServer::Route* LocalControlServer::findRoute(std::string_view method, std::string_view path) {
    for (const auto& route : kRoutes) {
        if (route.method == method && route.path == path) return &route;
    }
    return nullptr;
}

void LocalControlServer::handle(LocalHttpRequest request, std::shared_ptr<ByteConnection> connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // The query plays no part in routing: "/status?x=1" becomes "/status". Without a question mark
    // find returns npos, and substr keeps the whole path.
    const auto routePath = request.path.substr(0, request.path.find('?'));
    if (request.method == "OPTIONS") {
        handlePreflight(request, routePath, connection);
        return;
    }
    const auto* route = findRoute(request.method, routePath);
    if (!route) {
        sendLocalHttpResponse(makeLocalHttpTextResponse(404, "Not Found"), std::nullopt, connection);
        return;
    }
    // Checked before any route runs, so a request without an allowed Origin header gets 403 and
    // can neither obtain nor spend a challenge or ticket. This holds for plain GET requests as
    // well.
    const auto origin = allowedOrigin(request.headers);
    if (!origin) {
        sendLocalHttpForbidden(connection);
        return;
    }
    (this->*route->serve)(std::move(request), *origin, std::move(connection));
}

void LocalControlServer::handlePreflight(const LocalHttpRequest& request, const std::string& routePath,
                                         const std::shared_ptr<ByteConnection>& connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    const auto requested = request.headers.find("access-control-request-method");
    if (requested == request.headers.end()) return sendLocalHttpForbidden(connection);
    std::string method = requested->second;
    // The route table is in upper case and findRoute compares exactly, so a requested "post" has
    // to become "POST" first.
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto origin = allowedOrigin(request.headers);
    if (!origin || !findRoute(method, routePath)) return sendLocalHttpForbidden(connection);
    sendLocalHttpResponse(LocalHttpResponse{204, kLocalHttpTextContentType, {}}, origin, connection);
}

void LocalControlServer::serveStatus(LocalHttpRequest, std::string origin, std::shared_ptr<ByteConnection> connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // This blocks the server's queue until the manager's state queue has answered. A recording
    // provider, which runs over there, must therefore not wait for this queue, or both would stand
    // still.
    const auto status = configuration_.authManager->status();
    sendLocalHttpResponse(jsonResponse({{"available", status.available}, {"recordingActive", status.recordingActive}}),
                          origin, connection);
}

void LocalControlServer::serveChallenge(LocalHttpRequest, std::string origin,
                                        std::shared_ptr<ByteConnection> connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    const auto challenge = configuration_.authManager->issueChallenge();
    sendLocalHttpResponse(
        jsonResponse({{"challengeNonce", challenge.challengeNonce}, {"expiresAtUtc", challenge.expiresAtUtc}}), origin,
        connection);
}

// The auth manager runs the backend call on a global queue; the answer comes
// back to the server's queue and goes out from there. The connection is held
// until then.
void LocalControlServer::completePairing(LocalHttpRequest request, std::string origin,
                                         std::shared_ptr<ByteConnection> connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // The view points into request.body without copying; the decoded strings are copies of their
    // own, so nothing below depends on the body.
    const auto decoded = decodeCompanionPairCompleteRequest(
        std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
    if (!decoded) {
        sendLocalHttpResponse(makeLocalHttpJsonErrorResponse(500, "Pairing failed"), origin, connection);
        return;
    }
    // May be called from any thread. The strong connection pointer keeps the client open during
    // the backend call, while the server is held weakly: if it is gone, no reply is sent and the
    // connection is released with this function.
    auto answer = [weak = weak_from_this(), origin, connection](LocalHttpResponse response) {
        if (auto self = weak.lock()) {
            self->queue_->async([self, response = std::move(response), origin, connection] {
                sendLocalHttpResponse(response, origin, connection);
            });
        }
    };
    // The completion runs on a global queue, so it only builds a response and leaves sending to
    // answer. If the manager goes away first it does not run at all, and the captured connection
    // is let go unanswered.
    configuration_.authManager->completePairing(
        decoded->pairCode, decoded->challengeNonce,
        [answer](Expected<CompanionPairCompleteResponse, CompanionAuthFailure> result) {
            if (result) {
                answer(jsonResponse({{"localSessionToken", result->localSessionToken},
                                     {"expiresAtUtc", result->expiresAtUtc},
                                     {"userId", result->userId},
                                     {"sessionScope", result->sessionScope}}));
            } else if (isLocalAuthError(result.error())) {
                answer(makeLocalHttpJsonErrorResponse(401,
                                                      std::get<CompanionLocalAuthError>(result.error()).description()));
            } else {
                answer(makeLocalHttpJsonErrorResponse(500, "Pairing failed"));
            }
        });
}

void LocalControlServer::issueWebSocketTicket(LocalHttpRequest request, std::string origin,
                                              std::shared_ptr<ByteConnection> connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Left absent when the header is missing, so the manager can tell that case from an empty
    // value.
    std::optional<std::string> authorization;
    if (auto found = request.headers.find("authorization"); found != request.headers.end()) {
        authorization = found->second;
    }
    auto ticket = configuration_.authManager->issueWebSocketTicket(authorization);
    if (ticket) {
        sendLocalHttpResponse(jsonResponse({{"wsTicket", ticket->wsTicket}, {"expiresAtUtc", ticket->expiresAtUtc}}),
                              origin, connection);
    } else if (isLocalAuthError(ticket.error())) {
        sendLocalHttpJsonError(401, std::get<CompanionLocalAuthError>(ticket.error()).description(), origin,
                               connection);
    } else {
        sendLocalHttpJsonError(500, "Failed to issue WebSocket ticket", origin, connection);
    }
}

void LocalControlServer::connectionFailed(const std::string& error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Only the log lines are throttled. The check below runs for every failure, so a lost secure
    // listener is not missed because its message was held back.
    if (scaffold_->admitFailureLog(error)) {
        logLine("MacCompanionApp LocalControlServer connection state: failed(" + error + ")");
        logLine("MacCompanionApp: local control connection failed after listener startup; treating as "
                "request/session failure, not secure-localhost loss.");
    }
    scaffold_->verifyAfterConnectionFailure("local control connection failed", error);
}

}  // namespace kestova
