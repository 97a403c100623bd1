#pragma once

#include <string>

namespace kestova {

// Shows a runtime start failure to the user.
//
// Thread contract: called on the main queue; shows a modal alert with the
// message and returns once the user dismissed it.
class PermissionFlowAlertPresenting {
public:
    virtual ~PermissionFlowAlertPresenting() = default;

    virtual void presentStartupFailure(const std::string& message) = 0;
};

}  // namespace kestova
