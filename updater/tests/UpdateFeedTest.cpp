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
        {"signed release with a bad version", signer.feed("2.0-beta", "https://kestova.app/download"),
         signer.publicKeyBase64(), "The update feed names an invalid version: 2.0-beta"},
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateFeed::compareVersions(c.left, c.right), c.order) << c.left << " vs " << c.right;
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
