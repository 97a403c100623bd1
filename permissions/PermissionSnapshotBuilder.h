#pragma once

#include <string>

#include "permissions/PermissionSnapshotBuilding.h"
#include "platform/Bundle.h"

namespace kestova {

// The row rules. Stateless apart from the bundle, whose dictionary (read
// once, by the bundle) gives the display name.
class PermissionSnapshotBuilder final : public PermissionSnapshotBuilding {
public:
    explicit PermissionSnapshotBuilder(Bundle bundle);

    PermissionSnapshot buildSnapshot(int microphoneStatus, SystemAudioAuthorizationState systemAudioState,
                                     const PermissionFlowState& flowState, bool secureConnectionReady,
                                     bool insecureLocalMode) const override;

    // "CFBundleDisplayName", else "CFBundleName" (non-empty strings), else "Kestova".
    std::string displayName() const;

private:
    Bundle bundle_;
};

}  // namespace kestova
