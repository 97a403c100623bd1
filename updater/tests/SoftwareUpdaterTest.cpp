#include <gtest/gtest.h>

#include "core/Log.h"
#include "core/VirtualScheduler.h"
#include "updater/SoftwareUpdater.h"
#include "updater/tests/UpdateFeedTestSupport.h"

using namespace kestova;
using kestova::testing::FeedSigner;

namespace {

// Serves one answer for every fetch and counts the fetches.
class FakeFeedFetcher final : public UpdateFeedFetching {
public:
    Expected<std::string, std::string> answer = Unexpected{std::string("not set")};
    int fetchCount = 0;
    std::string lastUrl;

    Expected<std::string, std::string> fetch(const std::string& url) override {
        ++fetchCount;
        lastUrl = url;
        return answer;
    }
};

struct UpdaterFixture {
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> mainQueue = scheduler.makeSerialQueue("main");
    std::shared_ptr<FakeFeedFetcher> fetcher = std::make_shared<FakeFeedFetcher>();
    FeedSigner signer;
    std::vector<UpdateCheckOutcome> presented;
    std::shared_ptr<SoftwareUpdater> updater;

    explicit UpdaterFixture(bool withFeed = true, bool withKey = true, std::string currentVersion = "1.2.0") {
        SoftwareUpdaterSettings settings;
        settings.currentVersion = std::move(currentVersion);
        if (withFeed) settings.feedUrl = "https://updates.kestova.app/linux/feed.json";
        if (withKey) settings.publicKeyBase64 = signer.publicKeyBase64();
        updater = SoftwareUpdater::create(settings, fetcher, mainQueue, scheduler);
        updater->onOutcome = [this](const UpdateCheckOutcome& outcome) { presented.push_back(outcome); };
    }

    void onMain(std::function<void()> task) {
        mainQueue->async(std::move(task));
        scheduler.runUntilIdle();
    }
};

}  // namespace

TEST(SoftwareUpdaterTest, AutomaticChecksPresentOnlyANewerVersion) {
    UpdaterFixture fixture;
    CapturedLog log;
    fixture.fetcher->answer = fixture.signer.feed("1.2.0", "https://kestova.app/download");
    fixture.onMain([&] { fixture.updater->startAutomaticChecks(); });
    EXPECT_EQ(fixture.fetcher->fetchCount, 1);
    EXPECT_EQ(fixture.fetcher->lastUrl, "https://updates.kestova.app/linux/feed.json");
    EXPECT_TRUE(fixture.presented.empty());
    EXPECT_TRUE(log.contains("MacCompanionMenuBarApp: update check: Kestova 1.2.0 is the newest version."));

    // The next automatic check comes a day later and finds a release.
    fixture.fetcher->answer = fixture.signer.feed("1.3.0", "https://kestova.app/download");
    fixture.scheduler.advanceBy(SoftwareUpdater::kAutomaticCheckInterval - std::chrono::seconds(1));
    EXPECT_EQ(fixture.fetcher->fetchCount, 1);
    fixture.scheduler.advanceBy(std::chrono::seconds(1));
    EXPECT_EQ(fixture.fetcher->fetchCount, 2);
    ASSERT_EQ(fixture.presented.size(), 1u);
    EXPECT_EQ(fixture.presented[0].kind, UpdateCheckOutcome::Kind::updateAvailable);
    EXPECT_EQ(fixture.presented[0].message,
              "Kestova 1.3.0 is available; you have 1.2.0. Get it from https://kestova.app/download or through your "
              "system's package manager.");
    EXPECT_EQ(fixture.presented[0].downloadUrl, "https://kestova.app/download");
}

