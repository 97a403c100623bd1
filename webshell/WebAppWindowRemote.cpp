/*
 * Speaks numbered JSON requests and answers with a browser over its pipe, so that a window already
 * running can be raised, reloaded, asked for its address or closed. Requests go out through
 * command(), which parks their continuations in pending_ under the request's id. From there
 * received() takes the entry when the answer comes, a timeout takes it when none does, or closed()
 * takes it when the pipe ends. Longer sequences such as bringForward() are chains: each step sends
 * the next from the continuation of the one before. State is touched on the main queue, to which
 * start() posts what the pipe reports.
 */
#include "webshell/WebAppWindowRemote.h"

#include <utility>

#include "core/Log.h"
#include "core/QueueCheck.h"

namespace kestova {

namespace {
constexpr const char* kRemoteLogPrefix = "ElectronWebShellLauncher: ";
}  // namespace

std::shared_ptr<WebAppWindowRemote> WebAppWindowRemote::start(std::unique_ptr<DevToolsPipe> pipe,
                                                              std::shared_ptr<TaskQueue> mainQueue,
                                                              std::function<void()> onClosed,
                                                              std::chrono::milliseconds answerTimeout) {
    // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must exist
    // before the pipe starts, because the handlers and command()'s timeouts need a weak reference
    // to it.
    std::shared_ptr<WebAppWindowRemote> remote(
        new WebAppWindowRemote(std::move(pipe), std::move(mainQueue), std::move(onClosed), answerTimeout));
    std::weak_ptr<WebAppWindowRemote> weakRemote = remote;
    std::weak_ptr<TaskQueue> weakQueue = remote->mainQueue_;
    // The pipe's thread locks only the queue; the remote itself is locked inside the posted task.
    // That thread therefore never holds the last reference, and the destructor does not run on it
    // from here.
    remote->pipe_->start(
        [weakRemote, weakQueue](nlohmann::json message) {
            if (auto queue = weakQueue.lock()) {
                queue->async([weakRemote, message = std::move(message)] {
                    if (auto self = weakRemote.lock()) self->received(message);
                });
            }
        },
        [weakRemote, weakQueue] {
            if (auto queue = weakQueue.lock()) {
                queue->async([weakRemote] {
                    if (auto self = weakRemote.lock()) self->closed();
                });
            }
        });
    return remote;
}

WebAppWindowRemote::WebAppWindowRemote(std::unique_ptr<DevToolsPipe> pipe, std::shared_ptr<TaskQueue> mainQueue,
                                       std::function<void()> onClosed, std::chrono::milliseconds answerTimeout)
    : pipe_(std::move(pipe)),
      mainQueue_(std::move(mainQueue)),
      onClosed_(std::move(onClosed)),
      answerTimeout_(answerTimeout) {}

WebAppWindowRemote::~WebAppWindowRemote() {
    // Outstanding requests are dropped without calling either continuation. The timeouts hold the
    // object weakly and would do nothing anyway; cancelling takes them off the queue early.
    for (auto& [id, pending] : pending_) pending.timeout.cancel();
}

// Calls then once for each answered or failed request. A refusal, a timeout, a closed pipe and a
// list without a page all arrive as nullopt, so callers cannot tell them apart.
void WebAppWindowRemote::firstPage(std::function<void(std::optional<nlohmann::json> target)> then) {
    command(
        "Target.getTargets", nlohmann::json::object(), std::nullopt,
        [then](const nlohmann::json& result) {
            // The app window's page: the first page target (the browser lists
            // its own helpers under other types).
            if (auto infos = result.find("targetInfos"); infos != result.end() && infos->is_array()) {
                for (const auto& info : *infos) {
                    // The string check on targetId belongs to this match: bringForward() reads the
                    // field with get<std::string>() and no further test.
                    if (info.is_object() && info.value("type", "") == "page" && info.contains("targetId") &&
                        info["targetId"].is_string()) {
                        then(info);
                        return;
                    }
                }
            }
            then(std::nullopt);
        },
        [then] { then(std::nullopt); });
}

void WebAppWindowRemote::closeBrowser() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Nobody waits for this answer, and a failure is just logged. That the browser has gone is
    // learned from the pipe closing, through closed().
    command("Browser.close", nlohmann::json::object(), std::nullopt, [](const nlohmann::json&) {});
}

void WebAppWindowRemote::pageAddress(std::function<void(std::optional<std::string> url)> then) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    firstPage([then = std::move(then)](std::optional<nlohmann::json> target) {
        if (target && target->contains("url") && (*target)["url"].is_string()) {
            then((*target)["url"].get<std::string>());
        } else {
            then(std::nullopt);
        }
    });
}

