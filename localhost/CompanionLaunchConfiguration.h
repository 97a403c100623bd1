#pragma once

#include <string>

namespace kestova {

// How this start of the companion runs. Also the JSON shape of
// CompanionLaunchConfiguration.json: "allowInsecureLocalWs",
// "enableAudioDump", "sessionInputVolumeMinimumPercent", "echoCancellation".
struct CompanionLaunchConfiguration {
    static constexpr int kDefaultSessionInputVolumeMinimumPercent = 75;

    // Serve the WebSocket and control server without TLS and skip every
    // certificate step.
    bool allowInsecureLocalWs = false;
    // Also write the streamed PCM to a file.
    bool enableAudioDump = false;
    // Always within 0...100.
    int sessionInputVolumeMinimumPercent = kDefaultSessionInputVolumeMinimumPercent;
    // Cancel the echo of the system audio (the remote party from the
    // speakers) in the microphone. Only the file sets it.
    bool echoCancellation = true;

    friend bool operator==(const CompanionLaunchConfiguration&, const CompanionLaunchConfiguration&) = default;
};

// Why the launch configuration file could not be used.
struct CompanionLaunchConfigurationError {
    enum class Kind { unreadable, malformed };
    Kind kind;
    std::string detail;

    std::string description() const;
};

}  // namespace kestova
