/*
 * Runs update checks and decides which results reach the user. A check starts on the main queue,
 * fetches and evaluates on a separate serial queue using copies of the state, then returns to the
 * main queue to record the feed's issue date and report. One flag keeps checks from overlapping
 * and another remembers that a user is waiting, so a request made during a running check shares
 * its result. Once automatic checks have started and a feed is configured, finishing a check sets
 * the timer for the next.
 */
#include "updater/SoftwareUpdater.h"

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"
#include "updater/UpdateFeed.h"

namespace kestova {

namespace {

UpdateCheckOutcome failed(const std::string& reason) {
    return {UpdateCheckOutcome::Kind::failed, "Kestova could not check for updates", reason, std::nullopt};
}

}  // namespace

SoftwareUpdaterSettings SoftwareUpdaterSettings::fromBundle(const Bundle& bundle) {
    SoftwareUpdaterSettings settings;
    // A bundle without a version counts as "0", which sorts before a release such as 1.4.0, so
    // that release is offered as an update.
    settings.currentVersion = bundle.infoString("CFBundleShortVersionString").value_or("0");
    settings.feedUrl = bundle.infoString("KestovaUpdateFeedURL");
    settings.publicKeyBase64 = bundle.infoString("KestovaUpdatePublicKey");
    return settings;
}

std::shared_ptr<SoftwareUpdater> SoftwareUpdater::create(SoftwareUpdaterSettings settings,
                                                         std::shared_ptr<UpdateFeedFetching> fetcher,
                                                         std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler) {
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr from the start, because beginCheck relies on weak_from_this().
    return std::shared_ptr<SoftwareUpdater>(
        new SoftwareUpdater(std::move(settings), std::move(fetcher), std::move(mainQueue), scheduler));
}

SoftwareUpdater::SoftwareUpdater(SoftwareUpdaterSettings settings, std::shared_ptr<UpdateFeedFetching> fetcher,
                                 std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler)
    : settings_(std::move(settings)),
      fetcher_(std::move(fetcher)),
      mainQueue_(std::move(mainQueue)),
      fetchQueue_(scheduler.makeSerialQueue("MacCompanionApp.Updater")),
      clock_(scheduler.clock()) {}

// The order matters: the signature is verified first, then the issue date, and only then is the
// version compared. A refused feed returns no issue date, so it cannot change which feed counts as
// the newest seen.
SoftwareUpdater::Evaluation SoftwareUpdater::evaluate(
    const SoftwareUpdaterSettings& settings, const Expected<std::string, std::string>& fetched,
    std::chrono::system_clock::time_point now, std::optional<std::chrono::system_clock::time_point> newestIssueSeen) {
    if (!fetched) return {failed(fetched.error()), std::nullopt};
    auto release = UpdateFeed::verify(*fetched, settings.publicKeyBase64.value_or(""));
    if (!release) return {failed(release.error()), std::nullopt};
    if (auto current = UpdateFeed::checkIssueDate(release->issued, now, newestIssueSeen); !current) {
        return {failed(current.error()), std::nullopt};
    }
    auto order = UpdateFeed::compareVersions(release->version, settings.currentVersion);
    // verify has already refused a feed whose version does not parse, so a missing result here
    // means that the installed version is the one that does not compare.
    if (!order) {
        return {{UpdateCheckOutcome::Kind::notComparable, "Kestova could not compare versions",
                 "Kestova could not compare the installed version " + settings.currentVersion +
                     " with the newest version " + release->version + ". Get the newest version from " +
                     release->url + " or through your system's package manager.",
                 release->url},
                release->issued};
    }
    if (*order > 0) {
        return {{UpdateCheckOutcome::Kind::updateAvailable, "A new version of Kestova is available",
                 "Kestova " + release->version + " is available; you have " + settings.currentVersion +
                     ". Get it from " + release->url + " or through your system's package manager.",
                 release->url},
                release->issued};
    }
    return {{UpdateCheckOutcome::Kind::upToDate, "Kestova is up to date",
             "Kestova " + settings.currentVersion + " is the newest version.", std::nullopt},
            release->issued};
}

void SoftwareUpdater::startAutomaticChecks() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    if (automaticChecksStarted_) return;
    // Set before the check begins, because finishCheck reads it to decide on the next timer, and a
    // check without a key finishes inside this very call.
    automaticChecksStarted_ = true;
    beginCheck(false);
}

