#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/OneShotTimer.h"
#include "core/TaskQueue.h"
#include "permissions/RuntimeControlling.h"

namespace kestova {

// The wait after a runtime start failed on a port another process holds:
// the start is tried again after the first delay, then after twice as long
// each time up to the longest, and at once when a look at the port (every
// check interval, where the flow can look) finds it free. The back-off runs
// on from one failure of the series to the next until stop().
//
// Thread contract: created, used and destroyed on the main queue (checked in
// debug builds); the port is looked at on the check queue, since that may
// read /proc. onRetry runs on the main queue, as a task of its own. Timers and
// looks hold the retry weakly and do nothing once it is gone or stopped.
class HeldPortRetry final : public std::enable_shared_from_this<HeldPortRetry> {
public:
    struct Collaborators {
        std::shared_ptr<TaskQueue> mainQueue;
        std::shared_ptr<TaskQueue> checkQueue;
        // Whether another process still listens on the port; absent: the
        // back-off alone tries again.
        std::function<bool(std::uint16_t port)> isPortHeld;
        std::chrono::nanoseconds firstDelay{};
        std::chrono::nanoseconds longestDelay{};
        std::chrono::nanoseconds checkInterval{};
        // Time to start again.
        std::function<void()> onRetry;
    };

    static std::shared_ptr<HeldPortRetry> create(Collaborators collaborators);

    // A start failed on a held port: the next try is scheduled and logged.
    // Returns what the secure-connection row says meanwhile.
    std::string wait(const RuntimeStartFailure& failure);
    // Between a wait() and stop().
    bool isWaiting() const;
    // No start waits for the port any more; the back-off starts afresh.
    void stop();

private:
    explicit HeldPortRetry(Collaborators collaborators);

    void look();
    void handleLook(bool held);
    void retry();

    const Collaborators collaborators_;
    // The port waited for, and the back-off's next delay.
    struct Wait {
        std::uint16_t port = 0;
        std::chrono::nanoseconds nextDelay{};
    };
    std::optional<Wait> wait_;
    OneShotTimer retry_;
    OneShotTimer look_;
};

}  // namespace kestova
