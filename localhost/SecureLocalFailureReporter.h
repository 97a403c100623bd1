#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/TaskQueue.h"

namespace kestova {

class ThrottledCheck;

// The rule both loopback servers follow when something fails: only a lost
// secure local connection (the localhost certificate or its key can no longer
// serve) is reported to the runtime, once for the life of the server; an
// ordinary client or session failure is not. A failed connection is checked
// with the identity's silent verification, at most once per interval.
// Insecure mode has no secure local connection to lose.
//
// Lives on its server's serial queue: verifyAfterConnectionFailure() runs
// there; report() may be called anywhere and does its work in a later task
// there. onFailure is invoked there, at most once.
class SecureLocalFailureReporter : public std::enable_shared_from_this<SecureLocalFailureReporter> {
public:
    struct Configuration {
        // False in insecure mode: nothing is ever reported.
        bool secure = false;
        // A user-facing message when the certificate or its key can no longer
        // serve; null without an identity.
        std::function<std::optional<std::string>()> silentSecureLocalVerification;
        // The failed path in the log ("websocket", "local control").
        std::string pathName;
        // What failed in the log ("websocket connection", "local control connection").
        std::string connectionName;
        // The shortest time between two silent verifications.
        std::chrono::nanoseconds verificationInterval = std::chrono::seconds(1);
    };

    static const std::string kDefaultMessage;

    // The clock must outlive the reporter.
    static std::shared_ptr<SecureLocalFailureReporter> create(Configuration configuration,
                                                              std::shared_ptr<TaskQueue> queue, Clock& clock);

    // Reports a lost secure local connection, with the default message when
    // none is given; only the first report of this reporter counts.
    void report(const std::string& context, const std::string& error, std::optional<std::string> message);
    // A connection failed: reports when the silent verification finds the
    // identity unusable, else logs that the failure stays the client's.
    void verifyAfterConnectionFailure(const std::string& context, const std::string& error);

    // Install before the first report.
    std::function<void(const std::string& message)> onFailure;

private:
    SecureLocalFailureReporter(Configuration configuration, std::shared_ptr<TaskQueue> queue, Clock& clock);
    void reportOnQueue(const std::string& context, const std::string& error, const std::optional<std::string>& message);

    const Configuration configuration_;
    const std::shared_ptr<TaskQueue> queue_;
    const std::shared_ptr<ThrottledCheck> verificationThrottle_;
    // Queue only.
    bool handled_ = false;
};

}  // namespace kestova