// Without reloadStart the steps are getTargets, then activateTarget; with it, attachToTarget,
// navigate and detachFromTarget come in between. The continuations capture plain this: they are
// parked in pending_, which goes with the object, so destroying the remote discards them uncalled.
void WebAppWindowRemote::bringForward(bool reloadStart, const std::string& url, WindowMissingHandler onWindowMissing,
                                      FinishedHandler onFinished) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    logLine(std::string(kRemoteLogPrefix) + "bringing the running web app window forward" +
            (reloadStart ? " with its start page" : ""));
    auto finished = [onFinished](bool brought) {
        if (onFinished) onFinished(brought);
    };
    auto failed = [finished] { finished(false); };
    // Target.activateTarget raises and focuses the page's window.
    auto activate = [this, finished, failed](const std::string& targetId) {
        command("Target.activateTarget", {{"targetId", targetId}}, std::nullopt,
                [finished](const nlohmann::json&) { finished(true); }, failed);
    };
    firstPage([this, reloadStart, url, onWindowMissing = std::move(onWindowMissing), activate, failed,
               finished](std::optional<nlohmann::json> target) {
        if (!target) {
            // Gone while asked, or running without a page: the caller may
            // open a window.
            if (onWindowMissing) {
                // The missing-window handler runs before finished(false), so a caller has already
                // had its chance to open a window when it hears the outcome.
                onWindowMissing();
                finished(false);
            } else {
                fail("Target.getTargets", "no page");
                failed();
            }
            return;
        }
        const auto targetId = (*target)["targetId"].get<std::string>();
        if (!reloadStart) {
            activate(targetId);
            return;
        }
        // Page.navigate is addressed to a page session, while the Target commands go to the
        // browser itself. With flatten, the session is named by a top-level sessionId in the
        // message, which is where command() puts it.
        command(
            "Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, std::nullopt,
            [this, url, targetId, activate, failed](const nlohmann::json& attached) {
                const auto session = attached.find("sessionId");
                if (session == attached.end() || !session->is_string()) {
                    // command() saw a successful answer and logged nothing, so the unusable
                    // content has to be logged here before failing.
                    fail("Target.attachToTarget", "no session");
                    failed();
                    return;
                }
                const auto sessionId = session->get<std::string>();
                command(
                    "Page.navigate", {{"url", url}}, sessionId,
                    [this, sessionId, targetId, activate](const nlohmann::json& navigated) {
                        // A page that fails to load still shows its error in
                        // the window: it comes forward all the same.
                        if (navigated.contains("errorText")) {
                            fail("Page.navigate", navigated.value("errorText", std::string()));
                        }
                        // Each reload attaches a session of its own, and this lets it go again.
                        // Activation names the target, not the session, so it need not wait for
                        // the answer.
                        command("Target.detachFromTarget", {{"sessionId", sessionId}}, std::nullopt,
                                [](const nlohmann::json&) {});
                        activate(targetId);
                    },
                    failed);
            },
            failed);
    });
}

// onFailure may run before this returns, when the pipe is closed or refuses the message; then runs
// later, from received(). At most one of the two is called.
void WebAppWindowRemote::command(const std::string& method, nlohmann::json params,
                                 const std::optional<std::string>& sessionId, Answer then,
                                 std::function<void()> onFailure) {
    auto failure = [this, method, onFailure](const std::string& reason) {
        fail(method, reason);
        if (onFailure) onFailure();
    };
    if (!open_) {
        failure("the browser has gone");
        return;
    }
    const auto id = nextId_++;
    nlohmann::json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (sessionId) message["sessionId"] = *sessionId;
    if (!pipe_->send(message)) {
        // Its end is closed (it exited) or it stopped reading: either way
        // the window cannot be reached any more.
        failure("the browser does not read its pipe");
        closed();
        return;
    }
    // The task looks the request up by id, so if the answer came first it finds nothing and ends.
    // The entry is erased before onFailure runs, because that handler may send new commands and
    // change the map.
    auto timeout = mainQueue_->asyncAfter(answerTimeout_, [weakSelf = weak_from_this(), id] {
        auto self = weakSelf.lock();
        if (!self) return;
        auto found = self->pending_.find(id);
        if (found == self->pending_.end()) return;
        auto pending = std::move(found->second);
        self->pending_.erase(found);
        self->fail(pending.method, "no answer in time");
        if (pending.onFailure) pending.onFailure();
    });
    // Storing the entry after sending loses no answer: received() is posted to the main queue,
    // which is occupied until this call returns.
    pending_.emplace(id, Pending{method, std::move(then), std::move(onFailure), timeout});
}

void WebAppWindowRemote::received(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return;  // an event
    auto found = pending_.find(id->get<std::int64_t>());
    // An answer that arrives after its timeout finds no entry and is dropped, since its failure
    // was already reported.
    if (found == pending_.end()) return;
    auto pending = std::move(found->second);
    pending_.erase(found);
    pending.timeout.cancel();
    if (auto error = message.find("error"); error != message.end()) {
        fail(pending.method, error->is_object() ? error->value("message", std::string("failed")) : "failed");
        if (pending.onFailure) pending.onFailure();
        return;
    }
    const auto result = message.find("result");
    // A missing or non-object result becomes an empty object, so continuations can use find() and
    // contains() on it directly.
    pending.then(result != message.end() && result->is_object() ? *result : nlohmann::json::object());
}

void WebAppWindowRemote::closed() {
    if (!open_) return;
    // Cleared before the handlers run, so a command sent from one of them fails at once instead of
    // waiting in pending_ for an answer that cannot come. The early return above makes a second
    // call harmless to onClosed_, which runs once, after the abandoned requests.
    open_ = false;
    auto abandoned = std::move(pending_);
    pending_.clear();
    for (auto& [id, pending] : abandoned) {
        pending.timeout.cancel();
        if (pending.onFailure) pending.onFailure();
    }
    if (onClosed_) onClosed_();
}

void WebAppWindowRemote::fail(const std::string& method, const std::string& reason) {
    logLine(std::string(kRemoteLogPrefix) + "the web app window did not come forward: " + method + ": " + reason);
}

}  // namespace kestova
