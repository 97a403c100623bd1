#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestova {

// One desktop notification as the companion asks for it.
struct DesktopNotification {
    std::string summary;
    std::string body;
    // Stays on screen (and in the desktop's list) until withdrawn, instead of
    // expiring.
    bool resident = false;
    // Buttons: pairs of action key and label.
    std::vector<std::pair<std::string, std::string>> actions;

    friend bool operator==(const DesktopNotification&, const DesktopNotification&) = default;
};

// The desktop's notifications, each known by a key of the caller's: posting
// under a key shown already replaces that notification, withdrawing takes it
// away. The server's own ids stay inside.
//
// Thread contract: main queue only; onActionInvoked runs there. Posting and
// withdrawing return at once; a failure is logged, never reported back
// (notifications are a courtesy, the tray and the windows carry the state).
class DesktopNotifying {
public:
    virtual ~DesktopNotifying() = default;

    // The user chose an action of the notification shown under key.
    std::function<void(const std::string& key, const std::string& action)> onActionInvoked;

    virtual void post(const std::string& key, const DesktopNotification& notification) = 0;
    // Nothing when key shows nothing.
    virtual void withdraw(const std::string& key) = 0;
    // Withdraws everything before the process ends: waits for the server,
    // bounded, so the last call at quit (after the event loop) still reaches it.
    virtual void withdrawAllNow() = 0;
};

}  // namespace kestova
