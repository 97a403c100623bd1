/*
 * Schedules new starts while a port is held, using two timers. One runs the back-off, the other
 * polls the port; whichever finishes first goes through retry(), which cancels both and calls
 * onRetry. The wait itself outlives a retry, so another failure continues the back-off until
 * stop() clears it.
 */
#include "permissions/HeldPortRetry.h"

#include <algorithm>
#include <utility>

#include "core/Log.h"
#include "core/PostTaskAndReply.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

std::shared_ptr<HeldPortRetry> HeldPortRetry::create(Collaborators collaborators) {
    return std::shared_ptr<HeldPortRetry>(new HeldPortRetry(std::move(collaborators)));
}

HeldPortRetry::HeldPortRetry(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}

std::string HeldPortRetry::wait(const RuntimeStartFailure& failure) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (!wait_) wait_ = Wait{failure.heldPort, collaborators_.firstDelay};
    wait_->port = failure.heldPort;
    const auto delay = wait_->nextDelay;
    // With a first delay of 5 s and a longest of 30 s, successive failures wait 5, 10, 20, 30 and
    // 30 s.
    wait_->nextDelay = std::min(delay * 2, collaborators_.longestDelay);
    // Whole seconds, rounded down: 1500 ms reads as "1 s".
    const auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    const auto port = std::to_string(failure.heldPort);
    logLine("MacCompanionMenuBarApp: port " + port + " is held by " + failure.holder + "; starting again in " +
            seconds + " s");
    retry_.start(collaborators_.mainQueue, delay, weakCallback(weak_from_this(), [](HeldPortRetry& self) {
                     self.retry();
                 }));
    if (collaborators_.isPortHeld) {
        look_.start(collaborators_.mainQueue, collaborators_.checkInterval,
                    weakCallback(weak_from_this(), [](HeldPortRetry& self) { self.look(); }));
    }
    return "Waiting for port " + port + ", held by " + failure.holder + ". Kestova tries again in " + seconds + " s.";
}

bool HeldPortRetry::isWaiting() const {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    return wait_.has_value();
}

void HeldPortRetry::stop() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    retry_.cancel();
    look_.cancel();
    wait_.reset();
}

void HeldPortRetry::look() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (!wait_) return;
    // The port and the predicate are copied into the task, so the check queue touches no member of
    // this object.
    postTaskAndReply(
        *collaborators_.checkQueue, collaborators_.mainQueue, weak_from_this(),
        [isPortHeld = collaborators_.isPortHeld, port = wait_->port] { return isPortHeld(port); },
        [](HeldPortRetry& self, bool held) { self.handleLook(held); });
}

void HeldPortRetry::handleLook(bool held) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // A retry already under way, or the wait over, decides instead.
    if (!wait_ || !retry_.isRunning()) return;
    if (!held) {
        retry();
        return;
    }
    look_.start(collaborators_.mainQueue, collaborators_.checkInterval,
                weakCallback(weak_from_this(), [](HeldPortRetry& self) { self.look(); }));
}

void HeldPortRetry::retry() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // With retry_ cancelled, the answer of a look still under way is ignored by handleLook(), and
    // one wait cannot start the runtime twice.
    retry_.cancel();
    look_.cancel();
    if (!wait_) return;
    collaborators_.onRetry();
}

}  // namespace kestova
