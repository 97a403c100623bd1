/*
 * Numbers each permission check, asks the services on the check queue and brings the answers back
 * to the main queue, where answered() decides whether they are still news. The counters are
 * touched only on the main queue, so they need no lock. A beginAction() is balanced by a later
 * refresh() that names the same row.
 */
#include "permissions/PermissionRefreshSequence.h"

#include <utility>

#include "core/PostTaskAndReply.h"
#include "core/QueueCheck.h"

namespace kestova {

// The constructor is private, so std::make_shared could not call it. The object must be owned by a
// shared_ptr because refresh() relies on weak_from_this().
std::shared_ptr<PermissionRefreshSequence> PermissionRefreshSequence::create(Services services,
                                                                             std::shared_ptr<TaskQueue> mainQueue,
                                                                             std::shared_ptr<TaskQueue> checkQueue) {
    return std::shared_ptr<PermissionRefreshSequence>(
        new PermissionRefreshSequence(std::move(services), std::move(mainQueue), std::move(checkQueue)));
}

PermissionRefreshSequence::PermissionRefreshSequence(Services services, std::shared_ptr<TaskQueue> mainQueue,
                                                     std::shared_ptr<TaskQueue> checkQueue)
    : services_(std::move(services)), mainQueue_(std::move(mainQueue)), checkQueue_(std::move(checkQueue)) {}

void PermissionRefreshSequence::refresh(std::optional<PermissionKind> endsActionOf, Answered onAnswered) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Numbers start at 1, so the first answer is above the initial handedOut_ of 0.
    const std::uint64_t refresh = ++requested_;
    postTaskAndReply(
        *checkQueue_, mainQueue_, weak_from_this(),
        [services = services_] {
            // Works on its own copy of the service pointers, which keeps the services alive and
            // leaves the sequence's members untouched off the main queue.
            PermissionAnswers answers;
            answers.microphoneStatus = services.microphone->authorizationStatus();
            answers.microphoneDeviceWarning = services.microphone->deviceWarning();
            answers.systemAudioState = services.systemAudio->authorizationState();
            answers.secureConnectionReady = services.secureConnection->isGranted();
            answers.insecureLocalMode = services.secureConnection->isBypassed();
            return answers;
        },
        [refresh, endsActionOf, onAnswered = std::move(onAnswered)](PermissionRefreshSequence& self,
                                                                     PermissionAnswers answers) {
            self.answered(refresh, endsActionOf, std::move(answers), onAnswered);
        });
}

void PermissionRefreshSequence::beginAction(PermissionKind kind) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // A count, not a flag: after two starts and one finished refresh it is 1, and the row still
    // counts as running.
    ++runningActions_[static_cast<std::size_t>(kind)];
}

bool PermissionRefreshSequence::isActionRunning(PermissionKind kind) const {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    return runningActions_[static_cast<std::size_t>(kind)] > 0;
}

// Does not cancel questions already queued; their answers are discarded in answered(), and
// onAnswered is not called for them.
void PermissionRefreshSequence::stop() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    stopped_ = true;
}

void PermissionRefreshSequence::answered(std::uint64_t refresh, std::optional<PermissionKind> endsActionOf,
                                         PermissionAnswers answers, const Answered& onAnswered) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    if (stopped_) return;
    // The work has finished whether or not this answer is still news.
    if (endsActionOf) {
        auto& running = runningActions_[static_cast<std::size_t>(*endsActionOf)];
        // Keeps the count from going negative when no work was begun: from -1, the next
        // beginAction() would give 0 and the row would not show as running.
        if (running > 0) --running;
    }
    // If refresh 2 was handed out first, handedOut_ is 2 and refresh 1 gets an absent answer, so
    // older results cannot replace newer ones.
    if (refresh <= handedOut_) {
        onAnswered(std::nullopt);
        return;
    }
    // Recorded before the callback, so the number is up to date whatever the callback does.
    handedOut_ = refresh;
    onAnswered(std::move(answers));
}

}  // namespace kestova
