#pragma once

#include <memory>

namespace kestova {

// Who owns the audio stream: the connection whose session runs or starts,
// and one that took over and waits for its delayed start. Connections are
// compared by identity.
template <class Connection>
class CompanionConnectionOwnership {
public:
    std::shared_ptr<Connection> activeConnection;
    std::shared_ptr<Connection> pendingConnection;

    bool isActive(const Connection* connection) const {
        return activeConnection && activeConnection.get() == connection;
    }
    bool isPending(const Connection* connection) const {
        return pendingConnection && pendingConnection.get() == connection;
    }
    void clear() {
        activeConnection.reset();
        pendingConnection.reset();
    }
};

}  // namespace kestova
