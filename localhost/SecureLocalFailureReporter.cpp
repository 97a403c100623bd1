/*
 * Narrows the failures of one server down to a single callback. A failed connection passes through
 * the throttle to the silent verification, and a message from that goes on to report(), which
 * posts a task to the queue where the handled flag lets only the first through. Both deferred
 * steps hold the reporter weakly, so pending work does not keep it alive. Insecure mode stops at
 * both entry points.
 */
#include "localhost/SecureLocalFailureReporter.h"

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/ThrottledCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

const std::string SecureLocalFailureReporter::kDefaultMessage =
    "Kestova local connection is no longer available. Return to Kestova and re-enable the secure local connection.";

std::shared_ptr<SecureLocalFailureReporter> SecureLocalFailureReporter::create(Configuration configuration,
                                                                               std::shared_ptr<TaskQueue> queue,
                                                                               Clock& clock) {
    // The constructor is private, so std::make_shared cannot reach it; a shared_ptr must own the
    // object for weak_from_this() to work.
    return std::shared_ptr<SecureLocalFailureReporter>(
        new SecureLocalFailureReporter(std::move(configuration), std::move(queue), clock));
}

// The throttle is built from the members, not the parameters, which have been moved from by then.
// This relies on configuration_ and queue_ being declared before it in the class.
SecureLocalFailureReporter::SecureLocalFailureReporter(Configuration configuration, std::shared_ptr<TaskQueue> queue,
                                                       Clock& clock)
    : configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      verificationThrottle_(ThrottledCheck::create(queue_, clock, configuration_.verificationInterval)) {}

void SecureLocalFailureReporter::report(const std::string& context, const std::string& error,
                                        std::optional<std::string> message) {
    // Can be read on any thread without a lock because the configuration is const.
    if (!configuration_.secure) return;
    queue_->async(weakBind(weak_from_this(), &SecureLocalFailureReporter::reportOnQueue, context, error,
                           std::move(message)));
}

void SecureLocalFailureReporter::reportOnQueue(const std::string& context, const std::string& error,
                                               const std::optional<std::string>& message) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Never cleared: the next start of the runtime builds new servers.
    if (handled_) return;
    // Set even when no callback is installed, so one installed after the first report is never
    // called.
    handled_ = true;
    logLine("MacCompanionApp: Kestova local " + configuration_.pathName + " path failed. context=" + context +
            " error=" + error);
    if (onFailure) onFailure(message.value_or(kDefaultMessage));
}

// The verification signs with the private key: a flood of aborted handshakes
// must not cost a signature each, and a failure inside the interval is
// checked when it ends.
void SecureLocalFailureReporter::verifyAfterConnectionFailure(const std::string& context, const std::string& error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (!configuration_.secure) return;
    if (!configuration_.silentSecureLocalVerification) {
        logLine("MacCompanionApp: " + configuration_.connectionName +
                " failed without a TLS identity available for silent verification. context=" + context +
                " error=" + error);
        return;
    }
    verificationThrottle_->trigger(weakCallback(weak_from_this(), [context, error](SecureLocalFailureReporter& self,
                                                                                   std::size_t) {
        // An empty result means the identity still serves, and the failure is only logged.
        if (auto message = self.configuration_.silentSecureLocalVerification()) {
            // Posts another task, so onFailure runs after this check has returned, not inside it.
            self.report(context, error, std::move(message));
            return;
        }
        logLine("MacCompanionApp: " + self.configuration_.connectionName +
                " failed but silent secure-local verification passed. context=" + context + " error=" + error);
    }));
}

}  // namespace kestova