TEST(SoftwareUpdaterTest, OnDemandChecksPresentEveryOutcome) {
    FeedSigner strangers;
    struct Case {
        const char* name;
        std::function<Expected<std::string, std::string>(const FeedSigner&)> answer;
        UpdateCheckOutcome::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"same version", [](const FeedSigner& s) { return s.feed("1.2.0", "https://kestova.app/d"); },
         UpdateCheckOutcome::Kind::upToDate, "Kestova 1.2.0 is the newest version."},
        {"older version", [](const FeedSigner& s) { return s.feed("1.1.9", "https://kestova.app/d"); },
         UpdateCheckOutcome::Kind::upToDate, "Kestova 1.2.0 is the newest version."},
        {"newer version", [](const FeedSigner& s) { return s.feed("1.2.1", "https://kestova.app/d"); },
         UpdateCheckOutcome::Kind::updateAvailable,
         "Kestova 1.2.1 is available; you have 1.2.0. Get it from https://kestova.app/d or through your system's "
         "package manager."},
        {"no network",
         [](const FeedSigner&) -> Expected<std::string, std::string> {
             return Unexpected{std::string("The update server could not be reached: Could not resolve host")};
         },
         UpdateCheckOutcome::Kind::failed, "The update server could not be reached: Could not resolve host"},
        {"bad signature", [&](const FeedSigner&) { return strangers.feed("9.0.0", "https://evil.example/d"); },
         UpdateCheckOutcome::Kind::failed, "The update feed's signature is not valid."},
    };
    for (const auto& c : cases) {
        UpdaterFixture fixture;
        fixture.fetcher->answer = c.answer(fixture.signer);
        fixture.onMain([&] { fixture.updater->checkForUpdates(); });
        ASSERT_EQ(fixture.presented.size(), 1u) << c.name;
        EXPECT_EQ(fixture.presented[0].kind, c.kind) << c.name;
        EXPECT_EQ(fixture.presented[0].message, c.message) << c.name;
    }
}

TEST(SoftwareUpdaterTest, WithoutAFeedTheSystemPackageManagerIsNamedAndNothingIsFetched) {
    UpdaterFixture fixture(/*withFeed=*/false);
    fixture.onMain([&] { fixture.updater->startAutomaticChecks(); });
    EXPECT_TRUE(fixture.presented.empty());
    fixture.onMain([&] { fixture.updater->checkForUpdates(); });
    EXPECT_EQ(fixture.fetcher->fetchCount, 0);
    ASSERT_EQ(fixture.presented.size(), 1u);
    EXPECT_EQ(fixture.presented[0].kind, UpdateCheckOutcome::Kind::noFeed);
    EXPECT_EQ(fixture.presented[0].message,
              "Kestova 1.2.0 is installed by your system's package manager, which also brings its updates.");
}

TEST(SoftwareUpdaterTest, AFeedWithoutAKeyIsNeverFetched) {
    UpdaterFixture fixture(/*withFeed=*/true, /*withKey=*/false);
    fixture.onMain([&] { fixture.updater->checkForUpdates(); });
    EXPECT_EQ(fixture.fetcher->fetchCount, 0);
    ASSERT_EQ(fixture.presented.size(), 1u);
    EXPECT_EQ(fixture.presented[0].kind, UpdateCheckOutcome::Kind::failed);
    EXPECT_EQ(fixture.presented[0].message, "Info.json names an update feed but no key to verify it.");
}

TEST(SoftwareUpdaterTest, AnOnDemandCheckDuringAnAutomaticOneSharesItsFetchAndPresentsIt) {
    UpdaterFixture fixture;
    fixture.fetcher->answer = fixture.signer.feed("1.2.0", "https://kestova.app/download");
    fixture.mainQueue->async([&] {
        fixture.updater->startAutomaticChecks();
        fixture.updater->checkForUpdates();
    });
    fixture.scheduler.runUntilIdle();
    EXPECT_EQ(fixture.fetcher->fetchCount, 1);
    ASSERT_EQ(fixture.presented.size(), 1u);
    EXPECT_EQ(fixture.presented[0].kind, UpdateCheckOutcome::Kind::upToDate);
}

TEST(SoftwareUpdaterTest, AnswersArrivingAfterTheUpdaterIsGoneAreDropped) {
    UpdaterFixture fixture;
    fixture.fetcher->answer = fixture.signer.feed("2.0.0", "https://kestova.app/download");
    fixture.mainQueue->async([&] { fixture.updater->checkForUpdates(); });
    fixture.scheduler.runUntilIdle();
    ASSERT_EQ(fixture.presented.size(), 1u);

    fixture.mainQueue->async([&] { fixture.updater->checkForUpdates(); });
    fixture.mainQueue->async([&] { fixture.updater.reset(); });
    fixture.scheduler.runUntilIdle();
    EXPECT_EQ(fixture.presented.size(), 1u);
}

