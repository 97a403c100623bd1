/*
 * Checks how a failed local connection turns into a failure message for the owner, and how often.
 * A failure enters either through report, which states the loss outright, or through
 * verifyAfterConnectionFailure, which first asks the silent verification whether the identity
 * still works. The fixture puts the reporter on a virtual scheduler, collects its messages in a
 * shared list and captures the log, so a test lets the queued tasks run and then compares both.
 * Virtual time makes the interval between verifications exact.
 */
#include "localhost/SecureLocalFailureReporter.h"

#include <gtest/gtest.h>

#include "core/Log.h"
#include "core/VirtualScheduler.h"

namespace kestova {
namespace {

class SecureLocalFailureReporterTest : public ::testing::Test {
protected:
    // An empty verification function stands for a companion without an identity. The reporter gets
    // the scheduler's queue and clock, so both its tasks and the time it measures are under the
    // test's control.
    std::shared_ptr<SecureLocalFailureReporter> makeReporter(
        bool secure, std::function<std::optional<std::string>()> verification) {
        auto reporter = SecureLocalFailureReporter::create({.secure = secure,
                                                            .silentSecureLocalVerification = std::move(verification),
                                                            .pathName = "control",
                                                            .connectionName = "local control connection"},
                                                           queue, scheduler.clock());
        reporter->onFailure = [this](const std::string& message) { failures.push_back(message); };
        return reporter;
    }

    // The servers call it from their queue.
    void connectionFailed(SecureLocalFailureReporter& reporter, const std::string& error) {
        // sync returns once the call has run on the queue. Running until idle then finishes the
        // tasks that are due, while a check set for a later time stays waiting.
        queue->sync([&] { reporter.verifyAfterConnectionFailure("local control connection failed", error); });
        scheduler.runUntilIdle();
    }

    // Declared before the queue, whose initializer uses it: members are initialized in declaration
    // order.
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> queue = scheduler.makeSerialQueue("Test.Server");
    CapturedLog log;
    std::vector<std::string> failures;
};

TEST_F(SecureLocalFailureReporterTest, AFailedConnectionIsALostSecureConnectionOnlyWhenTheIdentityFails) {
    // In verification, no value means that the identity still works, and a string is the message
    // expected in failures.
    struct Case {
        const char* name;
        bool secure;
        bool hasIdentity;
        std::optional<std::string> verification;
        std::vector<std::string> failures;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"insecure mode has nothing to lose", false, true, "The key is gone.", {}, ""},
        {"no identity to verify", true, false, std::nullopt, {},
         "MacCompanionApp: local control connection failed without a TLS identity available for silent "
         "verification. context=local control connection failed error=E1"},
        {"the identity still serves", true, true, std::nullopt, {},
         "MacCompanionApp: local control connection failed but silent secure-local verification passed. "
         "context=local control connection failed error=E1"},
        {"the identity is lost", true, true, "The key is gone.", {"The key is gone."},
         "MacCompanionApp: Kestova local control path failed. context=local control connection failed error=E1"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The list and the log outlive a row, so they are emptied. The reporter is made anew,
        // because one that has already reported stays silent.
        failures.clear();
        log.clear();
        int verifications = 0;
        auto reporter = makeReporter(testCase.secure, testCase.hasIdentity
                                                          ? std::function<std::optional<std::string>()>([&] {
                                                                ++verifications;
                                                                return testCase.verification;
                                                            })
                                                          : nullptr);
        connectionFailed(*reporter, "E1");
        EXPECT_EQ(failures, testCase.failures);
        // The check must run once in the last two rows and not at all in the first two, where
        // either secure mode or the identity is missing.
        EXPECT_EQ(verifications, testCase.secure && testCase.hasIdentity ? 1 : 0);
        if (testCase.logLine.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{testCase.logLine});
        }
    }
}

TEST_F(SecureLocalFailureReporterTest, ReportsOnceWithTheDefaultMessageUnlessGivenOne) {
    auto reporter = makeReporter(true, [] { return std::optional<std::string>("The key is gone."); });
    reporter->report("local control listener failed", "E1", std::nullopt);
    EXPECT_TRUE(failures.empty()) << "the report runs in a later task";
    scheduler.runUntilIdle();
    // The first report is already delivered, so neither a report with its own message nor a failed
    // connection whose check fails may add to the list.
    reporter->report("local control listener failed", "E2", "Another message.");
    connectionFailed(*reporter, "E3");

    EXPECT_EQ(failures, std::vector<std::string>{SecureLocalFailureReporter::kDefaultMessage});
    EXPECT_EQ(SecureLocalFailureReporter::kDefaultMessage,
              "Kestova local connection is no longer available. Return to Kestova and re-enable the secure local "
              "connection.");
    EXPECT_EQ(log.linesContaining("path failed").size(), 1u);
    EXPECT_TRUE(log.contains("MacCompanionApp: Kestova local control path failed. context=local control listener "
                             "failed error=E1"));
}

TEST_F(SecureLocalFailureReporterTest, AFloodOfFailuresCostsOneVerificationPerInterval) {
    int verifications = 0;
    // The check passes here, so no loss is reported. A reported loss would silence the reporter
    // and hide what the interval does.
    auto reporter = makeReporter(true, [&] {
        ++verifications;
        return std::optional<std::string>();
    });
    // The clock is not advanced between the calls, so E0 uses up the interval's one check and E1
    // to E99 wait for its end.
    for (int i = 0; i < 100; ++i) connectionFailed(*reporter, "E" + std::to_string(i));
    EXPECT_EQ(verifications, 1);
    // The waiting failures share a single check, logged with the error of the latest one, E99.
    scheduler.advanceBy(std::chrono::seconds(1));
    EXPECT_EQ(verifications, 2) << "the failures inside the interval are checked once when it ends";
    EXPECT_TRUE(log.contains("MacCompanionApp: local control connection failed but silent secure-local verification "
                             "passed. context=local control connection failed error=E99"));
    EXPECT_TRUE(failures.empty());
}

TEST_F(SecureLocalFailureReporterTest, NothingHappensOnceTheReporterIsGone) {
    auto reporter = makeReporter(true, nullptr);
    reporter->report("local control listener failed", "E1", std::nullopt);
    // The report has only queued a task so far. If that task held a strong reference, the reporter
    // would outlive this reset and the message would still arrive.
    reporter.reset();
    scheduler.runUntilIdle();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(log.linesContaining("path failed").empty());
}

}  // namespace
}  // namespace kestova
