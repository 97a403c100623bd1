#pragma once

namespace kestova {

// The permission flow as the application delegate drives it: started once
// launching has finished, stopped at termination (which stops the runtime).
//
// Thread contract: main queue only.
class PermissionFlowControlling {
public:
    virtual ~PermissionFlowControlling() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    // Whether some permission is not granted now (the latest snapshot).
    virtual bool hasMissingPermission() const = 0;
};

}  // namespace kestova
