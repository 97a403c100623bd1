/*
 * Runs a table of request bodies through decodeCompanionPairCompleteRequest and checks either both
 * decoded strings or the exact error text. Unknown keys are ignored and empty strings are accepted
 * at this stage, while a missing key and a null give the same error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/CompanionAuthCoding.h"

namespace kestova {
namespace {

TEST(CompanionAuthCodingTest, PairCompleteRequestsDecodeOnlyWithBothStrings) {
    struct Case {
        std::string body;
        std::optional<CompanionPairCompleteRequest> expected;
        std::string error;
    };
    const Case cases[] = {
        {R"({"pairCode":"481516","challengeNonce":"abc","extra":1})", CompanionPairCompleteRequest{"481516", "abc"}, ""},
        {R"({"pairCode":"","challengeNonce":""})", CompanionPairCompleteRequest{"", ""}, ""},
        {"not json", std::nullopt, "The data is not valid JSON."},
        {R"(["481516"])", std::nullopt, "Expected a JSON object."},
        {R"({"pairCode":"481516"})", std::nullopt, R"(Missing value for "challengeNonce".)"},
        {R"({"pairCode":null,"challengeNonce":"abc"})", std::nullopt, R"(Missing value for "pairCode".)"},
        {R"({"pairCode":481516,"challengeNonce":"abc"})", std::nullopt, R"(Expected a string for "pairCode".)"},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeCompanionPairCompleteRequest(c.body);
        // An absent expected value marks a refusal; the error column is compared only then. The
        // ASSERT comes first because the lines after it read the value or the error, and it ends
        // the whole test at the first wrong outcome.
        if (c.expected) {
            ASSERT_TRUE(decoded) << c.body;
            EXPECT_EQ(decoded->pairCode, c.expected->pairCode) << c.body;
            EXPECT_EQ(decoded->challengeNonce, c.expected->challengeNonce) << c.body;
        } else {
            ASSERT_FALSE(decoded) << c.body;
            EXPECT_EQ(decoded.error().description, c.error) << c.body;
        }
    }
}

}  // namespace
}  // namespace kestova
