/*
 * Checks the small text helpers: UUIDs, ISO 8601 times, trimming and ASCII case, URLs and log
 * capture. The parsers are tested from both sides, with forms they must accept and near misses
 * they must refuse, and generated UUIDs and times are parsed back to show that nothing is lost.
 * The log test depends on order, since captures nest and each must end before the one around it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <chrono>
#include <set>

#include "core/Iso8601.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/Url.h"
#include "core/Uuid.h"

using namespace kestova;

TEST(UuidTest, RandomUuidsAreVersion4AndRoundTripInBothCases) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto uuid = Uuid::random();
        const auto upper = uuid.uppercaseString();
        ASSERT_EQ(upper.size(), 36u);
        // With dashes after 8, 4, 4 and 4 digits, index 14 opens the third group and holds the
        // version. Index 19 opens the fourth, where the variant bits allow only 8, 9, A or B.
        EXPECT_EQ(upper[14], '4');
        EXPECT_NE(std::string("89AB").find(upper[19]), std::string::npos);
        EXPECT_EQ(Uuid::parse(upper), uuid);
        EXPECT_EQ(Uuid::parse(uuid.lowercaseString()), uuid);
        seen.insert(upper);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ParseAcceptsOnlyTheCanonicalForm) {
    EXPECT_TRUE(Uuid::parse("123e4567-E89B-12d3-a456-426614174000"));
    // Several of these have the right 36 characters and fail for another reason: a digit that is
    // not hex, an underscore for a dash, a dash one place early, or a leading space making up for
    // a missing digit. A length check alone would let them through.
    for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                            "123e4567-e89b-12d3-a456-42661417400g", "123e4567-e89b-12d3-a456_426614174000",
                            "123e456-7e89b-12d3-a456-426614174000", " 123e4567-e89b-12d3-a456-42661417400"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Iso8601Test, FormatsUtcWithTruncatedMilliseconds) {
    using namespace std::chrono;
    // 123999 microseconds are 123.999 ms: cutting off gives .123, while rounding would give .124.
    const system_clock::time_point time{seconds(1781593479) + microseconds(123999)};
    EXPECT_EQ(formatIso8601Utc(time), "2026-06-16T07:04:39.123Z");
    EXPECT_EQ(formatIso8601Utc(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(Iso8601Test, ParsesDateTimesWithTheirOffset) {
    using namespace std::chrono;
    const system_clock::time_point newYear{seconds(1767225600)};  // 2026-01-01T00:00:00Z
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> time;
    };
    // An offset is subtracted to reach UTC: 02:30 at +02:30 is 00:00, and 19:00 on 31 December at
    // -05:00 is midnight of the new year. 29 February passes in 2024 but not in 2025. Hour 24,
    // second 60, a missing zone, an offset without a colon and surrounding spaces are all refused.
    const std::vector<Case> cases = {
        {"2026-01-01T00:00:00Z", newYear},
        {"2026-01-01t00:00:00z", newYear},
        {"2026-01-01 00:00:00Z", newYear},
        {"2026-01-01T00:00:00.250Z", newYear + milliseconds(250)},
        {"2026-01-01T00:00:00.000000001Z", newYear + nanoseconds(1)},
        {"2026-01-01T02:30:00+02:30", newYear},
        {"2025-12-31T19:00:00-05:00", newYear},
        {"2024-02-29T12:00:00Z", system_clock::time_point{seconds(1709208000)}},
        {"1970-01-01T00:00:00Z", system_clock::time_point{}},
        {"2025-02-29T12:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:60:00Z", std::nullopt},
        {"2026-01-01T00:00:60Z", std::nullopt},
        {"2026-01-01T00:00:00", std::nullopt},
        {"2026-01-01", std::nullopt},
        {"2026-01-01T00:00:00.Z", std::nullopt},
        {"2026-01-01T00:00:00+0200", std::nullopt},
        {"2026-01-01T00:00:00+24:00", std::nullopt},
        {"2026-01-01T00:00:00Z ", std::nullopt},
        {" 2026-01-01T00:00:00Z", std::nullopt},
        {"2026-1-01T00:00:00Z", std::nullopt},
        {"+2026-01-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIso8601(c.text), c.time) << c.text;
    // 1234 ms carries into the seconds as 00:00:01.234. The value has no part below a millisecond,
    // so the formatted text keeps all of it.
    EXPECT_EQ(parseIso8601(formatIso8601Utc(newYear + milliseconds(1234))), newYear + milliseconds(1234));
}

TEST(TextTest, TrimsAsciiAndUnicodeWhiteSpace) {
    EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n Stage \n"), "Stage");
    // These spaces take several bytes in UTF-8, so trimming has to remove whole sequences, not
    // single bytes.
    EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0yes\xE3\x80\x80"), "yes");
    EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
    EXPECT_EQ(trimWhitespaceAndNewlines("a b"), "a b");
    EXPECT_EQ(asciiLowercase("YeS"), "yes");
    EXPECT_TRUE(equalsIgnoringAsciiCase("NULL", "null"));
}

TEST(UrlTest, SplitsAndRebuilds) {
    // The scheme comes back in lower case, and the port is text, not a number.
    auto url = Url::parse("HTTPS://Example.com:8443/a/b?x=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->port(), "8443");
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1");
    // Only the path is replaced; scheme, host and port carry over.
    auto moved = Url::parse("http://localhost:7009")->withPath("/api/desktop-pair/validate");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->text(), "http://localhost:7009/api/desktop-pair/validate");
    EXPECT_EQ(moved->host(), "localhost");
    EXPECT_FALSE(Url::parse("not a url"));
    EXPECT_FALSE(Url::parse(""));
}

TEST(LogTest, CapturedLogSeesExactLinesAndStopsSeeingThemWhenGone) {
    // Held in an optional so that reset() can end the capture in the middle of the test.
    std::optional<CapturedLog> log;
    log.emplace();
    logLine("MacCompanionApp: first");
    logLine("MacCompanionApp: second");
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"MacCompanionApp: first", "MacCompanionApp: second"}));
    EXPECT_EQ(log->linesContaining("sec").size(), 1u);
    {
        // Ends at the closing brace, before the outer capture, so the two are undone in reverse
        // order.
        CapturedLog inner;
        logLine("inner");
        EXPECT_TRUE(inner.contains("inner"));
    }
    EXPECT_TRUE(log->contains("inner"));  // the inner capture passes lines on
    log.reset();
    logLine("after");  // goes back to the previous sink without touching the capture
}
