/*
 * Checks that a token verifies only under the key that signed it, that a given key makes signing
 * repeatable, and that threads racing on a fresh signer end up with one shared key.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "control/CompanionTokenSigner.h"

namespace kestova {
namespace {

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(CompanionTokenSignerTest, TokensHoldOnlyUnderTheKeyThatSignedThem) {
    const CompanionTokenSigner first;
    const CompanionTokenSigner second;
    const auto token = first.sign("payload");

    const auto payload = first.verifiedPayload(token);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(text(*payload), "payload");
    // Two signers draw two keys, however late each draws it.
    EXPECT_FALSE(second.verifiedPayload(token).has_value());
    EXPECT_NE(first.sign("payload"), second.sign("payload"));
}

TEST(CompanionTokenSignerTest, AGivenKeySignsTheSameAsAnotherSignerWithIt) {
    const CompanionTokenSigner::Key key{9, 8, 7};
    const CompanionTokenSigner signer(key);
    const CompanionTokenSigner twin(key);
    // Equal strings for an equal key and payload mean that nothing random or time-dependent goes
    // into a token. The thread test below relies on this when it compares tokens directly.
    EXPECT_EQ(signer.sign("abc"), twin.sign("abc"));
    EXPECT_FALSE(CompanionTokenSigner().verifiedPayload(signer.sign("abc")).has_value());
}

TEST(CompanionTokenSignerTest, ThreadsUsingANewSignerAtOnceAllSignUnderOneKey) {
    const CompanionTokenSigner signer;
    // Sized before the threads start: each writes its own element through a reference, which a
    // growing vector would invalidate.
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    for (auto& token : tokens) threads.emplace_back([&signer, &token] { token = signer.sign("same"); });
    for (auto& thread : threads) thread.join();
    for (const auto& token : tokens) {
        EXPECT_EQ(token, tokens.front());
        EXPECT_TRUE(signer.verifiedPayload(token).has_value());
    }
}

}  // namespace
}  // namespace kestova
