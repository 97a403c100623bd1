/*
 * Tests the companion pairing flow from end to end: a challenge is issued, a stub backend confirms
 * it, the pairing yields a session token, and that token buys single-use WebSocket tickets. Most
 * tests share a fixture that joins a manager to a virtual clock and a real loopback HTTP server,
 * so expiry is checked by moving the clock rather than by waiting. The stub's answer has to be set
 * after the challenge is issued, because a confirming answer must repeat its nonce. The last test
 * uses the system scheduler and real threads instead.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <set>
#include <string>

#include "control/CompanionAuthCoding.h"
#include "control/CompanionAuthManager.h"
#include "control/tests/HttpStubServer.h"
#include "core/Base64.h"
#include "core/Iso8601.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/VirtualScheduler.h"

namespace kestova {
namespace {

using Kind = CompanionLocalAuthError::Kind;
using namespace std::chrono_literals;

constexpr const char* kPairingId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// Given in lower case; the first pairing test expects the same id back in upper case.
constexpr const char* kUserId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A backend answer that confirms the pairing when the nonce is the issued one. Without a nonce the
// key is left out altogether, not sent as null.
std::string backendAnswer(const std::optional<std::string>& nonce, std::int64_t durationSeconds = 3600) {
    nlohmann::json answer = {{"pairingId", kPairingId},
                             {"userId", kUserId},
                             {"sessionScope", "session:notes"},
                             {"maxSessionDurationSeconds", durationSeconds}};
    if (nonce) answer["companionChallengeNonce"] = *nonce;
    return answer.dump();
}

// Changes only a to z, so the digits and hyphens of a nonce stay put: "3f-a0" becomes "3F-A0".
std::string asciiUppercase(std::string text) {
    for (char& character : text) {
        if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    }
    return text;
}

// The kind of a local failure. Success and the other failure types both give nullopt, so comparing
// the result with a Kind fails for either of them.
template <class T>
std::optional<Kind> localErrorKind(const Expected<T, CompanionAuthFailure>& result) {
    if (result) return std::nullopt;
    if (auto* local = std::get_if<CompanionLocalAuthError>(&result.error())) return local->kind;
    return std::nullopt;
}

// The URL must parse, since the result is dereferenced unchecked.
CompanionTrustedBackendConfiguration backendAt(const std::string& url) {
    return {*Url::parse(url), true};
}

// Member order matters: the manager is created from the scheduler and the backend's URL, so it is
// declared after both and destroyed before them.
class CompanionAuthManagerTest : public ::testing::Test {
protected:
    using PairResult = Expected<CompanionPairCompleteResponse, CompanionAuthFailure>;

    // Runs a pairing to its end on the virtual scheduler. The callback writes to a local variable,
    // so the scheduler is drained before returning; an empty outer optional means the callback
    // never ran, while an inner error means the pairing was refused.
    std::optional<PairResult> pair(const std::string& pairCode, const std::string& challengeNonce) {
        std::optional<PairResult> result;
        manager->completePairing(pairCode, challengeNonce, [&](PairResult answer) { result.emplace(std::move(answer)); });
        scheduler.runUntilIdle();
        return result;
    }

    // A challenge the backend returns as is, and the session token it earns.
    std::string pairedSessionToken(std::int64_t durationSeconds = 3600) {
        auto challenge = manager->issueChallenge();
        backend.respondWith(200, backendAnswer(challenge.challengeNonce, durationSeconds));
        auto result = pair("CODE-1", challenge.challengeNonce);
        // Records a failure without leaving the helper, which then returns an empty string instead
        // of reading a missing value.
        EXPECT_TRUE(result && *result);
        return result && *result ? (*result)->localSessionToken : std::string();
    }

    // Sends the session token in the form of an Authorization header, as a client would, and
    // returns the ticket text, or an empty string after recording a failure.
    std::string ticketFor(const std::string& sessionToken) {
        auto ticket = manager->issueWebSocketTicket("Bearer " + sessionToken);
        EXPECT_TRUE(ticket);
        return ticket ? ticket->wsTicket : std::string();
    }

    std::chrono::system_clock::time_point now() { return scheduler.clock().wallTime(); }

    VirtualScheduler scheduler;
    HttpStubServer backend;
    std::shared_ptr<CompanionAuthManager> manager =
        CompanionAuthManager::create(backendAt(backend.url("/api/desktop-pair/validate")), scheduler);
};

TEST_F(CompanionAuthManagerTest, PairsWithTheBackendAndPostsOnlyThePairCode) {
    CapturedLog log;
    // The half second brings a fraction into the times, which the epoch fields checked below round
    // down.
    scheduler.advanceBy(1500ms);
    auto challenge = manager->issueChallenge();
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(challenge.challengeNonce.size(), 36u);
    EXPECT_EQ(challenge.challengeNonce, asciiLowercase(challenge.challengeNonce));
    EXPECT_EQ(challenge.expiresAtUtc, formatIso8601Utc(now() + 30s));

    // The backend writes the nonce in upper case; the web app sends it padded.
    backend.respondWith(200, backendAnswer(asciiUppercase(challenge.challengeNonce)));
    // One second short of the challenge's 30, so it can still be used.
    scheduler.advanceBy(29s);
    auto result = pair("  CODE-1 ", " " + asciiUppercase(challenge.challengeNonce) + "\n");
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << "pairing failed";
    const auto& response = **result;
    EXPECT_EQ(response.userId, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(response.sessionScope, "session:notes");
    // The session is counted from the moment of pairing, 29 seconds after the challenge was
    // issued, not from the challenge.
    EXPECT_EQ(response.expiresAtUtc, formatIso8601Utc(now() + 3600s));

    auto session = manager->validateToken(response.localSessionToken, "local_session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->payload.version, 1);
    EXPECT_EQ(session->payload.userId, response.userId);
    EXPECT_EQ(session->payload.scope, "session:notes");
    EXPECT_EQ(session->payload.issuedAtEpochSeconds, companionFloorEpochSeconds(now()));
    EXPECT_EQ(session->payload.expiresAtEpochSeconds, companionFloorEpochSeconds(now() + 3600s));

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/desktop-pair/validate");
    // The code is forwarded with its blanks, and the nonce is not sent: the backend has to know it
    // from elsewhere for its answer to match.
    EXPECT_EQ(requests[0].body, R"({"pairCode":"  CODE-1 "})");
    std::set<std::string> headerNames;
    for (const auto& [name, value] : requests[0].headers) {
        headerNames.insert(asciiLowercase(name));
        if (asciiLowercase(name) == "content-type") {
            EXPECT_EQ(value, "application/json");
        }
    }
    // Comparing the full set of names makes any additional header fail the test. Names are
    // lower-cased first because HTTP header names ignore case.
    EXPECT_EQ(headerNames, (std::set<std::string>{"host", "content-type", "content-length"}));

    // Nothing secret reaches the log.
    const auto ticket = ticketFor(response.localSessionToken);
    for (const auto& secret : {std::string("CODE-1"), response.localSessionToken, ticket}) {
        EXPECT_TRUE(log.linesContaining(secret).empty()) << secret;
    }
}

TEST_F(CompanionAuthManagerTest, RefusesPairingsTheBackendDoesNotConfirm) {
    const struct {
        const char* name;
        int status;
        // A function rather than a fixed text, because the nonce exists only once the loop has
        // issued the case's challenge.
        std::function<std::string(const std::string& nonce)> body;
        std::optional<Kind> expectedKind;  // absent: a decoding failure
    } cases[] = {
        {"201 instead of 200", 201, [](auto& nonce) { return backendAnswer(nonce); }, Kind::invalidPairingCode},
        {"500", 500, [](auto& nonce) { return backendAnswer(nonce); }, Kind::invalidPairingCode},
        {"no challenge nonce", 200, [](auto&) { return backendAnswer(std::nullopt); }, Kind::invalidPairingCode},
        {"another challenge nonce", 200, [](auto&) { return backendAnswer("00000000-0000-4000-8000-000000000000"); },
         Kind::invalidPairingCode},
        {"backend nonce not trimmed", 200, [](auto& nonce) { return backendAnswer(" " + nonce); }, Kind::invalidPairingCode},
        {"user id not a UUID", 200,
         [](auto& nonce) {
             // Starts from a confirming answer and spoils one field, so that field alone can
             // explain the refusal.
             auto answer = nlohmann::json::parse(backendAnswer(nonce));
             answer["userId"] = "user-42";
             return answer.dump();
         },
         std::nullopt},
        {"pairing id missing", 200,
         [](auto& nonce) {
             auto answer = nlohmann::json::parse(backendAnswer(nonce));
             answer.erase("pairingId");
             return answer.dump();
         },
         std::nullopt},
        {"duration not an integer", 200,
         [](auto& nonce) {
             auto answer = nlohmann::json::parse(backendAnswer(nonce));
             answer["maxSessionDurationSeconds"] = 3600.5;
             return answer.dump();
         },
         std::nullopt},
        {"not JSON", 200, [](auto&) { return std::string("<html>"); }, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Every case needs its own challenge, since a refused pairing uses it up.
        auto challenge = manager->issueChallenge();
        backend.respondWith(testCase.status, testCase.body(challenge.challengeNonce));
        auto result = pair("CODE-1", challenge.challengeNonce);
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        // Answers that decode but do not confirm, and statuses other than 200, give
        // invalidPairingCode. A 200 answer that cannot be decoded gives a CompanionDecodingError
        // instead.
        if (testCase.expectedKind) {
            EXPECT_EQ(localErrorKind(*result), testCase.expectedKind);
        } else {
            EXPECT_TRUE(std::holds_alternative<CompanionDecodingError>(result->error()));
        }
    }
}

TEST_F(CompanionAuthManagerTest, ChallengesAreSingleUseAndShortLived) {
    // Spent by a pairing the backend refused: the retry needs a new challenge.
    auto spent = manager->issueChallenge();
    backend.respondWith(500, "{}");
    EXPECT_EQ(localErrorKind(*pair("CODE-1", spent.challengeNonce)), Kind::invalidPairingCode);
    // The backend would confirm now, so the second refusal can only come from the spent challenge.
    // The request count of 1 shows that the retry never reached the backend.
    backend.respondWith(200, backendAnswer(spent.challengeNonce));
    EXPECT_EQ(localErrorKind(*pair("CODE-1", spent.challengeNonce)), Kind::invalidPairingCode);
    EXPECT_EQ(backend.requests().size(), 1u);

    // An empty code is refused before the challenge is spent.
    auto kept = manager->issueChallenge();
    backend.respondWith(200, backendAnswer(kept.challengeNonce));
    EXPECT_EQ(localErrorKind(*pair(" \n", kept.challengeNonce)), Kind::invalidPairingCode);
    EXPECT_EQ(localErrorKind(*pair("CODE-1", "  ")), Kind::invalidPairingCode);
    // Still succeeds after a blank code and a blank nonce were refused, so neither attempt used up
    // the challenge.
    EXPECT_TRUE(*pair("CODE-1", kept.challengeNonce));

    // Thirty seconds after issue the challenge is gone.
    auto expired = manager->issueChallenge();
    backend.respondWith(200, backendAnswer(expired.challengeNonce));
    // Exactly 30 seconds, so this checks that the limit itself is already too late.
    scheduler.advanceBy(30s);
    EXPECT_EQ(localErrorKind(*pair("CODE-1", expired.challengeNonce)), Kind::invalidPairingCode);
    // One request from the first refused pairing and one from the kept challenge; the blank inputs
    // and the expired challenge sent none.
    EXPECT_EQ(backend.requests().size(), 2u);
}

TEST_F(CompanionAuthManagerTest, CapsTheSessionAtFiveHours) {
    scheduler.advanceBy(250ms);
    const auto pairedAt = now();
    // The backend offers 86400 seconds, or 24 hours; the token gets 18000, or 5 hours.
    const auto token = pairedSessionToken(86400);
    auto session = manager->validateToken(token, "local_session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->payload.expiresAtEpochSeconds, companionFloorEpochSeconds(pairedAt + 18000s));

    // Refused from the very second the expiry names.
    scheduler.advanceBy(17999s);
    // Counted from a whole second T, pairing at T+0.25 gives an expiry of T+18000.25, stored as
    // T+18000. The token works at T+17999.25 and is refused 750 ms later at T+18000, although only
    // 17999.75 seconds have passed since pairing.
    EXPECT_TRUE(manager->issueWebSocketTicket("Bearer " + token));
    scheduler.advanceBy(750ms);
    EXPECT_EQ(localErrorKind(manager->issueWebSocketTicket("Bearer " + token)), Kind::invalidLocalSession);

    // A lifetime of zero or less gives a token that is already expired.
    for (std::int64_t duration : {std::int64_t{0}, std::int64_t{-60}, std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_EQ(localErrorKind(manager->validateToken(pairedSessionToken(duration), "local_session")),
                  Kind::invalidLocalSession);
    }
}

TEST_F(CompanionAuthManagerTest, TransportFailureReachesTheCaller) {
    std::uint16_t closedPort = 0;
    {
        // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of
        // this block, which leaves a port number with no listener of this test behind it.
        boost::asio::io_context context;
        boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::address_v4::loopback(), 0});
        closedPort = probe.local_endpoint().port();
    }
    // Replaces the fixture's manager, because the backend address is given at creation.
    manager = CompanionAuthManager::create(
        backendAt("http://127.0.0.1:" + std::to_string(closedPort) + "/api/desktop-pair/validate"), scheduler);
    auto challenge = manager->issueChallenge();
    auto result = pair("CODE-1", challenge.challengeNonce);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // A connection that fails is reported as its own error type, apart from a refusal by the
    // backend, and carries a description.
    ASSERT_TRUE(std::holds_alternative<CompanionBackendTransportError>(result->error()));
    EXPECT_FALSE(std::get<CompanionBackendTransportError>(result->error()).description.empty());
}

TEST_F(CompanionAuthManagerTest, PairingThatOutlivesItsManagerCompletesNothing) {
    auto challenge = manager->issueChallenge();
    backend.respondWith(200, backendAnswer(challenge.challengeNonce));
    bool completed = false;
    manager->completePairing("CODE-1", challenge.challengeNonce, [&](auto) { completed = true; });
    // Drops the test's only reference while the pairing is pending, then lets the scheduler finish
    // whatever is left. The flag must outlive that run because the callback holds a reference to
    // it.
    manager.reset();
    scheduler.runUntilIdle();
    EXPECT_FALSE(completed);
}

TEST_F(CompanionAuthManagerTest, TicketsAdmitOneConnectionWithinThirtySeconds) {
    const auto session = pairedSessionToken();
    // An additional blank after the scheme and white space at the end are tolerated around the
    // token.
    auto issued = manager->issueWebSocketTicket("Bearer  " + session + " \n");
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->expiresAtUtc, formatIso8601Utc(now() + 30s));
    EXPECT_TRUE(manager->consumeWebSocketTicket(issued->wsTicket));
    // The first use spent the ticket, so the same text is refused although no time has passed.
    EXPECT_FALSE(manager->consumeWebSocketTicket(issued->wsTicket));

    const auto late = ticketFor(session);
    scheduler.advanceBy(29s);
    // When both are used, the first ticket is 30 seconds old and refused, and this one is 1 second
    // old and accepted.
    const auto stillValid = ticketFor(session);
    scheduler.advanceBy(1s);
    EXPECT_FALSE(manager->consumeWebSocketTicket(late));
    EXPECT_TRUE(manager->consumeWebSocketTicket(stillValid));

    // Types do not cross.
    EXPECT_FALSE(manager->consumeWebSocketTicket(session));
    EXPECT_EQ(localErrorKind(manager->issueWebSocketTicket("Bearer " + ticketFor(session))), Kind::invalidLocalSession);
}

TEST_F(CompanionAuthManagerTest, RefusesEveryAlteredOrForeignToken) {
    const auto session = pairedSessionToken();
    // A token is two segments joined by a dot, payload then signature; the cases below cut and
    // rejoin it here.
    const auto dot = session.find('.');
    auto flip = [](std::string text, std::size_t index) {
        // Guarantees a change: an A becomes B and any other character becomes A.
        text[index] = text[index] == 'A' ? 'B' : 'A';
        return text;
    };
    // Covers changed characters, additional or missing segments, the payload posing as its own
    // signature, added padding, a lengthened signature and empty input. The signature is changed a
    // few characters before its end, because the final character of base64 text can hold unused
    // bits.
    const std::string altered[] = {
        flip(session, 3),                 // payload segment
        flip(session, session.size() - 5),  // signature segment
        session + ".x",
        session + ".",
        session.substr(0, dot),
        session.substr(0, dot) + "." + session.substr(0, dot),
        session.substr(0, dot) + "=." + session.substr(dot + 1),
        session.substr(0, dot) + "." + session.substr(dot + 1) + "AA",
        "",
        ".",
    };
    for (const auto& token : altered) {
        SCOPED_TRACE(token);
        EXPECT_EQ(localErrorKind(manager->issueWebSocketTicket("Bearer " + token)), Kind::invalidLocalSession);
    }

    // These carry the valid session token wherever there is a header, so only the form is at
    // fault: the scheme is matched with its exact case and needs a blank after it. This gives a
    // different error from a bad token behind a correct scheme.
    const std::optional<std::string> headers[] = {std::nullopt, session, "bearer " + session, "Bearer" + session,
                                                  "Basic " + session};
    for (const auto& header : headers) {
        EXPECT_EQ(localErrorKind(manager->issueWebSocketTicket(header)), Kind::missingAuthorizationHeader);
    }

    // A restarted runtime has a new secret: nothing issued before is accepted.
    const auto ticket = ticketFor(session);
    auto restarted = CompanionAuthManager::create(backendAt(backend.url("/api/desktop-pair/validate")), scheduler);
    EXPECT_EQ(localErrorKind(restarted->issueWebSocketTicket("Bearer " + session)), Kind::invalidLocalSession);
    EXPECT_FALSE(restarted->consumeWebSocketTicket(ticket));
    // Shows that the ticket was good all along and that its refusal by the other manager did not
    // spend it.
    EXPECT_TRUE(manager->consumeWebSocketTicket(ticket));
}

TEST_F(CompanionAuthManagerTest, StatusAsksTheRecordingProvider) {
    EXPECT_TRUE(manager->status().available);
    // Without a provider, recording counts as inactive.
    EXPECT_FALSE(manager->status().recordingActive);
    bool recording = true;
    manager->setRecordingActiveProvider([&] { return recording; });
    EXPECT_TRUE(manager->status().recordingActive);
    // The provider is asked at each status call, so changing the captured variable is enough to
    // change the answer.
    recording = false;
    EXPECT_FALSE(manager->status().recordingActive);
}

TEST(CompanionTokenPayloadTest, ChecksBehindTheSignature) {
    // A fixed instant, one second before the expiry written in the payload below.
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    const std::string valid =
        R"({"version":1,"tokenType":"ws_ticket","userId":"U","scope":"s","issuedAtEpochSeconds":1,)"
        R"("expiresAtEpochSeconds":1767225601,"nonce":"n","extra":true})";
    // Payload bytes go straight to the check with no signature involved. The unknown "extra" key
    // is ignored.
    auto accepted = validateCompanionTokenPayload(bytes(valid), "ws_ticket", at);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->expiresAt, at + 1s);
    EXPECT_EQ(localErrorKind(validateCompanionTokenPayload(bytes(valid), "local_session", at)), Kind::invalidLocalSession);
    // At the expiry second itself the payload is already refused, the same edge as for whole
    // tokens.
    EXPECT_EQ(localErrorKind(validateCompanionTokenPayload(bytes(valid), "ws_ticket", at + 1s)), Kind::invalidLocalSession);

    // A missing version, a version sent as text, an expiry of 1e30 and one just above the signed
    // 64-bit maximum are decoding errors, as are a non-object, broken JSON and empty input. The
    // first two also hold an expiry long past, so the decoding error shows that decoding comes
    // before the expiry check.
    for (const std::string undecodable : {
             R"({"tokenType":"ws_ticket","userId":"U","scope":"s","issuedAtEpochSeconds":1,"expiresAtEpochSeconds":2,"nonce":"n"})",
             R"({"version":"1","tokenType":"ws_ticket","userId":"U","scope":"s","issuedAtEpochSeconds":1,"expiresAtEpochSeconds":2,"nonce":"n"})",
             R"({"version":1,"tokenType":"ws_ticket","userId":"U","scope":"s","issuedAtEpochSeconds":1,"expiresAtEpochSeconds":1e30,"nonce":"n"})",
             R"({"version":1,"tokenType":"ws_ticket","userId":"U","scope":"s","issuedAtEpochSeconds":1,"expiresAtEpochSeconds":9223372036854775808,"nonce":"n"})",
             R"([1])", "not json", ""}) {
        SCOPED_TRACE(undecodable);
        auto result = validateCompanionTokenPayload(bytes(undecodable), "ws_ticket", at);
        ASSERT_FALSE(result);
        EXPECT_TRUE(std::holds_alternative<CompanionDecodingError>(result.error()));
    }

    // The largest expiry converts without overflow.
    const std::string far =
        R"({"version":1,"tokenType":"ws_ticket","userId":"U","scope":"s","issuedAtEpochSeconds":1,)"
        R"("expiresAtEpochSeconds":9223372036854775807,"nonce":"n"})";
    // The value is the signed 64-bit maximum in seconds. The system clock usually counts in finer
    // units, so a plain conversion to its time points would overflow.
    EXPECT_TRUE(validateCompanionTokenPayload(bytes(far), "ws_ticket", at));
}

// On the system scheduler, from several threads at once, as the WebSocket
// server and the control server call it: a ticket admits exactly one.
TEST(CompanionAuthManagerConcurrencyTest, OneTicketAdmitsOneOfManyConcurrentConsumers) {
    HttpStubServer backend;
    auto manager = CompanionAuthManager::create(backendAt(backend.url("/api/desktop-pair/validate")),
                                                SystemScheduler::shared(), [] { return true; });
    auto challenge = manager->issueChallenge();
    backend.respondWith(200, backendAnswer(challenge.challengeNonce));
    // Carries the result from the scheduler's thread to this one, as there is no virtual clock to
    // drain here.
    std::promise<Expected<CompanionPairCompleteResponse, CompanionAuthFailure>> paired;
    manager->completePairing("CODE-1", challenge.challengeNonce, [&](auto result) { paired.set_value(std::move(result)); });
    auto future = paired.get_future();
    // The time limit turns a callback that never comes into a test failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto session = future.get();
    ASSERT_TRUE(session);

    std::vector<std::string> tickets;
    for (int index = 0; index < 4; ++index) {
        auto ticket = manager->issueWebSocketTicket("Bearer " + session->localSessionToken);
        ASSERT_TRUE(ticket);
        tickets.push_back(ticket->wsTicket);
    }
    std::atomic<int> admitted{0};
    std::vector<std::thread> consumers;
    for (int index = 0; index < 8; ++index) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        consumers.emplace_back([&, index] {
            // Every thread tries every ticket, so 8 threads make 32 attempts on 4 tickets and
            // exactly 4 may succeed.
            for (const auto& ticket : tickets) {
                if (manager->consumeWebSocketTicket(ticket)) ++admitted;
            }
            // Half of the threads also read the status, so those calls overlap with ticket use.
            if (index % 2 == 0) {
                EXPECT_TRUE(manager->status().recordingActive);
            }
        });
    }
    // All threads must end before the count is read and before the locals they refer to go away.
    for (auto& consumer : consumers) consumer.join();
    EXPECT_EQ(admitted.load(), 4);
}

}  // namespace
}  // namespace kestova
