#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/Scheduler.h"
#include "core/TaskQueue.h"
#include "platform/Bundle.h"
#include "updater/UpdateFeedFetching.h"

namespace kestova {

// Where updates come from, read from Info.json: "KestovaUpdateFeedURL" (an
// https address of the signed feed) and "KestovaUpdatePublicKey" (base64 of
// the raw 32-byte Ed25519 key that signs it). Without a feed the system's
// package manager is the only source of updates.
struct SoftwareUpdaterSettings {
    std::string currentVersion;
    std::optional<std::string> feedUrl;
    std::optional<std::string> publicKeyBase64;

    static SoftwareUpdaterSettings fromBundle(const Bundle& bundle);
};

// What one check found, with the text to show the user.
struct UpdateCheckOutcome {
    // notComparable: the installed version is not one that compares.
    enum class Kind { updateAvailable, upToDate, notComparable, noFeed, failed };
    Kind kind = Kind::failed;
    std::string title;
    std::string message;
    std::optional<std::string> downloadUrl;  // updateAvailable and notComparable only
};

// The updater: exists for the life of the process, checks by itself once
// started (then every kAutomaticCheckInterval) and on demand. Downloads
// nothing: it tells the user that a newer version exists and where to get it.
//
// Threads: every entry point and onOutcome run on the main queue; the fetch
// runs on the updater's own queue. One check at a time: an on-demand check
// while an automatic one runs waits for it and presents its outcome.
// Automatic checks present only a newer version; on-demand checks present
// every outcome. Every outcome is logged. A feed older than the newest one
// this process has seen, or than UpdateFeed::kMaximumAge by the scheduler's
// wall clock, is refused (see UpdateFeed::checkIssueDate).
class SoftwareUpdater : public std::enable_shared_from_this<SoftwareUpdater> {
public:
    static constexpr std::chrono::hours kAutomaticCheckInterval{24};

    static std::shared_ptr<SoftwareUpdater> create(SoftwareUpdaterSettings settings,
                                                   std::shared_ptr<UpdateFeedFetching> fetcher,
                                                   std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler);

    // Run on the main queue for each outcome the user should see.
    std::function<void(const UpdateCheckOutcome&)> onOutcome;

    void startAutomaticChecks();
    void checkForUpdates();

    // The outcome for a fetched feed (or fetch error) at `now`, after feeds
    // up to `newestIssueSeen`; with the accepted feed's issue date. Pure.
    struct Evaluation {
        UpdateCheckOutcome outcome;
        std::optional<std::chrono::system_clock::time_point> issued;
    };
    static Evaluation evaluate(const SoftwareUpdaterSettings& settings, const Expected<std::string, std::string>& fetched,
                               std::chrono::system_clock::time_point now,
                               std::optional<std::chrono::system_clock::time_point> newestIssueSeen);

private:
    SoftwareUpdater(SoftwareUpdaterSettings settings, std::shared_ptr<UpdateFeedFetching> fetcher,
                    std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler);

    void beginCheck(bool userInitiated);
    void finishCheck(const UpdateCheckOutcome& outcome);
    void scheduleNextAutomaticCheck();

    const SoftwareUpdaterSettings settings_;
    const std::shared_ptr<UpdateFeedFetching> fetcher_;
    const std::shared_ptr<TaskQueue> mainQueue_;
    const std::shared_ptr<TaskQueue> fetchQueue_;
    Clock& clock_;
    // Main queue only.
    std::optional<std::chrono::system_clock::time_point> newestIssueSeen_;
    bool checking_ = false;
    bool userWaiting_ = false;
    bool automaticChecksStarted_ = false;
    TaskHandle nextAutomaticCheck_;
};

}  // namespace kestova
