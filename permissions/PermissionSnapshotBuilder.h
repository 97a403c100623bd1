#pragma once

#include <filesystem>
#include <string>

#include "permissions/PermissionSnapshotBuilding.h"

namespace kestova {

// The row rules. Stateless apart from where the bundle lives; the display
// name is read from the bundle's Info.json each time rows are built.
class PermissionSnapshotBuilder final : public PermissionSnapshotBuilding {
public:
    explicit PermissionSnapshotBuilder(std::filesystem::path bundleDirectory);

    PermissionSnapshot buildSnapshot(int microphoneStatus, SystemAudioAuthorizationState systemAudioState,
                                     const PermissionFlowState& flowState, bool secureConnectionReady,
                                     bool insecureLocalMode) const override;

    // "CFBundleDisplayName", else "CFBundleName" (non-empty strings), else "Kestova".
    std::string displayName() const;

private:
    std::filesystem::path bundleDirectory_;
};

}  // namespace kestova
