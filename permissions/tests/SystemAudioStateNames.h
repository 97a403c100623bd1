#pragma once

#include "permissions/PermissionModel.h"

// Short names for the system audio states, as the permission tests write them.
namespace kestova::testing {

inline constexpr auto granted = SystemAudioAuthorizationState::granted;
inline constexpr auto denied = SystemAudioAuthorizationState::denied;
inline constexpr auto unknown = SystemAudioAuthorizationState::unknown;

}  // namespace kestova::testing
