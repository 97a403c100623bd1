/*
 * Decides whether the local TLS connection is ready and sets it up on request. The check and the
 * setup walk the same chain: certificate files, trust, identity, then a TLS preflight. The check
 * stops at the first missing link and answers false, while the setup goes through calls that
 * create files and install trust and hands back a failure's text. Insecure local mode skips the
 * chain in both.
 */
#include "permissions/SecureConnectionPermissionService.h"

#include "core/Log.h"
#include "localhost/CompanionLaunchConfigurationStore.h"
#include "localhost/LocalhostCertificateManager.h"
#include "localhost/LocalhostTlsBootstrap.h"
#include "localhost/LocalhostTrustInstaller.h"

namespace kestova {

namespace {

// Creates or rotates the files, installs trust when missing and proves the
// key signs; the first failure's description, or absent.
std::optional<std::string> setUpSecureConnection(const LocalhostToolPaths& tools) {
    const LocalhostCertificateManager manager(tools);
    auto material = manager.ensureCertificateMaterial();
    if (!material) return material.error().description();
    auto identity = LocalhostTrustInstaller(tools).identityAfterInstallingTrust(*material);
    if (!identity) return identity.error().description();
    if (auto preflight = tlsPreflight(*identity, true); !preflight) return preflight.error().description();
    return std::nullopt;
}

}  // namespace

SecureConnectionPermissionService::SecureConnectionPermissionService(std::shared_ptr<TaskQueue> mainQueue,
                                                                     Scheduler& scheduler,
                                                                     Bundle bundle, LocalhostToolPaths tools)
    : mainQueue_(std::move(mainQueue)),
      scheduler_(scheduler),
      bundle_(std::move(bundle)),
      tools_(std::move(tools)),
      trustCache_(tools_) {}

bool SecureConnectionPermissionService::isBypassed() {
    return CompanionLaunchConfigurationStore::isInsecureLocalWsEnabled(bundle_);
}

bool SecureConnectionPermissionService::isGranted() {
    if (isBypassed()) return true;
    auto material = LocalhostCertificateManager(tools_).currentCertificateMaterial();
    // A missing or invalid certificate ends the check before trust is asked, since trust is looked
    // up for this very material.
    if (!material || !trustCache_.isCertificateTrusted(*material)) return false;
    auto identity = LocalhostTrustInstaller(tools_).loadIdentity(*material);
    if (!identity) return false;
    return static_cast<bool>(tlsPreflight(*identity, false));
}

void SecureConnectionPermissionService::requestAccess(std::function<void()> completion) {
    // The task captures copies and the queue pointer, not this, so it can outlive the service; it
    // therefore leaves trustCache_ alone.
    scheduler_.globalQueue(Scheduler::QualityOfService::userInitiated)
        .async([bundle = bundle_, tools = tools_, mainQueue = mainQueue_, completion = std::move(completion)] {
            if (!CompanionLaunchConfigurationStore::isInsecureLocalWsEnabled(bundle)) {
                if (auto failure = setUpSecureConnection(tools)) {
                    logLine("MacCompanionMenuBarApp: secure local permission request did not complete: " + *failure);
                }
            }
            // Posted after a failure too, and without a result, so the caller learns the outcome
            // by asking isGranted() again.
            mainQueue->async(completion);
        });
}

}  // namespace kestova
