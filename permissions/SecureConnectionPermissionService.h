#pragma once

#include <memory>

#include "core/Scheduler.h"
#include "localhost/LocalhostToolPaths.h"
#include "localhost/LocalhostTrustCache.h"
#include "permissions/SecureConnectionPermissionServing.h"
#include "platform/Bundle.h"

namespace kestova {

// The secure connection is ready when the certificate files are present and
// valid, this very certificate is trusted in the user's shared NSS database,
// and the identity loads and signs. In insecure local mode none of it is
// needed.
//
// The readiness check only looks: it reads the certificate in-process, asks
// certutil about trust only when the certificate or the database changed
// since it last asked, and never creates or rotates anything (the runtime's
// TLS bootstrap does that).
//
// Thread contract: isGranted() and isBypassed() may block (certutil, file
// reads) and run off the main queue, on any thread; one readiness check runs
// at a time. requestAccess() is called on the main queue; it creates the
// certificate and installs trust on the scheduler's userInitiated queue and
// posts the completion to the main queue whether or not that worked.
class SecureConnectionPermissionService final : public SecureConnectionPermissionServing {
public:
    SecureConnectionPermissionService(std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler,
                                      Bundle bundle, LocalhostToolPaths tools = {});

    bool isGranted() override;
    bool isBypassed() override;
    void requestAccess(std::function<void()> completion) override;

private:
    std::shared_ptr<TaskQueue> mainQueue_;
    Scheduler& scheduler_;
    Bundle bundle_;
    LocalhostToolPaths tools_;
    LocalhostTrustCache trustCache_;
};

}  // namespace kestova
