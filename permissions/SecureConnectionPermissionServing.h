#pragma once

#include <functional>

namespace kestova {

// Whether the browser can reach the companion securely (a trusted localhost
// certificate), and its setup.
//
// Thread contract: called on the main queue; the completion runs later as a
// task on the main queue, never inside requestAccess.
class SecureConnectionPermissionServing {
public:
    virtual ~SecureConnectionPermissionServing() = default;

    // The full readiness check, evaluated afresh on every call.
    virtual bool isGranted() = 0;
    // Insecure local mode: no secure connection is needed.
    virtual bool isBypassed() = 0;
    // Creates the certificate and installs its trust off the main queue.
    virtual void requestAccess(std::function<void()> completion) = 0;
};

}  // namespace kestova