void SoftwareUpdater::checkForUpdates() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    beginCheck(true);
}

void SoftwareUpdater::beginCheck(bool userInitiated) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    if (!settings_.feedUrl) {
        // Nothing to fetch: packages come from the distribution's repositories.
        if (!userInitiated) return;
        userWaiting_ = true;
        finishCheck({UpdateCheckOutcome::Kind::noFeed, "Updates come from your package manager",
                     "Kestova " + settings_.currentVersion +
                         " is installed by your system's package manager, which also brings its updates.",
                     std::nullopt});
        return;
    }
    // Recorded before the early return below, so that a user who asks during an automatic check
    // still sees how that check ends.
    userWaiting_ = userWaiting_ || userInitiated;
    if (checking_) return;
    if (!settings_.publicKeyBase64) {
        // An unsigned feed is never trusted.
        finishCheck(failed("Info.json names an update feed but no key to verify it."));
        return;
    }
    checking_ = true;
    // The weak pointer lets the updater be destroyed during a fetch; the result is then dropped.
    // The copied issue date cannot go stale, since it changes only when a check completes and no
    // second one starts before that.
    fetchQueue_->async([weak = weak_from_this(), fetcher = fetcher_, settings = settings_, mainQueue = mainQueue_,
                        now = clock_.wallTime(), newestIssueSeen = newestIssueSeen_] {
        // Only copies here: the updater's state stays on the main queue.
        auto evaluation = evaluate(settings, fetcher->fetch(*settings.feedUrl), now, newestIssueSeen);
        mainQueue->async([weak, evaluation = std::move(evaluation)] {
            if (auto self = weak.lock()) {
                KESTOVA_DCHECK_ON_QUEUE(self->mainQueue_);
                // Cleared before reporting, so that onOutcome may itself start another check.
                self->checking_ = false;
                // The recorded date only moves forward. A refused feed carries no date and leaves
                // it as it was.
                if (evaluation.issued && (!self->newestIssueSeen_ || *evaluation.issued > *self->newestIssueSeen_)) {
                    self->newestIssueSeen_ = evaluation.issued;
                }
                self->finishCheck(evaluation.outcome);
            }
        });
    });
}

void SoftwareUpdater::finishCheck(const UpdateCheckOutcome& outcome) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    logLine("MacCompanionMenuBarApp: update check: " + outcome.message);
    const bool present = userWaiting_ || outcome.kind == UpdateCheckOutcome::Kind::updateAvailable;
    // Cleared before onOutcome runs; clearing it afterwards would forget a request made from
    // inside the callback.
    userWaiting_ = false;
    // Failed checks are rescheduled too, after the same full interval. An on-demand check restarts
    // the wait: with automatic checks at hour 0 and a user's check at hour 10, the next automatic
    // one comes at hour 34.
    if (automaticChecksStarted_ && settings_.feedUrl) scheduleNextAutomaticCheck();
    if (present && onOutcome) onOutcome(outcome);
}

void SoftwareUpdater::scheduleNextAutomaticCheck() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Replaces the pending timer, so that on-demand checks do not pile up extra ones. If the timer
    // fires during a running check, beginCheck returns at once and that check's end sets the next
    // timer.
    nextAutomaticCheck_.cancel();
    nextAutomaticCheck_ = mainQueue_->asyncAfter(
        kAutomaticCheckInterval, weakCallback(weak_from_this(), [](SoftwareUpdater& self) { self.beginCheck(false); }));
}

}  // namespace kestova
