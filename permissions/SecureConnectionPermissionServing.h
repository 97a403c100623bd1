#pragma once

#include <functional>

namespace kestova {

// Whether the browser can reach the companion securely (a trusted localhost
// certificate), and its setup.
//
// Thread contract: the questions (isGranted, isBypassed) may block and are
// asked off the main queue (the permission flow asks on its check queue);
// requestAccess is called on the main queue and its completion runs later as
// a task on the main queue, never inside requestAccess.
class SecureConnectionPermissionServing {
public:
    virtual ~SecureConnectionPermissionServing() = default;

    // The full readiness check. It only looks: creating or rotating the
    // certificate is for requestAccess and the runtime start.
    virtual bool isGranted() = 0;
    // Insecure local mode: no secure connection is needed.
    virtual bool isBypassed() = 0;
    // Creates the certificate and installs its trust off the main queue.
    virtual void requestAccess(std::function<void()> completion) = 0;
};

}  // namespace kestova
