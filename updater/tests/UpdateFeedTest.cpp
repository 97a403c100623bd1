#include <gtest/gtest.h>

#include "updater/CurlUpdateFeedFetcher.h"
#include "updater/UpdateFeed.h"
#include "updater/tests/UpdateFeedTestSupport.h"

using namespace kestova;
using kestova::testing::FeedSigner;

TEST(UpdateFeedTest, ReadsTheReleaseOfAFeedSignedWithTheKey) {
    FeedSigner signer;
    auto release = UpdateFeed::verify(signer.feed("1.4.0", "https://kestova.app/download"), signer.publicKeyBase64());
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "1.4.0");
    EXPECT_EQ(release->url, "https://kestova.app/download");
    EXPECT_EQ(release->issued, std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
}

TEST(UpdateFeedTest, RefusesEveryFeedItCannotTrust) {
    FeedSigner signer;
    FeedSigner otherSigner;
    const std::string payload = R"({"version":"9.0.0","url":"https://kestova.app/download"})";
    auto tampered = nlohmann::json::parse(signer.feed(payload));
    tampered["payload"] = base64Encode(R"({"version":"9.0.1","url":"https://kestova.app/download"})");
    auto shortSignature = nlohmann::json::parse(signer.feed(payload));
    shortSignature["signature"] = base64Encode(std::string(63, 'x'));

    struct Case {
        const char* name;
        std::string feed;
        std::string key;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"signed by another key", otherSigner.feed(payload), signer.publicKeyBase64(),
         "The update feed's signature is not valid."},
        {"payload changed after signing", tampered.dump(), signer.publicKeyBase64(),
         "The update feed's signature is not valid."},
        {"signature of the wrong length", shortSignature.dump(), signer.publicKeyBase64(),
         "The update feed is not a signed feed."},
        {"unsigned release JSON", payload, signer.publicKeyBase64(), "The update feed is not a signed feed."},
        {"not JSON", "<html>captive portal</html>", signer.publicKeyBase64(), "The update feed is not a signed feed."},
        {"payload not base64", R"({"payload":"%%%","signature":"AAAA"})", signer.publicKeyBase64(),
         "The update feed is not a signed feed."},
        {"key not base64", signer.feed(payload), "not a key",
         "The update signing key in Info.json is not a base64 Ed25519 public key."},
        {"key of the wrong length", signer.feed(payload), base64Encode(std::string(31, 'k')),
         "The update signing key in Info.json is not a base64 Ed25519 public key."},
        {"signed release without url", signer.feed(R"({"version":"2.0"})"), signer.publicKeyBase64(),
         "The update feed does not name a version and where to get it."},
        {"signed release with a plain http url", signer.feed("2.0", "http://kestova.app/download"),
         signer.publicKeyBase64(), "The update feed's download address is not an https address."},
        {"signed release with a bad version", signer.feed("v2.0", "https://kestova.app/download"),
         signer.publicKeyBase64(), "The update feed names an invalid version: v2.0"},
        {"signed release with a version of control characters", signer.feed("2.0\n\x1b[31m", "https://kestova.app/d"),
         signer.publicKeyBase64(), "The update feed names an invalid version."},
        {"signed release without an issue date",
         signer.feed(R"({"version":"2.0","url":"https://kestova.app/download"})"), signer.publicKeyBase64(),
         "The update feed does not say when it was issued."},
        {"signed release with an issue date that is no date",
         signer.feed("2.0", "https://kestova.app/download", "last Tuesday"), signer.publicKeyBase64(),
         "The update feed does not say when it was issued."},
        {"signed release with a numeric issue date",
         signer.feed(R"({"version":"2.0","url":"https://kestova.app/download","issued":1767225600})"),
         signer.publicKeyBase64(), "The update feed does not say when it was issued."},
        {"larger than a feed", std::string(UpdateFeed::kMaximumBytes + 1, ' ') + signer.feed(payload),
         signer.publicKeyBase64(), "The update feed is too large."},
    };
    for (const auto& c : cases) {
        auto result = UpdateFeed::verify(c.feed, c.key);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(UpdateFeedTest, ComparesDottedVersionsNumerically) {
    struct Case {
        const char* left;
        const char* right;
        std::optional<int> order;
    };
    const std::vector<Case> cases = {
        {"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", 0}, {"0.1.0", "0.1.1", -1}, {"2", "10", -1},
        {"1.2.x", "1.2", std::nullopt}, {"", "1", std::nullopt}, {"1..2", "1.2", std::nullopt},
        // Pre-releases come before their release, after the one before.
        {"1.4.0-beta", "1.4.0", -1}, {"1.4.0", "1.4.0-beta", 1}, {"1.4.0-beta", "1.3.9", 1},
        {"1.4-rc.1", "1.4.0-rc.1", 0}, {"1.4.0-alpha", "1.4.0-beta", -1}, {"1.4.0-alpha", "1.4.0-alpha.1", -1},
        {"1.4.0-beta.2", "1.4.0-beta.11", -1}, {"1.4.0-1", "1.4.0-alpha", -1}, {"1.4.0-rc-1", "1.4.0-rc", 1},
        {"1.0.0-99999999999999999999", "1.0.0-100", 1}, {"1.0.0-007", "1.0.0-7", 0},
        // Build metadata does not count.
        {"1.4.0+build.5", "1.4.0", 0}, {"1.4.0-rc.1+20260101", "1.4.0-rc.1", 0}, {"1.4.1+a", "1.4.0+b", 1},
        // Not versions.
        {"1.4.0 beta", "1.4.0", std::nullopt}, {"1.4.0-", "1.4.0", std::nullopt}, {"1.4.0-beta..1", "1.4.0", std::nullopt},
        {"1.4.0-be_ta", "1.4.0", std::nullopt}, {"1.4.0+", "1.4.0", std::nullopt}, {"1.4.0+a+b", "1.4.0", std::nullopt},
        {"-1.0", "1.0", std::nullopt}, {"v1.4.0", "1.4.0", std::nullopt}, {"1.4.0\n", "1.4.0", std::nullopt},
        {"99999999999999999999.0", "1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateFeed::compareVersions(c.left, c.right), c.order) << c.left << " vs " << c.right;
    }
}

TEST(UpdateFeedTest, OnlyAPlainHttpsAddressWithAHostIsShownForDownload) {
    FeedSigner signer;
    const std::string invalid = "The update feed's download address is not a valid https address.";
    struct Case {
        std::string url;
        std::optional<std::string> shown;  // absent: refused with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"https://kestova.app/download", "https://kestova.app/download", ""},
        {"https://kestova.app:8443/linux/kestova_1.5.0.deb?channel=stable#top",
         "https://kestova.app:8443/linux/kestova_1.5.0.deb?channel=stable#top", ""},
        {"HTTPS://Kestova.App/download", "https://Kestova.App/download", ""},
        {"https://kestova.app/download\nYour account is locked: call +1 555 0100", std::nullopt, invalid},
        {"https://kestova.app/download\r\n", std::nullopt, invalid},
        {"https://kestova.app/\x1b" "[2Jdownload", std::nullopt, invalid},
        {"https://kestova.app/\x7f", std::nullopt, invalid},
        {"https://kestova.app/download now", std::nullopt, invalid},
        {"https://kestova.app/\xe2\x80\xae" "daolnwod", std::nullopt, invalid},  // right-to-left override
        {"https://kestova.app@evil.example/download", std::nullopt,
         "The update feed's download address carries a user name or password."},
        {"https://user:secret@kestova.app/download", std::nullopt,
         "The update feed's download address carries a user name or password."},
        {"http://kestova.app/download", std::nullopt, "The update feed's download address is not an https address."},
        {"ftp://kestova.app/download", std::nullopt, "The update feed's download address is not an https address."},
        {"https:///download", std::nullopt, invalid},
        {"https://", std::nullopt, invalid},
        {"https:kestova.app/download", std::nullopt, invalid},
        {"kestova.app/download", std::nullopt, invalid},
        {"", std::nullopt, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto release = UpdateFeed::verify(signer.feed("2.0.0", c.url), signer.publicKeyBase64());
        if (c.shown) {
            ASSERT_TRUE(release) << release.error();
            EXPECT_EQ(release->url, *c.shown);
        } else {
            ASSERT_FALSE(release) << release->url;
            EXPECT_EQ(release.error(), c.error);
        }
    }
}

TEST(UpdateFeedTest, AFeedOlderThanTheNewestSeenOrThanItsLifetimeOrFromTheFutureIsRefused) {
    using namespace std::chrono;
    const system_clock::time_point now{seconds(1767225600)};  // 2026-01-01T00:00:00Z
    struct Case {
        const char* name;
        system_clock::time_point issued;
        std::optional<system_clock::time_point> newestSeen;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"issued now, first seen", now, std::nullopt, std::nullopt},
        {"the newest seen again", now - hours(30), now - hours(30), std::nullopt},
        {"newer than the newest seen", now, now - hours(30), std::nullopt},
        {"exactly the lifetime old", now - UpdateFeed::kMaximumAge, std::nullopt, std::nullopt},
        {"a day later than now (a clock behind)", now + days(1), std::nullopt, std::nullopt},
        {"more than a day later than now", now + days(1) + seconds(1), std::nullopt,
         "The update feed was issued in the future: at 2026-01-02T00:00:01.000Z, more than a day ahead of this "
         "computer's clock."},
        {"far in the future, though newer than the newest seen", system_clock::time_point{seconds(4070908800)}, now - hours(2),
         "The update feed was issued in the future: at 2099-01-01T00:00:00.000Z, more than a day ahead of this "
         "computer's clock."},
        {"older than the newest seen", now - hours(30), now - hours(2),
         "The update feed is older than one already seen: it was issued at 2025-12-30T18:00:00.000Z, the newest "
         "seen at 2025-12-31T22:00:00.000Z."},
        {"one second past its lifetime", now - UpdateFeed::kMaximumAge - seconds(1), std::nullopt,
         "The update feed is out of date: it was issued at 2025-12-01T23:59:59.000Z, more than 30 days ago."},
    };
    for (const auto& c : cases) {
        auto result = UpdateFeed::checkIssueDate(c.issued, now, c.newestSeen);
        EXPECT_EQ(static_cast<bool>(result), !c.error) << c.name;
        if (c.error && !result) {
            EXPECT_EQ(result.error(), *c.error) << c.name;
        }
    }
}

TEST(UpdateFeedTest, TheFetcherRefusesPlainHttpBeforeConnecting) {
    CurlUpdateFeedFetcher fetcher;
    // Nothing listens on port 9 of loopback; the scheme is refused first.
    auto result = fetcher.fetch("http://127.0.0.1:9/feed.json");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("The update server could not be reached: "), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("http"), std::string::npos) << result.error();
}
