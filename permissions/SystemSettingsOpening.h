#pragma once

namespace kestova {

// Opens the desktop's settings where the user can grant audio access.
//
// Thread contract: called on the main queue; fire and forget.
class SystemSettingsOpening {
public:
    virtual ~SystemSettingsOpening() = default;

    virtual void openMicrophoneSettings() = 0;
    virtual void openSystemAudioSettings() = 0;
};

}  // namespace kestova
