#pragma once

#include "permissions/PermissionModel.h"

namespace kestova {

// Turns the raw permission answers into the three displayable rows. Pure:
// apart from the application's display name it reads nothing.
class PermissionSnapshotBuilding {
public:
    virtual ~PermissionSnapshotBuilding() = default;

    // microphoneStatus: a MicrophoneAuthorizationStatus value. Only the
    // override and the resolving flag of flowState are read.
    virtual PermissionSnapshot buildSnapshot(int microphoneStatus, SystemAudioAuthorizationState systemAudioState,
                                             const PermissionFlowState& flowState, bool secureConnectionReady,
                                             bool insecureLocalMode) const = 0;
};

}  // namespace kestova