TEST(SoftwareUpdaterTest, AVersionThatDoesNotCompareIsNeverCalledTheNewest) {
    struct Case {
        std::string current;
        std::string offered;
        UpdateCheckOutcome::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"1.4.0-beta", "1.4.0", UpdateCheckOutcome::Kind::updateAvailable,
         "Kestova 1.4.0 is available; you have 1.4.0-beta. Get it from https://kestova.app/d or through your system's "
         "package manager."},
        {"1.4.0-beta", "1.4.0-alpha", UpdateCheckOutcome::Kind::upToDate, "Kestova 1.4.0-beta is the newest version."},
        {"1.4.0 (Debian)", "1.4.0", UpdateCheckOutcome::Kind::notComparable,
         "Kestova could not compare the installed version 1.4.0 (Debian) with the newest version 1.4.0. Get the "
         "newest version from https://kestova.app/d or through your system's package manager."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        UpdaterFixture fixture(true, true, c.current);
        CapturedLog log;
        fixture.fetcher->answer = fixture.signer.feed(c.offered, "https://kestova.app/d");
        // Automatic checks stay quiet unless something newer is certain.
        fixture.onMain([&] { fixture.updater->startAutomaticChecks(); });
        EXPECT_EQ(fixture.presented.size(), c.kind == UpdateCheckOutcome::Kind::updateAvailable ? 1u : 0u);
        fixture.presented.clear();
        fixture.onMain([&] { fixture.updater->checkForUpdates(); });
        ASSERT_EQ(fixture.presented.size(), 1u);
        EXPECT_EQ(fixture.presented[0].kind, c.kind);
        EXPECT_EQ(fixture.presented[0].message, c.message);
        if (c.kind == UpdateCheckOutcome::Kind::notComparable) {
            EXPECT_EQ(fixture.presented[0].title, "Kestova could not compare versions");
            EXPECT_EQ(fixture.presented[0].downloadUrl, "https://kestova.app/d");
        }
        EXPECT_EQ(log.count("MacCompanionMenuBarApp: update check: " + c.message), 2u);
    }
}

TEST(SoftwareUpdaterTest, AnOldFeedServedAgainIsRefused) {
    // One updater through a day of answers; the virtual clock starts at 2026-01-01T00:00:00Z.
    struct Step {
        const char* name;
        std::chrono::hours advance;
        std::string issued;
        UpdateCheckOutcome::Kind kind;
        std::string message;
    };
    const std::string upToDate = "Kestova 1.2.0 is the newest version.";
    const std::vector<Step> steps = {
        {"today's feed", std::chrono::hours(0), "2026-01-01T00:00:00Z", UpdateCheckOutcome::Kind::upToDate, upToDate},
        {"yesterday's feed, replayed", std::chrono::hours(0), "2025-12-31T00:00:00Z",
         UpdateCheckOutcome::Kind::failed,
         "The update feed is older than one already seen: it was issued at 2025-12-31T00:00:00.000Z, the newest seen "
         "at 2026-01-01T00:00:00.000Z."},
        {"today's feed again", std::chrono::hours(0), "2026-01-01T00:00:00Z", UpdateCheckOutcome::Kind::upToDate,
         upToDate},
        {"a feed from the future", std::chrono::hours(0), "2099-01-01T00:00:00Z", UpdateCheckOutcome::Kind::failed,
         "The update feed was issued in the future: at 2099-01-01T00:00:00.000Z, more than a day ahead of this "
         "computer's clock."},
        {"today's feed after it", std::chrono::hours(0), "2026-01-01T00:00:00Z", UpdateCheckOutcome::Kind::upToDate,
         upToDate},
        {"a newer feed", std::chrono::hours(12), "2026-01-01T12:00:00Z", UpdateCheckOutcome::Kind::upToDate, upToDate},
        {"today's feed, now replayed", std::chrono::hours(0), "2026-01-01T00:00:00Z", UpdateCheckOutcome::Kind::failed,
         "The update feed is older than one already seen: it was issued at 2026-01-01T00:00:00.000Z, the newest seen "
         "at 2026-01-01T12:00:00.000Z."},
        {"the newest feed, 31 days on", std::chrono::hours(31 * 24), "2026-01-01T12:00:00Z",
         UpdateCheckOutcome::Kind::failed,
         "The update feed is out of date: it was issued at 2026-01-01T12:00:00.000Z, more than 30 days ago."},
        {"a fresh feed", std::chrono::hours(0), "2026-02-01T00:00:00Z", UpdateCheckOutcome::Kind::upToDate, upToDate},
    };
    UpdaterFixture fixture;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fixture.scheduler.advanceBy(step.advance);
        fixture.fetcher->answer = fixture.signer.feed("1.2.0", "https://kestova.app/d", step.issued);
        fixture.presented.clear();
        fixture.onMain([&] { fixture.updater->checkForUpdates(); });
        ASSERT_EQ(fixture.presented.size(), 1u);
        EXPECT_EQ(fixture.presented[0].kind, step.kind);
        EXPECT_EQ(fixture.presented[0].message, step.message);
    }
}
